"""One behaviour for every checkpoint store: in memory, SQLite (file and :memory:), PostgreSQL, Python."""
import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import CHECKPOINT_FIELDS, WRITE_FIELDS, record_dict

HOSTILE = [
    "t'; DROP TABLE quillmar_checkpoints; --",
    'double"quote',
    "back\\slash",
    "semi;colon",
    "日本語 ünïcødé 🙂",
    "$1 ?1 %s",
]


def checkpoint(thread, cid, step=0, timestamp=0, values=None, **fields):
    cp = q.Checkpoint()
    cp.thread_id = thread
    cp.id = cid
    cp.step = step
    cp.timestamp = timestamp
    cp.channel_values = values if values is not None else {"counter": step}
    for name, value in fields.items():
        setattr(cp, name, value)
    return cp


def pending(task_id, node="node", value=1):
    write = q.PendingWrite()
    write.task_id = task_id
    write.task_path = "1/0/" + node
    write.node_name = node
    write.writes = [{"channel": "counter", "value": value, "mode": "overwrite"}]
    write.sends = []
    write.step = 1
    write.timestamp = 1700000000000
    return write


def ids(checkpoints):
    return [cp.id for cp in checkpoints]


def test_round_trip_keeps_every_field(store, thread):
    cp = checkpoint(
        thread, "cp-1", step=7, timestamp=1700000000123,
        values={"messages": [{"role": "user", "content": "héllo"}], "n": 2**62, "x": 0.1, "none": None,
                "nested": {"b": 1, "a": [True, False]}, "nul": "a\x00b"},
        channel_versions={"messages": 3, "n": 1}, parent_id="cp-0", current_node="agent",
        next_nodes=["tools", "agent"], interrupt_phase=q.CheckpointPhase.NodeInterrupt,
        barrier_state={"join": {"left", "right"}, "other": set()}, metadata={"source": "loop", "step": 7},
        schema_version=4)
    store.save(cp)
    for found in (store.load_latest(thread), store.load_by_id("cp-1"), store.list(thread)[0]):
        assert record_dict(found, CHECKPOINT_FIELDS) == record_dict(cp, CHECKPOINT_FIELDS)
    assert list(store.load_latest(thread).channel_values) == ["messages", "n", "x", "none", "nested", "nul"]


def test_latest_is_the_last_saved_not_the_newest_timestamp(store, thread):
    store.save(checkpoint(thread, "b", timestamp=300))
    store.save(checkpoint(thread, "c", timestamp=100))
    store.save(checkpoint(thread, "a", timestamp=200))
    assert store.load_latest(thread).id == "a"
    assert ids(store.list(thread)) == ["a", "c", "b"]


@pytest.mark.parametrize("limit, expected", [(1, ["c"]), (2, ["c", "b"]), (100, ["c", "b", "a"]),
                                             (0, ["c", "b", "a"]), (-1, ["c", "b", "a"])])
def test_list_is_newest_first_and_limited(store, thread, limit, expected):
    for cid in "abc":
        store.save(checkpoint(thread, cid))
    assert ids(store.list(thread, limit)) == expected


def test_saving_an_existing_id_replaces_it_in_place(store, thread):
    store.save(checkpoint(thread, "a", step=1))
    store.save(checkpoint(thread, "b", step=2))
    store.save(checkpoint(thread, "a", step=9, values={"counter": 9}))
    assert ids(store.list(thread)) == ["b", "a"]
    assert store.load_by_id("a").channel_values == {"counter": 9}
    assert store.load_by_id("a").step == 9


def test_unknown_thread_and_id_find_nothing(store, thread):
    store.save(checkpoint(thread, "a"))
    assert store.load_latest(thread + "-other") is None
    assert store.list(thread + "-other") == []
    assert store.load_by_id("missing-" + thread) is None
    assert store.get_writes(thread, "missing") == []


def test_delete_thread_removes_everything_of_that_thread_only(store, thread):
    other = thread + "-other"
    for t in (thread, other):
        store.save(checkpoint(t, t + "-cp"))
        store.put_writes(t, t + "-cp", pending("task"))
    store.delete_thread(thread)
    assert store.load_latest(thread) is None
    assert store.load_by_id(thread + "-cp") is None
    assert store.get_writes(thread, thread + "-cp") == []
    assert store.load_latest(other).id == other + "-cp"
    assert [w.task_id for w in store.get_writes(other, other + "-cp")] == ["task"]
    store.save(checkpoint(thread, "again"))
    assert ids(store.list(thread)) == ["again"]


def test_pending_writes_keep_filing_order_replace_by_task_and_clear_per_parent(store, thread):
    store.put_writes(thread, "p1", pending("t2", value=1))
    store.put_writes(thread, "p1", pending("t1", value=2))
    store.put_writes(thread, "p1", pending("t2", value=3))
    store.put_writes(thread, "p2", pending("t9"))
    got = store.get_writes(thread, "p1")
    assert [(w.task_id, w.writes[0]["value"]) for w in got] == [("t2", 3), ("t1", 2)]
    assert record_dict(got[1], WRITE_FIELDS) == record_dict(pending("t1", value=2), WRITE_FIELDS)
    assert store.get_writes(thread + "-other", "p1") == []
    store.clear_writes(thread, "p1")
    assert store.get_writes(thread, "p1") == []
    assert [w.task_id for w in store.get_writes(thread, "p2")] == ["t9"]


@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_text_is_stored_and_found_verbatim(store, thread, text):
    hostile_thread = thread + text
    sibling = checkpoint(thread, thread + "-sibling")
    store.save(sibling)
    cp = checkpoint(hostile_thread, text, parent_id=text, current_node=text, next_nodes=[text],
                    barrier_state={text: {text}}, values={text: text}, metadata={text: text})
    store.save(cp)
    store.put_writes(hostile_thread, text, pending(text, node=text))
    assert record_dict(store.load_latest(hostile_thread), CHECKPOINT_FIELDS) == record_dict(cp, CHECKPOINT_FIELDS)
    assert store.load_by_id(text).thread_id == hostile_thread
    [write] = store.get_writes(hostile_thread, text)
    assert (write.task_id, write.node_name) == (text, text)
    store.delete_thread(hostile_thread)
    assert store.load_latest(hostile_thread) is None
    assert store.load_latest(thread).id == sibling.id


def test_a_checkpoint_id_saved_under_another_thread_moves_there(store, thread):
    store.save(checkpoint(thread, thread + "-x"))
    store.save(checkpoint(thread + "-b", thread + "-x", values={"counter": 5}))
    assert store.load_latest(thread) is None
    assert store.load_by_id(thread + "-x").thread_id == thread + "-b"


def test_non_finite_numbers_come_back_as_saved(store, thread):
    import json

    inf, nan = float("inf"), float("nan")
    values = {"nan": nan, "inf": inf, "neg": -inf, "nested": {"list": [1.5, nan, {"Infinity": -inf}]},
              "text": "NaN Infinity -Infinity", "NaN": "NaN"}
    cp = checkpoint(thread, thread + "-nan", values=values, metadata={"interrupt": {"value": nan}})
    store.save(cp)
    write = pending("task", value=-inf)
    store.put_writes(thread, cp.id, write)
    found = store.load_latest(thread)
    assert json.dumps(found.channel_values) == json.dumps(values)
    assert json.dumps(found.metadata) == json.dumps(cp.metadata)
    assert json.dumps(store.get_writes(thread, cp.id)[0].writes) == json.dumps(write.writes)


def test_a_thread_id_of_a_megabyte_is_kept(store, thread):
    long_thread = thread + "x" * 2**20
    store.save(checkpoint(long_thread, "long-1", step=1))
    store.save(checkpoint(long_thread, "long-2", step=2, parent_id="long-1"))
    store.put_writes(long_thread, "long-2", pending("task"))
    assert ids(store.list(long_thread)) == ["long-2", "long-1"]
    assert store.load_by_id("long-1").thread_id == long_thread
    assert [write.task_id for write in store.get_writes(long_thread, "long-2")] == ["task"]
    store.delete_thread(long_thread)
    assert store.load_latest(long_thread) is None
