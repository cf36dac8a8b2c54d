import copy
import gc
import json

import pytest

import quillmar_engine as qm


def clean():
    return {
        "topology_version": 1,
        "name": "clean",
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
        "edges": [
            {"from": "__start__", "to": "agent"},
            {"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}},
            {"from": "tools", "to": "agent"},
        ],
    }


def with_changes(change):
    d = clean()
    change(d)
    return d


def add_node(d, name, *edges):
    d["nodes"][name] = {"type": "tool_dispatch"}
    d["edges"].extend(edges)


# (fault, definition, expected [(code, severity, path, witness)])
FAULTS = [
    ("dangling edge target", with_changes(lambda d: d["edges"].append({"from": "tools", "to": "ghost"})),
     [("E3", "error", "$.edges[3].to", {"from": "tools", "to": "ghost"})]),
    ("dangling edge source", with_changes(lambda d: d["edges"].append({"from": "ghost", "to": "agent"})),
     [("E3", "error", "$.edges[3].from", {"from": "ghost", "to": "agent"})]),
    ("unknown node type", with_changes(lambda d: d["nodes"]["tools"].update(type="no_such_type")),
     [("E4", "error", "$.nodes.tools.type", {"node": "tools", "type": "no_such_type"})]),
    ("unknown reducer", with_changes(lambda d: d["channels"]["messages"].update(reducer="no_such_reducer")),
     [("E5", "error", "$.channels.messages.reducer", {"channel": "messages", "reducer": "no_such_reducer"})]),
    ("unknown condition", with_changes(lambda d: d["edges"][1].update(condition="no_such_condition")),
     [("E6", "error", "$.edges[1].condition",
       {"from": "agent", "condition": "no_such_condition", "routes": {"true": "tools", "false": "__end__"}})]),
    ("route to unknown node", with_changes(lambda d: d["edges"][1]["routes"].update(maybe="ghost")),
     [("E7", "error", "$.edges[1].routes.maybe", {"route": "maybe", "to": "ghost"})]),
    ("unreachable node", with_changes(lambda d: add_node(d, "orphan", {"from": "orphan", "to": "__end__"})),
     [("E8", "warning", "$.nodes.orphan", "orphan")]),
    ("node that cannot reach the end", with_changes(lambda d: add_node(d, "sink", {"from": "tools", "to": "sink"})),
     [("E9", "warning", "$.nodes.sink", "sink")]),
    ("dead barrier", with_changes(lambda d: add_node(
        d, "join", {"from": "tools", "to": "join"}, {"from": ["tools", "join"], "to": "join"},
        {"from": "join", "to": "__end__"})),
     [("E10", "warning", "$.edges[4]", {"to": "join", "waiting_for": ["join"]})]),
    ("no entry edge", with_changes(lambda d: d["edges"].pop(0)),
     [("E11", "error", "$.edges", []), ("E8", "warning", "$.nodes.agent", "agent"),
      ("E8", "warning", "$.nodes.tools", "tools")]),
]


def found(report):
    return [(d.code, d.severity, d.path, d.witness) for d in report.diagnostics]


def test_clean_definition_is_truthy():
    report = qm.validate(clean())
    assert report and not report.has_errors()
    assert report.diagnostics == [] and report.errors() == [] and report.warnings() == []
    assert report.summary() == ""


@pytest.mark.parametrize("definition,expected", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_each_fault_is_reported_with_code_path_and_witness(definition, expected):
    report = qm.validate(definition)
    assert sorted(found(report), key=repr) == sorted(expected, key=repr)
    errors = [e for e in expected if e[1] == "error"]
    assert bool(report) is not bool(errors) and report.has_errors() is bool(errors)
    assert [(d.code, d.path) for d in report.errors()] == [(e[0], e[2]) for e in found(report) if e[1] == "error"]
    assert [(d.code, d.path) for d in report.warnings()] == [(e[0], e[2]) for e in found(report) if e[1] == "warning"]
    for d in report.diagnostics:
        assert d.message and repr(d) == "<%s %s %s: %s>" % (d.severity, d.code, d.path, d.message)
        assert repr(d)[1:-1] in report.summary()


def test_report_records_copies_views_and_lifetime():
    report = qm.validate(with_changes(lambda d: d["nodes"]["tools"].update(type="no_such_type")))
    assert report.errors()[0] is not report.errors()[0]
    w = report.errors()[0].witness
    w["type"] = "changed"
    assert report.diagnostics[0].witness["type"] == "no_such_type"
    view = qm.validate(with_changes(lambda d: d["edges"].pop(0))).diagnostics[0]
    gc.collect()
    assert (view.code, view.witness) == ("E11", []) and "__start__" in view.message


def test_validate_raises_the_compiler_error_for_a_bad_shape():
    for bad in ([], {"topology_version": 2, "nodes": {}}, {"topology_version": 1, "nodes": {"a": 5}}):
        with pytest.raises(RuntimeError):
            qm.validate(bad)


def test_records_have_no_constructor():
    assert qm.TOPOLOGY_SCHEMA_VERSION == 1 and type(qm.TOPOLOGY_SCHEMA_VERSION) is int
    for cls in (qm.Diagnostic, qm.ValidationReport):
        with pytest.raises(TypeError, match="No constructor defined!$"):
            cls()


def strict(edges, nodes=None, channels=None, **extra):
    d = {
        "topology_version": 1,
        "name": "",
        "channels": channels if channels is not None else {},
        "nodes": nodes if nodes is not None else {"a": {"type": "tool_dispatch"}, "b": {"type": "tool_dispatch"}},
        "edges": edges,
        "interrupt_before": [],
        "interrupt_after": [],
    }
    d.update(extra)
    return d


S, E = "__start__", "__end__"
CHAIN = [{"from": S, "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": E}]

# (legacy shape, legacy definition, its strict form)
LEGACY = [
    ("nodes as a list",
     {"nodes": [{"name": "a", "type": "tool_dispatch"}, {"name": "b", "type": "tool_dispatch"}], "edges": CHAIN},
     strict(CHAIN)),
    ("nodes as bare type strings",
     {"nodes": {"a": "tool_dispatch", "b": "tool_dispatch"}, "edges": CHAIN},
     strict(CHAIN)),
    ("edges as pairs",
     {"nodes": {"a": "tool_dispatch", "b": "tool_dispatch"}, "edges": [[S, "a"], ["a", "b"], ["b", E]]},
     strict(CHAIN)),
    ("entry and finish points",
     {"nodes": {"a": "tool_dispatch", "b": "tool_dispatch"}, "entry_point": "a", "finish_point": "b",
      "edges": [["a", "b"]]},
     strict(CHAIN)),
    ("separate conditional edges",
     {"channels": {"route": {"reducer": "overwrite", "default": "go"}}, "nodes": {"a": "tool_dispatch",
      "b": "tool_dispatch"}, "edges": [[S, "a"], ["b", E]],
      "conditional_edges": [{"source": "a", "condition": "route_channel", "path_map": {"go": "b", "stop": E}}]},
     strict([{"from": S, "to": "a"}, {"from": "b", "to": E},
             {"from": "a", "condition": "route_channel", "routes": {"go": "b", "stop": E}}],
            channels={"route": {"reducer": "overwrite", "default": "go"}})),
    ("reducers as bare strings",
     {"channels": {"log": "append", "route": "overwrite"}, "nodes": {"a": "tool_dispatch", "b": "tool_dispatch"},
      "edges": CHAIN},
     strict(CHAIN, channels={"log": {"reducer": "append"}, "route": {"reducer": "overwrite"}})),
    ("unknown fields",
     {"name": "g", "owner": "team-x", "channels": {"log": {"reducer": "append", "ttl": 5}},
      "nodes": [{"name": "a", "type": "tool_dispatch", "color": "red"}, {"name": "b", "type": "tool_dispatch"}],
      "edges": CHAIN},
     dict(strict(CHAIN,
                 nodes={"a": {"type": "tool_dispatch", "x-upgraded-color": "red"}, "b": {"type": "tool_dispatch"}},
                 channels={"log": {"reducer": "append", "x-upgraded-ttl": 5}}),
          name="g", **{"x-upgraded-owner": "team-x"})),
    ("unknown edge fields",
     {"nodes": {"a": "tool_dispatch", "b": "tool_dispatch"},
      "edges": [[S, "a"], {"source": "a", "target": "b", "weight": 3}, ["b", E]]},
     strict([{"from": S, "to": "a"}, {"from": "a", "to": "b", "x-upgraded-weight": 3}, {"from": "b", "to": E}])),
]


@pytest.mark.parametrize("legacy,expected", [pytest.param(legacy, expected, id=name) for name, legacy, expected in LEGACY])
def test_upgrade_of_each_legacy_shape(legacy, expected):
    before = copy.deepcopy(legacy)
    upgraded = qm.upgrade_topology(legacy)
    assert legacy == before
    assert upgraded == expected
    assert qm.upgrade_topology(upgraded) == upgraded
    assert qm.upgrade_topology(definition=expected) == expected
    assert found(qm.validate(legacy)) == found(qm.validate(expected))


class Quiet(qm.GraphNode):
    def run(self, input):
        return None


def with_python_nodes(definition):
    """The definition with every tool_dispatch node made a runnable Python node."""
    qm.NodeFactory.register_type("store_test_quiet", lambda name, config, ctx: Quiet(name))
    return json.loads(json.dumps(definition).replace('"tool_dispatch"', '"store_test_quiet"'))


@pytest.mark.parametrize("legacy,expected", [c[1:] for c in LEGACY if c[0] != "unknown edge fields"],
                         ids=[c[0] for c in LEGACY if c[0] != "unknown edge fields"])
def test_legacy_and_strict_forms_run_alike(legacy, expected):
    results = []
    for definition in (legacy, expected):
        engine = qm.GraphEngine.compile(with_python_nodes(definition), qm.NodeContext())
        result = engine.run(qm.RunConfig(thread_id="t"))
        results.append((result.execution_trace, result.output))
    assert results[0] == results[1] and results[0][0] == ["a", "b"]


def test_upgrade_returns_a_new_object_each_call():
    d = clean()
    first, second = qm.upgrade_topology(d), qm.upgrade_topology(d)
    assert first == second == d and first is not d and first is not second
    first["nodes"].clear()
    assert d == clean()


def test_upgrade_refuses_what_it_cannot_read():
    with pytest.raises(RuntimeError):
        qm.upgrade_topology({"topology_version": 7})
    with pytest.raises(RuntimeError):
        qm.upgrade_topology("not a graph")


@pytest.mark.parametrize("legacy,message", [
    ({"nodes": {"a": "t"}, "edges": [{"source": "a", "from": "b", "to": "a"}]}, "has both 'source' and 'from'"),
    ({"nodes": {"a": "t"}, "edges": [{"from": "a", "condition": "c", "mapping": {}, "path_map": {}}]},
     "has both 'mapping' and 'path_map'"),
    ({"nodes": [{"name": "a", "type": "t"}, {"name": "a", "type": "u"}]}, "names node 'a' a second time"),
])
def test_upgrade_refuses_ambiguous_legacy_definitions(legacy, message):
    with pytest.raises(RuntimeError, match=message):
        qm.upgrade_topology(legacy)


def long_chain(n, legacy=False):
    names = [f"n{i}" for i in range(n)]
    pairs = list(zip(["__start__"] + names, names + ["__end__"]))
    if legacy:  # nodes as a list, edges as pairs listed from the end backwards
        return {"name": "chain", "nodes": [{"name": name, "type": "tool_dispatch"} for name in names],
                "edges": [list(pair) for pair in reversed(pairs)]}
    return strict([{"from": a, "to": b} for a, b in pairs], nodes={name: {"type": "tool_dispatch"} for name in names})


@pytest.mark.parametrize("legacy", [False, True], ids=["strict", "legacy"])
@pytest.mark.parametrize("check", [qm.validate, lambda d: qm.GraphEngine.compile(d, qm.NodeContext())],
                         ids=["validate", "compile"])
def test_a_long_chain_is_checked(check, legacy):
    # Checked within the test's time limit; bench/long_chain_checks.py measures how promptly.
    result = check(long_chain(20_000, legacy))
    assert result  # a clean report is truthy
