"""Bursts of stuck calls: however many of one owner's stops fall together, the owner keeps at most its
limit of abandoned calls (max_abandoned_calls()), and a stop past it waits for its call, so that only
that owner's run is late; the process-wide backstop refuses only owners above their share of it. An
owner holding no stuck call is never refused nor kept waiting, on any entry point. The stuck calls block
in C (a lock's wait) until the test releases them; stops are cancels made once every call has begun,
or deadlines waited out in full, so no outcome hangs on the machine's speed."""
import asyncio
import threading
import time
import uuid

import pytest

import quillmar_engine as q
from tests.forking import fork_safe_allocator, in_children

HOLD = 60  # how long a stuck call waits at most; released by the test
BOUNDED = 120  # how long a test waits for what must happen at most: only a failing test waits so long


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


@pytest.fixture
def limit():
    """Sets max_abandoned_calls() for the test, restoring it afterwards."""
    was = q.max_abandoned_calls()
    yield q.set_max_abandoned_calls
    q.set_max_abandoned_calls(was)


class Stuck:
    """A graph of one Python node that, for state {"hold": True}, blocks until released, counting the
    calls that began and ended."""

    def __init__(self, paused=False):
        self.release = threading.Event()
        self.began = self.ended = 0
        self.lock = threading.Lock()
        kind = unique("stuck_node")
        stuck = self

        class Node(q.GraphNode):
            def run(self, input):
                if input.state.get("hold"):
                    with stuck.lock:
                        stuck.began += 1
                    stuck.release.wait(HOLD)
                    with stuck.lock:
                        stuck.ended += 1
                return [q.ChannelWrite("out", "done")]

        q.NodeFactory.register_type(kind, lambda name, config, ctx: Node(name))
        definition = {"topology_version": 1, "channels": {"out": {}, "hold": {}}, "nodes": {"n": {"type": kind}},
                      "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}
        if paused:
            definition["interrupt_before"] = ["n"]
        self.engine = q.GraphEngine.compile(definition, q.NodeContext(), q.InMemoryCheckpointStore())


def wait_until(condition, what):
    give_up = time.monotonic() + BOUNDED
    while not condition():
        assert time.monotonic() < give_up, f"still waiting for {what}"
        time.sleep(0.005)


class Runs:
    """Runs made on threads of their own; the texts of their errors ("ran" when they returned)."""

    def __init__(self):
        self.threads, self.outcomes = [], []
        self.lock = threading.Lock()

    def start(self, run):
        def noted():
            try:
                run()
                outcome = "ran"
            except RuntimeError as error:
                outcome = str(error)
            with self.lock:
                self.outcomes.append(outcome)

        thread = threading.Thread(target=noted)
        thread.start()
        self.threads.append(thread)

    def count(self, prefix):
        with self.lock:
            return sum(outcome.startswith(prefix) for outcome in self.outcomes)

    def join(self):
        for thread in self.threads:
            thread.join(BOUNDED)
        assert not any(thread.is_alive() for thread in self.threads)


WALKED_AWAY = ("deadline exceeded (while node 'n' ran)", "run cancelled (while node 'n' ran)")
LATE = ("deadline exceeded (at the end of the run)", "run cancelled")


def stop_metadata(stop, owner, deadline_ms, token):
    """A run's configuration and metadata stopped by `stop` ("deadline" in deadline_ms, or `token`)."""
    config = q.RunConfig(unique("t"), input={"hold": True})
    if stop == "token":
        config.cancel_token = token
    return config, q.RunMetadata(timeout_ms=deadline_ms if stop == "deadline" else None, owner_scope=owner)


def burst(stuck, runs, owners, each, stop, deadline_ms=1500):
    """Starts `each` stuck runs of every owner at once and stops them together: a shared token
    cancelled once all their calls have begun, or deadlines waited out in full once every run has
    begun its call or ended."""
    token = q.CancelToken()
    for owner in owners:
        for _ in range(each):
            config, metadata = stop_metadata(stop, owner, deadline_ms, token)
            runs.start(lambda config=config, metadata=metadata: stuck.engine.run(config, metadata))
    total = len(owners) * each
    if stop == "token":
        wait_until(lambda: stuck.began == total, "every call to begin")
        token.cancel()
    else:
        # Each run began before its call did (or ended): every deadline has passed deadline_ms later.
        wait_until(lambda: stuck.began + len(runs.outcomes) >= total, "every run to begin its call")
        time.sleep(deadline_ms / 1000)


def quiet_runs_go_through(scope):
    """Runs of an owner holding no stuck call, with a stop, on every entry that takes one: each goes
    through, and a stop of its own walks away from its stuck call at once."""
    quiet, paused = Stuck(), Stuck(paused=True)

    def configured(stop):
        config = q.RunConfig(unique("quiet"))
        if stop == "token":
            config.cancel_token = q.CancelToken()
        return config, q.RunMetadata(timeout_ms=30000 if stop == "deadline" else None, owner_scope=scope)

    async def awaited(start, *args):
        return await start(*args)

    def resumed(stop):
        config, metadata = configured(stop)
        checkpoint = paused.engine.run(q.RunConfig(config.thread_id), q.RunMetadata(owner_scope=scope)).checkpoint_id
        return paused.engine.resume_from(config, checkpoint, None, metadata)

    results = [
        quiet.engine.run(*configured("deadline")), quiet.engine.run(*configured("token")),
        quiet.engine.run_stream(configured("token")[0], lambda event: None),
        asyncio.run(awaited(quiet.engine.run_async, configured("token")[0])),
        asyncio.run(awaited(quiet.engine.run_stream_async, configured("token")[0], lambda event: None)),
        resumed("deadline"), resumed("token")]
    assert [result.output["channels"]["out"]["value"] for result in results] == ["done"] * len(results)
    config, metadata = stop_metadata("token", scope, None, q.CancelToken())
    runs = Runs()
    runs.start(lambda: quiet.engine.run(config, metadata))
    wait_until(lambda: quiet.began == 1, "the quiet owner's call to begin")
    config.cancel_token.cancel()
    runs.join()
    quiet.release.set()
    assert runs.outcomes == ["run cancelled (while node 'n' ran)"]


def accepted_again(stuck, scope):
    """Once its abandoned calls have ended, the owner's runs are taken again."""
    def taken():
        try:
            stuck.engine.run(q.RunConfig(unique("again")), q.RunMetadata(timeout_ms=30000, owner_scope=scope))
            return True
        except RuntimeError:
            return False

    wait_until(taken, "the owner's calls to be taken again")


@pytest.mark.parametrize("places, count", [(32, 1100), (1, 64)])
@pytest.mark.parametrize("stop", ["deadline", "token"])
def test_one_owners_burst_of_stuck_calls_refuses_and_delays_no_other_owner(limit, places, count, stop):
    """`count` stuck runs of one owner stopped together: the stops walk away from `places` calls and the
    rest of the runs wait for theirs; the owner alone is refused; another owner's stoppable runs go
    through on every entry while the burst's calls are still stuck; the late runs end with their calls,
    and the owner's calls are taken again once its abandoned ones have ended."""
    limit(places)
    stuck, runs, evil = Stuck(), Runs(), unique("evil")
    try:
        burst(stuck, runs, [evil], count, stop)
        walked_away = min(places, stuck.began)
        wait_until(lambda: sum(runs.count(text) for text in WALKED_AWAY) == walked_away, "the stops to walk away")
        with pytest.raises(RuntimeError, match=f"^{walked_away} calls that stopped runs of owner scope '{evil}' walked "
                                               f"away from are still running \\({walked_away} in node 'n'\\); "):
            stuck.engine.run(q.RunConfig(unique("more")), q.RunMetadata(timeout_ms=30000, owner_scope=evil))
        quiet_runs_go_through(unique("quiet"))
        assert stuck.ended == 0  # all of that while the burst's calls were stuck
        assert sum(runs.count(text) for text in WALKED_AWAY) == walked_away
        assert sum(thread.is_alive() for thread in runs.threads) == stuck.began - walked_away  # late, waiting
    finally:
        stuck.release.set()
        runs.join()
    # The late runs end with their calls, or walk away from them as the first abandoned ones end.
    assert sum(runs.count(text) for text in LATE + WALKED_AWAY[:1]) == stuck.began, sorted(set(runs.outcomes))
    accepted_again(stuck, evil)


def test_forty_owners_each_under_its_limit_leave_a_quiet_owner_served(limit):
    """40 owners with 26 stuck calls each, under their limit of 32, stopped together: past the process's
    1024 the stops of an owner holding its share (1024 / 40 = 25) wait for their calls; that owner alone is
    refused, naming its share, while an owner with none goes through on every entry."""
    limit(32)
    owners, each = [unique(f"tenant{i}") for i in range(40)], 26
    stuck, runs = Stuck(), Runs()
    try:
        burst(stuck, runs, owners, each, "token")
        wait_until(lambda: runs.count("run cancelled (while") >= 1024, "the stops to reach the backstop")
        assert runs.count("run cancelled (while") <= 40 * each
        refused = [0]
        for owner in owners:
            try:
                stuck.engine.run(q.RunConfig(unique("more")), q.RunMetadata(timeout_ms=30000, owner_scope=owner))
            except RuntimeError as error:
                assert "past 1024 an owner may keep 25 of them at most" in str(error)
                assert f"owner scope '{owner}'" in str(error) and "tenant" not in str(error).replace(owner, "")
                refused[0] += 1
        assert refused[0] > 0  # at least one holds more than 25: 1024 is more than 40 x 25
        quiet_runs_go_through(unique("quiet"))
        assert stuck.ended == 0
    finally:
        stuck.release.set()
        runs.join()
    assert runs.count("run cancelled") == 40 * each


def start_entry(stuck, entry, stop, token, runs):
    """Starts a stuck run of the engine's own owner through `entry`, stopped by `stop`."""
    config, metadata = stop_metadata(stop, "", 2000, token)

    async def awaited(start, *args):
        return await start(*args)

    if entry == "run":
        runs.start(lambda: stuck.engine.run(config, metadata))
    elif entry == "run_stream":
        runs.start(lambda: stuck.engine.run_stream(config, lambda event: None))
    elif entry == "run_async":
        runs.start(lambda: asyncio.run(awaited(stuck.engine.run_async, config)))
    elif entry == "run_stream_async":
        runs.start(lambda: asyncio.run(awaited(stuck.engine.run_stream_async, config, lambda event: None)))
    else:
        checkpoint = stuck.engine.run(q.RunConfig(config.thread_id, input={"hold": True})).checkpoint_id
        runs.start(lambda: stuck.engine.resume_from(config, checkpoint, None, metadata))
    return runs


# Where the run's calls are waited for: the caller's thread waits for a call its owner may not leave
# behind; a thread that serves other runs too (the I/O thread of asynchronous runs) never does, and
# walks away all the same.
@pytest.mark.parametrize("entry, stop, waits", [
    ("run", "token", True), ("run", "deadline", True), ("run_stream", "token", True),
    ("resume_from", "token", True), ("resume_from", "deadline", True),
    ("run_async", "token", False), ("run_stream_async", "token", False)])
def test_a_stop_past_its_owners_limit_waits_for_its_call_on_the_runs_own_thread(limit, entry, stop, waits):
    """A run of the engine's own owner admitted with room, stopped once that owner has left its one
    call behind: on the run's own thread the stop waits for the call (the run late, ending with it);
    elsewhere it walks away. Another owner goes on meanwhile."""
    limit(1)
    paused = entry == "resume_from"
    stuck, runs, token = Stuck(paused=paused), Runs(), q.CancelToken()
    other = Stuck()
    try:
        started = time.monotonic()
        start_entry(stuck, entry, stop, token, runs)
        wait_until(lambda: stuck.began == 1, "its call to begin")
        left, cancel = Runs(), q.CancelToken()
        start_entry(stuck, "resume_from" if paused else "run", "token", cancel, left)
        wait_until(lambda: stuck.began == 2, "the other call to begin")
        cancel.cancel()
        left.join()
        assert left.outcomes == ["run cancelled (while node 'n' ran)"]
        if stop == "token":
            token.cancel()
        else:
            time.sleep(max(0.0, started + 2.0 - time.monotonic()))
        runs.threads[0].join(0.3)
        if waits:
            assert runs.threads[0].is_alive() and not runs.outcomes  # late: its call still runs
        else:
            runs.join()
            assert runs.outcomes[0] in WALKED_AWAY
        assert other.engine.run(q.RunConfig(unique("other")), q.RunMetadata(timeout_ms=30000)).output
        assert stuck.ended == 0
    finally:
        stuck.release.set()
        runs.join()
    # Late, it ended with its call, or walked away once the owner's abandoned call had ended.
    assert runs.outcomes[0].startswith(LATE + WALKED_AWAY if waits else WALKED_AWAY)


@pytest.mark.parametrize("count", [1, 16])
def test_nested_runs_of_an_owner_at_its_limit_end_once_their_calls_do(limit, count):
    """Runs of one owner each running a nested run in a Python node, the nested node stuck, all
    cancelled together with room for one abandoned call: no stop waits for a place its own run tree
    holds, so the run tree that got the place ends at once, and every other ends once its call does."""
    limit(1)
    inner = Stuck()
    scope = unique("nesting")
    kind = unique("outer_node")

    class Outer(q.GraphNode):
        def run(self, input):
            config = q.RunConfig(unique("inner"), input={"hold": True})
            config.cancel_token = tokens[input.state.get("i")]
            inner.engine.run(config, q.RunMetadata(owner_scope=scope))
            return [q.ChannelWrite("out", "done")]

    q.NodeFactory.register_type(kind, lambda name, config, ctx: Outer(name))
    outer = q.GraphEngine.compile({"topology_version": 1, "channels": {"out": {}, "i": {}}, "nodes": {"n": {"type": kind}},
                                   "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]},
                                  q.NodeContext())
    tokens, runs = [q.CancelToken() for _ in range(count)], Runs()
    try:
        for i in range(count):
            config = q.RunConfig(unique("outer"), input={"i": i})
            config.cancel_token = tokens[i]
            runs.start(lambda config=config: outer.run(config, q.RunMetadata(owner_scope=scope)))
        wait_until(lambda: inner.began == count, "every nested call to begin")
        for token in tokens:
            token.cancel()
        wait_until(lambda: runs.count("run cancelled") >= 1, "the run tree with the place to end")
        assert inner.ended == 0
    finally:
        inner.release.set()
        runs.join()
    assert runs.count("run cancelled") == count


@fork_safe_allocator
def test_a_child_forked_while_a_stop_waits_for_room_holds_none_of_the_parents_calls(limit):
    """Forked while an owner at its limit has a stop waiting for its call: the child's owner holds no
    abandoned call and no waiting stop of its parent's, so its runs are taken and its own stops walk
    away (and then wait) as the parent's did; the parent's late run ends with its call."""
    limit(1)
    stuck, runs, scope = Stuck(), Runs(), unique("forked")
    token = q.CancelToken()
    try:
        config, metadata = stop_metadata("token", scope, None, token)
        runs.start(lambda: stuck.engine.run(config, metadata))  # admitted with room
        wait_until(lambda: stuck.began == 1, "its call to begin")
        left = Runs()
        config2, metadata2 = stop_metadata("token", scope, None, q.CancelToken())
        left.start(lambda: stuck.engine.run(config2, metadata2))
        wait_until(lambda: stuck.began == 2, "the other call to begin")
        config2.cancel_token.cancel()
        left.join()
        token.cancel()  # waits: the owner has its one abandoned call
        runs.threads[0].join(0.3)
        assert runs.threads[0].is_alive()

        def child(index):
            done = stuck.engine.run(q.RunConfig(unique("child")), q.RunMetadata(timeout_ms=30000, owner_scope=scope))
            assert done.output["channels"]["out"]["value"] == "done"
            # A child's call that its stop leaves behind fills the owner's one place there.
            mine, begun = Runs(), stuck.began
            child_config, child_metadata = stop_metadata("token", scope, None, q.CancelToken())
            mine.start(lambda: stuck.engine.run(child_config, child_metadata))
            wait_until(lambda: stuck.began == begun + 1, "the child's call to begin")
            child_config.cancel_token.cancel()
            mine.join()
            assert mine.outcomes == ["run cancelled (while node 'n' ran)"]
            with pytest.raises(RuntimeError, match=f"^1 calls that stopped runs of owner scope '{scope}'"):
                stuck.engine.run(q.RunConfig(unique("child")), q.RunMetadata(timeout_ms=30000, owner_scope=scope))

        in_children(child, count=2)
    finally:
        stuck.release.set()
        runs.join()
    assert runs.outcomes[0].startswith(LATE + WALKED_AWAY)
