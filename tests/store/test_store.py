import pytest

import quillmar_engine as qm

OPERATIONS = [
    ("put", (["a"], "k", 1)),
    ("get", (["a"], "k")),
    ("search", (["a"],)),
    ("delete_item", (["a"], "k")),
    ("list_namespaces", ()),
]


def test_in_memory_round_trip_and_value_independence():
    s = qm.InMemoryStore()
    assert len(s) == 0 and not s
    assert s.get(["x"], "missing") is None
    s.put(ns=("users", "u1"), key="prefs", value={"n": 1})
    item = s.get(["users", "u1"], "prefs")
    assert isinstance(item, qm.StoreItem) and repr(item) == "<StoreItem /users/u1/prefs>"
    assert item.ns == ["users", "u1"] and item.key == "prefs"
    assert 0 < item.created_at <= item.updated_at
    v = item.value
    v["n"] = 2
    assert item.value == {"n": 1} and s.get(("users", "u1"), "prefs").value == {"n": 1}
    s.put(["users", "u1"], "prefs", [1, "two", None])
    again = s.get(["users", "u1"], "prefs")
    assert again.value == [1, "two", None] and again.created_at == item.created_at
    assert len(s) == 1 and s
    s.delete_item(["users", "u1"], "prefs")
    s.delete_item(["users", "u1"], "prefs")
    assert s.get(["users", "u1"], "prefs") is None and len(s) == 0


def test_search_and_list_namespaces_defaults_and_prefix_parts():
    s = qm.InMemoryStore()
    for i in range(105):
        s.put(["users", "u%03d" % i], "k", i)
    s.put(["usersx"], "k", 0)
    found = s.search(["users"])
    assert len(found) == 100
    assert [f.value for f in found] == list(range(100))
    assert [f.key for f in s.search(["users", "u007"], limit=5)] == ["k"]
    assert s.search(["users"], 0) == [] and s.search(["users"], -3) == []
    namespaces = s.list_namespaces()
    assert len(namespaces) == 106 and namespaces[-1] == ["usersx"]
    assert s.list_namespaces(["usersx"]) == [["usersx"]]
    assert s.list_namespaces(prefix=["nobody"]) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.put("users", "k", 1),
        lambda s: s.get("users", "k"),
        lambda s: s.search(["a"], 1.5),
        lambda s: s.search(["a"], 2**31),
        lambda s: s.list_namespaces("a"),
    ],
)
def test_wrong_argument_types_are_refused(call):
    with pytest.raises(TypeError):
        call(qm.InMemoryStore())


def test_store_item_fields_are_copies():
    item = qm.StoreItem()
    assert (item.ns, item.key, item.value, item.created_at, item.updated_at) == ([], "", None, 0, 0)
    assert repr(item) == "<StoreItem />"
    item.ns.append("x")
    assert item.ns == []
    item.ns = ("a", "b")
    item.key = "k"
    item.value = {"deep": [1]}
    item.value["deep"].append(2)
    item.created_at = 2**63 - 1
    assert (item.ns, item.value, item.created_at) == (["a", "b"], {"deep": [1]}, 2**63 - 1)
    with pytest.raises(TypeError):
        item.updated_at = 2**63


@pytest.mark.parametrize("name,args", OPERATIONS)
def test_bare_store_operations_are_pure(name, args):
    with pytest.raises(RuntimeError, match=r'^Tried to call pure virtual function "Store::%s"$' % name):
        getattr(qm.Store(), name)(*args)


class Recording(qm.Store):
    """A store written in Python that logs what reaches it."""

    def __init__(self):
        super().__init__()
        self.calls = []
        self.items = {}

    def put(self, ns, key, value):
        self.calls.append(("put", ns, key, value))
        item = qm.StoreItem()
        item.ns, item.key, item.value = ns, key, value
        self.items[(tuple(ns), key)] = item

    def get(self, ns, key):
        self.calls.append(("get", ns, key))
        return self.items.get((tuple(ns), key))

    def search(self, ns_prefix, limit):
        self.calls.append(("search", ns_prefix, limit))
        return (i for i in list(self.items.values())[:limit])

    def delete_item(self, ns, key):
        self.calls.append(("delete_item", ns, key))
        self.items.pop((tuple(ns), key), None)
        return "ignored"

    def list_namespaces(self, prefix):
        self.calls.append(("list_namespaces", prefix))
        return {tuple(ns) for ns, _ in self.items}


def test_native_calls_reach_python_overrides():
    # Calling the base class's bound method goes through the native interface and the trampoline,
    # as engine code does.
    s = Recording()
    qm.Store.put(s, ("a", "b"), "k", {"x": [1, 2.5]})
    got = qm.Store.get(s, ["a", "b"], "k")
    assert got.value == {"x": [1, 2.5]} and got is not s.items[(("a", "b"), "k")]
    assert qm.Store.get(s, ["a"], "missing") is None
    assert [i.key for i in qm.Store.search(s, ["a"])] == ["k"]
    assert qm.Store.list_namespaces(s) == [["a", "b"]]
    assert qm.Store.delete_item(s, ["a", "b"], "k") is None
    assert s.calls == [
        ("put", ["a", "b"], "k", {"x": [1, 2.5]}),
        ("get", ["a", "b"], "k"),
        ("get", ["a"], "missing"),
        ("search", ["a"], 100),
        ("list_namespaces", []),
        ("delete_item", ["a", "b"], "k"),
    ]


@pytest.mark.parametrize(
    "name,args,result",
    [("get", (["a"], "k"), 42), ("search", (["a"], 1), [1]), ("list_namespaces", ([],), ["ab"])],
)
def test_wrong_override_results_are_cast_errors(name, args, result):
    class Wrong(qm.Store):
        pass

    setattr(Wrong, name, lambda self, *a: result)
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class '"):
        getattr(qm.Store, name)(Wrong(), *args)


def test_missing_and_super_calls_are_pure():
    class Partial(qm.Store):
        def put(self, ns, key, value):
            return super().put(ns, key, value)

        def get(self, ns, key):
            return None

    p = Partial()
    with pytest.raises(RuntimeError, match=r'"Store::search"'):
        p.search(["a"])
    with pytest.raises(RuntimeError, match=r'"Store::search"'):
        qm.Store.search(p, ["a"])
    with pytest.raises(RuntimeError, match=r'"Store::put"'):
        qm.Store.put(p, ["a"], "k", 1)


def test_override_exception_comes_back_unchanged():
    class Failing(qm.Store):
        def get(self, ns, key):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        qm.Store.get(Failing(), ["a"], "k")


def test_subclass_must_call_base_init():
    class NoInit(qm.Store):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"Store\.__init__\(\) must be called when overriding __init__"):
        NoInit()

