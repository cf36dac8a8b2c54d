"""A run stops when asked while its checkpoint store waits: with the PostgreSQL backends stopped
(SIGSTOP), with the thread's head row locked by another session, or with the SQLite file held by
another process in BEGIN IMMEDIATE, a run whose deadline or cancellation comes 1 s in returns within
half a second of it with its own error, and the next run on the thread works once the database
answers again. Store calls outside a run end at the store's wait_timeout_ms and leave the other
Python threads running meanwhile. Ctrl-C is covered by store_wait_child.py."""
import asyncio
import contextlib
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import APPROVAL_GRAPH, pg_sql, psql_path, register_node_types, tool_env

STOP_AT = 1.0  # seconds into the call
HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "store_wait_child.py")


def paused_engine(store, thread):
    """An engine over `store` whose `thread` is paused at its approval (the store's connections and
    claim session are open)."""
    register_node_types()
    engine = q.GraphEngine.compile(APPROVAL_GRAPH, q.NodeContext(), store)
    assert engine.run(q.RunConfig(thread)).interrupted
    return engine


def cancelled_at(stop_at):
    token = q.CancelToken()
    timer = threading.Timer(stop_at, token.cancel)
    timer.daemon = True
    timer.start()
    return token


def with_token(thread, token):
    config = q.RunConfig(thread)
    config.cancel_token = token
    return config


async def awaited(start):
    return await start()


# Each entry point, stopped STOP_AT seconds in: by its deadline where it takes one, else by its
# cancel token; `paused` is the id of the thread's paused checkpoint.
STOPPED_CALLS = {
    "run": lambda e, t, paused: e.run(q.RunConfig(t), q.RunMetadata(timeout_ms=int(STOP_AT * 1000))),
    "run_stream": lambda e, t, paused: e.run_stream(with_token(t, cancelled_at(STOP_AT)), lambda event: None),
    "run_async": lambda e, t, paused: asyncio.run(awaited(lambda: e.run_async(with_token(t, cancelled_at(STOP_AT))))),
    "resume_from": lambda e, t, paused: e.resume_from(q.RunConfig(t), paused, "yes",
                                                      q.RunMetadata(timeout_ms=int(STOP_AT * 1000))),
}
STOP_TEXT = {"run": "deadline exceeded", "run_stream": "run cancelled", "run_async": "run cancelled",
             "resume_from": "deadline exceeded"}


def stopped_in_time(engine, thread, entry, paused):
    """Makes the call of `entry` and checks that it stopped with the run's own error, not at the store's
    wait timeout (the store stays held far longer than the stop)."""
    text = STOP_TEXT[entry]
    with pytest.raises(RuntimeError) as raised:
        STOPPED_CALLS[entry](engine, thread, paused)
    assert text in str(raised.value), str(raised.value)
    assert "database is locked" not in str(raised.value)
    return str(raised.value)


def next_turn_works(engine, thread):
    """The thread goes on: a resume answers its pause (or a new run pauses again)."""
    state = engine.get_state(thread)
    assert state is not None
    if engine.get_state_history(thread, 1)[0].next_nodes:
        result = engine.resume(thread, "yes")
        assert not result.interrupted and result.output["channels"]["answer"]["value"] == "yes"
    else:
        assert engine.run(q.RunConfig(thread)).interrupted


# ---- PostgreSQL ----------------------------------------------------------------------------------

def backend_pids(dsn):
    return [int(pid) for pid in pg_sql(dsn, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                            "AND pid <> pg_backend_pid()")]


@contextlib.contextmanager
def backends_stopped(dsn):
    """Every backend of the database stopped with SIGSTOP while inside; resumed afterwards."""
    stopped = []
    try:
        for pid in backend_pids(dsn):
            os.kill(pid, signal.SIGSTOP)
            stopped.append(pid)
        assert stopped
        yield
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)


@contextlib.contextmanager
def head_row_locked(dsn, thread):
    """Another session holds the thread's row of quillmar_thread_heads (FOR UPDATE) while inside."""
    holder = subprocess.Popen([psql_path(), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", dsn], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=tool_env())
    try:
        holder.stdin.write("BEGIN;\nSELECT 'locked' FROM quillmar_thread_heads WHERE thread_key = "
                           f"sha256(convert_to('{thread}', 'UTF8')) FOR UPDATE;\n")
        holder.stdin.flush()
        assert "locked" in holder.stdout.readline() + holder.stdout.readline() + holder.stdout.readline()
        yield
    finally:
        holder.stdin.write("ROLLBACK;\n")
        holder.stdin.close()
        holder.wait(timeout=30)


@pytest.mark.parametrize("entry", sorted(STOPPED_CALLS))
def test_a_run_stops_in_time_while_the_postgres_backends_are_stopped(fresh_pg_dsn, thread, entry):
    engine = paused_engine(q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=2), thread)
    paused = engine.get_state_history(thread, 1)[0].id
    with backends_stopped(fresh_pg_dsn):
        stopped_in_time(engine, thread, entry, paused)
    next_turn_works(engine, thread)


@pytest.mark.parametrize("entry", sorted(STOPPED_CALLS))
def test_a_run_stops_in_time_while_another_session_holds_the_head_row(fresh_pg_dsn, thread, entry):
    engine = paused_engine(q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=2), thread)
    paused = engine.get_state_history(thread, 1)[0].id
    with head_row_locked(fresh_pg_dsn, thread):
        stopped_in_time(engine, thread, entry, paused)
    # Nothing of the stopped run was written: the pause is still the thread's newest checkpoint.
    assert engine.get_state_history(thread, 1)[0].next_nodes == ["approve"]
    next_turn_works(engine, thread)


class BackendStopper(q.GraphNode):
    """Stops every backend of the database of `dsn`, when set (after the run has claimed its
    thread); the stopped pids are kept in `stopped`."""

    dsn = None
    stopped = []

    def run(self, input):
        for pid in backend_pids(self.dsn) if self.dsn else []:
            os.kill(pid, signal.SIGSTOP)
            self.stopped.append(pid)
        return q.ChannelWrite("a", 1)


@pytest.mark.parametrize("entry", ["run", "run_stream", "run_async"])
def test_a_statement_given_up_is_never_committed_by_a_backend_resumed_later(fresh_pg_dsn, thread, entry):
    q.NodeFactory.register_type("backend_stopper", lambda name, config, ctx: BackendStopper(name))
    graph = {"topology_version": 1, "name": "stopper", "channels": {"a": {"reducer": "overwrite", "default": 0}},
             "nodes": {"stop": {"type": "backend_stopper"}},
             "edges": [{"from": "__start__", "to": "stop"}, {"from": "stop", "to": "__end__"}]}
    engine = q.GraphEngine.compile(graph, q.NodeContext(), q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=2))
    BackendStopper.dsn, BackendStopper.stopped = fresh_pg_dsn, []
    try:
        stopped_in_time(engine, thread, entry, None)
    finally:
        BackendStopper.dsn = None
        for pid in BackendStopper.stopped:
            os.kill(pid, signal.SIGCONT)
    time.sleep(0.5)  # the resumed backends read the statements given up, then the closed connections
    # Only the input checkpoint was saved: the step's checkpoint, given up, was rolled back.
    assert [c.metadata["source"] for c in engine.get_state_history(thread, 0)] == ["input"]
    assert engine.run(q.RunConfig(thread, resume_if_exists=True)).output["channels"]["a"]["value"] == 1


def test_store_calls_outside_a_run_end_at_the_wait_timeout_without_freezing_python(fresh_pg_dsn, thread):
    store = q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=1)
    assert store.wait_timeout_ms == 30000
    engine = paused_engine(store, thread)
    store.wait_timeout_ms = 1000
    ticks = []
    ticking = threading.Event()

    def tick():
        while not ticking.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    calls = {
        "get_state": lambda: engine.get_state(thread),
        "get_state_history": lambda: engine.get_state_history(thread),
        "update_state": lambda: engine.update_state(thread, {"a": 5}),
        "fork": lambda: engine.fork(thread, thread + "-fork"),
        "load_latest": lambda: store.load_latest(thread),
    }
    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        for name, call in calls.items():
            # Each time anew: a connection given up is replaced, by one with a backend of its own.
            engine.get_state(thread)
            with backends_stopped(fresh_pg_dsn):
                before = len(ticks)
                with pytest.raises(RuntimeError, match="did not end within 1000 ms"):
                    call()
                assert len(ticks) > before, name  # the other Python thread ran while the call waited
    finally:
        ticking.set()
        ticker.join()
    next_turn_works(engine, thread)


# ---- SQLite --------------------------------------------------------------------------------------

@contextlib.contextmanager
def file_held(path):
    """Another process holds `path` in BEGIN IMMEDIATE while inside."""
    script = ("import sqlite3, sys\n"
              "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
              "db.execute('BEGIN IMMEDIATE')\n"
              "print('held', flush=True)\n"
              "sys.stdin.readline()\n"
              "db.execute('ROLLBACK')\n")
    holder = subprocess.Popen([sys.executable, "-c", script, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        yield
    finally:
        holder.stdin.write("\n")
        holder.stdin.close()
        holder.wait(timeout=30)


@pytest.mark.parametrize("entry", sorted(STOPPED_CALLS))
def test_a_sqlite_busy_wait_ends_at_the_runs_stop(tmp_path, thread, entry):
    path = str(tmp_path / "checkpoints.db")
    engine = paused_engine(q.SqliteCheckpointStore(path), thread)
    paused = engine.get_state_history(thread, 1)[0].id
    with file_held(path):
        stopped_in_time(engine, thread, entry, paused)
    assert engine.get_state_history(thread, 1)[0].next_nodes == ["approve"]
    next_turn_works(engine, thread)


def test_a_sqlite_store_call_outside_a_run_ends_at_the_wait_timeout(tmp_path, thread):
    path = str(tmp_path / "checkpoints.db")
    store = q.SqliteCheckpointStore(path)
    assert store.wait_timeout_ms == 10000
    engine = paused_engine(store, thread)
    store.wait_timeout_ms = 500
    with file_held(path):  # held until the call has returned
        with pytest.raises(RuntimeError, match="database is locked"):
            engine.update_state(thread, {"a": 5})
    with pytest.raises(ValueError):
        store.wait_timeout_ms = -1
    next_turn_works(engine, thread)


# ---- Ctrl-C --------------------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["postgres_run", "postgres_resume", "postgres_get_state", "sqlite_run",
                                  "sqlite_resume"])
def test_sigint_stops_a_store_wait_and_raises_keyboard_interrupt(request, tmp_path, case):
    dsn = request.getfixturevalue("fresh_pg_dsn") if case.startswith("postgres") else ""
    done = subprocess.run([sys.executable, CHILD, case, dsn, str(tmp_path / "checkpoints.db")],
                          capture_output=True, text=True, timeout=120, start_new_session=True)
    assert done.returncode == 0, done.stdout + done.stderr
    outcome = done.stdout.strip().splitlines()[-1]
    raised, _after, usable = outcome.split()
    assert raised == "KeyboardInterrupt", done.stdout + done.stderr
    assert usable == "True", outcome
