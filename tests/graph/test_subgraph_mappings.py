"""A subgraph node's `inputs` and `outputs` name channels that exist on their side and are not reserved:
validate() reports each name that does not (E12 for the parent's side, E13 for the nested graph's), and
two outputs going to one parent channel that keeps one value (E14); compile refuses the graph before
anything runs."""
import pytest

CHILD = {"topology_version": 1, "channels": {"c": {}, "d": {"reducer": "append"}},
         "nodes": {"n": {"type": "llm_call"}}, "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}
LEGACY_CHILD = {"channels": ["c", "d"], "nodes": [{"name": "n", "type": "llm_call"}], "entry_point": "n",
                "finish_point": "n"}


def parent(child=CHILD, **config):
    return {"topology_version": 1, "channels": {"p": {}, "c": {}, "_quillmar_own": {}, "log": {"reducer": "append"},
                                                "last": {"reducer": "overwrite"}},
            "nodes": {"s": {"type": "subgraph", "config": {"definition": child, **config}}},
            "edges": [{"from": "__start__", "to": "s"}, {"from": "s", "to": "__end__"}]}


# config, then every error as (code, path, channel)
CASES = {
    "output from a missing child channel": (
        {"outputs": {"nope": "p"}}, [("E13", "$.nodes.s.config.outputs.nope", "nope")]),
    "input from a missing parent channel": (
        {"inputs": {"nope": "c"}}, [("E12", "$.nodes.s.config.inputs.nope", "nope")]),
    "output to a missing parent channel": (
        {"outputs": {"c": "nope"}}, [("E12", "$.nodes.s.config.outputs.c", "nope")]),
    "output to a reserved parent channel": (
        {"outputs": {"c": "_quillmar_own"}}, [("E12", "$.nodes.s.config.outputs.c", "_quillmar_own")]),
    "input from a reserved parent channel": (
        {"inputs": {"_quillmar_own": "c"}}, [("E12", "$.nodes.s.config.inputs._quillmar_own", "_quillmar_own")]),
    "input to a missing child channel": (
        {"inputs": {"p": "nope"}}, [("E13", "$.nodes.s.config.inputs.p", "nope")]),
    "input to a reserved child channel": (
        {"inputs": {"p": "_quillmar_x"}}, [("E13", "$.nodes.s.config.inputs.p", "_quillmar_x")]),
    "listed input the child lacks": (
        {"inputs": ["p"]}, [("E13", "$.nodes.s.config.inputs[0]", "p")]),
    "listed output the parent lacks": (
        {"outputs": ["c", "d"]}, [("E12", "$.nodes.s.config.outputs[1]", "d")]),
    "a name missing on both sides": (
        {"inputs": ["x"]}, [("E12", "$.nodes.s.config.inputs[0]", "x"), ("E13", "$.nodes.s.config.inputs[0]", "x")]),
    "several errors at once": (
        {"inputs": {"p": "c", "q": "c"}, "outputs": {"c": "p", "e": "p"}},
        [("E12", "$.nodes.s.config.inputs.q", "q"), ("E13", "$.nodes.s.config.outputs.e", "e")]),
    "two outputs to a channel without a reducer": (
        {"outputs": {"c": "p", "d": "p"}}, [("E14", "$.nodes.s.config.outputs.d", "p")]),
    "the same in the other order": (
        {"outputs": {"d": "p", "c": "p"}}, [("E14", "$.nodes.s.config.outputs.c", "p")]),
    "two outputs to an overwrite channel": (
        {"outputs": {"c": "last", "d": "last"}}, [("E14", "$.nodes.s.config.outputs.d", "last")]),
    "two outputs to an appending channel": ({"outputs": {"c": "log", "d": "log"}}, []),
    "an output the child lacks beside another to the same channel": (
        {"outputs": {"c": "p", "e": "p"}}, [("E13", "$.nodes.s.config.outputs.e", "e")]),
    "valid maps": ({"inputs": {"p": "c", "c": "d"}, "outputs": {"c": "p", "d": "c"}}, []),
    "valid lists": ({"inputs": ["c"], "outputs": ["c"]}, []),
    "no maps": ({}, []),
}


@pytest.mark.parametrize("child", [CHILD, LEGACY_CHILD], ids=["strict child", "legacy child"])
@pytest.mark.parametrize("case", CASES)
def test_validate_and_compile_check_every_mapped_name(q, case, child):
    config, expected = CASES[case]
    definition = parent(child, **config)
    errors = q.validate(definition).errors()
    assert [(d.code, d.path, d.witness["channel"]) for d in errors] == expected
    for d in errors:
        assert d.witness["node"] == "s" and d.witness["mapping"] in ("inputs", "outputs")
        assert "subgraph node 's'" in d.message and repr(d.witness["channel"]) in d.message
        if d.code == "E14":
            first, second = d.witness["outputs"]
            assert f"maps outputs '{first}' and '{second}' both to channel '{d.witness['channel']}'" in d.message
    if not expected:
        q.GraphEngine.compile(definition, q.NodeContext())
        return
    with pytest.raises(RuntimeError) as raised:
        q.GraphEngine.compile(definition, q.NodeContext())
    for code, path, _ in expected:
        assert f"{code} {path}" in str(raised.value)


def test_a_mapping_error_of_a_deeper_subgraph_fails_the_compile_naming_both_nodes(q):
    middle = {"topology_version": 1, "channels": {"c": {}},
              "nodes": {"t": {"type": "subgraph", "config": {"definition": CHILD, "outputs": {"c": "gone"}}}},
              "edges": [{"from": "__start__", "to": "t"}, {"from": "t", "to": "__end__"}]}
    with pytest.raises(RuntimeError) as raised:
        q.GraphEngine.compile(parent(middle), q.NodeContext())
    message = str(raised.value)
    assert message.startswith("subgraph 's': graph definition has errors:")
    assert "E12 $.nodes.t.config.outputs.c: subgraph node 't' maps output to channel 'gone'" in message
