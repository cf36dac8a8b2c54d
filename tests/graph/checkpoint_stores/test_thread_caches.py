"""What a store keeps of each thread for its next load and save (thread_cache_bytes) only ever
spares work: threads past its bytes, writes of other store objects, other processes and edits by
hand, deletes, and many threads racing all read as what is stored."""
import os
import subprocess
import sys
import threading

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import TURNS_GRAPH, literal, register_reply_type

CACHED_KINDS = ["in_memory", "sqlite_file", "sqlite_memory", "postgres"]


@pytest.fixture(params=CACHED_KINDS)
def cached_store(request, tmp_path):
    kind = request.param
    if kind == "in_memory":
        return q.InMemoryCheckpointStore()
    if kind == "sqlite_file":
        return q.SqliteCheckpointStore(str(tmp_path / "cached.db"))
    if kind == "sqlite_memory":
        return q.SqliteCheckpointStore(":memory:")
    return q.PostgresCheckpointStore(request.getfixturevalue("fresh_pg_dsn"), pool_size=8)


def turns_engine(store):
    register_reply_type()
    return q.GraphEngine.compile(TURNS_GRAPH, q.NodeContext(), store)


def turn(engine, thread, text):
    """Runs one turn; returns the thread's values after it."""
    result = engine.run(q.RunConfig(thread, input={"turns": [text]}, resume_if_exists=True))
    return {name: slot["value"] for name, slot in result.output["channels"].items()}


def long_text(thread, n):
    return f"{thread} turn {n} " + "x" * 2000


def test_the_property_reads_and_sets_the_bound(cached_store):
    assert cached_store.thread_cache_bytes == 256 * 1024 * 1024
    cached_store.thread_cache_bytes = 0
    assert cached_store.thread_cache_bytes == 0
    with pytest.raises(TypeError):
        cached_store.thread_cache_bytes = -1


def test_more_threads_than_the_cache_holds_racing_each_read_as_saved(cached_store):
    """Eight conversations take turns at once on one store object that keeps about two of them."""
    cached_store.thread_cache_bytes = 60_000
    engine = turns_engine(cached_store)
    failures = []

    def converse(thread):
        try:
            for n in range(6):
                values = turn(engine, thread, long_text(thread, n))
                expected = [long_text(thread, i) for i in range(n + 1)]
                assert values["turns"] == expected and values["replies"] == ["reply"] * (n + 1), (thread, n)
        except BaseException as error:  # reported below
            failures.append(error)

    threads = [f"crowded-{i}" for i in range(8)]
    conversations = [threading.Thread(target=converse, args=(thread,)) for thread in threads]
    for conversation in conversations:
        conversation.start()
    for conversation in conversations:
        conversation.join()
    assert not failures, failures
    for thread in threads:
        assert cached_store.load_latest(thread).channel_values["turns"] == [long_text(thread, i) for i in range(6)]
        history = engine.get_state_history(thread, 0)
        assert [cp.parent_id for cp in history] == [cp.id for cp in history[1:]] + [""]


def test_racing_saves_and_loads_of_one_thread_read_as_its_newest(cached_store):
    """Direct saves of one thread from four threads while four others load it: every load is one of
    the checkpoints saved, whole, and the newest at the end is the one the store's history names."""
    saved = {}
    lock = threading.Lock()
    failures = []

    def save(writer):
        for n in range(15):
            cp = q.Checkpoint()
            cp.thread_id, cp.id = "raced", f"w{writer}-{n}"
            cp.channel_values = {"log": [f"w{writer}-{i}" for i in range(n + 1)], "writer": writer}
            with lock:
                saved[cp.id] = cp.channel_values
            cached_store.save(cp)

    def load():
        for _ in range(30):
            latest = cached_store.load_latest("raced")
            if latest is not None:
                with lock:
                    expected = saved[latest.id]
                if latest.channel_values != expected:
                    failures.append((latest.id, latest.channel_values))

    racers = [threading.Thread(target=save, args=(w,)) for w in range(4)] + [threading.Thread(target=load)
                                                                             for _ in range(4)]
    for racer in racers:
        racer.start()
    for racer in racers:
        racer.join()
    assert not failures, failures[:3]
    newest = cached_store.list("raced", 1)[0]
    assert cached_store.load_latest("raced").id == newest.id
    assert cached_store.load_latest("raced").channel_values == saved[newest.id]


# ---- another writer ------------------------------------------------------------------------------

@pytest.fixture(params=["sqlite", "postgres"])
def two_stores(request, tmp_path):
    """(make_store, tables SQL runner, kind): store objects over one database of their own."""
    if request.param == "sqlite":
        path = str(tmp_path / "shared.db")
        return (lambda: q.SqliteCheckpointStore(path)), path, "sqlite"
    dsn = request.getfixturevalue("fresh_pg_dsn")
    return (lambda: q.PostgresCheckpointStore(dsn, pool_size=2)), dsn, "postgres"


def by_hand_sql(kind, target, sql):
    if kind == "sqlite":
        import sqlite3
        with sqlite3.connect(target) as db:
            db.executescript(sql)
        return
    from .checkpoint_store_helpers import pg_sql
    pg_sql(target, sql)


CHILD_TURN = """
import sys
import quillmar_engine as q
sys.path.insert(0, sys.argv[3])
from tests.graph.checkpoint_stores.checkpoint_store_helpers import TURNS_GRAPH, register_reply_type
register_reply_type()
store = q.SqliteCheckpointStore(sys.argv[2]) if sys.argv[1] == "sqlite" else q.PostgresCheckpointStore(sys.argv[2], 1)
engine = q.GraphEngine.compile(TURNS_GRAPH, q.NodeContext(), store)
engine.run(q.RunConfig("shared", input={"turns": ["other process"]}, resume_if_exists=True))
"""
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

# What another writer does to thread "shared" behind the first store object's back, and the turns the
# thread then holds.
OTHER_WRITERS = {
    "run": (lambda other, kind, target: turn(turns_engine(other), "shared", "other"), ["a0", "a1", "other"]),
    "update_state": (lambda other, kind, target: turns_engine(other).update_state("shared", {"turns": ["upd"]}),
                     ["a0", "a1", "upd"]),
    "delete_thread": (lambda other, kind, target: other.delete_thread("shared"), []),
    "fork onto it": (lambda other, kind, target: fork_onto(other), ["b0"]),
    "other process": (lambda other, kind, target: subprocess.run(
        [sys.executable, "-c", CHILD_TURN, kind, target, ROOT], check=True, timeout=120), ["a0", "a1", "other process"]),
    "row edited by hand": (lambda other, kind, target: by_hand_sql(kind, target, (
        "UPDATE quillmar_checkpoints SET body = replace(body, '\"source\":\"loop\"', '\"source\":\"by hand\"') "
        "WHERE checkpoint_id = " + literal(other.load_latest("shared").id))), ["a0", "a1"]),
    "newest rows deleted by hand": (lambda other, kind, target: by_hand_sql(kind, target, (
        "DELETE FROM quillmar_checkpoints WHERE checkpoint_id IN (" +
        ", ".join(literal(cp.id) for cp in other.list("shared", 2)) + ")")), ["a0"]),
}


def fork_onto(other):
    engine = turns_engine(other)
    turn(engine, "source", "b0")
    engine.fork("source", "shared")


@pytest.mark.parametrize("writer", sorted(OTHER_WRITERS))
def test_what_another_writer_did_is_read_and_continued(two_stores, writer):
    make_store, target, kind = two_stores
    mine = make_store()
    engine = turns_engine(mine)
    for n in range(2):
        turn(engine, "shared", f"a{n}")  # kept by `mine` as the thread's newest
    change, turns = OTHER_WRITERS[writer]
    change(make_store(), kind, target)
    authoritative = make_store().load_latest("shared")
    latest = mine.load_latest("shared")
    if authoritative is None:
        assert latest is None
    else:
        assert (latest.id, latest.channel_values, latest.metadata) == (
            authoritative.id, authoritative.channel_values, authoritative.metadata)
        assert latest.channel_values["turns"] == turns
    if writer == "row edited by hand":
        assert latest.metadata["source"] == "by hand"
    # The next turn continues what is stored, never refused as changed by another writer.
    assert turn(engine, "shared", "next")["turns"] == turns + ["next"]
