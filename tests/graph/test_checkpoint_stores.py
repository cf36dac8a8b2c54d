"""Checkpoint stores: the in-memory store, stores written in Python, and what the engine asks of them."""
import gc

import pytest

from tests.graph.graph_helpers import graph


@pytest.fixture
def dict_store_class(q):
    class DictStore(q.CheckpointStore):
        """A checkpoint store kept in Python dicts, recording every call the engine makes."""

        def __init__(self):
            super().__init__()
            self.checkpoints, self.writes, self.calls = [], {}, []

        def save(self, checkpoint):
            self.calls.append("save")
            self.checkpoints = [c for c in self.checkpoints if c.id != checkpoint.id] + [checkpoint]

        def load_latest(self, thread_id):
            self.calls.append("load_latest")
            mine = [c for c in self.checkpoints if c.thread_id == thread_id]
            return mine[-1] if mine else None

        def load_by_id(self, checkpoint_id):
            self.calls.append("load_by_id")
            return next((c for c in self.checkpoints if c.id == checkpoint_id), None)

        def list(self, thread_id, limit):
            self.calls.append("list")
            mine = [c for c in reversed(self.checkpoints) if c.thread_id == thread_id]
            return tuple(mine[:limit] if limit > 0 else mine)

        def delete_thread(self, thread_id):
            self.checkpoints = [c for c in self.checkpoints if c.thread_id != thread_id]

        def put_writes(self, thread_id, parent_checkpoint_id, write):
            self.calls.append("put_writes")
            self.writes.setdefault((thread_id, parent_checkpoint_id), []).append(write)

        def get_writes(self, thread_id, parent_checkpoint_id):
            return (w for w in self.writes.get((thread_id, parent_checkpoint_id), []))

        def clear_writes(self, thread_id, parent_checkpoint_id):
            self.writes.pop((thread_id, parent_checkpoint_id), None)

    return DictStore


@pytest.fixture(params=["in_memory", "python"])
def store(request, q, dict_store_class):
    return q.InMemoryCheckpointStore() if request.param == "in_memory" else dict_store_class()


def checkpoint(q, thread_id, cp_id, step):
    cp = q.Checkpoint()
    cp.id, cp.thread_id, cp.step = cp_id, thread_id, step
    cp.channel_values = {"c": step}
    return cp


def test_store_conformance(q, store):
    for n in range(3):
        store.save(checkpoint(q, "t", f"id{n}", n))
    store.save(checkpoint(q, "other", "x", 9))
    assert store.load_latest("t").id == "id2" and store.load_latest("nobody") is None
    assert store.load_by_id("id1").channel_values == {"c": 1} and store.load_by_id("missing") is None
    assert [c.id for c in q.CheckpointStore.list(store, "t")] == ["id2", "id1", "id0"]  # limit 100
    assert [c.id for c in store.list("t", 2)] == ["id2", "id1"]
    write = q.PendingWrite()
    write.task_id, write.writes = "task", [{"channel": "c", "value": 1}]
    store.put_writes("t", "id2", write)
    assert [(w.task_id, w.writes) for w in store.get_writes("t", "id2")] == [("task", [{"channel": "c", "value": 1}])]
    store.clear_writes("t", "id2")
    assert list(store.get_writes("t", "id2")) == []
    store.delete_thread("t")
    assert store.load_latest("t") is None and store.load_latest("other").id == "x"


def test_engine_calls_a_python_store(q, dict_store_class, write_node, compile_graph):
    store = dict_store_class()
    engine = compile_graph(graph({"a": write_node("c"), "b": write_node("c")},
                                 [("__start__", "a"), ("a", "b"), ("b", "__end__")], {"c": "overwrite"}), store)
    assert engine._pycheckpointstore is store
    result = engine.run(q.RunConfig("t1"))
    assert "save" in store.calls and result.checkpoint_id == store.checkpoints[-1].id
    assert {c.thread_id for c in store.checkpoints} == {"t1"}
    assert store.checkpoints[-1].channel_values == {"c": "b"}
    del store
    gc.collect()
    engine.run(q.RunConfig("t2"))  # the engine object keeps its store alive
    assert {c.thread_id for c in engine._pycheckpointstore.checkpoints} == {"t1", "t2"}


def test_missing_methods(q):
    class OnlySave(q.CheckpointStore):
        def save(self, checkpoint):
            super().save(checkpoint)

    store = OnlySave()
    for call, name in ((lambda: store.load_latest("t"), "load_latest"), (lambda: store.list("t"), "list"),
                       (lambda: store.save(q.Checkpoint()), "save")):
        with pytest.raises(RuntimeError, match=f'^Tried to call pure virtual function "CheckpointStore::{name}"$'):
            call()
    store.put_writes("t", "p", q.PendingWrite())
    store.clear_writes("t", "p")
    assert store.get_writes("t", "p") == []


def test_a_python_store_receives_its_own_copies(q, dict_store_class):
    store = dict_store_class()
    cp, write = checkpoint(q, "t", "id0", 0), q.PendingWrite()
    write.task_id = "task"
    q.CheckpointStore.save(store, cp)
    q.CheckpointStore.put_writes(store, "t", "id0", write)
    cp.id, write.task_id = "changed", "changed"
    assert store.checkpoints[0] is not cp and store.checkpoints[0].id == "id0"
    assert store.writes[("t", "id0")][0].task_id == "task"


@pytest.mark.parametrize("method, result, type_name", [
    ("load_latest", {}, "dict"),
    ("list", [None], "list"),
    ("list", "ab", "str"),
])
def test_wrong_results(q, method, result, type_name):
    store = type("Bad", (q.CheckpointStore,), {method: lambda self, *args: result})()
    # Called through the engine interface, as the engine calls it.
    with pytest.raises(RuntimeError, match=f"Unable to cast Python instance of type <class '{type_name}'>"):
        getattr(q.CheckpointStore, method)(store, "t")


def test_a_store_error_reaches_the_caller_unchanged(q, dict_store_class, write_node, compile_graph):
    error = KeyError("disk full")

    class Failing(dict_store_class):
        def save(self, checkpoint):
            raise error

    engine = compile_graph(graph({"a": write_node("c")}, [("__start__", "a"), ("a", "__end__")], {"c": "overwrite"}),
                           Failing())
    with pytest.raises(KeyError) as caught:
        engine.run(q.RunConfig("t"))
    assert caught.value is error


def test_set_checkpoint_store(q, write_node, compile_graph):
    engine = compile_graph(graph({"a": write_node("c")}, [("__start__", "a"), ("a", "__end__")], {"c": "overwrite"}))
    assert engine._pycheckpointstore is None and engine.run(q.RunConfig("t")).checkpoint_id == ""
    store = q.InMemoryCheckpointStore()
    engine.set_checkpoint_store(store)
    assert engine._pycheckpointstore is store
    assert engine.run(q.RunConfig("t")).checkpoint_id == store.load_latest("t").id
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        engine.set_checkpoint_store(5)
    engine.set_checkpoint_store(None)
    assert engine._pycheckpointstore is None and engine.run(q.RunConfig("t")).checkpoint_id == ""
