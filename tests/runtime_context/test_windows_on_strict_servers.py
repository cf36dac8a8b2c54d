"""Turns assembled from a ledger whose history stores tool answers away from their calls, windowed by
an epoch that may start or end anywhere and cut by a budget, are requests each built-in wire schema's
strict server takes: every call answered right after its assistant message by the answers stored for
it, no answer without its call, a user message first where the vendor needs one. The ledger and the
thread stay as they are, and the conversation goes on."""
import re

import pytest

import quillmar_engine as q
from tests.conversation_turns import ASK, UNANSWERED, WIRE_FORMATS, Conversation, StrictChatServer

from .interposition_helpers import Recorder, params_of, provider_hooks
from .ledger_helpers import epoch, message_record

OWNER, FEED = "ada", "f"
HISTORY = [  # a history of every record kind; its answers stand after a note, one call was never answered
    ("user", "Weather in Oslo?"),
    ("assistant", "", ["w1"]),
    ("tool", "sunny", (), "w1"),
    ("assistant", "It is sunny."),
    ("user", "And in Bergen and Tromso?"),
    ("assistant", "", ["w2", "w3"]),
    ("user", "note: I leave at noon"),  # added while the calls waited
    ("tool", "rain", (), "w3"),
    ("tool", "cloudy", (), "w2"),
    ("system", "Answer briefly."),
    ("assistant", "Cloudy in Bergen, rain in Tromso."),
    ("assistant", "", ["w4"]),  # its turn failed before the tool answered
    ("user", "Never mind."),
]
WINDOWS = [(start, len(HISTORY)) for start in range(1, len(HISTORY) + 1)] + [(1, end) for end in range(1, len(HISTORY))]


def append_history(store):
    feed, predecessor = q.ContextStoreFeed(OWNER, FEED), None
    for sequence, message in enumerate(HISTORY, 1):
        record = message_record(sequence, predecessor, *message, feed=FEED)
        assert store.append_history(feed, record, predecessor) == q.ContextStoreAppendResult.Appended
        predecessor = record.id
    return feed


def window_epoch(store, window, strict=False):
    e = epoch(window=window, digest=store.snapshot_history(q.ContextStoreFeed(OWNER, FEED), *window).digest, feed=FEED)
    if not strict:
        return e
    d = q.ContextEpochData()
    d.run_id, d.feed_id, d.raw_window_digest = e.run_id, e.feed_id, e.raw_window_digest
    d.raw_from_sequence, d.raw_through_sequence = window
    d.guarantee_profile = q.RuntimeGuaranteeProfile.Strict
    return q.ContextEpoch.create(d)


def shown(params):
    return [(m.role, m.tool_call_id if m.role == "tool" else [c.id for c in m.tool_calls] or m.content,
             *([m.content] if m.role == "tool" else [])) for m in params.messages]


@pytest.mark.parametrize("window, sent, records", [
    ((1, 13), [("user", "Weather in Oslo?"), ("assistant", ["w1"]), ("tool", "w1", "sunny"),
               ("assistant", "It is sunny."), ("user", "And in Bergen and Tromso?"), ("assistant", ["w2", "w3"]),
               ("tool", "w2", "cloudy"), ("tool", "w3", "rain"), ("user", "note: I leave at noon"),
               ("system", "Answer briefly."), ("assistant", "Cloudy in Bergen, rain in Tromso."),
               ("assistant", ["w4"]), ("tool", "w4", UNANSWERED), ("user", "Never mind.")], (1, 13)),
    ((3, 5), [("assistant", "It is sunny."), ("user", "And in Bergen and Tromso?")], (4, 5)),  # an answer first
    ((6, 7), [("assistant", ["w2", "w3"]), ("tool", "w2", UNANSWERED), ("tool", "w3", UNANSWERED),
              ("user", "note: I leave at noon")], (6, 7)),  # the answers are outside the window
    ((7, 11), [("user", "note: I leave at noon"), ("system", "Answer briefly."),
               ("assistant", "Cloudy in Bergen, rain in Tromso.")], (7, 11)),
    ((8, 9), [], (0, 0)),  # answers alone
], ids=["whole", "from an answer", "to a call", "from a note", "answers alone"])
def test_a_window_is_laid_out_with_the_answers_it_holds(context_store, window, sent, records):
    append_history(context_store)
    e = window_epoch(context_store, window)
    assembled, receipt = q.RuntimeTurnAssembler(context_store).assemble(OWNER, e, params_of(("user", "now")))
    assert shown(assembled) == sent + [("user", "now")]
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == records
    assert context_store.history_head(q.ContextStoreFeed(OWNER, FEED)).sequence == len(HISTORY)  # the ledger as it was


def test_the_caller_s_answer_to_a_call_of_the_window_keeps_the_call(context_store):
    """A budget never drops a call whose answer must go: the caller's messages, or the window's from its
    latest user message on."""
    append_history(context_store)
    e = window_epoch(context_store, (1, 6))
    caller = params_of(("user", "now"))
    caller.messages = [q.ChatMessage(role="tool", content="hail", tool_call_id="w2")] + list(caller.messages)
    budget = 1
    while True:  # the least budget the turn takes
        try:
            assembled, receipt = q.RuntimeTurnAssembler(context_store, max_input_tokens=budget).assemble(OWNER, e, caller)
            break
        except q.ContextBudgetBlocked:
            budget += 1
    assert shown(assembled) == [("assistant", ["w2", "w3"]), ("tool", "w2", "hail"), ("tool", "w3", UNANSWERED),
                                ("user", "now")]
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (6, 6)
    assert receipt.mandatory_input_tokens == receipt.estimated_input_tokens == budget


@pytest.fixture(params=list(WIRE_FORMATS))
def server(request):
    """(wire schema, strict server of that schema, a provider of it); the model calls each "call_1"."""
    strict = StrictChatServer(request.param, reused=True)
    yield request.param, strict, q.SchemaProvider(request.param, api_key="k", base_url_override=strict.url,
                                                  allow_insecure_loopback=True)
    strict.close()


def three_turns(convo, strict):
    """A turn, one that calls the tool, and one more: every request taken, the thread kept as it grew."""
    stored, sent = [], len(strict.requests)
    for text in ["hello", ASK + " now", "thanks"]:
        convo.turn(text)
        assert convo.messages()[:len(stored)] == stored
        stored = convo.messages()
    assert [m["role"] for m in stored] == ["user", "assistant", "user", "assistant", "tool", "assistant", "user",
                                           "assistant"]
    assert strict.refused == [] and len(strict.requests) == sent + 4


@pytest.mark.parametrize("window", WINDOWS, ids=["%d-%d" % w for w in WINDOWS])
def test_epoch_windows_reach_every_strict_server(server, window):
    _, strict, provider = server
    context, receipts = q.InMemoryContextStore(), q.InMemoryProviderDispatchReceiptStore()
    append_history(context)
    controller = q.RuntimeInterpositionController(provider, context, receipts, "binding")
    controller.activate(OWNER, window_epoch(context, window))
    convo = Conversation("run")
    convo.engine.set_runtime_interposition(controller)
    three_turns(convo, strict)
    assert convo.model.requests == []  # every turn went through the controller


@pytest.mark.parametrize("start", [1, 2, 3, 4, 7, 10])
def test_epoch_windows_of_the_strict_profile_reach_every_strict_server(server, tmp_path, start):
    _, strict, provider = server
    path = str(tmp_path / "rc.db")
    context = q.SQLiteContextStore(path)
    append_history(context)
    profile = q.StrictRuntimeProfile(provider, context, q.SQLiteProviderDispatchReceiptStore(path),
                                     provider_hooks(Recorder()), "binding", 4000)
    profile.activate(OWNER, window_epoch(context, (start, len(HISTORY)), strict=True))
    convo = Conversation("run")
    profile.attach(convo.engine)
    three_turns(convo, strict)


def test_a_budget_sweep_of_turn_assembly_reaches_every_strict_server(server):
    """Every budget from the least a turn takes to one that cuts nothing, through the assembler and a
    direct call; then through a controller's engine, three turns at each budget."""
    _, strict, provider = server
    context_store = q.InMemoryContextStore()
    append_history(context_store)
    e = window_epoch(context_store, (1, len(HISTORY)))
    caller = params_of(("user", "now"))
    full = q.RuntimeTurnAssembler.estimate_input_tokens(q.RuntimeTurnAssembler(context_store).assemble(OWNER, e, caller)[0])
    cuts = set()
    for budget in range(1, full + 1):
        try:
            assembled, receipt = q.RuntimeTurnAssembler(context_store, max_input_tokens=budget).assemble(OWNER, e, caller)
        except q.ContextBudgetBlocked:
            continue
        assert receipt.estimated_input_tokens <= budget
        cuts.add(receipt.raw_from_sequence)
        provider.complete(assembled)
    assert len(cuts) == 11 and strict.refused == []  # cut before each message but the answers, and all of it

    def three_turns_within(budget):
        controller = q.RuntimeInterpositionController(provider, context_store, q.InMemoryProviderDispatchReceiptStore(),
                                                      "binding", max_input_tokens=budget)
        controller.activate(OWNER, e)
        convo = Conversation("run")
        convo.engine.set_runtime_interposition(controller)
        three_turns(convo, strict)

    least = 1
    while True:  # the least budget that takes all three turns: the one the last refusal named
        try:
            three_turns_within(least)
            break
        except q.ContextBudgetBlocked as blocked:
            least = int(re.search(r"needs (\d+) tokens", str(blocked)).group(1))
    # A message counts at least 5 tokens: every fourth budget meets each cut of each turn.
    for budget in range(least + 4, least + full, 4):
        three_turns_within(budget)
