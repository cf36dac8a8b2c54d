"""A PostgreSQL write whose commit went out but whose answer the store gave up is "outcome unknown",
never "did not end", and the thread goes on: the store's next read waits for that commit and shows
what it left, and the next run continues from it instead of being refused as changed by another
writer. The commits are made slow by a deferred trigger that sleeps at the commit of the write it is
told of (once), on every write path and entry."""
import asyncio
import threading
import uuid

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import chain, literal, pg_sql

WAIT_MS = 2000
COMMIT_S = 3  # the slowed commit: past the wait, which gives it up first, and done within the next wait

SLOW_COMMITS = f"""
CREATE TABLE quillmar_test_slow (thread_id TEXT NOT NULL, what TEXT NOT NULL);
CREATE FUNCTION quillmar_test_slow_commit() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  row_thread TEXT := CASE WHEN TG_OP = 'DELETE' THEN OLD.thread_id ELSE NEW.thread_id END;
  row_text TEXT := CASE WHEN TG_OP = 'DELETE' THEN 'delete' ELSE NEW.body END;
BEGIN
  DELETE FROM quillmar_test_slow s WHERE s.thread_id = row_thread AND position(s.what IN row_text) > 0;
  IF FOUND THEN PERFORM pg_sleep({COMMIT_S}); END IF;
  RETURN NULL;
END $$;
CREATE CONSTRAINT TRIGGER quillmar_test_slow AFTER INSERT OR UPDATE OR DELETE ON quillmar_checkpoints
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION quillmar_test_slow_commit();
CREATE CONSTRAINT TRIGGER quillmar_test_slow AFTER INSERT ON quillmar_checkpoint_writes
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION quillmar_test_slow_commit();
"""


class Work(q.GraphNode):
    """Appends the run's request to `done`."""

    def run(self, input):
        return q.ChannelWrite("done", [input.state.get("request")])


class Ask(q.GraphNode):
    """Pauses until resumed, then appends the answer to `answers`."""

    def run(self, input):
        if input.ctx.resume_value is None:
            raise q.NodeInterrupt("answer?", {})
        return q.ChannelWrite("answers", [input.ctx.resume_value])


CHANNELS = {"request": {"reducer": "overwrite", "default": None}, "done": {"reducer": "append", "default": []},
            "answers": {"reducer": "append", "default": []}}
WORK_GRAPH = {"topology_version": 1, "name": "work", "channels": CHANNELS,
              "nodes": {"work": {"type": "outcome_work"}}, "edges": chain("work")}
ASK_GRAPH = {"topology_version": 1, "name": "ask", "channels": CHANNELS,
             "nodes": {"ask": {"type": "outcome_ask"}}, "edges": chain("ask")}


def request(thread, mark):
    return q.RunConfig(thread, input={"request": mark}, resume_if_exists=True)


def awaited(start):
    async def run():
        return await start()

    return asyncio.run(run())


LOOP = '"source":"loop"'
# name: (graph, the slowed write's text, the call that is given up, what the thread holds after it)
CASES = {
    "run": ("work", LOOP, lambda e, s, t: e.run(request(t, "m1")), "done"),
    "run_stream": ("work", LOOP, lambda e, s, t: e.run_stream(request(t, "m1"), lambda event: None), "done"),
    "run_async": ("work", LOOP, lambda e, s, t: awaited(lambda: e.run_async(request(t, "m1"))), "done"),
    "run_stream_async": ("work", LOOP, lambda e, s, t: awaited(
        lambda: e.run_stream_async(request(t, "m1"), lambda event: None)), "done"),
    "resume": ("ask", LOOP, lambda e, s, t: e.resume(t, "m1"), "answers"),
    "resume_from": ("ask", LOOP, lambda e, s, t: e.resume_from(
        q.RunConfig(t), e.get_state_history(t, 1)[0].id, "m1"), "answers"),
    "update_state": ("work", '"source":"update"', lambda e, s, t: e.update_state(t, {"done": ["m1"]}), "done"),
    "fork": ("work", '"source":"fork"', lambda e, s, t: e.fork(t + "-source", t), "done"),
    "save": ("work", '"source":"by hand"', lambda e, s, t: s.save(by_hand(e, t)), "done"),
    "delete_thread": ("work", "delete", lambda e, s, t: s.delete_thread(t), None),
}


def by_hand(engine, thread):
    """The thread's newest checkpoint with `done` extended, under a new id, as a caller saves one."""
    cp = engine.get_state_history(thread, 1)[0]
    cp.id, cp.parent_id = q.Checkpoint.generate_id(), cp.id
    cp.channel_values = dict(cp.channel_values, done=cp.channel_values["done"] + ["m1"])
    cp.metadata = {"source": "by hand"}
    return cp


@pytest.fixture
def slow_commits(fresh_pg_dsn):
    """(store, engines by graph, slow(thread, text)): the store's tables carry a trigger that makes the
    commit of the next write of `thread` whose body holds `text` ("delete" for a delete) take COMMIT_S."""
    q.NodeFactory.register_type("outcome_work", lambda name, config, ctx: Work(name))
    q.NodeFactory.register_type("outcome_ask", lambda name, config, ctx: Ask(name))
    store = q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=12)
    pg_sql(fresh_pg_dsn, SLOW_COMMITS)
    engines = {"work": q.GraphEngine.compile(WORK_GRAPH, q.NodeContext(), store),
               "ask": q.GraphEngine.compile(ASK_GRAPH, q.NodeContext(), store)}

    def slow(thread, text):
        pg_sql(fresh_pg_dsn, f"INSERT INTO quillmar_test_slow VALUES ({literal(thread)}, {literal(text)})")

    return store, engines, slow


def given_up_then_next_turn(store, engines, slow, name):
    """Makes case `name`'s call with its commit slowed, then at once the thread's next turn; returns
    (the call's error text, the thread's values after the next turn)."""
    graph, text, call, _ = CASES[name]
    engine = engines[graph]
    thread = f"{name}-{uuid.uuid4().hex}"
    primed = thread + "-source" if name == "fork" else thread
    if graph == "work":
        engine.run(request(primed, "m0"))
    else:
        assert engine.run(q.RunConfig(thread)).interrupted
    slow(thread, text)
    with pytest.raises(RuntimeError) as given_up:
        call(engine, store, thread)
    # The commit is still running: the next turn waits for it and goes on from what it left.
    if graph == "work":
        result = engine.run(request(thread, "m2"))
    else:
        result = engine.run(q.RunConfig(thread, resume_if_exists=True))
        assert result.interrupted
        result = engine.resume(thread, "m2")
    return str(given_up.value), {k: v["value"] for k, v in result.output["channels"].items()}


def test_a_commit_given_up_is_outcome_unknown_and_the_thread_goes_on(slow_commits):
    store, engines, slow = slow_commits
    store.wait_timeout_ms = WAIT_MS
    outcomes = {}

    def attempt(name):
        try:
            outcomes[name] = given_up_then_next_turn(store, engines, slow, name)
        except BaseException as error:  # reported below, by case
            outcomes[name] = error

    callers = [threading.Thread(target=attempt, args=(name,)) for name in CASES]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()
    for name, (_, _, _, channel) in CASES.items():
        outcome = outcomes[name]
        assert not isinstance(outcome, BaseException), (name, outcome)
        message, values = outcome
        assert "outcome unknown" in message and "did not end" not in message, (name, message)
        assert "PostgreSQL checkpoint store: a write's commit was sent" in message, (name, message)
        expected = {"done": ["m0", "m1", "m2"], "answers": ["m1", "m2"], None: None}[channel]
        if name == "fork":
            expected = ["m0", "m2"]  # the fork copied the source's m0
        if channel is None:  # the thread was deleted: the next turn started it anew
            assert values["done"] == ["m2"], (name, values)
        else:
            assert values[channel] == expected, (name, values)


def test_a_run_stopped_while_its_commit_runs_says_outcome_unknown(slow_commits):
    store, engines, slow = slow_commits
    engine = engines["work"]
    thread = "stopped-" + uuid.uuid4().hex
    engine.run(request(thread, "m0"))
    slow(thread, LOOP)
    with pytest.raises(RuntimeError, match=r"^deadline exceeded \(while waiting for the checkpoint store to answer "
                                           r"a commit: outcome unknown\)$"):
        engine.run(request(thread, "m1"), q.RunMetadata(timeout_ms=WAIT_MS))
    assert engine.get_state_view(thread).done == ["m0", "m1"]  # the read waited for the commit
    assert engine.run(request(thread, "m2")).output["channels"]["done"]["value"] == ["m0", "m1", "m2"]


def test_a_filing_given_up_after_its_commit_is_outcome_unknown(slow_commits):
    store, engines, slow = slow_commits
    store.wait_timeout_ms = WAIT_MS
    thread = "filed-" + uuid.uuid4().hex
    write = q.PendingWrite()
    write.task_id, write.task_path, write.node_name = "t1", "0/0/work", "work"
    write.writes = [{"channel": "done", "value": ["m1"], "mode": "REDUCE"}]
    slow(thread, '"task_path":"0/0/work"')
    with pytest.raises(RuntimeError, match="outcome unknown"):
        store.put_writes(thread, "parent", write)
    assert [w.task_id for w in store.get_writes(thread, "parent")] == ["t1"]


# The commits of every thread named "held-…", and the pending writes of every thread named "kept-…",
# wait until the test lets them go (it empties the table).
HELD_COMMITS = """
CREATE TABLE quillmar_test_hold (held BOOLEAN);
INSERT INTO quillmar_test_hold VALUES (true);
CREATE FUNCTION quillmar_test_held_commit() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  WHILE EXISTS (SELECT 1 FROM quillmar_test_hold) LOOP PERFORM pg_sleep(0.02); END LOOP;
  RETURN NULL;
END $$;
CREATE CONSTRAINT TRIGGER quillmar_test_held AFTER INSERT OR UPDATE ON quillmar_checkpoints
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.thread_id LIKE 'held-%')
  EXECUTE FUNCTION quillmar_test_held_commit();
CREATE CONSTRAINT TRIGGER quillmar_test_held AFTER INSERT ON quillmar_checkpoint_writes
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.thread_id LIKE 'kept-%')
  EXECUTE FUNCTION quillmar_test_held_commit();
"""
UNKNOWN = 20


def give_up_commits(store, engine, threads, at_once):
    """A first turn on each of `threads` (named "held-…"), `at_once` at a time, whose commit the server
    holds and the store gives up: outcome unknown. A turn whose statement before the commit ran out
    of time instead (a loaded machine) wrote nothing and is tried again."""
    store.wait_timeout_ms = 300
    for batch in range(0, len(threads), at_once):
        pending = threads[batch:batch + at_once]
        for _ in range(50):  # a guard, not a time limit
            errors = {}

            def given_up(thread):
                try:
                    engine.run(request(thread, "m1"))
                except RuntimeError as error:
                    errors[thread] = str(error)

            callers = [threading.Thread(target=given_up, args=(t,)) for t in pending]
            for caller in callers:
                caller.start()
            for caller in callers:
                caller.join()
            assert set(errors) == set(pending), errors
            assert all("outcome unknown" in e or "did not end within 300 ms" in e for e in errors.values()), errors
            pending = [t for t, e in errors.items() if "outcome unknown" not in e]
            if not pending:
                break
        assert not pending, pending


def test_threads_waiting_for_their_own_outcomes_keep_no_pooled_connection(fresh_pg_dsn):
    """20 threads whose last write's outcome is unknown wait, each in its next turn, for the server to
    settle it; a turn on another thread of the same store (a pool of 4) is not held up behind them."""
    q.NodeFactory.register_type("outcome_work", lambda name, config, ctx: Work(name))
    store = q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=4)
    engine = q.GraphEngine.compile(WORK_GRAPH, q.NodeContext(), store)
    pg_sql(fresh_pg_dsn, HELD_COMMITS)
    threads = [f"held-{i}-{uuid.uuid4().hex}" for i in range(UNKNOWN)]
    give_up_commits(store, engine, threads, 4)
    store.wait_timeout_ms = 120_000  # the next turns wait for the held commits
    waiting, outcomes = [], {}

    def next_turn(thread):
        started = threading.Event()
        waiting.append(started)

        def turn():
            started.set()
            try:
                outcomes[thread] = engine.run(request(thread, "m2")).output["channels"]["done"]["value"]
            except BaseException as error:  # reported below
                outcomes[thread] = error

        caller = threading.Thread(target=turn)
        caller.start()
        return caller

    callers = [next_turn(thread) for thread in threads]
    for started in waiting:
        assert started.wait(30)
    try:
        for n in range(3):
            other = engine.run(request(f"other-{n}-{uuid.uuid4().hex}", "x"), q.RunMetadata(timeout_ms=30_000))
            assert other.output["channels"]["done"]["value"] == ["x"]
        assert not outcomes, outcomes  # every next turn still waits for its own outcome
    finally:
        pg_sql(fresh_pg_dsn, "DELETE FROM quillmar_test_hold")
        for caller in callers:
            caller.join(60)
    # Each next turn went on from what its given-up write left: the first turn's input checkpoint.
    assert outcomes == {thread: ["m2"] for thread in threads}
    for thread in threads:
        requests = [cp.channel_values["request"] for cp in engine.get_state_history(thread, 0)]
        assert requests[-1] == "m1" and requests[0] == "m2", requests


def test_a_stopped_runs_keeping_write_waits_for_the_store_no_longer_than_its_wait(fresh_pg_dsn):
    """Two tasks of a step: one finishes, the other cancels the run. The finished task's result is
    filed although the run has stopped; the server holds that commit, so the filing waits the store's
    wait_timeout_ms (not ended by the stop), and the run's error says the result was not kept."""
    token = q.CancelToken()
    finished = threading.Event()

    class Done(q.GraphNode):
        def run(self, input):
            finished.set()
            return q.ChannelWrite("done", ["a"])

    class Stop(q.GraphNode):
        def run(self, input):
            finished.wait(30)
            token.cancel()
            raise RuntimeError("stopped with the run")

    q.NodeFactory.register_type("keep_done", lambda name, config, ctx: Done(name))
    q.NodeFactory.register_type("keep_stop", lambda name, config, ctx: Stop(name))
    store = q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=2)
    pg_sql(fresh_pg_dsn, HELD_COMMITS)
    graph = {"topology_version": 1, "channels": {"done": {"reducer": "append", "default": []}},
             "nodes": {"a": {"type": "keep_done"}, "b": {"type": "keep_stop"}},
             "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}]}
    engine = q.GraphEngine.compile(graph, q.NodeContext(), store)
    engine.set_worker_count(2)
    store.wait_timeout_ms = WAIT_MS
    config = q.RunConfig(f"kept-{uuid.uuid4().hex}")
    config.cancel_token = token
    try:
        with pytest.raises(RuntimeError) as raised:
            engine.run(config)
    finally:
        pg_sql(fresh_pg_dsn, "DELETE FROM quillmar_test_hold")
    message = str(raised.value)
    assert message.startswith("run cancelled ("), message
    assert message.endswith(f"; what 1 task of step 1 got done was not kept: PostgreSQL checkpoint store: a write's "
                            f"commit was sent, but its answer was given up: it did not come within {WAIT_MS} ms (the "
                            f"store's wait_timeout_ms); outcome unknown (the write may have landed; the thread's next "
                            f"read through this store shows what is stored)"), message
    # The write landed once the server let it go: the resume takes a's result up and runs b alone.
    latest = engine.get_state_history(config.thread_id, 1)[0]
    assert [w.node_name for w in store.get_writes(config.thread_id, latest.id)] == ["a"]
