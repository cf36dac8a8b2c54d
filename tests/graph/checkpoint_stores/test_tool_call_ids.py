"""On every checkpoint store: a model's calls that share an id are stored under ids of their own and
answered each; a note of any role added while approved calls wait leaves them to run; an assistant
note that would take a failed step's calls' place is refused before anything is saved."""
import pytest

import quillmar_engine as q
from tests.conversation_turns import ASK, Conversation, StrictChatServer, fail_a_turn


@pytest.fixture
def claude():
    server = StrictChatServer("claude", call_id="call_0", calls=2)
    yield server
    server.close()


def conversation(entry, server, store, thread):
    return Conversation(entry, provider=q.SchemaProvider("claude", api_key="k", base_url_override=server.url,
                                                         allow_insecure_loopback=True), store=store, thread=thread)


def approve_all(convo, result):
    while result.interrupted:  # the gate asks about each call
        result = convo.engine.resume(convo.thread, "yes")


def test_calls_that_share_an_id_are_stored_and_answered_each(store, thread, claude):
    convo = conversation("resume", claude, store, thread)
    for text in [ASK, "thanks", ASK + " again"]:
        approve_all(convo, convo.turn(text))
    messages = convo.messages()
    ids = [c["id"] for m in messages for c in m.get("tool_calls") or []]
    assert ids == ["call_0", "call_0_2", "call_0_3", "call_0_4"]
    assert [m["tool_call_id"] for m in messages if m["role"] == "tool"] == ids
    assert claude.refused == [] and convo.tool.calls == 4


@pytest.mark.parametrize("role", ["user", "assistant", "system"])
def test_notes_while_calls_wait(store, thread, claude, role):
    convo = conversation("resume", claude, store, thread)
    assert convo.engine.run(q.RunConfig(thread, input={"messages": [{"role": "user", "content": ASK}]})).interrupted
    note = {"messages": [{"role": role, "content": "note"}]}
    convo.engine.update_state(thread, note)  # during the approval: any role
    approve_all(convo, convo.engine.resume(thread, "yes"))
    assert convo.tool.calls == 2
    assert [m["role"] for m in convo.messages()] == ["user", "assistant", role, "tool", "tool", "assistant"]

    failed = conversation("run", claude, store, thread + "-failed")
    fail_a_turn(failed, "tool raises")
    kept = store.load_latest(failed.thread).id
    if role == "assistant":  # after the failed step, the resume would take the note for the batch
        with pytest.raises(ValueError, match="^update_state: the assistant message added at position 2"):
            failed.engine.update_state(failed.thread, note)
        assert store.load_latest(failed.thread).id == kept
        return
    failed.engine.update_state(failed.thread, note)
    failed.engine.resume(failed.thread)
    assert [m["role"] for m in failed.messages()] == ["user", "assistant", role, "tool", "tool", "assistant"]
    assert claude.refused == []
