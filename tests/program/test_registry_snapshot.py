"""Registry snapshots sealed from the engine's registries: manifests, fingerprints, refusals."""
import pytest

from tests.program.program_helpers import run_python, unique


@pytest.fixture
def registered(q):
    """A Python node type, reducer and condition under fresh names."""
    node, reducer, condition = unique("snode"), unique("sred"), unique("scond")
    q.NodeFactory.register_type(node, lambda name, config, ctx: None)
    q.ReducerRegistry.register_reducer(reducer, lambda current, incoming: incoming)
    q.ConditionRegistry.register_condition(condition, lambda state: "x")
    return node, reducer, condition


def test_manifest_records_every_entry_sorted_with_registry_metadata(q, registered):
    node, reducer, condition = registered
    builder = q.ProgramRegistryBuilder()
    assert builder.add_registered_node(node, "2.0.0", "sha256:n", required_capabilities=("net", "disk"),
                                       declared_effects=(e for e in ["payments"]),
                                       execution_guarantee=q.ExecutionGuarantee.Unmanaged) is builder
    assert builder.add_registered_reducer(reducer, "1.0.0", "sha256:r").add_registered_condition(
        condition, "1.0.0", "sha256:c").add_registered_node(b"llm_call", "1.0.0", "sha256:l") is builder
    builder.add_registered_condition("has_tool_calls", "1.0.0", "sha256:h")
    manifest = builder.build().manifest
    entries = {(e["kind"], e["name"]): e for e in manifest["executables"]}
    assert manifest["schema"] == 1
    assert [(e["kind"], e["name"]) for e in manifest["executables"]] == sorted(
        entries, key=lambda k: (["node", "reducer", "condition"].index(k[0]), k[1]))
    python_node = entries[("node", node)]
    assert python_node["config_schema"] == {"type": "object"} and python_node["effects"] == {}
    assert python_node["required_capabilities"] == ["net", "disk"] and python_node["declared_effects"] == ["payments"]
    assert python_node["execution_guarantee"] == "unmanaged"
    llm = entries[("node", "llm_call")]
    assert llm["config_schema"]["properties"]["model"] == {"type": "string"}
    assert llm["effects"] == {"uses": ["provider", "channels"]} and llm["execution_guarantee"] == "strict"
    assert entries[("condition", "has_tool_calls")]["condition"]["routes"] == ["false", "true"]
    assert entries[("condition", condition)]["condition"] == {"description": "", "routes": [], "reads": []}
    assert entries[("reducer", reducer)]["condition"] is None
    assert {e["origin"] for e in manifest["executables"]} == {"python-registered-executable"}


def test_fingerprint_is_stable_across_processes(q):
    code = """
import quillmar_engine as q
q.NodeFactory.register_type("fp_node", lambda name, config, ctx: None)
q.ReducerRegistry.register_reducer("fp_sum", lambda a, b: (a or 0) + b)
snap = (q.ProgramRegistryBuilder().add_registered_reducer("fp_sum", "1.0.0", "sha256:s")
        .add_registered_node("fp_node", "1.0.0", "sha256:n", ["b", "a"]).add_registered_node("subgraph", "1", "d")
        .build())
print(snap.fingerprint)
"""
    runs = [run_python(code) for _ in range(2)]
    assert all(r.returncode == 0 for r in runs), runs[0].stderr
    assert runs[0].stdout == runs[1].stdout and runs[0].stdout.startswith("sha256:")


@pytest.mark.parametrize("add", [
    lambda b, n, r, c: b.add_registered_node("no_such_node_type", "1", "d"),
    lambda b, n, r, c: b.add_registered_reducer("no_such_reducer", "1", "d"),
    lambda b, n, r, c: b.add_registered_condition("no_such_condition", "1", "d"),
    lambda b, n, r, c: b.add_registered_node(n, "1", "d"),
    lambda b, n, r, c: b.add_registered_reducer(r, "", "d"),
    lambda b, n, r, c: b.add_registered_condition(c, "1", ""),
], ids=["unknown node", "unknown reducer", "unknown condition", "duplicate", "empty version", "empty digest"])
def test_refused_entries_raise_value_error_and_leave_the_builder_open(q, registered, add):
    node, reducer, condition = registered
    builder = q.ProgramRegistryBuilder().add_registered_node(node, "1", "d")
    with pytest.raises(ValueError):
        add(builder, node, reducer, condition)
    assert [e["name"] for e in builder.add_registered_reducer(reducer, "1", "d").build().manifest["executables"]] == [
        node, reducer]


def test_a_built_builder_is_sealed(q, registered):
    node, reducer, _ = registered
    builder = q.ProgramRegistryBuilder()
    assert builder.build().manifest == {"schema": 1, "executables": []}
    for call in (builder.build, lambda: builder.add_registered_node(node, "1", "d"),
                 lambda: builder.add_registered_reducer(reducer, "1", "d")):
        with pytest.raises(RuntimeError, match="^ProgramRegistryBuilder is already sealed$"):
            call()
    with pytest.raises(TypeError):
        builder.add_registered_reducer(1, "1", "d")
    with pytest.raises(TypeError):
        q.ProgramRegistryBuilder().add_registered_node(node, "1", "d", required_capabilities="ab")
    with pytest.raises(TypeError):
        q.ProgramRegistryBuilder().add_registered_node(node, "1", "d", execution_guarantee=None)
    assert not hasattr(q.ProgramRegistrySnapshot, "parse")
