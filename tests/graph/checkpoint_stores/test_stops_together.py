"""The writes that keep what stopped runs got done, when the store cannot take them: 8 to 50 runs on one
store stop at one moment while the PostgreSQL server is frozen (a pool of 2) or the SQLite file is held,
and each returns within the store's wait_timeout_ms of the stop (the wait for a pooled connection, a
new connection and each statement all within it), saying what was not kept; a server down for 1.5 s
around the stop takes the writes once it is back, and the resume bills nothing twice. A budget spent
by a step whose keeping writes fail is named in the run's error on every store, with what was not
kept, and what was kept is not billed again."""
import asyncio
import collections
import contextlib
import subprocess
import threading

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import DictCheckpointStore, tool_env
from .conftest import CLUSTER, private_cluster
from .stops_together import StoppingRuns
from .test_frozen_server import server_frozen
from .test_stopped_work import BUDGETS, Tree
from .test_store_waits import file_held

WAIT_MS = 2000
# How far past its wait a run may return on a loaded machine: the wait for its pooled connection alone
# took a whole wait more for every two runs before it shared the write's one end.
MARGIN_S = 0.75 * WAIT_MS / 1000


@pytest.fixture(scope="module")
def cluster():
    """(folder, dsn) of a PostgreSQL cluster of this module's own, which the tests freeze and stop."""
    with private_cluster() as started:
        yield started


def returned_within_the_wait(outcomes, wait_ms, not_kept):
    """Each run returned within its wait (and the margin) of the stop, cancelled and saying what was not
    kept: `not_kept` is one of the texts the store's failure may begin with."""
    slowest = max(seconds for seconds, _ in outcomes.values())
    assert slowest < wait_ms / 1000 + MARGIN_S, sorted(seconds for seconds, _ in outcomes.values())
    for _, error in outcomes.values():
        assert error.startswith("run cancelled (while node 'late' ran); what 1 task of step 1 got done was not "
                                "kept: "), error
        assert error.split(" was not kept: ", 1)[1].startswith(not_kept), error


ENTRIES = [(8, "run"), (16, "run_stream"), (50, "run"), (50, "run_async"), (16, "run_stream_async")]


@pytest.mark.timeout(240)
@pytest.mark.parametrize("count, entry", ENTRIES)
def test_runs_stopping_together_on_a_frozen_server_each_return_within_the_wait(cluster, count, entry):
    folder, dsn = cluster
    store = q.PostgresCheckpointStore(dsn, pool_size=2)
    store.wait_timeout_ms = WAIT_MS
    runs = StoppingRuns(store, count)
    runs.start(entry)
    with server_frozen(folder, now=False) as server:
        server.freeze()
        outcomes = runs.stop()
    assert not server.late
    returned_within_the_wait(outcomes, WAIT_MS, ("PostgreSQL checkpoint store: ",))
    assert runs.resume_all() == count  # nothing was kept, and every thread goes on


@pytest.mark.timeout(240)
@pytest.mark.parametrize("count, entry", ENTRIES[:2] + ENTRIES[3:])
def test_runs_stopping_together_on_a_held_sqlite_file_each_return_within_the_wait(tmp_path, count, entry):
    path = str(tmp_path / "checkpoints.db")
    store = q.SqliteCheckpointStore(path)
    store.wait_timeout_ms = WAIT_MS
    runs = StoppingRuns(store, count)
    runs.start(entry)
    with file_held(path):
        outcomes = runs.stop()
    returned_within_the_wait(outcomes, WAIT_MS, ("SQLite statement failed: database is locked",
                                                 "SQLite checkpoint store: the wait for another operation"))
    assert runs.resume_all() == count


@contextlib.contextmanager
def server_down(folder, seconds):
    """The cluster of `folder` stopped (connections refused, sessions ended) while inside, and started
    again `seconds` after it went down."""
    subprocess.run(["bash", CLUSTER, "down", folder], check=True, timeout=120, env=tool_env())
    restarted = threading.Timer(seconds, lambda: subprocess.run(["bash", CLUSTER, "up", folder], check=True,
                                                                timeout=120, env=tool_env()))
    restarted.start()
    try:
        yield
    finally:
        restarted.join()


@pytest.mark.timeout(240)
@pytest.mark.parametrize("count, entry", [(8, "run"), (8, "run_async")])
def test_a_server_restarted_within_the_wait_takes_the_keeping_writes(cluster, count, entry):
    folder, dsn = cluster
    store = q.PostgresCheckpointStore(dsn, pool_size=2)
    store.wait_timeout_ms = 4000
    runs = StoppingRuns(store, count)
    runs.start(entry)
    reconnects = store.reconnect_count
    with server_down(folder, 1.5):
        outcomes = runs.stop()
    assert {error for _, error in outcomes.values()} == {"run cancelled (while node 'late' ran)"}
    assert store.reconnect_count > reconnects
    assert runs.resume_all() == 0  # every result was kept: nothing is billed twice


async def awaited(start, config):
    return await start(config)


# ---- a budget spent by a step whose keeping writes fail -------------------------------------------

class Refusing(DictCheckpointStore):
    """A Python store that refuses pending writes ("writes") or the checkpoint of step 3 ("step 3")
    while `refused` names it."""

    def __init__(self, refused):
        DictCheckpointStore.__init__(self)
        self.refused = refused

    def put_writes(self, thread_id, parent_checkpoint_id, write):
        if self.refused == "writes":
            raise OSError("no room for pending writes")
        DictCheckpointStore.put_writes(self, thread_id, parent_checkpoint_id, write)

    def save(self, checkpoint):
        if self.refused == "step 3" and checkpoint.step == 3:
            raise OSError("no room for checkpoints")
        DictCheckpointStore.save(self, checkpoint)


class HeldFrom(collections.Counter):
    """Tree's call counter: the `at`-th call holds the store (`hold` enters a context) until `release()`."""

    def __init__(self, at, hold):
        collections.Counter.__init__(self)
        self.at, self.hold, self.held = at, hold, None

    def __setitem__(self, key, value):
        collections.Counter.__setitem__(self, key, value)
        if self.held is None and sum(self.values()) == self.at:
            self.held = self.hold()
            self.held.__enter__()

    def release(self):
        if self.held is not None:
            self.held.__exit__(None, None, None)


def frozen(cluster):
    @contextlib.contextmanager
    def hold():
        with server_frozen(cluster[0]):
            yield

    return hold


# store kind: (the store, what holds it from the first researcher's call, what the error says was not
# kept, how many calls the resume makes: the four researchers again and the writer, or the writer alone)
def budget_case(kind, request, tmp_path):
    if kind == "python store, writes refused":
        return Refusing("writes"), None, "what 4 tasks of step 3 got done was not kept: OSError: no room for pending writes", 9
    if kind == "python store, step refused":
        return Refusing("step 3"), None, "the checkpoint of step 3 was not kept: OSError: no room for checkpoints", 1
    if kind == "sqlite, file held":
        path = str(tmp_path / "checkpoints.db")
        store = q.SqliteCheckpointStore(path)
        return store, lambda: file_held(path), "what 4 tasks of step 3 got done was not kept: SQLite ", 9
    cluster = request.getfixturevalue("cluster")
    return (q.PostgresCheckpointStore(cluster[1], pool_size=2), frozen(cluster),
            "what 4 tasks of step 3 got done was not kept: PostgreSQL checkpoint store: ", 9)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("entry", ["run", "run_async"])
@pytest.mark.parametrize("kind", ["python store, writes refused", "python store, step refused", "sqlite, file held",
                                  "postgres, frozen"])
def test_a_budget_stop_whose_keeping_writes_fail_names_the_budget_and_what_was_not_kept(request, tmp_path, kind,
                                                                                        entry):
    store, hold, not_kept, resume_calls = budget_case(kind, request, tmp_path)
    if hold is not None:
        store.wait_timeout_ms = 1000
    tree = Tree(store, workers=4)
    calls = tree.calls = HeldFrom(2, hold) if hold else tree.calls
    config = tree.config(model_token_budget=BUDGETS["after"])  # spent by the researchers' last calls
    try:
        with pytest.raises(RuntimeError) as raised:
            if entry == "run":
                tree.engine.run(config)
            else:
                asyncio.run(awaited(tree.engine.run_async, config))
    finally:
        if hold:
            calls.release()
    message = str(raised.value)
    assert message.startswith("budget exhausted: 900 of 900 model tokens spent (in step 3); " + not_kept), message
    if kind.startswith("python store"):
        store.refused = None
    before = sum(tree.calls.values())
    result = tree.engine.resume(tree.thread)
    assert sum(tree.calls.values()) - before == resume_calls
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "writer done"
