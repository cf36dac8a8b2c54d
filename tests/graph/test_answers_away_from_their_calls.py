"""A thread whose tool answers are stored away from their calls — a note added while a call waited at
the tool gate or after its turn failed, tool messages a host wrote — goes to each built-in wire schema's
strict server laid out: each call answered right after its assistant message by the answer stored for
it (the "did not complete" text only when there is none), no answer without its call. The thread stays
as it is stored, and the conversation goes on, also with a model that calls each tool "call_1"."""
import pytest

import quillmar_engine as qe
from tests.conversation_turns import (APPROVED, ASK, ENTRIES, UNANSWERED, WIRE_FORMATS, Conversation, StrictChatServer,
                                      lookup_fails)

NOTE = {"role": "user", "content": "note: the invoice is urgent"}


def ask(convo):
    return qe.RunConfig("chat", input={"messages": [{"role": "user", "content": ASK}]}, resume_if_exists=True)


def approve(convo, entry):
    """Answers the thread's pause "yes" through `entry`."""
    if entry == "resume":
        return convo.engine.resume("chat", "yes")
    latest = convo.engine.get_state_history("chat", 1)[0]
    return convo.engine.resume_from(qe.RunConfig("chat"), latest.id, "yes")


def call_of(convo):
    return convo.messages()[1]["tool_calls"][0]["id"]


# Each history: how it is made through `entry` (a turn that pauses at the gate for its approval), the
# roles it is stored with, and the answer its call is sent with.
def note_during_a_pause(convo, entry):
    assert convo.engine.run(ask(convo)).interrupted
    convo.engine.update_state("chat", {"messages": [NOTE]})
    approve(convo, entry)
    assert convo.tool.calls == 1
    return ["user", "assistant", "user", "tool", "assistant"], "found"


def note_after_a_failed_turn(convo, entry):
    convo.tool.trouble = lookup_fails
    with pytest.raises(ValueError):
        convo.turn(ASK)
    convo.engine.update_state("chat", {"messages": [NOTE]})
    approve(convo, entry)
    return ["user", "assistant", "user", "tool", "assistant"], "found"


def host_answers_a_paused_call(convo, entry):
    assert convo.engine.run(ask(convo)).interrupted
    convo.engine.update_state("chat", {"messages": [{"role": "tool", "content": "paid by hand",
                                                     "tool_call_id": call_of(convo)}, NOTE]})
    approve(convo, entry)
    assert convo.tool.calls == 0  # the call is answered: the tool does not run
    return ["user", "assistant", "tool", "user", "assistant"], "paid by hand"


def host_answers_a_failed_call(convo, entry):
    convo.tool.trouble = lookup_fails
    with pytest.raises(ValueError):
        convo.turn(ASK)
    convo.engine.update_state("chat", {"messages": [NOTE, {"role": "tool", "content": "looked up by hand",
                                                           "tool_call_id": call_of(convo)}]})
    convo.engine.run(qe.RunConfig("chat", input={"messages": [{"role": "user", "content": "go on"}]},
                              resume_if_exists=True))
    return ["user", "assistant", "user", "tool", "user", "assistant"], "looked up by hand"


def host_writes_an_answer_to_no_call(convo, entry):
    assert convo.engine.run(ask(convo)).interrupted
    convo.engine.update_state("chat", {"messages": [{"role": "tool", "content": "stray", "tool_call_id": "elsewhere"}]})
    approve(convo, entry)
    return ["user", "assistant", "tool", "tool", "assistant"], "found"


def call_left_unanswered(convo, entry):
    assert convo.engine.run(ask(convo)).interrupted
    convo.engine.update_state("chat", {"messages": [NOTE]})
    convo.engine.run(qe.RunConfig("chat", input={"messages": [{"role": "user", "content": "go on"}]},
                              resume_if_exists=True))  # a new run in place of the resume
    return ["user", "assistant", "user", "user", "assistant"], UNANSWERED


HISTORIES = [note_during_a_pause, note_after_a_failed_turn, host_answers_a_paused_call, host_answers_a_failed_call,
             host_writes_an_answer_to_no_call, call_left_unanswered]


def answer_sent(history):
    """The text of the answer sent right after the first call of a request (as entries)."""
    asked = next(i for i, m in enumerate(history) if m["calls"])
    answer = history[asked + 1]
    assert answer["role"] == "tool"
    text = answer["content"]
    return text[len("ok: "):] if text.startswith("ok: ") else text


def check_the_conversation_goes_on(convo, server, make, entry):
    roles, sent = make(convo, entry)
    stored = convo.messages()
    assert [m["role"] for m in stored] == roles  # stored as it was written
    assert server.refused == [] and answer_sent(server.requests[-1]) == sent
    assert "stray" not in [m["content"] for m in server.requests[-1]]
    answered = convo.tool.calls

    convo.gate.asks = convo.entry in APPROVED
    convo.turn(ASK + " again")  # two more turns, the model calling "call_1" again
    convo.turn("thanks")
    messages = convo.messages()
    assert messages[:len(stored)] == stored
    assert [m["role"] for m in messages[len(stored):]] == ["user", "assistant", "tool", "assistant", "user",
                                                           "assistant"]
    assert convo.tool.calls == answered + 1
    assert server.refused == []
    assert all(answer_sent(request) == sent for request in server.requests[-3:])


@pytest.fixture(params=list(WIRE_FORMATS))
def wire(request):
    """(strict server of a wire schema, a provider of it); the model calls each "call_1"."""
    server = StrictChatServer(request.param, reused=True)
    yield server, qe.SchemaProvider(request.param, api_key="k", base_url_override=server.url,
                                    allow_insecure_loopback=True)
    server.close()


@pytest.mark.parametrize("make", HISTORIES, ids=lambda make: make.__name__.replace("_", " "))
@pytest.mark.parametrize("entry", APPROVED)
def test_a_stored_history_goes_laid_out_to_every_strict_server(wire, entry, make):
    server, provider = wire
    check_the_conversation_goes_on(Conversation(entry, provider), server, make, entry)


@pytest.mark.parametrize("entry", [entry for entry in ENTRIES if entry not in APPROVED])
def test_the_turns_of_every_entry_after_a_note_during_a_pause_are_laid_out(wire, entry):
    server, provider = wire
    convo = Conversation(entry, provider)
    convo.gate.asks = True  # this turn asks for its approval, which resume gives
    check_the_conversation_goes_on(convo, server, note_during_a_pause, "resume")
