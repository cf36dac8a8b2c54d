"""A PostgreSQL server that stops answering altogether (its postmaster and every other process of it
stopped with SIGSTOP, as on a frozen host or a paused container) holds no wait of the store past its
limit: calls outside a run end at the store's wait_timeout_ms, runs at their deadline, cancellation
or the store's wait, Ctrl-C at once, and a store made meanwhile fails at its connect timeout. Once
the server runs again the same store object works. The frozen server is a cluster of this module's
own, never the shared test server. Ctrl-C runs in store_wait_child.py."""
import contextlib
import os
import signal
import subprocess
import sys
import threading
import time
import uuid

import pytest

import quillmar_engine as q
from tests.forking import fork_safe_allocator, in_children
from . import test_store_waits as waits
from .checkpoint_store_helpers import pg_sql
from .conftest import private_cluster
from .test_fenced_writes import with_options

WAIT_MS = 1000
# Generous: a call that waits for the server to run again goes far past it (it is resumed only by the
# watchdog, RESUME_AFTER seconds in), one that ends at its limit does not.
SLACK = 3.0
RESUME_AFTER = 15.0
EXIT_GRACE = 3.0  # how long the interpreter's exit waits for the module's threads


@pytest.fixture(scope="module")
def cluster():
    """(folder, dsn) of a PostgreSQL cluster of this module's own, which the tests may freeze."""
    with private_cluster() as started:
        yield started


def server_pids(folder):
    """The postmaster's pid and those of its processes."""
    with open(os.path.join(folder, "data", "postmaster.pid")) as pid_file:
        postmaster = int(pid_file.readline())
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile
        if parent == postmaster:
            children.append(int(entry))
    return postmaster, children


class FrozenServer:
    """Stops the whole server of a cluster folder (freeze(): the postmaster first, so that it starts no
    process meanwhile) and lets it run again (resume()). A watchdog resumes it RESUME_AFTER seconds
    after freeze(); `late` is True then."""

    def __init__(self, folder):
        self.folder = folder
        self.late = False
        self._stopped = []
        self._lock = threading.Lock()
        self._watchdog = None

    def freeze(self):
        with self._lock:
            postmaster, _ = server_pids(self.folder)
            os.kill(postmaster, signal.SIGSTOP)
            self._stopped.append(postmaster)
            for pid in server_pids(self.folder)[1]:
                os.kill(pid, signal.SIGSTOP)
                self._stopped.append(pid)
        self._watchdog = threading.Timer(RESUME_AFTER, self._resume_late)
        self._watchdog.daemon = True
        self._watchdog.start()

    def _resume_late(self):
        self.late = True
        self.resume()

    def resume(self):
        if self._watchdog is not None:
            self._watchdog.cancel()
        with self._lock:
            for pid in self._stopped:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGCONT)
            self._stopped.clear()


@contextlib.contextmanager
def server_frozen(folder, now=True):
    """A FrozenServer of `folder`, frozen while inside (or from when its freeze() is called when not
    `now`), resumed afterwards."""
    server = FrozenServer(folder)
    try:
        if now:
            server.freeze()
        yield server
    finally:
        server.resume()


@contextlib.contextmanager
def returns_within(seconds):
    """The block ends (raising or not) within `seconds` and SLACK."""
    started = time.monotonic()
    try:
        yield
    finally:
        elapsed = time.monotonic() - started
        assert elapsed < seconds + SLACK, f"took {elapsed:.1f} s"


@pytest.fixture
def frozen_thread(cluster):
    """(engine, store, thread, paused checkpoint id) over the module's cluster: the thread paused at
    its approval, the store's connections and claim session open."""
    thread = "frozen-" + uuid.uuid4().hex
    store = q.PostgresCheckpointStore(cluster[1], pool_size=2)
    engine = waits.paused_engine(store, thread)
    return engine, store, thread, engine.get_state_history(thread, 1)[0].id


OUTSIDE_A_RUN = {
    "get_state": lambda engine, store, thread: engine.get_state(thread),
    "get_state_history": lambda engine, store, thread: engine.get_state_history(thread),
    "update_state": lambda engine, store, thread: engine.update_state(thread, {"a": 5}),
    "load_latest": lambda engine, store, thread: store.load_latest(thread),
}


@pytest.mark.parametrize("call", sorted(OUTSIDE_A_RUN))
def test_a_call_outside_a_run_ends_at_the_wait_timeout(cluster, frozen_thread, call):
    engine, store, thread, _ = frozen_thread
    store.wait_timeout_ms = WAIT_MS
    with server_frozen(cluster[0]) as server:
        with returns_within(WAIT_MS / 1000), pytest.raises(RuntimeError, match="did not end within 1000 ms"):
            OUTSIDE_A_RUN[call](engine, store, thread)
    assert not server.late, "the call returned only once the server ran again"
    waits.next_turn_works(engine, thread)  # the same store, on connections made anew


@pytest.mark.parametrize("entry", sorted(waits.STOPPED_CALLS))
def test_a_run_ends_at_its_stop(cluster, frozen_thread, entry):
    engine, _, thread, paused = frozen_thread
    with server_frozen(cluster[0]) as server:
        with returns_within(waits.STOP_AT):
            waits.stopped_in_time(engine, thread, entry, paused)
    assert not server.late
    waits.next_turn_works(engine, thread)


@pytest.mark.parametrize("entry", ["run", "resume"])
def test_a_run_without_a_stop_ends_at_the_wait_timeout(cluster, frozen_thread, entry):
    engine, store, thread, _ = frozen_thread
    store.wait_timeout_ms = WAIT_MS
    start = {"run": lambda: engine.run(q.RunConfig(thread)), "resume": lambda: engine.resume(thread, "yes")}[entry]
    with server_frozen(cluster[0]) as server:
        with returns_within(WAIT_MS / 1000), pytest.raises(RuntimeError, match="did not end within 1000 ms"):
            start()
    assert not server.late
    waits.next_turn_works(engine, thread)


class ServerFreezer(q.GraphNode):
    """Freezes `server` when set (after the run has claimed its thread and saved its input)."""

    server = None

    def run(self, input):
        if self.server is not None:
            self.server.freeze()
        return q.ChannelWrite("a", 1)


FREEZER_GRAPH = {"topology_version": 1, "name": "freezer", "channels": {"a": {"reducer": "overwrite", "default": 0}},
                 "nodes": {"freeze": {"type": "server_freezer"}},
                 "edges": [{"from": "__start__", "to": "freeze"}, {"from": "freeze", "to": "__end__"}]}

# A run whose server freezes while it runs: stopped by its deadline or cancellation 1 s in, or ended
# by the store's wait ("store_wait").
MID_RUN = {entry: waits.STOPPED_CALLS[entry] for entry in ("run", "run_stream", "run_async")}
MID_RUN["store_wait"] = lambda engine, thread, paused: engine.run(q.RunConfig(thread))


@pytest.mark.parametrize("entry", sorted(MID_RUN))
def test_a_run_whose_server_freezes_while_it_runs_ends_in_time(cluster, entry):
    q.NodeFactory.register_type("server_freezer", lambda name, config, ctx: ServerFreezer(name))
    store = q.PostgresCheckpointStore(cluster[1], pool_size=2)
    store.wait_timeout_ms = WAIT_MS if entry == "store_wait" else 30000
    engine = q.GraphEngine.compile(FREEZER_GRAPH, q.NodeContext(), store)
    thread = "frozen-" + uuid.uuid4().hex
    text = "did not end within 1000 ms" if entry == "store_wait" else waits.STOP_TEXT[entry]
    with server_frozen(cluster[0], now=False) as server:
        ServerFreezer.server = server
        try:
            with returns_within(waits.STOP_AT), pytest.raises(RuntimeError, match=text):
                MID_RUN[entry](engine, thread, None)
        finally:
            ServerFreezer.server = None
    assert not server.late
    # The step given up was never committed: the thread runs its step again on the same store.
    assert engine.run(q.RunConfig(thread, resume_if_exists=True)).output["channels"]["a"]["value"] == 1


def given_up_at_once(store, count):
    """Makes `count` calls of `store` at once, each on a thread of its own; returns their outcomes."""
    outcomes = []

    def call():
        try:
            store.load_latest("burst-" + uuid.uuid4().hex)
            outcomes.append("returned")
        except RuntimeError as error:
            outcomes.append(str(error))

    callers = [threading.Thread(target=call) for _ in range(count)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()
    return outcomes


def test_more_calls_given_up_than_cancel_senders_all_end_in_time(cluster):
    """Eight statements given up at once: the cancel requests that the frozen server holds, and those
    queued behind them, keep no caller waiting; they are sent once it runs again."""
    store = q.PostgresCheckpointStore(cluster[1], pool_size=8)
    store.wait_timeout_ms = WAIT_MS
    with server_frozen(cluster[0]) as server:
        with returns_within(WAIT_MS / 1000):
            outcomes = given_up_at_once(store, 8)
    assert not server.late
    assert len(outcomes) == 8 and all("did not end within 1000 ms" in outcome for outcome in outcomes), outcomes
    assert store.load_latest("burst-after") is None


def test_a_store_made_while_the_server_is_frozen_fails_at_its_connect_timeout(cluster):
    with server_frozen(cluster[0]) as server:
        with returns_within(1.0), pytest.raises(
                RuntimeError, match=r"^PostgreSQL connect failed: the server did not answer within the connect "
                                    r"timeout \(1 s\)$"):
            q.PostgresCheckpointStore(with_options(cluster[1], connect_timeout="1"), pool_size=1)
    assert not server.late
    assert q.PostgresCheckpointStore(with_options(cluster[1], connect_timeout="1"), pool_size=1).pool_size == 1


@pytest.mark.parametrize("case", ["frozen_get_state", "frozen_run", "frozen_construct"])
def test_sigint_ends_a_wait_on_a_frozen_server_at_once(cluster, case):
    folder, dsn = cluster
    done = subprocess.run([sys.executable, waits.CHILD, case, dsn, folder], capture_output=True, text=True,
                          timeout=120, start_new_session=True)
    assert done.returncode == 0, done.stdout + done.stderr
    raised, after, usable = done.stdout.strip().splitlines()[-1].split()
    assert raised == "KeyboardInterrupt", done.stdout + done.stderr
    assert float(after) < SLACK, after
    assert usable == "True", done.stdout


EXITING_CHILD = """
import sys
import quillmar_engine as q
store = q.PostgresCheckpointStore(sys.argv[1], pool_size=1)
store.wait_timeout_ms = 1000
print("ready", flush=True)
sys.stdin.readline()
try:
    store.load_latest("exiting")
except RuntimeError as error:
    print(error, flush=True)
"""


def test_the_exit_leaves_a_cancel_request_the_frozen_server_holds(cluster):
    """A process whose cancel request waits on the frozen server still exits, within the exit's grace."""
    child = subprocess.Popen([sys.executable, "-c", EXITING_CHILD, cluster[1]], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        with server_frozen(cluster[0]) as server:
            with returns_within(WAIT_MS / 1000 + EXIT_GRACE):
                child.stdin.write("go\n")
                child.stdin.flush()
                output = child.stdout.read()
                assert child.wait(timeout=RESUME_AFTER + 10) == 0
        assert not server.late
        assert "did not end within 1000 ms" in output
    finally:
        child.kill()
        child.wait()


def lock_waits(dsn):
    return int(pg_sql(dsn, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                           "AND wait_event_type = 'Lock'")[0])


def until_no_lock_waits(dsn):
    give_up_at = time.monotonic() + 20
    while lock_waits(dsn) and time.monotonic() < give_up_at:
        time.sleep(0.05)
    return lock_waits(dsn) == 0


def test_a_statement_given_up_is_cancelled_on_a_server_that_answers(fresh_pg_dsn, thread):
    """The cancel request, sent on another thread, still frees the server of the statement: it no
    longer waits for the row lock that the other session keeps holding."""
    store = q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=1)
    engine = waits.paused_engine(store, thread)
    store.wait_timeout_ms = WAIT_MS
    with waits.head_row_locked(fresh_pg_dsn, thread):
        with pytest.raises(RuntimeError, match="did not end within 1000 ms"):
            engine.update_state(thread, {"a": 5})
        assert until_no_lock_waits(fresh_pg_dsn)
    waits.next_turn_works(engine, thread)


@fork_safe_allocator
def test_a_forked_child_sends_its_own_cancel_requests(cluster, fresh_pg_dsn, thread):
    """The child forks while every cancel sender of the parent waits on the frozen server; the
    request of a statement the child gives up, on a server that answers, still goes out."""
    frozen_store = q.PostgresCheckpointStore(cluster[1], pool_size=8)
    frozen_store.wait_timeout_ms = WAIT_MS
    store = q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=1)
    engine = waits.paused_engine(store, thread)
    store.wait_timeout_ms = WAIT_MS

    def child(_):
        with pytest.raises(RuntimeError, match="did not end within 1000 ms"):
            engine.update_state(thread, {"a": 5})
        assert until_no_lock_waits(fresh_pg_dsn)

    with server_frozen(cluster[0]):
        assert len(given_up_at_once(frozen_store, 8)) == 8
        with waits.head_row_locked(fresh_pg_dsn, thread):
            in_children(child)
    waits.next_turn_works(engine, thread)
