"""A run whose thread claim silently goes away mid-way never splits the thread: its writes are fenced."""
import os
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import (TURN_WRITERS, TURNS_GRAPH, Reply, is_chain, pg_sql, psql_path,
                                      register_reply_type, tool_env, with_database)
from .conftest import CLUSTER

BUSY = "already has a run or state update in progress; wait for it to end"
CHANGED = ("thread 't' was changed by another writer while this operation held it; nothing was saved, and the "
           "other writer's turn stays")


def compile_turns(store):
    register_reply_type()
    return q.GraphEngine.compile(TURNS_GRAPH, q.NodeContext(), store)


@pytest.fixture(scope="module")
def private_pg():
    """A cluster of this module's own, which a test may restart."""
    if subprocess.run(["bash", CLUSTER, "available"], env=tool_env()).returncode != 0:
        pytest.skip("PostgreSQL server binaries are not installed")
    folder = tempfile.mkdtemp(prefix="quillmar-pg-restart.")
    started = subprocess.run(["bash", CLUSTER, "start", folder], capture_output=True, text=True, timeout=180,
                             env=tool_env())
    assert started.returncode == 0, started.stderr
    try:
        yield folder, started.stdout.strip()
    finally:
        subprocess.run(["bash", CLUSTER, "stop", folder], timeout=120, env=tool_env())


def with_options(dsn, **query):
    return with_database(dsn, urllib.parse.urlsplit(dsn).path[1:], **query)


def claim_sessions(dsn, name):
    """The backends of store `name` that hold advisory locks: its claim session."""
    return pg_sql(dsn, "SELECT DISTINCT l.pid FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                       f"WHERE l.locktype = 'advisory' AND a.application_name = '{name}'")


@pytest.fixture(params=["sqlite_claims_file_removed", "postgres_claim_session_terminated",
                        "postgres_server_restarted"])
def fault(request, tmp_path):
    """(open a store over the test's database, take the first store's claims away from under it)"""
    if request.param == "sqlite_claims_file_removed":
        path = str(tmp_path / "fenced.db")
        return (lambda: q.SqliteCheckpointStore(path)), (lambda: os.remove(path + "-claims"))
    if request.param == "postgres_claim_session_terminated":
        dsn = request.getfixturevalue("fresh_pg_dsn")
        kill = lambda: pg_sql(dsn, "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND "
                                   "database = (SELECT oid FROM pg_database WHERE datname = current_database())")
        return (lambda: q.PostgresCheckpointStore(dsn, pool_size=1)), kill
    folder, dsn = request.getfixturevalue("private_pg")
    return (lambda: q.PostgresCheckpointStore(dsn, pool_size=1)), (
        lambda: subprocess.run(["bash", CLUSTER, "restart", folder], check=True, timeout=120, env=tool_env()))


def test_a_run_that_lost_its_claim_leaves_one_chain_with_every_reported_turn(fault):
    open_store, take_claims_away = fault
    thread = "t"
    holder, twin = compile_turns(open_store()), compile_turns(open_store())
    holder.run(q.RunConfig(thread, input={"turns": ["start"]}))
    inside, release = threading.Event(), threading.Event()
    Reply.holds[thread] = lambda: (inside.set(), release.wait(60))
    outcome = []

    def hold():
        try:
            holder.run(q.RunConfig(thread, input={"turns": ["holder"]}, resume_if_exists=True))
            outcome.append("ok")
        except RuntimeError as error:
            outcome.append(str(error))

    runner = threading.Thread(target=hold)
    runner.start()
    kept = ["start"]
    try:
        assert inside.wait(60)
        take_claims_away()
        for _ in range(100):  # a second writer, until it is let in or the holder has its claim again
            try:
                twin.update_state(thread, {"turns": ["twin"]})
                kept.append("twin")
                break
            except RuntimeError as error:
                assert str(error) == f"update_state: thread '{thread}' {BUSY}"
                time.sleep(0.01)
    finally:
        release.set()
        runner.join()
        Reply.holds.pop(thread)
    if outcome == ["ok"]:
        kept.append("holder")
    else:
        assert outcome == [f"run: {CHANGED}"]
        assert "twin" in kept
    turns = twin.get_state_view(thread).turns
    # A failed run may have saved its input before it lost the thread, as any run failing midway.
    assert len(set(turns)) == len(turns) and set(kept) <= set(turns) <= set(kept) | {"holder"}
    assert is_chain(twin.get_state_history(thread, 0))


def test_a_terminated_claim_session_is_taken_again_at_once(fresh_pg_dsn):
    holder = compile_turns(q.PostgresCheckpointStore(with_options(fresh_pg_dsn, application_name="holder"),
                                                     pool_size=1))
    twin = compile_turns(q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=1))
    inside, release = threading.Event(), threading.Event()
    Reply.holds["t"] = lambda: (inside.set(), release.wait(60))
    runner = threading.Thread(target=lambda: holder.run(q.RunConfig("t", input={"turns": ["holder"]})))
    runner.start()
    try:
        assert inside.wait(60)
        [first] = claim_sessions(fresh_pg_dsn, "holder")
        pg_sql(fresh_pg_dsn, f"SELECT pg_terminate_backend({first})")
        for _ in range(600):  # the store notices the ended session and claims the thread again
            if claim_sessions(fresh_pg_dsn, "holder") not in ([], [first]):
                break
            time.sleep(0.05)
        with pytest.raises(RuntimeError, match=f"^update_state: thread 't' {BUSY}$"):
            twin.update_state("t", {"turns": ["twin"]})
    finally:
        release.set()
        runner.join()
        Reply.holds.pop("t")
    assert twin.get_state_view("t").turns == ["holder"]


def test_branches_from_past_checkpoints_still_grow(store, thread):
    engine = compile_turns(store)
    for turn in ["a", "b"]:
        engine.run(q.RunConfig(thread, input={"turns": [turn]}, resume_if_exists=True))
    past = [cp for cp in engine.get_state_history(thread, 0) if cp.metadata["source"] == "input"][-1]
    engine.fork(thread, thread + "-branch", past.id)
    engine.update_state(thread + "-branch", {"turns": ["changed"]})
    engine.resume_from(q.RunConfig(thread), past.id)
    assert engine.get_state_view(thread).turns == ["a"]
    assert engine.get_state_view(thread + "-branch").turns == ["a", "changed"]


def set_for_database(dsn, setting):
    """Sets `setting` for every new session of the test's role in the test's database."""
    pg_sql(dsn, f"ALTER ROLE CURRENT_USER IN DATABASE {urllib.parse.urlsplit(dsn).path[1:]} SET {setting}")


def test_a_claim_outlives_the_servers_idle_session_timeout_while_another_writer_waits(fresh_pg_dsn):
    set_for_database(fresh_pg_dsn, "idle_session_timeout = '100ms'")
    holder = compile_turns(q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=1))
    twin = compile_turns(q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=1))
    inside, release = threading.Event(), threading.Event()
    Reply.holds["t"] = lambda: (inside.set(), release.wait(60))
    outcome = []
    runner = threading.Thread(target=lambda: outcome.append(holder.run(q.RunConfig("t", input={"turns": ["holder"]}))))
    runner.start()
    entered = []
    try:
        assert inside.wait(60)
        deadline = time.monotonic() + 1.5  # the claim session idles through many time-outs
        while time.monotonic() < deadline:
            try:
                twin.update_state("t", {"turns": ["twin"]})
                entered.append("twin")
            except RuntimeError as error:
                assert str(error) == f"update_state: thread 't' {BUSY}"
    finally:
        release.set()
        runner.join()
        Reply.holds.pop("t")
    assert entered == [] and len(outcome) == 1
    assert twin.get_state_view("t").turns == ["holder"]


# Hand edits that leave a thread's head row out of step with its history.
HEAD_EDITS = {
    "newest checkpoint deleted": "DELETE FROM quillmar_checkpoints WHERE seq = (SELECT max(seq) FROM quillmar_checkpoints)",
    "head names an older checkpoint":
        "UPDATE quillmar_thread_heads SET checkpoint_id = (SELECT checkpoint_id FROM quillmar_checkpoints ORDER BY seq LIMIT 1)",
    "head names no checkpoint": "UPDATE quillmar_thread_heads SET checkpoint_id = 'gone'",
    "head row deleted": "DELETE FROM quillmar_thread_heads",
    "every checkpoint deleted": "DELETE FROM quillmar_checkpoints",
    # the rollback recipe of docs/checkpoint-stores.md, keeping the first turn's last checkpoint
    "last turn rolled back": """
        WITH gone AS (
          DELETE FROM quillmar_checkpoints
           WHERE thread_key = sha256(convert_to('t', 'UTF8'))
             AND seq > (SELECT seq FROM quillmar_checkpoints
                         WHERE thread_key = sha256(convert_to('t', 'UTF8')) AND checkpoint_id =
                               (SELECT checkpoint_id FROM quillmar_checkpoints ORDER BY seq LIMIT 1 OFFSET 1))
          RETURNING checkpoint_id
        )
        DELETE FROM quillmar_checkpoint_writes
         WHERE thread_key = sha256(convert_to('t', 'UTF8')) AND parent_checkpoint_id IN (SELECT checkpoint_id FROM gone)
    """,
}


@pytest.mark.parametrize("writer, edit", [(writer, edit) for writer in TURN_WRITERS for edit in HEAD_EDITS
                                          if (writer, edit) != ("resume_from", "every checkpoint deleted")])
def test_a_head_row_out_of_step_with_the_history_follows_it_at_the_next_write(fresh_pg_dsn, writer, edit):
    engine = compile_turns(q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=1))
    for turn in ["a", "b"]:
        engine.run(q.RunConfig("t", input={"turns": [turn]}, resume_if_exists=True))
    pg_sql(fresh_pg_dsn, HEAD_EDITS[edit])
    TURN_WRITERS[writer](engine, "t", "c")
    engine.update_state("t", {"turns": ["d"]})  # and later writes go on from there
    history = engine.get_state_history("t", 0)
    assert history[0].channel_values["turns"][-1] == "d"
    if edit == "last turn rolled back":
        assert history[0].channel_values["turns"][0] == "a" and "b" not in history[0].channel_values["turns"]
    assert pg_sql(fresh_pg_dsn, "SELECT checkpoint_id FROM quillmar_thread_heads") == [history[0].id]
    assert writer == "resume_from" or is_chain(history)


@pytest.mark.parametrize("setting", [None, "statement_timeout = '500ms'", "lock_timeout = '500ms'"])
def test_the_migration_lock_wait_is_bounded(fresh_pg_dsn, setting):
    if setting:  # the role's own time-outs do not cut the wait short
        set_for_database(fresh_pg_dsn, setting)
    holder = subprocess.Popen([psql_path(), "-X", "-q", "-d", fresh_pg_dsn], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, env=tool_env())
    try:
        holder.stdin.write("SELECT pg_advisory_lock(8175991156030087538);\n\\echo locked\n")
        holder.stdin.flush()
        while holder.stdout.readline().strip() != "locked":
            pass
        with pytest.raises(RuntimeError, match=r"^PostgreSQL checkpoint schema: another session has held the "
                                               r"migration lock \(advisory lock 8175991156030087538\) for more than "
                                               r"2 s \(the connect timeout\); nothing was changed$"):
            q.PostgresCheckpointStore(with_options(fresh_pg_dsn, connect_timeout="2"), pool_size=1)
    finally:
        holder.stdin.close()
        holder.wait(60)
    q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=1)  # the lock is free again

