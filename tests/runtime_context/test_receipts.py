import pytest

import quillmar_engine as q
from .ledger_helpers import artifact, chain, epoch

SKILL = q.ContextArtifactKind.RequiredSkill


@pytest.fixture
def setting():
    """An epoch over a raw window 1-3 with a skill, a required artifact and an optional one."""
    records = chain(3)
    store, f = q.InMemoryContextStore(), q.ContextStoreFeed("o", "f")
    for record in records:
        store.append_history(f, record, store.history_head(f).record_id)
    skill, required, optional = artifact(SKILL, "skill"), artifact(content="must", required=True), artifact(content="may")
    e = epoch([skill, required, optional], window=(1, 3), digest=store.snapshot_history(f, 1, 3).digest)
    return e, skill, required, optional


def assembly_data(e, artifact_ids, skills=(), window=(0, 0), tokens=(10, 5)):
    d = q.ContextAssemblyReceiptData()
    d.context_epoch_id, d.artifact_ids, d.required_skill_artifact_ids = e.id, artifact_ids, list(skills)
    d.raw_from_sequence, d.raw_through_sequence = window
    d.estimated_input_tokens, d.mandatory_input_tokens = tokens
    return d


def test_assembly_receipt_is_made_and_read_against_its_epoch(setting):
    e, skill, required, optional = setting
    d = assembly_data(e, [skill.id, required.id], [skill.id], window=(2, 3))
    receipt = q.ContextAssemblyReceipt.create(d, e, (a for a in [skill, required, optional]))
    d.artifact_ids = []
    assert receipt.artifact_ids == [skill.id, required.id] and receipt.raw_from_sequence == 2
    again = q.ContextAssemblyReceipt.parse(receipt.serialize_canonical(), e, (skill, required))
    assert again.id == receipt.id
    other = epoch([skill, required, optional], window=(1, 3), digest=e.raw_window_digest, run="run-2")
    with pytest.raises(ValueError):
        q.ContextAssemblyReceipt.parse(receipt.serialize_canonical(), other, [skill, required])
    with pytest.raises(ValueError):
        q.ContextAssemblyReceipt.parse(receipt.serialize_canonical(), e, [skill])


@pytest.mark.parametrize("case", ["other epoch", "artifact not in epoch", "artifact not given", "skill not used",
                                  "skill of another kind", "range outside window", "range reversed",
                                  "mandatory over estimate", "duplicate id"])
def test_assembly_receipt_refuses_what_does_not_fit(setting, case):
    e, skill, required, optional = setting
    stranger = artifact(content="stranger")
    given = [skill, required, optional, stranger]
    d = assembly_data(e, [skill.id], [skill.id])
    if case == "other epoch":
        d.context_epoch_id = epoch().id
    elif case == "artifact not in epoch":
        d.artifact_ids = [stranger.id]
    elif case == "artifact not given":
        given = [required]
    elif case == "skill not used":
        d.artifact_ids = [required.id]
    elif case == "skill of another kind":
        d.artifact_ids, d.required_skill_artifact_ids = [required.id], [required.id]
    elif case == "range outside window":
        d.raw_from_sequence, d.raw_through_sequence = 2, 4
    elif case == "range reversed":
        d.raw_from_sequence, d.raw_through_sequence = 3, 2
    elif case == "mandatory over estimate":
        d.mandatory_input_tokens = 11
    else:
        d.artifact_ids = [skill.id, skill.id]
    with pytest.raises(ValueError):
        q.ContextAssemblyReceipt.create(d, e, given)


def transform_data(e, inputs, outputs, preserved):
    d = q.ContextTransformReceiptData()
    d.source_context_epoch_id, d.transformer_identity = e.id, "summariser"
    d.input_artifact_ids = [a.id for a in inputs]
    d.output_artifact_ids = [a.id for a in outputs]
    d.preserved_required_artifact_ids = [a.id for a in preserved]
    return d


def test_transform_receipt_preserves_the_required_inputs(setting):
    e, skill, required, optional = setting
    summary = artifact(content="summary")
    inputs, outputs = [skill, required, optional], [skill, required, summary]
    receipt = q.ContextTransformReceipt.create(transform_data(e, inputs, outputs, [skill, required]), e, inputs, outputs)
    assert receipt.preserved_required_artifact_ids == [skill.id, required.id]
    assert q.validate_context_transform_receipt(receipt, e, inputs, outputs) is None
    assert q.ContextTransformReceipt.parse(receipt.serialize_canonical(), e, inputs, outputs).id == receipt.id
    with pytest.raises(ValueError):
        q.validate_context_transform_receipt(receipt, e, outputs, inputs)
    with pytest.raises(ValueError):
        q.validate_context_transform_receipt(receipt, e, inputs, [skill, summary])


@pytest.mark.parametrize("case", ["required dropped", "preserved incomplete", "inputs reordered",
                                  "input not in epoch", "no identity"])
def test_transform_receipt_refuses_what_does_not_fit(setting, case):
    e, skill, required, optional = setting
    summary = artifact(content="summary")
    inputs, outputs, preserved = [skill, required, optional], [skill, required, summary], [skill, required]
    d = transform_data(e, inputs, outputs, preserved)
    if case == "required dropped":
        outputs = [skill, summary]
        d = transform_data(e, inputs, outputs, preserved)
    elif case == "preserved incomplete":
        d.preserved_required_artifact_ids = [skill.id]
    elif case == "inputs reordered":
        d.input_artifact_ids = list(reversed(d.input_artifact_ids))
    elif case == "input not in epoch":
        inputs = [summary]
        d = transform_data(e, inputs, outputs, [])
    else:
        d.transformer_identity = ""
    with pytest.raises(ValueError):
        q.ContextTransformReceipt.create(d, e, inputs, outputs)


def test_artifact_lists_take_sequences_of_artifacts_only(setting):
    e, skill, required, optional = setting
    d = assembly_data(e, [])
    assert q.ContextAssemblyReceipt.create(d, e, []).artifact_ids == []
    for bad in ["abc", [skill, None], [skill, "x"], None]:
        with pytest.raises(TypeError):
            q.ContextAssemblyReceipt.create(d, e, bad)
    with pytest.raises(TypeError):
        q.ContextAssemblyReceipt.create(d, None, [])
    with pytest.raises(TypeError):
        q.ContextAssemblyReceipt()
