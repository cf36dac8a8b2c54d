import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import textwrap

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import CHECKPOINT_FIELDS, record_dict
from tests.forking import fork_safe_allocator


def checkpoint(thread, cid, values):
    cp = q.Checkpoint()
    cp.thread_id, cp.id, cp.channel_values = thread, cid, values
    return cp


def test_unchanged_channels_are_stored_once(tmp_path):
    store = q.SqliteCheckpointStore(str(tmp_path / "cp.db"))
    big = {"text": "x" * 10000}
    store.save(checkpoint("t", "1", {"a": 1, "b": big, "c": big}))
    assert store.blob_count == 2
    store.save(checkpoint("t", "2", {"a": 1, "b": big, "c": big}))
    assert store.blob_count == 2
    store.save(checkpoint("t", "3", {"a": 2, "b": big, "c": big}))
    assert store.blob_count == 3
    assert store.load_by_id("1").channel_values == {"a": 1, "b": big, "c": big}
    store.delete_thread("t")
    assert store.blob_count == 0


def test_state_survives_the_store_and_the_process(tmp_path):
    path = str(tmp_path / "cp.db")
    store = q.SqliteCheckpointStore(path)
    store.save(checkpoint("t", "1", {"a": [1, 2]}))
    store.put_writes("t", "1", q.PendingWrite())
    del store
    code = textwrap.dedent(f"""
        import quillmar_engine as q
        store = q.SqliteCheckpointStore({path!r})
        cp = store.load_latest("t")
        print(cp.id, cp.channel_values, len(store.get_writes("t", "1")))
        cp.id, cp.parent_id = "2", "1"
        store.save(cp)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "1 {'a': [1, 2]} 1"
    assert [cp.id for cp in q.SqliteCheckpointStore(path).list("t")] == ["2", "1"]


def test_memory_databases_are_private_to_their_store():
    first, second = q.SqliteCheckpointStore(":memory:"), q.SqliteCheckpointStore(":memory:")
    first.save(checkpoint("t", "1", {"a": 1}))
    assert second.load_latest("t") is None
    assert first.load_latest("t").id == "1"


def test_two_stores_on_one_file_see_each_other(tmp_path):
    path = str(tmp_path / "cp.db")
    writer, reader = q.SqliteCheckpointStore(path), q.SqliteCheckpointStore(path)
    writer.save(checkpoint("t", "1", {"a": 1}))
    assert reader.load_latest("t").id == "1"


def test_file_uses_wal_and_a_prefixed_schema_with_migrations(tmp_path):
    path = str(tmp_path / "cp.db")
    q.SqliteCheckpointStore(path)
    q.SqliteCheckpointStore(path)  # opening again leaves the schema as it is
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        assert tables == {"quillmar_migrations", "quillmar_checkpoints", "quillmar_checkpoint_blobs",
                          "quillmar_checkpoint_writes"}
        assert db.execute("SELECT version FROM quillmar_migrations").fetchall() == [(1,), (2,), (3,)]


def test_a_database_of_the_first_schema_moves_to_the_fenced_one_without_losing_a_row(tmp_path):
    from .checkpoint_store_helpers import TURNS_GRAPH, register_reply_type
    path = str(tmp_path / "cp.db")
    register_reply_type()
    store = q.SqliteCheckpointStore(path)
    engine = q.GraphEngine.compile(TURNS_GRAPH, q.NodeContext(), store)
    for thread in ["a", "b"]:
        for turn in range(3):
            engine.run(q.RunConfig(thread, input={"turns": [turn]}, resume_if_exists=True))
    store.put_writes("a", "parent", q.PendingWrite())
    del engine, store
    tables = ["quillmar_checkpoints", "quillmar_checkpoint_blobs", "quillmar_checkpoint_writes"]
    with sqlite3.connect(path) as db:  # as builds before fenced writes left it: the tables are the same
        db.execute("DELETE FROM quillmar_migrations WHERE version > 1")
        before = {table: db.execute(f"SELECT * FROM {table} ORDER BY 1").fetchall() for table in tables}
    db.close()

    engine = q.GraphEngine.compile(TURNS_GRAPH, q.NodeContext(), q.SqliteCheckpointStore(path))
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT version FROM quillmar_migrations ORDER BY 1").fetchall() == [(1,), (2,), (3,)]
        assert {table: db.execute(f"SELECT * FROM {table} ORDER BY 1").fetchall() for table in tables} == before
    db.close()
    engine.run(q.RunConfig("a", input={"turns": [3]}, resume_if_exists=True))
    assert engine.get_state_view("a").turns == [0, 1, 2, 3]


def test_a_name_that_looks_like_a_uri_is_a_plain_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    name = "file:cp.db?mode=ro&cache=shared"
    store = q.SqliteCheckpointStore(name)
    cp = checkpoint("t", "1", {"a": 1})
    store.save(cp)
    assert os.path.isfile(tmp_path / name)
    assert not os.path.exists(tmp_path / "cp.db")
    assert record_dict(q.SqliteCheckpointStore(name).load_latest("t"), CHECKPOINT_FIELDS) == \
        record_dict(cp, CHECKPOINT_FIELDS)


def _not_a_database(tmp_path):
    path = tmp_path / "junk.db"
    path.write_bytes(b"this is not an SQLite database at all, just some text" * 100)
    return str(path)


@pytest.mark.parametrize("make_path", [
    lambda tmp: str(tmp),
    lambda tmp: str(tmp / "missing" / "cp.db"),
    _not_a_database,
], ids=["directory", "missing-folder", "not-a-database"])
def test_open_failures_raise_from_the_constructor(tmp_path, make_path):
    with pytest.raises(RuntimeError, match="SQLite"):
        q.SqliteCheckpointStore(make_path(tmp_path))


@pytest.mark.parametrize("open_store", [q.SqliteCheckpointStore, q.SQLiteContextStore,
                                        q.SQLiteProviderDispatchReceiptStore])
@pytest.mark.parametrize("path", ["/dev/zero", "/dev/null", "folder", "fifo"])
def test_a_path_that_is_not_a_regular_file_is_refused_before_sqlite_opens_it(tmp_path, open_store, path):
    if path in ("folder", "fifo"):
        path = str(tmp_path / path)
        os.mkdir(path) if path.endswith("folder") else os.mkfifo(path)
    with pytest.raises(RuntimeError, match=f"^SQLite open failed: '{path}' is not a regular file$"):
        open_store(path)
    assert os.listdir(tmp_path) == ([os.path.basename(path)] if path.startswith(str(tmp_path)) else [])  # no journal


def opened_without_write_access(path):
    """The error of opening a store at `path` as a user who may not write its folder: in a forked
    child that drops to `nobody` when the tests run as root (root writes anywhere)."""
    def attempt():
        try:
            q.SqliteCheckpointStore(path).list("t", 0)
            return "opened"
        except RuntimeError as error:
            return str(error)

    if os.geteuid() != 0:
        return attempt()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(65534)
            os.setuid(65534)
            os.write(write, attempt().encode())
        finally:
            os._exit(0)
    os.close(write)
    os.waitpid(pid, 0)
    with os.fdopen(read) as answer:
        return answer.read()


@fork_safe_allocator
@pytest.mark.parametrize("kind", ["missing", "empty", "existing"])
def test_a_read_only_folder_is_named(kind):
    folder = tempfile.mkdtemp()  # beside the tests' private folders, which `nobody` cannot enter
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "cp.db")
        if kind == "empty":
            open(path, "w").close()
        elif kind == "existing":
            q.SqliteCheckpointStore(path)
        if kind != "missing":
            os.chmod(path, 0o666)
        os.chmod(folder, 0o555)
        assert opened_without_write_access(path) == (
            f"SQLite open failed: '{path}': its folder '{folder}' is not writable, and a database in WAL mode "
            "needs a writable folder for its -wal and -shm files")
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)


@pytest.mark.parametrize("open_store", [q.SqliteCheckpointStore, q.SQLiteContextStore,
                                        q.SQLiteProviderDispatchReceiptStore])
@pytest.mark.parametrize("kind, folder, told", [
    ("missing", "nosuchdir", "does not exist"), ("missing twice", "nosuchdir/deeper", "does not exist"),
    ("a file", "file", "is not a folder"), ("under a file", "file/deeper", "is not a folder (a part of its path is a file)")])
def test_a_folder_that_cannot_hold_the_database_is_named_for_what_it_is(tmp_path, monkeypatch, open_store, kind, folder,
                                                                       told):
    (tmp_path / "file").write_text("")
    monkeypatch.chdir(tmp_path)  # a relative path is named as given
    for path, shown in ((f"{folder}/cp.db", folder), (str(tmp_path / folder / "cp.db"), str(tmp_path / folder))):
        with pytest.raises(RuntimeError) as raised:
            open_store(path)
        assert str(raised.value) == f"SQLite open failed: '{path}': its folder '{shown}' {told}"
    assert sorted(os.listdir(tmp_path)) == ["file"]  # nothing was made


def test_newer_schema_is_refused(tmp_path):
    path = str(tmp_path / "cp.db")
    q.SqliteCheckpointStore(path)
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO quillmar_migrations VALUES (99, 0)")
    with pytest.raises(RuntimeError, match="newer"):
        q.SqliteCheckpointStore(path)


@pytest.mark.parametrize("open_store, table", [(q.SqliteCheckpointStore, "quillmar_migrations"),
                                               (q.SQLiteContextStore, "quillmar_rc_migrations"),
                                               (q.SQLiteProviderDispatchReceiptStore, "quillmar_rc_migrations")])
@pytest.mark.parametrize("versions", [[-1], [0, 1], [-1, 1]])
def test_a_schema_version_below_one_is_a_damaged_database(tmp_path, open_store, table, versions):
    path = str(tmp_path / "cp.db")
    open_store(path)
    with sqlite3.connect(path) as db:
        db.execute(f"DELETE FROM {table}")
        db.executemany(f"INSERT INTO {table} VALUES (?, 0)", [(v,) for v in versions])
    with pytest.raises(RuntimeError, match=f"schema: table {table} holds a version below 1, which no build writes; "
                                           "the database is damaged"):
        open_store(path)


def test_sqlite_messages_quoting_damaged_bytes_reach_python(tmp_path):
    # A schema text that is no UTF-8, quoted by SQLite's own message, shows as U+FFFD.
    path = str(tmp_path / "cp.db")
    q.SqliteCheckpointStore(path)
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA writable_schema = ON")
        db.execute("UPDATE sqlite_master SET sql = replace(sql, 'parent_checkpoint_id, task_id)', "
                   "CAST(X'70EE' AS TEXT) || ', task_id)') WHERE name = 'quillmar_checkpoint_writes'")
    with pytest.raises(RuntimeError, match="^SQLite .*malformed database schema .*no such column: p\ufffd"):
        q.SqliteCheckpointStore(path)


def test_processes_opening_a_new_file_together_all_get_a_store(tmp_path):
    # Switching a new file to WAL can report "database is locked" at once to the processes that
    # race for it; each must still open its store.
    code = textwrap.dedent("""
        import sys, quillmar_engine as q
        sys.stdin.readline()
        for n in range(20):
            q.SqliteCheckpointStore(sys.argv[1] + str(n) + ".db")
    """)
    prefix = str(tmp_path / "new")
    workers = [subprocess.Popen([sys.executable, "-c", code, prefix], stdin=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for _ in range(6)]
    for worker in workers:
        worker.stdin.write("go\n")
        worker.stdin.flush()
    errors = [worker.communicate(timeout=60)[1] for worker in workers]
    assert [worker.returncode for worker in workers] == [0] * 6, errors
