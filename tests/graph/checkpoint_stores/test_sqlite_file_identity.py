"""A SQLite database is one file reached by one name: a file with several names is refused, and a
store whose file was moved, removed or replaced writes nothing more."""
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import quillmar_engine as q
from tests.runtime_context.ledger_helpers import artifact, dispatch
from .checkpoint_store_helpers import TURN_WRITERS, TURNS_GRAPH, Reply, register_reply_type

HELPERS = os.path.dirname(os.path.abspath(__file__))
SQLITE_STORES = [q.SqliteCheckpointStore, q.SQLiteContextStore, q.SQLiteProviderDispatchReceiptStore]


def linked_message(path, links=2):
    return (f"SQLite open failed: '{path}' has {links} hard links; each name of a database file gets its own -wal and "
            "-claims files, so two names are two databases to SQLite and lose each other's writes: reach the "
            "database by one name only (remove the other links)")


def replaced_message(path):
    return (f"SQLite write refused: '{path}' no longer names the database file this store opened (it was moved, "
            "removed or replaced); nothing was written")


@pytest.mark.parametrize("open_store", SQLITE_STORES)
@pytest.mark.parametrize("links", [2, 3])
def test_a_file_with_more_than_one_name_is_refused_by_every_name(tmp_path, open_store, links):
    path = str(tmp_path / "t.db")
    open_store(path)
    names = [path] + [str(tmp_path / f"link{n}.db") for n in range(1, links)]
    for name in names[1:]:
        os.link(path, name)
    for name in names:
        with pytest.raises(RuntimeError) as refused:
            open_store(name)
        assert str(refused.value) == linked_message(name, links)
    assert not any(os.path.exists(name + "-wal") for name in names[1:])  # refused before SQLite opened it
    for name in names[1:]:
        os.remove(name)
    open_store(path)


def test_a_second_process_through_a_hard_link_is_refused_and_every_turn_stays(tmp_path):
    path, link = str(tmp_path / "t.db"), str(tmp_path / "link.db")
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {HELPERS!r})
        import quillmar_engine as q
        from checkpoint_store_helpers import TURNS_GRAPH, register_reply_type
        register_reply_type()
        engine = q.GraphEngine.compile(TURNS_GRAPH, q.NodeContext(), q.SqliteCheckpointStore(sys.argv[1]))
        for turn in range(4):
            if sys.argv[2] == "update_state":
                engine.update_state("t", {{"turns": [sys.argv[2] + str(turn)]}})
            else:
                engine.run(q.RunConfig("t", input={{"turns": ["run" + str(turn)]}}, resume_if_exists=True))
            print("turn", flush=True)
            sys.stdin.readline()
    """)

    def start(name, writer):
        return subprocess.Popen([sys.executable, "-c", code, name, writer], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    first = start(path, "run")
    try:
        assert first.stdout.readline() == "turn\n"
        os.link(path, link)
        second = start(link, "update_state")
        _, error = second.communicate(timeout=60)
        assert second.returncode != 0 and error.strip().endswith("RuntimeError: " + linked_message(link))
        for _ in range(4):
            first.stdin.write("\n")
            first.stdin.flush()
        first.communicate(timeout=60)
        assert first.returncode == 0
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    os.remove(link)
    register_reply_type()
    engine = q.GraphEngine.compile(TURNS_GRAPH, q.NodeContext(), q.SqliteCheckpointStore(path))
    assert engine.get_state_view("t").turns == ["run0", "run1", "run2", "run3"]


def move_away(path):
    os.rename(path, path + ".moved")


def replace_with_another_database(path):
    other = path + ".other"
    with sqlite3.connect(other) as db:
        db.execute("CREATE TABLE unrelated (x)")
    db.close()
    os.rename(other, path)


REPLACEMENTS = {"moved": move_away, "removed": os.remove, "replaced": replace_with_another_database}


@pytest.mark.parametrize("writer", list(TURN_WRITERS))
@pytest.mark.parametrize("replacement", list(REPLACEMENTS))
def test_a_database_file_replaced_mid_run_fails_the_run_and_nothing_goes_elsewhere(tmp_path, writer, replacement):
    path = str(tmp_path / "t.db")
    register_reply_type()
    engine = q.GraphEngine.compile(TURNS_GRAPH, q.NodeContext(), q.SqliteCheckpointStore(path))
    engine.run(q.RunConfig("t", input={"turns": ["first"]}))
    Reply.holds["t"] = lambda: REPLACEMENTS[replacement](path)
    try:
        with pytest.raises(RuntimeError) as failed:
            if writer == "update_state":  # runs no node: the file goes before it starts
                REPLACEMENTS[replacement](path)
            TURN_WRITERS[writer](engine, "t", "second")
    finally:
        Reply.holds.pop("t")
    assert str(failed.value).endswith(replaced_message(path))
    state = engine.get_state_view("t")  # the file it opened: the turn's input at most, never its reply
    assert state.replies == ["reply"] and state.turns in (["first"], ["first", "second"])
    assert os.path.exists(path) == (replacement == "replaced")


def pending_write():
    write = q.PendingWrite()
    write.task_id = "task"
    return write


# One write of each SQLite store, on a store opened before its file was replaced.
STORE_WRITES = {
    "checkpoint save": (q.SqliteCheckpointStore, lambda s: s.save(_checkpoint("t", "new"))),
    "checkpoint put_writes": (q.SqliteCheckpointStore, lambda s: s.put_writes("t", "old", pending_write())),
    "checkpoint clear_writes": (q.SqliteCheckpointStore, lambda s: s.clear_writes("t", "old")),
    "checkpoint delete_thread": (q.SqliteCheckpointStore, lambda s: s.delete_thread("t")),
    "context put_artifact": (q.SQLiteContextStore, lambda s: s.put_artifact("owner", artifact())),
    "receipt persist": (q.SQLiteProviderDispatchReceiptStore,
                        lambda s: q.ProviderDispatchReceiptStore.persist(s, dispatch())),
}


def _checkpoint(thread, cid):
    cp = q.Checkpoint()
    cp.thread_id, cp.id = thread, cid
    return cp


@pytest.mark.parametrize("write", list(STORE_WRITES))
@pytest.mark.parametrize("replacement", list(REPLACEMENTS))
def test_every_sqlite_store_writes_nothing_once_its_file_was_replaced(tmp_path, write, replacement):
    path = str(tmp_path / "t.db")
    open_store, write_once = STORE_WRITES[write]
    store = open_store(path)
    REPLACEMENTS[replacement](path)
    with pytest.raises(RuntimeError) as refused:
        write_once(store)
    assert str(refused.value) == replaced_message(path)
    assert os.path.exists(path) == (replacement == "replaced")  # nothing made at the path
