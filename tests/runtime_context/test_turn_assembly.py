"""Turn assembly: the order of a turn's messages, the budget and what it drops, the receipt, and the
errors of an epoch the store does not back."""
import gc
import weakref

import pytest

import quillmar_engine as q
from tests.conversation_turns import UNANSWERED

from .interposition_helpers import messages_of, params_of
from .ledger_helpers import artifact, epoch
from .ledger_helpers import message_record as record

K = q.ContextArtifactKind
OWNER = "owner"


def ledger(store, window=(), artifacts=(), profile=None):
    """Appends `window` ((role, content) or records) and `artifacts` for OWNER; an epoch over all of them."""
    feed, predecessor = q.ContextStoreFeed(OWNER, "f"), None
    for sequence, message in enumerate(window, 1):
        rec = message if isinstance(message, q.RuntimeHistoryRecord) else record(sequence, predecessor, *message)
        assert store.append_history(feed, rec, predecessor) == q.ContextStoreAppendResult.Appended
        predecessor = rec.id
    for a in artifacts:
        store.put_artifact(OWNER, a)
    through = len(window)
    span = (1, through) if through else (0, 0)
    e = epoch(artifacts, span, store.snapshot_history(feed, *span).digest)
    if profile is not None:
        d = q.ContextEpochData()
        for name in ("run_id", "feed_id", "sequence", "raw_from_sequence", "raw_through_sequence", "raw_window_digest",
                     "artifact_ids"):
            setattr(d, name, getattr(e, name))
        d.guarantee_profile = profile
        e = q.ContextEpoch.create(d)
    return e


def placed(content, placement=q.ContextPlacement.BeforeLatestUser, priority=0, kind=None, required=False):
    d = q.ContextArtifactData()
    if kind is not None:
        d.kind = kind
    d.producer_id, d.content, d.placement, d.priority, d.required = "p", content, placement, priority, required
    return q.ContextArtifact.create(d)


def tokens(*messages):
    return q.RuntimeTurnAssembler.estimate_input_tokens(params_of(*messages)) - 3


def test_messages_are_placed_around_the_latest_user_message(context_store):
    low, high = placed("low", priority=1), placed("high", priority=5)
    late = placed({"rule": "late"}, q.ContextPlacement.AfterLatestUser)
    e = ledger(context_store, [("user", "w1"), ("assistant", "w2")], [low, high, late])
    params = params_of(("system", "sys"), ("user", "now"))
    assembled, receipt = q.RuntimeTurnAssembler(context_store).assemble(OWNER, e, params)

    assert messages_of(assembled) == [("system", "sys"), ("user", "w1"), ("assistant", "w2"), ("system", "high"),
                                      ("system", "low"), ("user", "now"), ("system", '{"rule":"late"}')]
    assert messages_of(params) == [("system", "sys"), ("user", "now")]  # the caller's params are untouched
    assert receipt.context_epoch_id == e.id
    assert receipt.artifact_ids == [high.id, low.id, late.id]
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (1, 2)
    assert receipt.message_window_digest == e.raw_window_digest
    assert receipt.estimated_input_tokens == q.RuntimeTurnAssembler.estimate_input_tokens(assembled)
    assert receipt.mandatory_input_tokens == 3 + tokens(("system", "sys"), ("user", "now"))


@pytest.mark.parametrize("window, caller, expected", [
    # no user message: before-artifacts after the leading system messages, after-artifacts at the end
    ([("assistant", "w1")], [("system", "sys")],
     [("system", "sys"), ("system", "B"), ("assistant", "w1"), ("system", "A")]),
    # the latest user message is in the window
    ([("user", "w1"), ("assistant", "w2"), ("user", "w3"), ("assistant", "w4")], [],
     [("user", "w1"), ("assistant", "w2"), ("system", "B"), ("user", "w3"), ("system", "A"), ("assistant", "w4")]),
])
def test_artifacts_without_a_caller_user_message(context_store, window, caller, expected):
    e = ledger(context_store, window, [placed("B"), placed("A", q.ContextPlacement.AfterLatestUser)])
    assembled, _ = q.RuntimeTurnAssembler(context_store).assemble(OWNER, e, params_of(*caller))
    assert messages_of(assembled) == expected


def test_the_oldest_window_messages_go_first_and_a_tool_call_goes_with_its_answers(context_store):
    window = [record(1, None, "user", "u1")]
    window.append(record(2, window[-1].id, "assistant", "a1", tool_calls=["c1"]))
    window.append(record(3, window[-1].id, "tool", "t1", tool_call_id="c1"))
    window.append(record(4, window[-1].id, "user", "u2"))
    e = ledger(context_store, window)
    caller = params_of(("user", "now"))
    full = q.RuntimeTurnAssembler.estimate_input_tokens(q.RuntimeTurnAssembler(context_store).assemble(OWNER, e, caller)[0])

    budget = full - tokens(("user", "u1"))
    assembled, receipt = q.RuntimeTurnAssembler(context_store, max_input_tokens=budget).assemble(OWNER, e, caller)
    assert [c for _, c in messages_of(assembled)] == ["a1", "t1", "u2", "now"]
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (2, 4)

    assembled, receipt = q.RuntimeTurnAssembler(context_store, [], budget - 1).assemble(OWNER, e, caller)
    assert [c for _, c in messages_of(assembled)] == ["u2", "now"]  # never a tool call without its answer
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (4, 4)
    assert receipt.message_window_digest == context_store.snapshot_history(q.ContextStoreFeed(OWNER, "f"), 4, 4).digest
    assert receipt.estimated_input_tokens <= budget - 1


def test_optional_artifacts_go_after_the_window_and_required_ones_always_stay(context_store):
    skill = placed("skill", kind=K.RequiredSkill)
    rule = placed("rule", kind=K.HardConstraint)
    flagged = placed("flagged", required=True)
    low, high = placed("low", priority=1), placed("high", priority=2)
    e = ledger(context_store, [("assistant", "old")], [skill, rule, flagged, low, high])
    caller = params_of(("user", "now"))
    mandatory = 3 + tokens(("system", "skill"), ("system", "rule"), ("system", "flagged"), ("user", "now"))

    assembled, receipt = q.RuntimeTurnAssembler(context_store, [], mandatory + tokens(("system", "high"))).assemble(
        OWNER, e, caller)
    assert sorted(c for _, c in messages_of(assembled)) == ["flagged", "high", "now", "rule", "skill"]
    assert receipt.required_skill_artifact_ids == [skill.id]
    assert receipt.mandatory_input_tokens == mandatory
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (0, 0)

    with pytest.raises(q.ContextBudgetBlocked) as blocked:
        q.RuntimeTurnAssembler(context_store, [], mandatory - 1).assemble(OWNER, e, caller)
    assert str(blocked.value) == (f"context budget blocked: mandatory input needs {mandatory} tokens, "
                                  f"budget is {mandatory - 1}")


def test_requirements_are_mandatory(context_store):
    doc = placed("doc")
    e = ledger(context_store, [], [doc])
    requirements = q.RuntimeContextRequirements()
    requirements.required_artifact_ids = [doc.id]
    caller = params_of(("user", "now"))
    budget = 3 + tokens(("system", "doc"), ("user", "now"))
    _, receipt = q.RuntimeTurnAssembler(context_store, budget, requirements).assemble(OWNER, e, caller)
    assert receipt.mandatory_input_tokens == budget and receipt.artifact_ids == [doc.id]


def test_required_artifacts_must_be_in_the_epoch_and_skills_must_be_skills(context_store):
    doc, absent = placed("doc"), placed("absent")
    e = ledger(context_store, [], [doc])
    with pytest.raises(ValueError, match="is not in context epoch"):
        q.RuntimeTurnAssembler(context_store, [absent.id]).assemble(OWNER, e, params_of())
    with pytest.raises(ValueError, match="is not of kind RequiredSkill"):
        q.RuntimeTurnAssembler(context_store, [doc.id]).assemble(OWNER, e, params_of())


def test_an_epoch_the_store_does_not_back_is_refused(context_store):
    e = ledger(context_store, [("user", "w1")])
    beyond = epoch([], (1, 2), e.raw_window_digest)
    other = epoch([], (1, 1), "sha256:" + "0" * 64)
    missing = epoch([placed("never stored")])
    for bad in (beyond, other, missing):
        with pytest.raises(RuntimeError):
            q.RuntimeTurnAssembler(context_store).assemble(OWNER, bad, params_of())
    with pytest.raises(RuntimeError):  # another owner's feed is empty
        q.RuntimeTurnAssembler(context_store).assemble("stranger", e, params_of())


def test_constructors_and_the_static_estimate():
    store = q.InMemoryContextStore()
    q.RuntimeTurnAssembler(store)
    q.RuntimeTurnAssembler(store, ["a"], 4000)
    q.RuntimeTurnAssembler(store, 4000, q.RuntimeContextRequirements())
    for args in [(store, 4000), (store, [], -1), (store, [], 1.0), (store, 5, None), (None,)]:
        with pytest.raises(TypeError):
            q.RuntimeTurnAssembler(*args)
    params = params_of(("user", "abcdefgh"))
    assert q.RuntimeTurnAssembler.estimate_input_tokens(params) == 3 + 4 + 3  # ceil(len("user" + "abcdefgh") / 4)
    assert q.RuntimeTurnAssembler(store).estimate_input_tokens(params) == 10
    with pytest.raises(TypeError):
        q.RuntimeTurnAssembler.estimate_input_tokens(params=params)


def test_the_assembler_keeps_its_store_alive():
    store = q.InMemoryContextStore()
    alive = weakref.ref(store)
    assembler = q.RuntimeTurnAssembler(store)
    del store
    gc.collect()
    assert alive() is not None
    assembled, _ = assembler.assemble(OWNER, epoch(), params_of(("user", "x")), stream=True)
    assert messages_of(assembled) == [("user", "x")]
    del assembler
    gc.collect()
    assert alive() is None


def test_a_call_the_history_left_unanswered_is_answered_after_the_answers_it_has(context_store):
    window = [record(1, None, "user", "u1")]
    window.append(record(2, window[-1].id, "assistant", "a1", tool_calls=["c1", "c2"]))
    window.append(record(3, window[-1].id, "tool", "t1", tool_call_id="c1"))
    window.append(record(4, window[-1].id, "user", "u2"))
    window.append(record(5, window[-1].id, "assistant", "a2", tool_calls=["c3"]))
    e = ledger(context_store, window, [placed("B")])
    caller = params_of(("user", "now"))
    assembled, receipt = q.RuntimeTurnAssembler(context_store).assemble(OWNER, e, caller)
    answer = ("tool", UNANSWERED)
    assert messages_of(assembled) == [("user", "u1"), ("assistant", "a1"), ("tool", "t1"), answer, ("user", "u2"),
                                      ("assistant", "a2"), answer, ("system", "B"), ("user", "now")]
    assert [m.tool_call_id for m in assembled.messages if m.role == "tool"] == ["c1", "c2", "c3"]
    assert [m.tool_name for m in assembled.messages if m.content == UNANSWERED] == ["lookup", "lookup"]
    full = q.RuntimeTurnAssembler.estimate_input_tokens(assembled)
    assert receipt.estimated_input_tokens == full  # the answers are counted

    # An answer goes with the call it answers when the budget drops the call.
    budget = full - tokens(("user", "u1")) - 1
    assembled, receipt = q.RuntimeTurnAssembler(context_store, [], budget).assemble(OWNER, e, caller)
    assert messages_of(assembled) == [("user", "u2"), ("assistant", "a2"), answer, ("system", "B"), ("user", "now")]
    assert receipt.estimated_input_tokens == q.RuntimeTurnAssembler.estimate_input_tokens(assembled) <= budget
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (4, 5)


def test_the_caller_s_unanswered_calls_are_answered_before_the_artifacts_of_its_latest_user_message(context_store):
    e = ledger(context_store, [], [placed("B")])
    caller = params_of(("system", "sys"), ("user", "u1"))
    caller.messages = list(caller.messages) + [
        q.ChatMessage(role="assistant", content="", tool_calls=[q.ToolCall("c1", "lookup", "{}")]),
        q.ChatMessage(role="user", content="u2")]
    assembled, _ = q.RuntimeTurnAssembler(context_store).assemble(OWNER, e, caller)
    assert messages_of(assembled) == [("system", "sys"), ("user", "u1"), ("assistant", ""), ("tool", UNANSWERED),
                                      ("system", "B"), ("user", "u2")]
    assert [m.role for m in caller.messages] == ["system", "user", "assistant", "user"]  # the caller's are untouched
