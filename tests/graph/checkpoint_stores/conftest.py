import contextlib
import os
import subprocess
import tempfile
import uuid

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import DictCheckpointStore, durable_store, pg_sql, tool_env, with_database

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CLUSTER = os.path.join(ROOT, "scripts", "pg-test-cluster")


@contextlib.contextmanager
def private_cluster():
    """(folder, URI) of a PostgreSQL cluster started for the caller, stopped and removed afterwards;
    skips the test when no server binaries are installed."""
    if subprocess.run(["bash", CLUSTER, "available"], env=tool_env()).returncode != 0:
        pytest.skip("PostgreSQL server binaries are not installed")
    folder = tempfile.mkdtemp(prefix="quillmar-pg.")
    try:
        started = subprocess.run(["bash", CLUSTER, "start", folder], capture_output=True, text=True, timeout=180,
                                 env=tool_env())
        assert started.returncode == 0, started.stderr
        yield folder, started.stdout.strip()
    finally:
        subprocess.run(["bash", CLUSTER, "stop", folder], timeout=120, env=tool_env())


@pytest.fixture(scope="session")
def pg_dsn():
    """The test PostgreSQL server: the one the test run started, else a cluster of this session."""
    dsn = os.environ.get("QUILLMAR_TEST_PG_DSN")
    if dsn:
        yield dsn
        return
    with private_cluster() as (_, started):
        yield started


@pytest.fixture
def fresh_pg_dsn(pg_dsn):
    """A new, empty database on the test server, dropped afterwards."""
    name = "quillmar_" + uuid.uuid4().hex[:12]
    pg_sql(pg_dsn, f"CREATE DATABASE {name}")
    yield with_database(pg_dsn, name)
    pg_sql(pg_dsn, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.fixture
def thread():
    return "thread-" + uuid.uuid4().hex


STORE_KINDS = ["in_memory", "sqlite_file", "sqlite_memory", "postgres", "python"]


@pytest.fixture(params=STORE_KINDS)
def store(request, tmp_path):
    kind = request.param
    if kind == "in_memory":
        return q.InMemoryCheckpointStore()
    if kind == "sqlite_file":
        return q.SqliteCheckpointStore(str(tmp_path / "checkpoints.db"))
    if kind == "sqlite_memory":
        return q.SqliteCheckpointStore(":memory:")
    if kind == "postgres":
        return q.PostgresCheckpointStore(request.getfixturevalue("pg_dsn"), pool_size=2)
    return DictCheckpointStore()


@pytest.fixture(params=["sqlite", "postgres"])
def durable(request, tmp_path):
    """(store, tables) of a durable store kind, on a database of its own."""
    return durable_store(request, tmp_path, "fresh_pg_dsn")
