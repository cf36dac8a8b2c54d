import asyncio
import gc
import threading
import weakref

import pytest

import quillmar_engine as qm



def count_visit(input, key="visits"):
    store = input.ctx.store
    seen = store.get(["users", "alice"], key)
    visits = 1 if seen is None else seen.value + 1
    store.put(["users", "alice"], key, visits)
    return qm.ChannelWrite("out", {input.ctx.thread_id: visits})


def out(result):
    return result.output["channels"]["out"]["value"]


class DictStore(qm.Store):
    """A store written in Python that notes the thread of every call."""

    def __init__(self):
        super().__init__()
        self.items, self.threads = {}, set()
        self.lock = threading.Lock()

    def put(self, ns, key, value):
        with self.lock:
            self.threads.add(threading.get_ident())
            item = qm.StoreItem()
            item.ns, item.key, item.value = ns, key, value
            self.items[(tuple(ns), key)] = item

    def get(self, ns, key):
        with self.lock:
            self.threads.add(threading.get_ident())
            return self.items.get((tuple(ns), key))

    def search(self, ns_prefix, limit=100):
        return [i for (ns, _), i in sorted(self.items.items()) if list(ns[:len(ns_prefix)]) == ns_prefix][:limit]

    def delete_item(self, ns, key):
        self.items.pop((tuple(ns), key), None)

    def list_namespaces(self, prefix=()):
        return sorted({list(ns) for ns, _ in self.items})


@pytest.mark.parametrize("make_store", [qm.InMemoryStore, DictStore])
def test_second_conversation_sees_what_the_first_stored(parallel_graph, make_store):
    engine = parallel_graph(count_visit)
    store = make_store()
    engine.set_store(store)
    assert engine.get_store() is store and engine._pystore is store
    first = engine.run(qm.RunConfig(thread_id="conversation-1"))
    second = engine.run(qm.RunConfig(thread_id="conversation-2"))
    assert out(first) == [{"conversation-1": 1}] and out(second) == [{"conversation-2": 2}]
    assert store.get(["users", "alice"], "visits").value == 2


def test_node_sees_the_installed_object(parallel_graph):
    seen = []
    engine = parallel_graph(lambda input: seen.append(input.ctx.store))
    engine.run(qm.RunConfig(thread_id="t"))
    store = DictStore()
    engine.set_store(store)
    engine.run(qm.RunConfig(thread_id="t"))
    assert seen == [None, store] and seen[1] is store


@pytest.mark.skipif(not hasattr(qm.GraphEngine, "run_async") or not hasattr(qm.GraphEngine, "set_worker_count"),
                    reason="the engine's worker pool and background runs are not bound yet")
def test_python_store_serves_engine_threads(parallel_graph):
    # Parallel nodes keep separate counters, so their order does not matter.
    engine = parallel_graph(*[lambda input, key=key: count_visit(input, key) for key in "abcd"])
    engine.set_worker_count(4)
    store = DictStore()
    engine.set_store(store)
    engine.run(qm.RunConfig(thread_id="pool"))

    async def run_async():
        return await engine.run_async(qm.RunConfig(thread_id="async"))

    result = asyncio.run(run_async())
    assert out(result) == [{"async": 2}] * 4
    assert [i.value for i in store.search(["users", "alice"])] == [2] * 4
    assert store.threads - {threading.get_ident()}


def test_set_store_none_and_wrong_type(parallel_graph):
    engine = parallel_graph(count_visit)
    assert engine.get_store() is None
    store = qm.InMemoryStore()
    engine.set_store(store)
    cast_error = r"^Unable to cast Python instance of type <class 'dict'> to C\+\+ type '\?'"
    with pytest.raises(RuntimeError, match=cast_error):
        engine.set_store({})
    assert engine.get_store() is store and engine._pystore is store
    engine.set_store(None)
    assert engine.get_store() is None and engine._pystore is None


def test_missing_override_fails_the_run(parallel_graph):
    class OnlyPutGet(qm.Store):
        def put(self, ns, key, value):
            pass

        def get(self, ns, key):
            return None

    engine = parallel_graph(lambda input: input.ctx.store.search(["users"]))
    engine.set_store(OnlyPutGet())
    with pytest.raises(RuntimeError, match=r'^Tried to call pure virtual function "Store::search"$'):
        engine.run(qm.RunConfig(thread_id="t"))


def test_store_outlived_by_its_python_object_has_no_methods(parallel_graph):
    engine = parallel_graph(count_visit)
    store = DictStore()
    engine.set_store(store)
    ref = weakref.ref(store)
    engine._pystore = None
    del store
    gc.collect()
    assert ref() is None
    orphan = engine.get_store()
    assert type(orphan) is qm.Store
    with pytest.raises(RuntimeError, match=r'"Store::get"'):
        engine.run(qm.RunConfig(thread_id="t"))
