import socket
import subprocess
import sys
import textwrap
import threading
import urllib.parse
import uuid

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import pg_sql, with_database


def checkpoint(thread, cid, values):
    cp = q.Checkpoint()
    cp.thread_id, cp.id, cp.channel_values = thread, cid, values
    return cp


def with_password(dsn, password):
    parts = urllib.parse.urlsplit(dsn)
    netloc = f"{parts.username}:{password}@{parts.hostname}:{parts.port}"
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc))


def backends(dsn, application_name):
    return int(pg_sql(dsn, f"SELECT count(*) FROM pg_stat_activity WHERE application_name = '{application_name}'")[0])


def test_pool_is_opened_eagerly_with_the_given_size(pg_dsn):
    name = "pool_" + uuid.uuid4().hex[:8]
    store = q.PostgresCheckpointStore(with_database(pg_dsn, "quillmar_test", application_name=name), pool_size=3)
    assert store.pool_size == 3
    assert store.reconnect_count == 0
    assert backends(pg_dsn, name) == 3
    assert q.PostgresCheckpointStore(pg_dsn).pool_size == 8


@pytest.mark.parametrize("pool_size, error", [(-1, TypeError), (0, ValueError), (10**6, ValueError)])
def test_bad_pool_sizes_are_refused(pg_dsn, pool_size, error):
    with pytest.raises(error) as caught:
        q.PostgresCheckpointStore(pg_dsn, pool_size=pool_size)
    assert pg_dsn not in str(caught.value)


def test_terminated_backends_are_replaced_and_counted(pg_dsn, thread):
    name = "victim_" + uuid.uuid4().hex[:8]
    store = q.PostgresCheckpointStore(with_database(pg_dsn, "quillmar_test", application_name=name), pool_size=2)
    store.save(checkpoint(thread, "1", {"a": 1}))
    kill = f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '{name}'"
    assert pg_sql(pg_dsn, kill) == ["t", "t"]
    store.save(checkpoint(thread, "2", {"a": 2}))
    assert store.reconnect_count >= 1
    assert pg_sql(pg_dsn, kill)  # and once more, now under a read
    assert [cp.id for cp in store.list(thread)] == ["2", "1"]
    assert store.load_latest(thread).channel_values == {"a": 2}
    assert store.reconnect_count >= 2


SECRET = "Wr0ng-Pa55-7c1e"


@pytest.mark.parametrize("make_conn_str", [
    lambda dsn: with_password(dsn, SECRET),
    lambda dsn: f"host=127.0.0.1 port={urllib.parse.urlsplit(dsn).port} user=quillmar_test password={SECRET} "
                f"dbname=quillmar_test",
    lambda dsn: f"host=127.0.0.1 password={SECRET} 'unbalanced",
    lambda dsn: f"postgresql://quillmar_test:{SECRET}@127.0.0.1:{urllib.parse.urlsplit(dsn).port}/db?bad_option=1",
], ids=["uri", "keywords", "malformed", "bad-option"])
def test_refused_credentials_raise_from_the_constructor_without_the_secret(pg_dsn, make_conn_str):
    conn_str = make_conn_str(pg_dsn)
    with pytest.raises(RuntimeError) as raised:
        q.PostgresCheckpointStore(conn_str, pool_size=1)
    message = str(raised.value)
    assert message.startswith("PostgreSQL")
    assert SECRET not in message and conn_str not in message


def test_unreachable_server_raises(pg_dsn):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with pytest.raises(RuntimeError, match="PostgreSQL connect failed"):
        q.PostgresCheckpointStore(f"postgresql://quillmar_test:x@127.0.0.1:{port}/quillmar_test", pool_size=1)


def test_a_server_that_never_answers_times_out():
    # Accepts connections and then stays silent; only the connect timeout ends the wait.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        port = silent.getsockname()[1]
        with pytest.raises(RuntimeError, match="PostgreSQL connect failed"):
            q.PostgresCheckpointStore(f"postgresql://u:p@127.0.0.1:{port}/d", pool_size=1)


def test_schema_is_prefixed_and_created_once_by_concurrent_processes(fresh_pg_dsn):
    code = textwrap.dedent(f"""
        import quillmar_engine as q
        q.PostgresCheckpointStore({fresh_pg_dsn!r}, pool_size=1)
    """)
    procs = [subprocess.Popen([sys.executable, "-c", code], stderr=subprocess.PIPE, text=True) for _ in range(4)]
    for proc in procs:
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
    tables = pg_sql(fresh_pg_dsn, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1")
    assert tables == ["quillmar_checkpoint_blobs", "quillmar_checkpoint_writes", "quillmar_checkpoints",
                      "quillmar_migrations", "quillmar_thread_heads"]
    assert pg_sql(fresh_pg_dsn, "SELECT version FROM quillmar_migrations ORDER BY 1") == ["1", "2", "3"]


def test_unchanged_channels_are_stored_once(fresh_pg_dsn):
    store = q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=1)

    def blobs():
        return int(pg_sql(fresh_pg_dsn, "SELECT count(*) FROM quillmar_checkpoint_blobs")[0])

    big = {"text": "x" * 10000}
    store.save(checkpoint("t", "1", {"a": 1, "b": big, "c": big}))
    store.save(checkpoint("t", "2", {"a": 1, "b": big, "c": big}))
    assert blobs() == 2
    store.save(checkpoint("t", "3", {"a": 2, "b": big, "c": big}))
    assert blobs() == 3
    assert store.load_by_id("1").channel_values == {"a": 1, "b": big, "c": big}
    store.delete_thread("t")
    assert blobs() == 0


def test_one_connection_serves_many_threads(pg_dsn, thread):
    store = q.PostgresCheckpointStore(pg_dsn, pool_size=1)
    errors = []

    def work(n):
        try:
            for i in range(20):
                store.save(checkpoint(f"{thread}-{n}", f"{thread}-{n}-{i}", {"i": i}))
                store.load_latest(f"{thread}-{n}")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    workers = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
    assert not errors
    assert all(len(store.list(f"{thread}-{n}", 0)) == 20 for n in range(4))


def test_text_with_a_nul_byte_is_refused_cleanly(pg_dsn):
    store = q.PostgresCheckpointStore(pg_dsn, pool_size=1)
    with pytest.raises(RuntimeError, match="NUL"):
        store.load_latest("a\0b")


# The first schema, as its stores left it: thread ids indexed as they are, no thread heads.
TO_FIRST_SCHEMA = """
DROP TABLE quillmar_thread_heads;
ALTER TABLE quillmar_checkpoints DROP COLUMN thread_key;
ALTER TABLE quillmar_checkpoints ADD UNIQUE (thread_id, checkpoint_id);
CREATE INDEX quillmar_checkpoints_thread_seq ON quillmar_checkpoints (thread_id, seq);
ALTER TABLE quillmar_checkpoint_blobs DROP COLUMN thread_key;
ALTER TABLE quillmar_checkpoint_blobs ADD PRIMARY KEY (thread_id, digest);
ALTER TABLE quillmar_checkpoint_writes DROP COLUMN thread_key;
ALTER TABLE quillmar_checkpoint_writes ADD UNIQUE (thread_id, parent_checkpoint_id, task_id);
DELETE FROM quillmar_migrations WHERE version > 1;
"""


def test_a_database_of_the_first_schema_is_migrated_without_losing_rows(fresh_pg_dsn):
    from .checkpoint_store_helpers import TURNS_GRAPH, register_reply_type
    register_reply_type()
    engine = q.GraphEngine.compile(TURNS_GRAPH, q.NodeContext(), q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=1))
    for thread in ["a", "b"]:
        for turn in range(3):
            engine.run(q.RunConfig(thread, input={"turns": [turn]}, resume_if_exists=True))
    history = {thread: [cp.id for cp in engine.get_state_history(thread, 0)] for thread in ["a", "b"]}
    pg_sql(fresh_pg_dsn, TO_FIRST_SCHEMA)
    counts = "SELECT (SELECT count(*) FROM quillmar_checkpoints), (SELECT count(*) FROM quillmar_checkpoint_blobs)"
    before = pg_sql(fresh_pg_dsn, counts)

    migrated = q.GraphEngine.compile(TURNS_GRAPH, q.NodeContext(), q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=1))
    assert pg_sql(fresh_pg_dsn, "SELECT version FROM quillmar_migrations ORDER BY 1") == ["1", "2", "3"]
    assert pg_sql(fresh_pg_dsn, counts) == before
    assert {thread: [cp.id for cp in migrated.get_state_history(thread, 0)] for thread in ["a", "b"]} == history
    migrated.run(q.RunConfig("a", input={"turns": [3]}, resume_if_exists=True))  # its head was carried over
    assert migrated.get_state_view("a").turns == [0, 1, 2, 3]
    long_thread = "x" * 100000
    migrated.run(q.RunConfig(long_thread, input={"turns": [0]}))
    assert migrated.get_state_view(long_thread).turns == [0]


def test_a_schema_version_below_one_is_a_damaged_database(fresh_pg_dsn):
    q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=1)
    pg_sql(fresh_pg_dsn, "INSERT INTO quillmar_migrations VALUES (-1, 0)")
    with pytest.raises(RuntimeError, match="^PostgreSQL checkpoint schema: table quillmar_migrations holds a version "
                                           "below 1, which no build writes; the database is damaged"):
        q.PostgresCheckpointStore(fresh_pg_dsn, pool_size=1)
