"""An epoch naming tens of thousands of artifacts: turn assembly, its receipt, a model turn through the
interposition controller and transform receipts each cost time linear (or n log n) in the artifacts,
with the results, orders and errors of small epochs."""
import pytest

import quillmar_engine as q
from .interposition_helpers import answer
from .ledger_helpers import empty_window_digest

pytestmark = pytest.mark.timeout(20)

K = q.ContextArtifactKind
OWNER = "owner"
COUNT = 64_000


def make_artifact(i):
    d = q.ContextArtifactData()
    if i % 10 == 0:
        d.kind = K.RequiredSkill
    d.producer_id, d.content, d.priority, d.required = "p", f"note {i}", i % 7, i % 3 == 0
    d.placement = q.ContextPlacement.BeforeLatestUser if i % 2 else q.ContextPlacement.AfterLatestUser
    return q.ContextArtifact.create(d)


class Ledger:
    def __init__(self, count):
        self.store = q.InMemoryContextStore()
        self.artifacts = [make_artifact(i) for i in range(count)]
        for a in self.artifacts:
            self.store.put_artifact(OWNER, a)
        d = q.ContextEpochData()
        d.run_id, d.feed_id, d.raw_window_digest = "run", "f", empty_window_digest()
        d.artifact_ids = [a.id for a in self.artifacts]
        self.epoch = q.ContextEpoch.create(d)
        self.skills = [a.id for a in self.artifacts if a.kind == K.RequiredSkill]
        self.required = [a.id for a in self.artifacts if a.required]
        self.preserved = [a.id for a in self.artifacts if a.required or a.kind == K.RequiredSkill]
        # Highest priority first, then by id; those placed before the latest user message first.
        ranked = sorted(self.artifacts, key=lambda a: (-a.priority, a.id))
        before = q.ContextPlacement.BeforeLatestUser
        self.placed = [a for a in ranked if a.placement == before] + [a for a in ranked if a.placement != before]

    def requirements(self):
        r = q.RuntimeContextRequirements()
        r.required_artifact_ids = list(reversed(self.required))
        r.required_skill_artifact_ids = self.skills + self.skills[:5]
        return r


@pytest.fixture(scope="module")
def ledger():
    return Ledger(COUNT)


def ask():
    params = q.CompletionParams()
    params.model = "m"
    params.messages = [q.ChatMessage(role="user", content="hi")]
    return params


def assembled(ledger):
    return q.RuntimeTurnAssembler(ledger.store, 0, ledger.requirements()).assemble(OWNER, ledger.epoch, ask())


def test_assembly_places_every_artifact_and_names_each_in_its_receipt(ledger):
    params, receipt = assembled(ledger)
    placed_before = sum(a.placement == q.ContextPlacement.BeforeLatestUser for a in ledger.artifacts)
    contents = [m.content for m in params.messages]
    assert contents[placed_before] == "hi" and len(contents) == COUNT + 1
    assert contents[:placed_before] + contents[placed_before + 1:] == [a.content for a in ledger.placed]
    assert receipt.artifact_ids == [a.id for a in ledger.placed]
    assert receipt.required_skill_artifact_ids == [a.id for a in ledger.placed if a.kind == K.RequiredSkill]


def test_a_missing_or_wrong_requirement_is_named(ledger):
    stranger, plain = make_artifact(COUNT + 1).id, ledger.artifacts[1].id
    for attribute, ids, error in [("required_artifact_ids", ledger.required + [stranger], ValueError),
                                  ("required_skill_artifact_ids", ledger.skills + [plain], ValueError)]:
        r = ledger.requirements()
        setattr(r, attribute, ids)
        with pytest.raises(error) as refused:
            q.RuntimeTurnAssembler(ledger.store, 0, r).assemble(OWNER, ledger.epoch, ask())
        assert ids[-1] in str(refused.value)


def test_the_assembly_receipt_parses_against_the_epoch_and_its_artifacts(ledger):
    _, receipt = assembled(ledger)
    text = receipt.serialize_canonical()
    assert q.ContextAssemblyReceipt.parse(text, ledger.epoch, ledger.artifacts).id == receipt.id
    with pytest.raises(ValueError, match="artifact " + ledger.placed[-1].id + " is not among the given artifacts"):
        q.ContextAssemblyReceipt.parse(text, ledger.epoch, [a for a in ledger.artifacts if a.id != ledger.placed[-1].id])


def test_a_model_turn_through_the_controller_carries_every_artifact(ledger):
    class Provider(q.Provider):
        seen = []

        def complete(self, params):
            self.seen.append(len(params.messages))
            return answer("done")

        def get_name(self):
            return "provider"

    provider = Provider()
    controller = q.RuntimeInterpositionController(provider, ledger.store, q.InMemoryProviderDispatchReceiptStore(),
                                                  "binding", 0, ledger.skills)
    controller.activate(OWNER, ledger.epoch)
    definition = {"topology_version": 1, "name": "turn", "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"model": {"type": "llm_call"}},
                  "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, q.NodeContext())
    engine.set_runtime_interposition(controller)
    result = engine.run(q.RunConfig("t", input={"messages": [{"role": "user", "content": "hi"}]}))
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"
    assert provider.seen == [COUNT + 1]


def transform(ledger, inputs, outputs, preserved):
    d = q.ContextTransformReceiptData()
    d.source_context_epoch_id, d.transformer_identity = ledger.epoch.id, "compactor"
    d.input_artifact_ids = [a.id for a in inputs]
    d.output_artifact_ids = [a.id for a in outputs]
    d.preserved_required_artifact_ids = preserved
    return d


def test_a_transform_receipt_keeps_every_required_input(ledger):
    inputs = ledger.artifacts
    outputs = list(reversed(inputs))
    receipt = q.ContextTransformReceipt.create(transform(ledger, inputs, outputs, ledger.preserved), ledger.epoch,
                                               inputs, outputs)
    assert receipt.preserved_required_artifact_ids == ledger.preserved
    assert q.validate_context_transform_receipt(receipt, ledger.epoch, inputs, outputs) is None


@pytest.mark.parametrize("case, error", [
    ("required dropped", "required artifact {last} is not among the outputs"),
    ("input not in epoch", "input artifact {stranger} is not in the epoch"),
])
def test_a_transform_receipt_names_the_artifact_that_does_not_fit(ledger, case, error):
    inputs, outputs, stranger = ledger.artifacts, list(ledger.artifacts), make_artifact(COUNT + 1)
    last = ledger.preserved[-1]
    if case == "required dropped":
        outputs = [a for a in outputs if a.id != last]
    else:
        inputs = inputs + [stranger]
    data = transform(ledger, inputs, outputs, ledger.preserved)
    with pytest.raises(ValueError) as refused:
        q.ContextTransformReceipt.create(data, ledger.epoch, inputs, outputs)
    assert str(refused.value) == "context_transform_receipt: " + error.format(last=last, stranger=stranger.id)
