"""Program values and canonical records: budgets, enumerations, sources, bundles, versions, results."""
import hashlib
import json

import pytest

from tests.program.program_helpers import js


def canonical(record):
    return json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def with_id(record):
    record["id"] = "sha256:" + hashlib.sha256(canonical(record).encode()).hexdigest()
    return canonical(record)


_ZERO = {"wall_time_ms": 0, "model_tokens": 0, "monetary_microunits": 0}
VERSION = {"type": "quillmar.program.version", "bundle_id": "sha256:b", "owner_scope": "team",
           "admission_profile": {"id": "p", "semantic_version": "1", "digest": "sha256:p"},
           "policy": {"id": "q", "semantic_version": "1", "digest": "sha256:q"},
           "execution_guarantee": "recorded"}
RESULT = {"type": "quillmar.program.result", "run_id": "r", "attempt": 2, "program_version_id": "sha256:v",
          "trace_id": "t", "status": "failed", "output": {"x": [1]},
          "usage": dict(_ZERO, program_operations=1, core_steps=2, peak_concurrency=1),
          "remaining_budget": dict(_ZERO, max_concurrency=1, max_program_operations=0, max_core_steps=0,
                                   max_dynamic_compiles=0, max_child_depth=0, max_total_children=0),
          "execution_trace": ["run:a"],
          "failure": {"code": "NODE_FAILED", "message": "m", "operation_id": "a", "core_node": "n",
                      "attempts": 3, "witness": {"exception": "ValueError"}}}


def test_budget_fields_are_checked_unsigned_integers(q):
    budget = q.ProgramRunBudget()
    fields = ["wall_time_ms", "model_tokens", "monetary_microunits", "max_concurrency", "max_program_operations",
              "max_core_steps", "max_dynamic_compiles", "max_child_depth", "max_total_children"]
    assert [getattr(budget, f) for f in fields] == [0] * 9
    budget.max_concurrency = 4294967295
    budget.wall_time_ms = 18446744073709551615
    budget.model_tokens = type("I", (), {"__index__": lambda self: 7})()
    for field, bad in [("max_concurrency", 4294967296), ("wall_time_ms", -1), ("model_tokens", 3.0),
                       ("max_core_steps", None), ("max_child_depth", "1")]:
        with pytest.raises(TypeError):
            setattr(budget, field, bad)
    assert (budget.max_concurrency, budget.wall_time_ms, budget.model_tokens) == (4294967295, 2**64 - 1, 7)
    with pytest.raises(AttributeError):
        budget.limit = 1
    with pytest.raises(TypeError):
        q.ProgramUsage()


def test_enumerations(q):
    assert int(q.ExecutionGuarantee.Recorded) == 1 and q.ProgramSourceKind(2) == q.ProgramSourceKind.JavaScript
    assert q.ProgramTerminalStatus.CheckpointIncompatible.value == 7
    assert not (q.ExecutionGuarantee.Strict == 0) and q.ExecutionGuarantee.Strict != 0
    assert q.ExecutionGuarantee.Strict != q.ProgramSourceKind.CanonicalJson
    assert not hasattr(q._quillmar, "Strict") and not hasattr(q._quillmar, "Completed")


def test_source_round_trips_and_refuses_changes(q):
    source = q.ProgramSource.from_javascript(source_text="program({steps: [output(1)]})", source_id="a.js")
    assert source.kind == q.ProgramSourceKind.JavaScript and source.source_id == "a.js"
    assert source.document == {"text": "program({steps: [output(1)]})", "imports": [], "source_map": [],
                               "modules": []}
    text = source.serialize_canonical()
    for form in (text, text.encode(), bytearray(text.encode())):
        assert q.ProgramSource.parse(form).source_hash == source.source_hash
    record = json.loads(text)
    del record["source_hash"]
    assert q.ProgramSource.parse(canonical(record)).source_hash == source.source_hash
    with pytest.raises(ValueError):
        q.ProgramSource.parse(text.replace("output(1)", "output(2)"))
    with pytest.raises(TypeError):
        q.ProgramSource.parse(text=text)


@pytest.mark.parametrize("source_id", ["", "x" * 257, "line\nbreak", "tab\there", "del\x7f", "next\x85line",
                                       "line\u2028separator"])
def test_source_ids_that_could_forge_diagnostics_are_refused(q, source_id):
    with pytest.raises(ValueError):
        q.ProgramSource.from_javascript(source_id, "")
    record = json.loads(q.ProgramSource.from_javascript("ok.js", "").serialize_canonical())
    record["source_id"] = source_id
    del record["source_hash"]
    with pytest.raises(ValueError, match="source_id"):
        q.ProgramSource.parse(canonical(record))


def test_source_text_must_be_utf8(q):
    with pytest.raises(ValueError):
        q.ProgramSource.from_javascript("a.js", b"\xff\xfe")
    assert q.ProgramSource.from_javascript(b"a.js", "x".encode()).source_id == "a.js"


def test_bundle_round_trips_and_every_changed_byte_is_refused(q):
    bundle = q.ProgramCompiler(q.ProgramRegistryBuilder().add_registered_node("llm_call", "1", "d").build()).compile(
        js(q, "const g = graph('g').node('n', 'llm_call').edge(START, 'n').edge('n', END);\n"
              "program({steps: [run(g)]});"))
    text = bundle.serialize_canonical()
    again = q.ProgramBundle.parse(text.encode())
    assert again.id == bundle.id and again.sealed_core_definitions == bundle.sealed_core_definitions
    (sealed,) = bundle.sealed_core_definitions
    assert list(sealed) == ["name", "definition_hash", "definition"] and bundle.diagnostics == []
    first = bundle.sealed_core_definitions
    first.append(None)
    assert len(bundle.sealed_core_definitions) == 1
    record = json.loads(text)
    record["sealed_core_definitions"][0]["definition"]["nodes"]["n"]["type"] = "subgraph"
    for tampered in (text.replace('"__end__"', '"__END__"'), text.replace("llm_call", "llm_calL"),
                     with_id({k: v for k, v in record.items() if k != "id"})):
        with pytest.raises(ValueError):
            q.ProgramBundle.parse(tampered)


def test_version_and_result_records_verify_their_ids(q):
    parsed = q.ProgramVersion.parse(with_id(dict(VERSION)))
    assert (parsed.owner_scope, parsed.bundle_id, parsed.execution_guarantee) == (
        "team", "sha256:b", q.ExecutionGuarantee.Recorded)
    assert q.ProgramVersion.parse(parsed.serialize_canonical()).id == parsed.id
    with pytest.raises(ValueError):
        q.ProgramVersion.parse(parsed.serialize_canonical().replace("team", "mine"))
    result = dict(RESULT, program_version_id=parsed.id)
    parsed_result = q.ProgramResult.parse(with_id(dict(result)))
    assert parsed_result.status == q.ProgramTerminalStatus.Failed and parsed_result.usage.core_steps == 2
    assert list(parsed_result.failure) == ["code", "message", "operation_id", "core_node", "attempts", "witness"]
    assert parsed_result.execution_trace == ["run:a"] and parsed_result.output == {"x": [1]}
    copy = parsed_result.remaining_budget
    copy.wall_time_ms = 5
    assert parsed_result.remaining_budget.wall_time_ms == 0
    assert q.ProgramResult.parse(parsed_result.serialize_canonical()).id == parsed_result.id
    with pytest.raises(ValueError):
        q.ProgramResult.parse(with_id(dict(result, status="finished")))


_FLOW = "const g = graph('g').node('n', 'llm_call').edge(START, 'n').edge('n', END);\nprogram({steps: [run(g)]});"


def _snapshot(q):
    return q.ProgramRegistryBuilder().add_registered_node("llm_call", "1", "d").build()


def _canonical_records(q):
    """(parse, canonical text) of every content-addressed record type."""
    hook = q.HookDefinitionData()
    hook.definition_id, hook.target_id, hook.phase = "audit", "audit", q.HookPhase.BeforeToolExecution
    history = q.RuntimeHistoryRecordData()
    history.feed_id, history.sequence, history.message_id = "f", 1, "m1"
    history.message = q.ChatMessage(role="user", content="hi")
    source = js(q, _FLOW)
    return {
        "hook definition": (q.HookDefinition.parse, q.HookDefinition.create(hook).serialize_canonical()),
        "history record": (q.RuntimeHistoryRecord.parse, q.RuntimeHistoryRecord.create(history).serialize_canonical()),
        "program source": (q.ProgramSource.parse, source.serialize_canonical()),
        "program bundle": (q.ProgramBundle.parse, q.ProgramCompiler(_snapshot(q)).compile(source).serialize_canonical()),
        "program version": (q.ProgramVersion.parse, with_id(dict(VERSION))),
        "program result": (q.ProgramResult.parse, with_id(dict(RESULT))),
    }


def _repeat_first_key(text):
    first = next(iter(json.loads(text)))
    return "{" + json.dumps(first) + ':"forged",' + text[1:]


NOT_CANONICAL = "text is not in canonical form"
MALFORMED = {
    "duplicate key": (_repeat_first_key, NOT_CANONICAL),
    "trailing whitespace": (lambda t: t + "\n", NOT_CANONICAL),
    "byte-order mark": (lambda t: "\ufeff" + t, NOT_CANONICAL),
    "leading spaces": (lambda t: " " * 4096 + t, NOT_CANONICAL),
    "space between members": (lambda t: t.replace(",", ", ", 1), NOT_CANONICAL + ": whitespace at byte"),
    "oversize": (lambda t: t[:-1] + " " * (128 << 20) + "}", "text is larger than"),
    "not UTF-8": (lambda t: t[:1].encode() + b"\xff" + t[1:].encode(), "text is not valid UTF-8 at byte 1"),
    "syntax error inside a character": (lambda t: '{"a":tr\u00e9}', "text is not valid JSON: .*syntax error"),
}


@pytest.mark.parametrize("malformed", sorted(MALFORMED))
@pytest.mark.parametrize("record", ["hook definition", "history record", "program source", "program bundle",
                                    "program version", "program result"])
def test_records_are_read_only_from_their_exact_canonical_text(q, record, malformed):
    parse, text = _canonical_records(q)[record]
    assert parse(text).serialize_canonical() == text
    change, message = MALFORMED[malformed]
    with pytest.raises(ValueError, match=message):
        parse(change(text))


def test_a_version_with_a_forged_owner_scope_is_refused(q):
    host = q.LocalProgramHost(_snapshot(q), "team", q.ProgramRunBudget(), scheduler_threads=0)
    text = host.compile_admit(js(q, _FLOW), q.ProgramRunBudget()).serialize_canonical()
    forged = '{"owner_scope":"attacker",' + text[1:]
    with pytest.raises(ValueError, match="program version: " + NOT_CANONICAL):
        q.ProgramVersion.parse(forged)
    assert q.ProgramVersion.parse(text).owner_scope == "team"


def test_capability_manifest_pins_the_prelude(q):
    manifest = q.javascript_authoring_capability_manifest()
    assert manifest["profile"] == "quillmar-js-authoring/1" and manifest["program_schema_version"] == 4
    # A changed prelude needs a new profile.
    assert manifest["engine"]["prelude_digest"] == "sha256:5c1f489931d4ae39a3f6e401030e8c955d1dca59f4f5afba3177b7ad7832167d"
    assert [g["name"] for g in manifest["globals"]] == ["START", "END", "graph", "run", "interrupt", "output", "ref",
                                                        "program"]
    manifest["schema"] = 99
    assert q.javascript_authoring_capability_manifest()["schema"] == 1
