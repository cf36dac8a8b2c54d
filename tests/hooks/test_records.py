"""The hook vocabulary and definition records: enumerations, defaults, conversions, views and the
canonical definition."""
import pickle

import pytest

ENUMS = {
    "HookPhase": ["MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse", "BeforeToolExecution",
                  "AfterToolExecution", "CheckpointPublished", "BeforeTerminalPublication", "RunFailed", "RunCancelled"],
    "HookDelivery": ["BlockingMandatory", "DurableObservational"],
    "HookFailureMode": ["FailClosed", "Continue"],
    "HookIdempotency": ["Idempotent", "NonIdempotent"],
    "HookPredicateKind": ["True", "All", "Any", "Not", "Equals", "Exists"],
    "RuntimeEventField": ["Type", "OwnerScope", "RunId", "DataPointer"],
    "HookInputMapperKind": ["JsonPointer", "Template", "HostMapper"],
    "ToolEffectClass": ["Unknown", "ReadOnly", "ExternalRead", "WorkspaceWrite", "ExternalWrite"],
}


@pytest.mark.parametrize("name, members", ENUMS.items())
def test_enumerations(q, name, members):
    cls = getattr(q, name)
    assert list(cls.__members__) == members
    assert [int(member) for member in cls.__members__.values()] == list(range(len(members)))
    assert not any(hasattr(q, member) for member in members if member != "True")
    last = cls(len(members) - 1)
    assert pickle.loads(pickle.dumps(last)) == last


def test_enumeration_edge_cases(q):
    assert q.HookPredicateKind(0).name == "True" and getattr(q.HookPredicateKind, "True") == q.HookPredicateKind(0)
    assert q.HookPhase(7) == q.HookPhase.RunFailed and not q.HookPhase.RunFailed == 7 and q.HookPhase.RunFailed != 7
    assert q.HookDelivery.BlockingMandatory != q.HookFailureMode.FailClosed
    assert q.ToolEffectClass(9).name == "???" and int(q.ToolEffectClass(9)) == 9
    for bad in (256, -1):
        with pytest.raises(TypeError):
            q.ToolEffectClass(bad)


def test_record_defaults(q):
    d = q.HookDefinitionData()
    assert (d.definition_id, d.priority, d.target_id, d.required_capabilities) == ("", 0, "", set())
    assert (d.phase, d.delivery, d.failure_mode, d.idempotency, d.effect) == (
        q.HookPhase.MessageAdmitted, q.HookDelivery.BlockingMandatory, q.HookFailureMode.FailClosed,
        q.HookIdempotency.Idempotent, q.ToolEffectClass.ReadOnly)
    p, mapper = d.predicate, d.input_mapper
    assert (p.kind, p.field, p.pointer, p.value, p.children) == (
        q.HookPredicateKind(0), q.RuntimeEventField.Type, "", None, [])
    assert (mapper.kind, mapper.json_pointer, mapper.value_template, mapper.host_mapper_id) == (
        q.HookInputMapperKind.JsonPointer, "", None, "")
    with pytest.raises(TypeError, match="No constructor defined"):
        q.HookDefinition()


@pytest.mark.parametrize("field, value", [
    ("priority", 4294967296), ("priority", -1), ("priority", 1.5), ("effect", 4), ("phase", None),
    ("required_capabilities", ["a"]), ("predicate", None), ("input_mapper", None), ("phase", "RunFailed"),
])
def test_bad_values_are_refused_and_change_nothing(q, field, value):
    d = q.HookDefinitionData()
    before = getattr(d, field)
    with pytest.raises(TypeError):
        setattr(d, field, value)
    if field not in ("predicate", "input_mapper"):
        assert getattr(d, field) == before


def test_conversions_copy_values_in(q):
    d = q.HookDefinitionData()
    d.priority = 4294967295
    d.effect = q.ToolEffectClass.ExternalWrite
    d.required_capabilities = frozenset({"a", "b"})
    caps = d.required_capabilities
    caps.add("c")
    assert d.priority == 4294967295 and int(d.effect) == 4 and d.required_capabilities == {"a", "b"}
    d.required_capabilities = {"x": 1}.keys()
    assert d.required_capabilities == {"x"}

    p = q.HookPredicate()
    nested = [1, [2]]
    p.value = nested
    p.value[1].append(3)
    nested.append(4)
    assert p.value == [1, [2]]
    p.pointer = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        p.pointer


def test_children_and_record_members_are_views(q):
    p, c = q.HookPredicate(), q.HookPredicate()
    p.children.append(q.HookPredicate())
    assert p.children == []
    p.children = [c]
    c.kind = q.HookPredicateKind.Any
    assert p.children[0].kind == q.HookPredicateKind(0)
    p.children[0].kind = q.HookPredicateKind.Any
    assert p.children[0].kind == q.HookPredicateKind.Any
    with pytest.raises(TypeError):
        p.children = [c, None]
    assert len(p.children) == 1
    p.children = (x for x in [q.HookPredicate(), q.HookPredicate()])
    assert len(p.children) == 2

    d = q.HookDefinitionData()
    view = d.predicate
    view.kind = q.HookPredicateKind.Not
    assert d.predicate.kind == q.HookPredicateKind.Not
    r = q.HookPredicate()
    r.kind = q.HookPredicateKind.Exists
    d.predicate = r
    assert view.kind == q.HookPredicateKind.Exists
    d.predicate.children = [q.HookPredicate()]
    item = d.predicate.children[0]
    item.kind = q.HookPredicateKind.Any
    d.predicate = q.HookPredicate()  # the item's storage is gone: it keeps a copy of what it showed
    assert item.kind == q.HookPredicateKind.Any and view.children == []


def make_data(q, **fields):
    d = q.HookDefinitionData()
    d.definition_id, d.target_id = "audit-tools", "audit"
    d.phase = q.HookPhase.BeforeToolExecution
    for name, value in fields.items():
        setattr(d, name, value)
    return d


def test_definitions_are_canonical_copies(q):
    d = make_data(q, required_capabilities={"read"})
    h = q.HookDefinition.create(d)
    d.priority = 9
    assert h.data.priority == 0 and h.id.startswith("sha256:")
    text = h.serialize_canonical()
    assert q.HookDefinition.parse(text).id == h.id == q.HookDefinition.parse(text.encode()).id
    view = h.data
    del h
    assert view.definition_id == "audit-tools"
    with pytest.raises(AttributeError):
        q.HookDefinition.parse(text).id = "x"
    for call in (lambda: q.HookDefinition.create(None), lambda: q.HookDefinition.create(data=d),
                 lambda: q.HookDefinition.parse(text=text)):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("text", [
    "", "{}", "[]", '{"record": "hook_definition"}', "x" * 100, "[" * 300 + "]" * 300,
])
def test_parse_refuses_what_is_not_a_canonical_definition(q, text):
    with pytest.raises(ValueError):
        q.HookDefinition.parse(text)


def test_parse_refuses_reformatted_or_tampered_text(q):
    text = q.HookDefinition.create(make_data(q)).serialize_canonical()
    with pytest.raises(ValueError):
        q.HookDefinition.parse(text.replace(",", ", "))
    with pytest.raises(ValueError, match="id does not match"):
        q.HookDefinition.parse(text.replace('"priority":0', '"priority":1'))


@pytest.mark.parametrize("change", [
    lambda q, d: setattr(d, "definition_id", ""),
    lambda q, d: setattr(d, "target_id", ""),
    lambda q, d: setattr(d, "effect", q.ToolEffectClass(9)),
    lambda q, d: setattr(d.predicate, "kind", q.HookPredicateKind.All),
    lambda q, d: setattr(d.predicate, "pointer", "/x"),
    lambda q, d: setattr(d.input_mapper, "kind", q.HookInputMapperKind.Template),
    lambda q, d: setattr(d.input_mapper, "json_pointer", "no-slash"),
])
def test_create_refuses_ill_formed_definitions(q, change):
    d = make_data(q)
    change(q, d)
    with pytest.raises(ValueError):
        q.HookDefinition.create(d)
