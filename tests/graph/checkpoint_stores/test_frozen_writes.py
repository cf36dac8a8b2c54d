"""Writes in flight when the PostgreSQL server freezes (its postmaster and every backend stopped with
SIGSTOP, then resumed) leave what their callers were told: a call that returned is stored, a call
that failed with anything but "outcome unknown" left nothing, and every thread goes on afterwards.
Callers on every write path and entry loop on a store object of their own cluster's server through
three freezes."""
import threading
import time
import uuid

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import pg_sql
from .conftest import private_cluster
from .test_commit_outcomes import ASK_GRAPH, WORK_GRAPH, Ask, Work, awaited, request
from .test_frozen_server import server_frozen

WAIT_MS = 700
FROZEN_S = 1.5  # past the wait: every call in flight when the server froze gives it up
FREEZES = 3
CALLERS_PER_KIND = 2


@pytest.fixture(scope="module")
def cluster():
    with private_cluster() as started:
        yield started


class Caller:
    """Makes one kind of call in a loop on threads of its own; `calls` lists (effect, outcome) of each,
    where the effect names what a call that returned stored and the outcome is "ok" or the error."""

    def __init__(self, kind, engines, store):
        self.kind, self.engines, self.store = kind, engines, store
        self.calls = []
        self.threads = []
        self.name = f"{kind}-{uuid.uuid4().hex[:8]}"
        self.turn = 0

    def new_thread(self):
        thread = f"{self.name}-{len(self.threads)}"
        self.threads.append(thread)
        return thread

    def call(self, effect, make):
        """Makes the call; whether it returned."""
        try:
            make()
        except RuntimeError as error:
            self.calls.append((effect, str(error)))
            return False
        self.calls.append((effect, "ok"))
        return True

    def one(self):
        self.turn += 1
        mark = f"{self.name}-{self.turn}"
        work, ask = self.engines["work"], self.engines["ask"]
        thread = self.threads[0] if self.threads else self.new_thread()
        kind = self.kind
        if kind in RUN_ENTRIES:
            self.call(("done", thread, mark), lambda: RUN_ENTRIES[kind](work, thread, mark))
        elif kind in ("resume", "resume_from"):
            # The pause is checked by the resume that answers it.
            if self.call(SETUP, lambda: ask.run(q.RunConfig(thread, resume_if_exists=True))):
                self.call(("answers", thread, mark), lambda: (
                    ask.resume(thread, mark) if kind == "resume" else
                    ask.resume_from(q.RunConfig(thread), ask.get_state_history(thread, 1)[0].id, mark)))
        elif kind == "update_state":
            if self.turn == 1:
                self.call(SETUP, lambda: work.run(request(thread, "first")))
            self.call(("done", thread, mark), lambda: work.update_state(thread, {"done": [mark]}))
        elif kind == "save":
            self.call(("saved", thread, mark), lambda: self.store.save(by_hand(thread, mark)))
        elif kind == "fork":
            if self.turn == 1:
                self.call(SETUP, lambda: work.run(request(thread, "first")))
            target = self.new_thread()
            self.call(("forked", target, None), lambda: work.fork(thread, target))
        elif kind == "delete_thread":
            target = self.new_thread()
            if self.call(SETUP, lambda: self.store.save(by_hand(target, mark))):
                self.call(("deleted", target, mark), lambda: self.store.delete_thread(target))

    def loop(self, stop):
        while not stop.is_set():
            self.one()


SETUP = ("setup", None, None)  # a call that only prepares the next one, which is checked


def by_hand(thread, mark):
    """A checkpoint `mark` of `thread`, as a caller saves one."""
    cp = q.Checkpoint()
    cp.thread_id, cp.id = thread, mark
    cp.channel_values = {"request": None, "done": [mark], "answers": []}
    cp.metadata = {"source": "by hand"}
    return cp


RUN_ENTRIES = {
    "run": lambda e, t, mark: e.run(request(t, mark)),
    "run_stream": lambda e, t, mark: e.run_stream(request(t, mark), lambda event: None),
    "run_async": lambda e, t, mark: awaited(lambda: e.run_async(request(t, mark))),
    "run_stream_async": lambda e, t, mark: awaited(lambda: e.run_stream_async(request(t, mark), lambda event: None)),
}
KINDS = list(RUN_ENTRIES) + ["resume", "resume_from", "update_state", "save", "fork", "delete_thread"]


class Stored:
    """What the store holds once every call has ended: its checkpoint ids and threads (read in one
    statement each) and the newest values of the threads the checks name."""

    def __init__(self, store, dsn):
        self.store = store
        self.ids = set(pg_sql(dsn, "SELECT checkpoint_id FROM quillmar_checkpoints"))
        self.threads = set(pg_sql(dsn, "SELECT DISTINCT thread_id FROM quillmar_checkpoints"))
        self.values = {}

    def holds(self, effect):
        """Whether what the call of `effect` writes is stored."""
        what, thread, mark = effect
        if what == "saved":
            return mark in self.ids
        if what == "deleted":
            return mark not in self.ids  # the checkpoint saved before the delete is gone
        if what == "forked":
            return thread in self.threads
        if thread not in self.values:
            self.values[thread] = self.store.load_latest(thread).channel_values
        return mark in self.values[thread][what]


def test_what_each_call_was_told_is_what_is_stored_after_three_freezes(cluster):
    folder, dsn = cluster
    q.NodeFactory.register_type("outcome_work", lambda name, config, ctx: Work(name))
    q.NodeFactory.register_type("outcome_ask", lambda name, config, ctx: Ask(name))
    store = q.PostgresCheckpointStore(dsn, pool_size=8)
    store.wait_timeout_ms = WAIT_MS
    engines = {"work": q.GraphEngine.compile(WORK_GRAPH, q.NodeContext(), store),
               "ask": q.GraphEngine.compile(ASK_GRAPH, q.NodeContext(), store)}
    callers = [Caller(kind, engines, store) for kind in KINDS for _ in range(CALLERS_PER_KIND)]
    stop = threading.Event()
    running = [threading.Thread(target=caller.loop, args=(stop,)) for caller in callers]
    for thread in running:
        thread.start()
    try:
        for _ in range(FREEZES):
            time.sleep(0.5)
            with server_frozen(folder) as server:
                time.sleep(FROZEN_S)
            assert not server.late
            time.sleep(0.7)
    finally:
        stop.set()
        for thread in running:
            thread.join()
    store.wait_timeout_ms = 30000
    stored = Stored(store, dsn)
    given_up = 0
    written_while_frozen = set()  # threads of the calls given up: the next turn must work on each
    for caller in callers:
        for effect, outcome in caller.calls:
            if effect == SETUP:
                continue
            if outcome == "ok":
                assert stored.holds(effect), (caller.kind, effect, "returned, but is not stored")
                continue
            written_while_frozen.add(effect[1])
            if "outcome unknown" not in outcome:
                given_up += 1
                assert not stored.holds(effect), (caller.kind, effect, outcome, "failed, but is stored")
    assert given_up >= FREEZES, "the freezes gave up no call"
    # Every thread goes on: its next turn on the same store object works.
    for caller in callers:
        for thread in caller.threads[:1] + [t for t in caller.threads[1:] if t in written_while_frozen]:
            if caller.kind in ("resume", "resume_from"):
                if not engines["ask"].run(q.RunConfig(thread, resume_if_exists=True)).interrupted:
                    pytest.fail(f"{thread} did not pause")
                engines["ask"].resume(thread, "after")
            else:
                assert "after" in engines["work"].run(request(thread, "after")).output["channels"]["done"]["value"]
