"""A thread deleted while a run or a save extends its lists: the write lands whole before the delete or
is refused after it, so whatever the store reported saved reads back, and the thread stays usable."""
import random
import threading
import time

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import TURNS_GRAPH, register_reply_type

TRIALS = 100
CHANGED = "was changed by another writer while this operation held it"


@pytest.fixture(params=["in_memory", "sqlite", "postgres", "postgres_one_object"])
def two_stores(request, tmp_path):
    """(the writer's store, the deleter's: a second store object over the same data, but for the
    in-memory store, which has no other, and one PostgreSQL case)"""
    if request.param == "in_memory":
        store = q.InMemoryCheckpointStore()
        return store, store
    if request.param == "sqlite":
        path = str(tmp_path / "deletes.db")
        return q.SqliteCheckpointStore(path), q.SqliteCheckpointStore(path)
    dsn = request.getfixturevalue("fresh_pg_dsn")
    store = q.PostgresCheckpointStore(dsn, pool_size=2)
    return store, store if request.param == "postgres_one_object" else q.PostgresCheckpointStore(dsn, pool_size=2)


def turn(engine, thread, n):
    engine.run(q.RunConfig(thread, input={"turns": [f"turn {n} " + "x" * 60]}, resume_if_exists=True))


def save_one_more(store, thread, n):
    """Saves a checkpoint whose `turns` extend the thread's newest ones by one item."""
    latest = store.load_latest(thread)
    cp = q.Checkpoint()
    cp.thread_id, cp.id, cp.step = thread, f"{thread}-saved-{n}", 100 + n
    cp.parent_id = latest.id if latest else ""
    values = dict(latest.channel_values) if latest else {"turns": [], "replies": []}
    values["turns"] = list(values["turns"]) + [f"saved {n}"]
    cp.channel_values = values
    store.save(cp)


def race(write, delete):
    """Runs `write` and, up to 6 ms after it starts, `delete`; the error `write` raised, if any."""
    errors = []

    def writer():
        try:
            write()
        except RuntimeError as error:
            errors.append(error)

    thread = threading.Thread(target=writer)
    thread.start()
    time.sleep(random.uniform(0, 0.006))
    delete()
    thread.join(60)
    assert not thread.is_alive()
    return errors


@pytest.mark.timeout(300)
@pytest.mark.parametrize("writer", ["run", "save"])
def test_a_thread_deleted_beside_a_write_that_extends_its_lists_stays_readable(two_stores, writer):
    store, other = two_stores
    register_reply_type()
    engine = q.GraphEngine.compile(TURNS_GRAPH, q.NodeContext(), store)
    for trial in range(TRIALS):
        thread = f"race-{writer}-{trial}"
        for n in range(3):  # the writer's store knows the thread's segments
            turn(engine, thread, n)
        if writer == "run":
            write = lambda: turn(engine, thread, 3)
        else:
            write = lambda: save_one_more(store, thread, 3)
        errors = race(write, lambda: other.delete_thread(thread))
        for error in errors:
            assert CHANGED in str(error)
        for reader in (store, other):  # every checkpoint left reads, through either store object
            latest = reader.load_latest(thread)
            assert [cp.id for cp in reader.list(thread, 0)][:1] == ([latest.id] if latest else [])
        turn(engine, thread, 4)  # and the thread goes on
        assert engine.get_state_view(thread).turns[-1].startswith("turn 4 ")
