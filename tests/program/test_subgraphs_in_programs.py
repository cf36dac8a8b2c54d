"""A program's graphs' subgraph nodes are under what the program is under: the registry snapshot
bounds what their nested graphs use, the core-step ceiling the steps of their nested runs."""
import json

import pytest

from tests.program.program_helpers import js


def budget(q, **fields):
    b = q.ProgramRunBudget()
    for name, value in fields.items():
        setattr(b, name, value)
    return b


def nested(definition, levels):
    """`definition` wrapped `levels` times in a subgraph node that may take 100000 steps."""
    for level in range(levels):
        definition = {"topology_version": 1, "channels": {"out": {"reducer": "overwrite"}},
                      "nodes": {f"wrap{level}": {"type": "subgraph",
                                                 "config": {"definition": definition, "max_steps": 100000}}},
                      "edges": [{"from": "__start__", "to": f"wrap{level}"}, {"from": f"wrap{level}", "to": "__end__"}]}
    return definition


@pytest.mark.parametrize("levels", [1, 2])
def test_a_nested_loop_ends_at_the_core_step_budget(q, register_node, levels):
    runs = []

    def spin(name, config, input):
        runs.append(name)
        return [q.ChannelWrite("out", len(runs))]

    node = register_node(spin)
    loop = {"topology_version": 1, "channels": {"out": {"reducer": "overwrite"}},
            "nodes": {"spin": {"type": node}},
            "edges": [{"from": "__start__", "to": "spin"}, {"from": "spin", "to": "spin"}]}
    outer = nested(loop, levels)
    wrapper = outer["nodes"][f"wrap{levels - 1}"]["config"]
    builder = q.ProgramRegistryBuilder().add_registered_node(node, "1.0.0", "sha256:n")
    builder.add_registered_node("subgraph", "1.0.0", "sha256:s")
    host = q.LocalProgramHost(builder.build(), "team", q.ProgramRunBudget(), scheduler_threads=1)
    text = (f'const g = graph("outer").channel("out").node("wrap", "subgraph", {json.dumps(wrapper)})\n'
            '  .edge(START, "wrap").edge("wrap", END);\n'
            'program({steps: [run(g, {}, {id: "nested", maxSteps: 1000}), output(1)]});\n')
    version = host.compile_admit(js(q, text), q.ProgramRunBudget())
    result = host.run(version, {}, budget(q, max_core_steps=5))
    assert result.status == q.ProgramTerminalStatus.BudgetExhausted
    assert result.failure["code"] == "BUDGET_CORE_STEPS"
    assert 0 < result.usage.core_steps <= 5 and 0 < len(runs) < 5
    assert result.remaining_budget.max_core_steps == 5 - result.usage.core_steps


NESTED_USES = {
    "node type": ({"i": {"type": "no_such_type"}}, {}, [{"from": "__start__", "to": "i"}, {"from": "i", "to": "__end__"}],
                  "GRAPH_E4"),
    "reducer": ({"i": {"type": "WRITER"}}, {"out": {"reducer": "no_such_reducer"}},
                [{"from": "__start__", "to": "i"}, {"from": "i", "to": "__end__"}], "GRAPH_E5"),
    "condition": ({"i": {"type": "WRITER"}}, {},
                  [{"from": "__start__", "to": "i"}, {"from": "i", "condition": "no_such_condition",
                                                      "routes": {"a": "__end__"}}], "GRAPH_E6"),
}


@pytest.mark.parametrize("levels", [1, 2])
@pytest.mark.parametrize("use", list(NESTED_USES))
def test_a_nested_graph_may_use_only_what_the_registry_provides(q, writer, snapshot, use, levels):
    node_type, _ = writer
    nodes, channels, edges, code = NESTED_USES[use]
    inner = {"topology_version": 1, "channels": channels,
             "nodes": {name: {"type": node_type if spec["type"] == "WRITER" else spec["type"]}
                       for name, spec in nodes.items()},
             "edges": edges}
    definition = nested(inner, levels - 1)
    compiler = q.ProgramCompiler(snapshot(nodes=[node_type, "subgraph"]))
    text = (f'const g = graph("g").node("n", "subgraph", {{definition: {json.dumps(definition)}}})\n'
            '  .edge(START, "n").edge("n", END);\nprogram({steps: [run(g)]});\n')
    with pytest.raises(RuntimeError) as raised:
        compiler.compile(js(q, text))
    second = str(raised.value).split("\n")[1]
    assert second.startswith(f"{code} flow.js"), str(raised.value)
    assert "graph 'g/n" in second


@pytest.mark.parametrize("via", ["compiler", "host"])
@pytest.mark.parametrize("levels", [1, 2])
@pytest.mark.parametrize("guarantee", ["Unmanaged", "Strict", "Recorded"])
def test_a_nested_graph_holds_no_node_that_declares_effects(q, writer, snapshot, guarantee, levels, via):
    # A nested run keeps no journal: a resume after a later node's failure or a cancel would run
    # the charge again, so the program is refused before it can run.
    node_type, _ = writer
    inner = {"topology_version": 1, "channels": {"out": {"reducer": "overwrite"}},
             "nodes": {"pay": {"type": node_type}, "after": {"type": node_type}},
             "edges": [{"from": "__start__", "to": "pay"}, {"from": "pay", "to": "after"},
                       {"from": "after", "to": "__end__"}]}
    definition = nested(inner, levels - 1)
    effects = {"declared_effects": ["payments.charge"], "execution_guarantee": getattr(q.ExecutionGuarantee, guarantee)}
    registry = snapshot(nodes=[(node_type, effects), "subgraph"])
    text = (f'const g = graph("g").node("n", "subgraph", {{definition: {json.dumps(definition)}}})\n'
            '  .edge(START, "n").edge("n", END);\nprogram({steps: [run(g)]});\n')
    with pytest.raises(RuntimeError) as raised:
        if via == "compiler":
            q.ProgramCompiler(registry).compile(js(q, text))
        else:
            q.LocalProgramHost(registry, "team", q.ProgramRunBudget()).compile_admit(js(q, text), q.ProgramRunBudget())
    second = str(raised.value).split("\n")[1]
    assert second.startswith("GRAPH_NESTED_EFFECT flow.js"), str(raised.value)
    where = "g/n" + "".join(f"/wrap{level}" for level in reversed(range(levels - 1)))
    assert f"graph '{where}': node 'pay' ({node_type}) declares effects (guarantee {guarantee.lower()})" in second


@pytest.mark.parametrize("levels", [1, 2])
def test_nested_nodes_add_no_concurrency_of_their_own(q, writer, levels):
    node_type, _ = writer
    inner = {"topology_version": 1, "channels": {"out": {"reducer": "overwrite"}},
             "nodes": {"a": {"type": node_type}, "b": {"type": node_type}},
             "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "__end__"}]}
    wrapper = nested(inner, levels)["nodes"][f"wrap{levels - 1}"]["config"]
    builder = q.ProgramRegistryBuilder().add_registered_node(node_type, "1.0.0", "sha256:n")
    builder.add_registered_node("subgraph", "1.0.0", "sha256:s")
    host = q.LocalProgramHost(builder.build(), "team", q.ProgramRunBudget(), scheduler_threads=1)
    text = (f'const g = graph("outer").channel("out").node("wrap", "subgraph", {json.dumps(wrapper)})\n'
            '  .edge(START, "wrap").edge("wrap", END);\n'
            'program({steps: [run(g, {}, {id: "nested"}), output(1)]});\n')
    version = host.compile_admit(js(q, text), q.ProgramRunBudget())
    result = host.run(version, {}, budget(q, max_concurrency=4))
    assert result.status == q.ProgramTerminalStatus.Completed
    assert result.usage.peak_concurrency == 1
    # The outer step, each nested level's step and the two nested nodes' steps.
    assert result.usage.core_steps == 1 + (levels - 1) + 2
