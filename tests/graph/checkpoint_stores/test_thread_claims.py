"""One run or state update per thread at a time, across processes and store objects over one database."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import TURNS_GRAPH, Reply, pg_sql, register_reply_type

HELPERS = os.path.dirname(os.path.abspath(__file__))
BUSY = "already has a run or state update in progress; wait for it to end"


@pytest.fixture(params=["sqlite", "postgres"])
def store_expr(request, tmp_path):
    """Python text that opens a durable store over this test's database."""
    if request.param == "sqlite":
        return f"q.SqliteCheckpointStore({str(tmp_path / 'claims.db')!r})"
    return f"q.PostgresCheckpointStore({request.getfixturevalue('fresh_pg_dsn')!r}, pool_size=1)"


def open_store(store_expr):
    return eval(store_expr, {"q": q})


def compile_turns(store):
    register_reply_type()
    return q.GraphEngine.compile(TURNS_GRAPH, q.NodeContext(), store)


def start_worker(store_expr, body):
    """A fresh interpreter with `engine` over the store, running `body`; it speaks line by line."""
    code = textwrap.dedent(f"""
        import json, sys, time
        sys.path.insert(0, {HELPERS!r})
        import quillmar_engine as q
        from checkpoint_store_helpers import TURNS_GRAPH, Reply, register_reply_type
        BUSY = {BUSY!r}
        register_reply_type()
        engine = q.GraphEngine.compile(TURNS_GRAPH, q.NodeContext(), {store_expr})
    """) + textwrap.dedent(body)
    return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def test_runs_of_several_processes_on_one_thread_keep_every_reported_turn(store_expr):
    runs, processes = 40, 4
    workers = [start_worker(store_expr, f"""
        Reply.holds["shared"] = lambda: time.sleep(0.001)
        print("ready", flush=True)
        sys.stdin.readline()
        ok = busy = 0
        for turn in range({runs}):
            try:
                engine.run(q.RunConfig("shared", input={{"turns": ["{who}-%d" % turn]}}, resume_if_exists=True))
                ok += 1
            except RuntimeError as error:
                if str(error) != "run: thread 'shared' " + BUSY:
                    raise
                busy += 1
            time.sleep(0.001)  # lets the others in
        print(json.dumps({{"ok": ok, "busy": busy}}), flush=True)
    """) for who in range(processes)]
    try:
        for worker in workers:
            assert worker.stdout.readline().strip() == "ready"
        for worker in workers:  # all start together
            worker.stdin.write("go\n")
            worker.stdin.flush()
        counts = [json.loads(worker.communicate(timeout=300)[0].strip().splitlines()[-1]) for worker in workers]
    finally:
        for worker in workers:
            if worker.poll() is None:
                worker.kill()
                worker.wait()
    assert all(worker.returncode == 0 for worker in workers)
    assert sum(c["ok"] + c["busy"] for c in counts) == runs * processes
    store = open_store(store_expr)
    state = compile_turns(store).get_state_view("shared")
    assert len(state.turns) == len(state.replies) == sum(c["ok"] for c in counts)
    history = store.list("shared", 0)
    assert [newer.parent_id for newer in history] == [older.id for older in history[1:]] + [""]


def wait_until_no_advisory_locks(dsn):
    """The server ends a dead client's session (and frees its locks) once it reads the closed socket."""
    for _ in range(600):
        if pg_sql(dsn, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                       "database = (SELECT oid FROM pg_database WHERE datname = current_database())") == ["0"]:
            return
        time.sleep(0.05)
    raise AssertionError("the advisory locks of a killed process were not freed")


def test_a_killed_holder_frees_its_thread_and_other_threads_stay_free(store_expr, request):
    holder = start_worker(store_expr, """
        Reply.holds["held"] = lambda: (print("inside", flush=True), time.sleep(600))
        engine.run(q.RunConfig("held", input={"turns": ["child"]}))
    """)
    try:
        assert holder.stdout.readline().strip() == "inside"
        engine = compile_turns(open_store(store_expr))
        with pytest.raises(RuntimeError, match=f"^run: thread 'held' {BUSY}$"):
            engine.run(q.RunConfig("held", input={"turns": ["parent"]}, resume_if_exists=True))
        engine.run(q.RunConfig("free", input={"turns": ["parent"]}))  # while the other thread is held
        os.kill(holder.pid, signal.SIGKILL)
        holder.wait()
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    if "Postgres" in store_expr:
        wait_until_no_advisory_locks(request.getfixturevalue("fresh_pg_dsn"))
    engine.run(q.RunConfig("held", input={"turns": ["parent"]}, resume_if_exists=True))
    assert engine.get_state_view("held").turns == ["child", "parent"]


def test_two_store_objects_over_one_database_exclude_each_other(store_expr):
    engine, twin = compile_turns(open_store(store_expr)), compile_turns(open_store(store_expr))
    twin.run(q.RunConfig("src", input={"turns": ["src"]}))
    inside, release = threading.Event(), threading.Event()
    Reply.holds["t"] = lambda: (inside.set(), release.wait(60))
    runner = threading.Thread(target=lambda: engine.run(q.RunConfig("t", input={"turns": ["first"]})))
    runner.start()
    try:
        assert inside.wait(60)
        started = engine.get_state_history("t", 1)[0].id
        for label, call in [("run", lambda: twin.run(q.RunConfig("t"))),
                            ("resume", lambda: twin.resume("t")),
                            ("resume_from", lambda: twin.resume_from(q.RunConfig("t"), started)),
                            ("update_state", lambda: twin.update_state("t", {"turns": ["x"]})),
                            ("fork", lambda: twin.fork("src", "t"))]:
            with pytest.raises(RuntimeError, match=f"^{label}: thread 't' {BUSY}$"):
                call()
        twin.update_state("other", {"turns": ["x"]})  # other threads are free meanwhile
        twin.run(q.RunConfig("other", input={"turns": ["y"]}, resume_if_exists=True))
    finally:
        release.set()
        runner.join()
        Reply.holds.pop("t")
    twin.update_state("t", {"turns": ["after"]})
    assert twin.get_state_view("t").turns == ["first", "after"]
    assert twin.get_state_view("other").turns == ["x", "y"]
