import json
import math

import pytest

import quillmar_engine as q
from .ledger_helpers import artifact, chain, dispatch, empty_window_digest, epoch, history, outcome

from tests.conftest import ROOT, run_python


def _tool_history():
    d = q.RuntimeHistoryRecordData()
    d.feed_id, d.sequence, d.message_id, d.trust = "f", 1, "a1", q.RuntimeTrustClass.ModelOutput
    d.message = q.ChatMessage(role="assistant", content="",
                              tool_calls=[q.ToolCall(id="c1", name="search", arguments='{"q": "x"}')])
    d.source_payload = {"raw": [1, 2.5, None, {"nested": True}], "ñ": "ü"}
    d.source_media_type = "application/json"
    return q.RuntimeHistoryRecord.create(d)


def _assembly():
    skill = artifact(q.ContextArtifactKind.RequiredSkill, content={"skill": "s"})
    e = epoch([skill])
    d = q.ContextAssemblyReceiptData()
    d.context_epoch_id, d.artifact_ids, d.required_skill_artifact_ids = e.id, [skill.id], [skill.id]
    d.estimated_input_tokens, d.mandatory_input_tokens = 10, 4
    return q.ContextAssemblyReceipt, q.ContextAssemblyReceipt.create(d, e, [skill]), (e, [skill])


def _transform():
    keep, drop, made = artifact(required=True, content="keep"), artifact(content="drop"), artifact(content="made")
    e = epoch([keep, drop])
    d = q.ContextTransformReceiptData()
    d.source_context_epoch_id, d.transformer_identity = e.id, "summariser"
    d.input_artifact_ids, d.output_artifact_ids = [keep.id, drop.id], [keep.id, made.id]
    d.preserved_required_artifact_ids = [keep.id]
    return q.ContextTransformReceipt, q.ContextTransformReceipt.create(d, e, [keep, drop], [keep, made]), \
        (e, [keep, drop], [keep, made])


def _records():
    """(class, record, extra parse arguments) for every kind of ledger record."""
    receipt = dispatch()
    raw = artifact(q.ContextArtifactKind.RawHistory, content=[{"role": "user"}], priority=-3)
    return {
        "history": (q.RuntimeHistoryRecord, chain(2)[1], ()),
        "history_with_tool_call": (q.RuntimeHistoryRecord, _tool_history(), ()),
        "artifact": (q.ContextArtifact, raw, ()),
        "epoch": (q.ContextEpoch, epoch([raw], sequence=1, predecessor="sha256:" + "a" * 64), ()),
        "assembly": _assembly(),
        "transform": _transform(),
        "dispatch": (q.ProviderDispatchReceipt, receipt, ()),
        "outcome": (q.ProviderDispatchOutcomeReceipt,
                    outcome(receipt, q.ProviderDispatchState.Failed, error="boom"), ()),
    }


RECORD_KINDS = sorted(_records())


@pytest.mark.parametrize("kind", RECORD_KINDS)
def test_parse_of_the_canonical_text_gives_the_same_record(kind):
    cls, record, extra = _records()[kind]
    text = record.serialize_canonical()
    again = cls.parse(text, *extra)
    assert again.id == record.id and again.id.startswith("sha256:") and len(again.id) == 71
    assert again.serialize_canonical() == text
    assert cls.parse(text.encode(), *extra).id == record.id
    assert json.loads(text)["id"] == record.id


def test_records_are_the_same_in_another_process():
    code = ("import json; from tests.runtime_context.test_records import _records\n"
            "print(json.dumps({k: r.serialize_canonical() for k, (_, r, _) in _records().items()}))")
    done = run_python(code, env={"PYTHONPATH": ROOT})
    assert done.returncode == 0, done.stderr
    theirs = json.loads(done.stdout)
    for kind, (cls, record, extra) in _records().items():
        assert theirs[kind] == record.serialize_canonical()
        assert cls.parse(theirs[kind], *extra).id == record.id


def _changed(c):
    if c.isdigit():
        return str((int(c) + 1) % 10)
    if c.isalpha():
        return "b" if c == "a" else "a"
    return "x"


@pytest.mark.parametrize("kind", RECORD_KINDS)
def test_every_changed_byte_is_refused(kind):
    cls, record, extra = _records()[kind]
    text = record.serialize_canonical()
    for i, c in enumerate(text):
        with pytest.raises(ValueError):
            cls.parse(text[:i] + _changed(c) + text[i + 1:], *extra)
    for variant in (" " + text, text + "\n", json.dumps(json.loads(text), indent=1)):
        with pytest.raises(ValueError):
            cls.parse(variant, *extra)


@pytest.mark.parametrize("text", ["", "[]", "{}", "{" * 200 + "}" * 200, '{"record": "context_epoch", "v": 1}',
                                  "x" * (16 * 1024 * 1024 + 1)])
def test_parse_refuses_what_is_not_a_record(text):
    with pytest.raises(ValueError):
        q.RuntimeHistoryRecord.parse(text)


def _history_data(**changes):
    d = q.RuntimeHistoryRecordData()
    d.feed_id, d.sequence, d.message_id, d.message = "f", 1, "m", q.ChatMessage(role="user", content="hi")
    for name, value in changes.items():
        setattr(d, name, value)
    return d


@pytest.mark.parametrize("changes", [
    {"feed_id": ""}, {"message_id": ""}, {"sequence": 0}, {"sequence": 2**63}, {"message": q.ChatMessage(content="x")},
    {"sequence": 2}, {"predecessor_id": "sha256:" + "0" * 64}, {"feed_id": b"\xff"},
    {"sequence": 2, "predecessor_id": "not-a-digest"}, {"sequence": 2, "predecessor_id": "sha256:" + "A" * 64},
    {"trust": q.RuntimeTrustClass(7)}, {"source_payload": {"x": math.nan}},
    {"source_payload": json.loads("[" * 130 + "]" * 130)},
])
def test_history_create_refuses_bad_data(changes):
    with pytest.raises(ValueError):
        q.RuntimeHistoryRecord.create(_history_data(**changes))


def _artifact_data(**changes):
    d = q.ContextArtifactData()
    d.producer_id = "p"
    for name, value in changes.items():
        setattr(d, name, value)
    return d


@pytest.mark.parametrize("changes", [
    {"producer_id": ""}, {"covers_from_sequence": 3, "covers_through_sequence": 2},
    {"kind": q.ContextArtifactKind.RawHistory}, {"source_digest": "md5:abc"},
    {"kind": q.ContextArtifactKind.RawHistory, "source_feed_id": "f", "source_digest": "sha256:" + "0" * 64},
    {"placement": q.ContextPlacement(2)}, {"content": {"x": math.inf}},
])
def test_artifact_create_refuses_bad_data(changes):
    with pytest.raises(ValueError):
        q.ContextArtifact.create(_artifact_data(**changes))


def _epoch_data(**changes):
    d = q.ContextEpochData()
    d.run_id, d.feed_id, d.raw_window_digest = "r", "f", empty_window_digest()
    for name, value in changes.items():
        setattr(d, name, value)
    return d


@pytest.mark.parametrize("changes", [
    {"run_id": ""}, {"feed_id": ""}, {"sequence": 1}, {"predecessor_id": "sha256:" + "0" * 64},
    {"raw_window_digest": ""}, {"raw_window_digest": "sha256:" + "0" * 64}, {"feed_id": "other"},
    {"raw_from_sequence": 0, "raw_through_sequence": 3}, {"raw_from_sequence": 4, "raw_through_sequence": 3},
    {"artifact_ids": ["sha256:" + "0" * 64] * 2}, {"artifact_ids": ["x"]},
])
def test_epoch_create_refuses_bad_data(changes):
    with pytest.raises(ValueError):
        q.ContextEpoch.create(_epoch_data(**changes))


@pytest.mark.parametrize("changes", [
    {"state": q.ProviderDispatchState.Missing}, {"state": q.ProviderDispatchState.Succeeded},
    {"state": q.ProviderDispatchState.Succeeded, "response_digest": "sha256:" + "0" * 64, "error": "x"},
    {"state": q.ProviderDispatchState.Failed}, {"state": q.ProviderDispatchState.Failed, "error": "x" * 4097},
    {"dispatch_id": ""}, {"dispatch_receipt_id": "r"},
])
def test_outcome_create_refuses_bad_data(changes):
    d = q.ProviderDispatchOutcomeReceiptData()
    d.dispatch_id, d.dispatch_receipt_id = "d", dispatch().id
    for name, value in changes.items():
        setattr(d, name, value)
    with pytest.raises(ValueError):
        q.ProviderDispatchOutcomeReceipt.create(d)


@pytest.mark.parametrize("changes", [{"dispatch_id": ""}, {"provider_binding_identity": ""},
                                     {"assembly_receipt_id": "x"}, {"normalized_request_digest": "sha256:00"}])
def test_dispatch_create_refuses_bad_data(changes):
    d = q.ProviderDispatchReceiptData()
    d.dispatch_id, d.provider_binding_identity = "d", "p"
    for name, value in changes.items():
        setattr(d, name, value)
    with pytest.raises(ValueError):
        q.ProviderDispatchReceipt.create(d)


@pytest.mark.parametrize("cls, expected", [
    (q.RuntimeHistoryRecordData, {"feed_id": "", "sequence": 0, "trust": q.RuntimeTrustClass.UntrustedInput,
                                  "source_payload": None, "source_media_type": None, "predecessor_id": None}),
    (q.ContextArtifactData, {"kind": q.ContextArtifactKind.DerivedContext, "placement": q.ContextPlacement.BeforeLatestUser,
                             "priority": 0, "required": False, "covers_from_sequence": 0, "content": None}),
    (q.ContextEpochData, {"guarantee_profile": q.RuntimeGuaranteeProfile.Recorded, "predecessor_id": None,
                          "artifact_ids": []}),
    (q.ContextAssemblyReceiptData, {"context_epoch_id": "", "artifact_ids": [], "mandatory_input_tokens": 0}),
    (q.ContextTransformReceiptData, {"transformer_identity": "", "preserved_required_artifact_ids": []}),
    (q.RuntimeContextRequirements, {"required_artifact_ids": [], "required_skill_artifact_ids": []}),
    (q.ProviderDispatchReceiptData, {"dispatch_id": "", "model": ""}),
    (q.ProviderDispatchOutcomeReceiptData, {"state": q.ProviderDispatchState.ReconciliationRequired, "error": ""}),
])
def test_data_record_defaults(cls, expected):
    d = cls()
    assert {name: getattr(d, name) for name in expected} == expected


def test_data_record_fields_convert_by_kind():
    d = q.ContextArtifactData()
    d.required = None
    assert d.required is False
    d.priority = -5
    assert d.priority == -5
    for name, value in [("required", "yes"), ("priority", 2**31), ("covers_from_sequence", -1),
                        ("covers_from_sequence", 1.0), ("kind", 1), ("producer_id", None)]:
        with pytest.raises(TypeError):
            setattr(d, name, value)
    d.covers_from_sequence = 2**64 - 1
    assert d.covers_from_sequence == 2**64 - 1

    e = q.ContextEpochData()
    e.artifact_ids.append("x")
    assert e.artifact_ids == []
    e.artifact_ids = ("a", "b")
    assert e.artifact_ids == ["a", "b"]
    with pytest.raises(TypeError):
        e.artifact_ids = "ab"

    h = q.RuntimeHistoryRecordData()
    h.source_payload = {}
    assert h.source_payload == {}
    h.source_payload = None
    assert h.source_payload is None


def test_data_record_message_is_a_view_and_the_record_keeps_its_own():
    d = _history_data()
    view = d.message
    view.content = "changed"
    assert d.message.content == "changed"
    m = q.ChatMessage(role="user", content="assigned")
    d.message = m
    m.content = "later"
    assert d.message.content == "assigned" and view.content == "assigned"
    with pytest.raises(TypeError):
        d.message = None
    del d
    assert view.content == "assigned"

    record = q.RuntimeHistoryRecord.create(_history_data())
    text = record.serialize_canonical()
    read = record.message
    read.content = "tampered"
    assert record.message.content == "hi" and record.serialize_canonical() == text


def test_create_copies_its_data_and_takes_no_keywords():
    d = _history_data()
    record = q.RuntimeHistoryRecord.create(d)
    d.message.content = "other"
    assert record.message.content == "hi"
    assert q.RuntimeHistoryRecord.create(d).id != record.id
    with pytest.raises(TypeError):
        q.RuntimeHistoryRecord.create(data=d)
    with pytest.raises(TypeError):
        q.RuntimeHistoryRecord()
    assert not hasattr(record, "source_payload")


def test_artifact_content_and_its_digest():
    a = artifact(content={"b": [1, 2], "a": None})
    assert a.content == {"b": [1, 2], "a": None} and a.content is not a.content
    assert a.content_digest == q.ContextArtifact.parse(a.serialize_canonical()).content_digest
    assert artifact(content={"a": None, "b": [1, 2]}).id == a.id
    assert artifact(content={"b": [1, 2]}).content_digest != a.content_digest
