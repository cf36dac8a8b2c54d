"""Every request the engine builds from a stored thread is one the strict server of each built-in wire
schema takes, whatever ids, roles, texts and arguments a model or a human stored: calls that share an
id, ids another vendor made, empty texts, answers stored out of order or in part, a renamed call,
arguments that are JSON but no object, notes of any role added while calls waited. A thread with
nothing to send is refused before anything is sent."""
import asyncio
import json

import pytest

import quillmar_engine as q
from tests.agent_graph import agent_graph
from tests.conversation_turns import ASK, WIRE_FORMATS, Conversation, StrictChatServer, fail_a_turn

from tests.runtime_context.ledger_helpers import epoch

from .hook_recorder import provider_requests

WIRES = list(WIRE_FORMATS)


def stand_in(name):
    return f"Error: tool '{name}' did not complete: its turn ended before the tool answered"


def call(id, city="Oslo", name="weather", arguments=None):
    return {"id": id, "type": "function",
            "function": {"name": name, "arguments": arguments if arguments is not None else '{"city": "%s"}' % city}}


def asks(*calls, content=""):
    return {"role": "assistant", "content": content, "tool_calls": list(calls)}


def answer(id, text, name="weather"):
    return {"role": "tool", "content": text, "tool_call_id": id, "tool_name": name}


def user(text):
    return {"role": "user", "content": text}


# name: (the stored history before the user's next message, the answers the request sends, in order)
HISTORIES = {
    "ids reused within a turn": (
        [user("Weather?"), asks(call("call_0", "Oslo"), call("call_0", "Bergen")), answer("call_0", "Oslo: sunny"),
         answer("call_0", "Bergen: rain")], ["Oslo: sunny", "Bergen: rain"]),
    "ids reused across turns": (
        [user("Oslo?"), asks(call("call_1", "Oslo")), answer("call_1", "Oslo: sunny"), user("Bergen?"),
         asks(call("call_1", "Bergen")), answer("call_1", "Bergen: rain")], ["Oslo: sunny", "Bergen: rain"]),
    "ids of other vendors": (
        [user("Weather?"), asks(*[call(id, city) for id, city in [("call:1", "Oslo"), ("call.2", "Bergen"),
                                                                   ("call 3", "Tromso"), ("call/1", "Bodo"),
                                                                   ("café", "Alta"), ("", "Molde"), ("x" * 90, "Hamar")]]),
         *[answer(id, f"{city}: ok") for id, city in [("x" * 90, "Hamar"), ("", "Molde"), ("café", "Alta"),
                                                     ("call/1", "Bodo"), ("call 3", "Tromso"), ("call.2", "Bergen"),
                                                     ("call:1", "Oslo")]]],
        [f"{city}: ok" for city in ["Oslo", "Bergen", "Tromso", "Bodo", "Alta", "Molde", "Hamar"]]),
    "empty texts": ([user(""), {"role": "assistant", "content": ""}, user("  "), {"role": "assistant", "content": "\n"},
                     user("Weather?"), asks(call("w1"), content=" "), answer("w1", "Oslo: sunny")], ["Oslo: sunny"]),
    "answered out of order": (
        [user("Weather?"), asks(call("w1", "Oslo"), call("w2", "Bergen")), answer("w2", "Bergen: rain"),
         user("note: I leave at noon"), answer("w1", "Oslo: sunny")], ["Oslo: sunny", "Bergen: rain"]),
    "answered in part": ([user("Weather?"), asks(call("w1", "Oslo"), call("w2", "Bergen")), answer("w2", "Bergen: rain")],
                         [stand_in("weather"), "Bergen: rain"]),
    "a renamed call": ([user("Weather?"), asks(call("w1", name="forecast")), answer("w1", "Oslo: sunny", name="weather")],
                       ["Oslo: sunny"]),
    "arguments that are no object": (
        [user("Weather?"), asks(*[call(f"w{i}", arguments=text) for i, text in enumerate(["null", "[1,2]", '"s"', "42",
                                                                                          "not json", ""])]),
         *[answer(f"w{i}", f"answer {i}") for i in range(6)]], [f"answer {i}" for i in range(6)]),
    "an assistant turn first": ([asks(call("w1")), answer("w1", "Oslo: sunny")], ["Oslo: sunny"]),
}


@pytest.fixture(params=WIRES)
def strict(request):
    server = StrictChatServer(request.param)
    yield request.param, server
    server.close()


def sent_answers(history):
    """The answers of a request as the strict server read it (entries), in order."""
    return [m["content"][len("ok: "):] if m["content"].startswith("ok: ") else m["content"]
            for m in history if m["role"] == "tool"]


def engine_on(wire, server, store=None):
    ctx = q.NodeContext(model="m")
    ctx.provider = q.SchemaProvider(wire, api_key="k", base_url_override=server.url, allow_insecure_loopback=True)
    return q.GraphEngine.compile(agent_graph("chat"), ctx, store or q.InMemoryCheckpointStore())


def run_by(engine, entry, config):
    if entry == "run":
        return engine.run(config)
    if entry == "run_stream":
        return engine.run_stream(config, lambda event: None)

    async def awaited():
        if entry == "run_async":
            return await engine.run_async(config)
        return await engine.run_stream_async(config, lambda event: None)

    return asyncio.run(awaited())


@pytest.mark.parametrize("entry", ["run", "run_stream", "run_async", "run_stream_async"])
@pytest.mark.parametrize("history", list(HISTORIES))
def test_stored_histories_are_requests_every_server_takes(strict, history, entry):
    wire, server = strict
    stored, answers = HISTORIES[history]
    engine = engine_on(wire, server)
    run_by(engine, entry, q.RunConfig("t", input={"messages": stored + [user("go on")]},
                                      stream_mode=q.StreamMode.TOKENS))
    assert server.refused == [] and len(server.requests) == 1
    assert sent_answers(server.requests[0]) == answers
    messages = engine.get_state_view("t").messages
    assert messages[-1]["content"] == "ok"
    assert [(m["role"], m["content"], [c["id"] for c in m.get("tool_calls") or []], m.get("tool_call_id", ""))
            for m in messages[:len(stored)]] == [
        (m["role"], m["content"], [c["id"] for c in m.get("tool_calls", [])], m.get("tool_call_id", ""))
        for m in stored]  # the thread as it was stored


def test_the_calls_of_a_stored_turn_go_under_ids_of_their_own(strict):
    wire, server = strict
    stored, _ = HISTORIES["ids reused within a turn"]
    engine_on(wire, server).run(q.RunConfig("t", input={"messages": stored + [user("go on")]}))
    body = server.bodies[0]
    if wire == "claude":
        ids = [p["id"] for m in body["messages"] for p in m["content"] if p.get("type") == "tool_use"]
        answered = [p["tool_use_id"] for m in body["messages"] for p in m["content"] if p.get("type") == "tool_result"]
        assert ids == answered == ["call_0", "call_0_2"]
    if wire == "gemini":  # no ids: the responses go in the calls' order, under their names
        parts = [p for c in body["contents"] for p in c["parts"]]
        assert [p["functionResponse"]["response"]["output"] for p in parts if "functionResponse" in p] == [
            "Oslo: sunny", "Bergen: rain"]


@pytest.mark.parametrize("history", [[answer("w1", "Oslo: sunny")], []], ids=["only answers", "no messages"])
def test_a_thread_with_nothing_to_send_is_refused_before_sending(strict, history):
    wire, server = strict
    engine = engine_on(wire, server)
    with pytest.raises(ValueError, match=f"^{wire} request: nothing to send: the history holds no message"):
        engine.run(q.RunConfig("t", input={"messages": history}))
    assert server.requests == []


@pytest.mark.parametrize("interposed", [False, True], ids=["direct", "interposed"])
@pytest.mark.parametrize("wire", WIRES)
def test_observers_see_the_request_as_sent(wire, interposed):
    """A thread that opens with the assistant: the hooks of a direct and of an interposed turn see the
    user's opening where the schema adds one, the ids as sent, and no empty message where the schema
    leaves them out."""
    server = StrictChatServer(wire)
    try:
        engine = engine_on(wire, server)
        requests = provider_requests(engine)
        if interposed:
            controller = q.RuntimeInterpositionController(
                q.SchemaProvider(wire, api_key="k", base_url_override=server.url, allow_insecure_loopback=True),
                q.InMemoryContextStore(), q.InMemoryProviderDispatchReceiptStore(), "binding")
            controller.activate("ada", epoch())
            engine.set_runtime_interposition(controller)
        engine.run(q.RunConfig("t", input={"messages": [asks(call("call:1")), answer("call:1", "sunny"), user(""),
                                                        user("go on")]}))
    finally:
        server.close()
    assert server.refused == [] and len(server.requests) == 1
    [sent] = requests
    roles = [(m["role"], m["content"]) for m in sent["messages"]]
    opened = wire in ("claude", "gemini")
    assert roles[0] == (("user", "(continued)") if opened else ("assistant", ""))
    assert ("user", "") not in roles if opened else ("user", "") in roles
    ids = [c["id"] for m in sent["messages"] for c in m.get("tool_calls", [])]
    assert ids == [m["tool_call_id"] for m in sent["messages"] if m["role"] == "tool"]
    assert ids != ["call:1"] if wire == "claude" else ids == ["call:1"]


# ---- a conversation: calls a model made, notes a human added, a thread that changes vendors ----------

@pytest.mark.parametrize("entry", ["run", "run_stream", "resume", "resume_from"])
def test_calls_a_model_gives_one_id_are_stored_under_ids_of_their_own(strict, entry):
    wire, _ = strict
    server = StrictChatServer(wire, call_id="call_0", calls=2)
    try:
        convo = Conversation(entry, provider=q.SchemaProvider(wire, api_key="k", base_url_override=server.url,
                                                              allow_insecure_loopback=True))
        for text in [ASK, "thanks", ASK + " again", "bye"]:
            result = convo.turn(text)
            while result.interrupted:  # the gate asks about each call
                result = convo.engine.resume("chat", "yes")
    finally:
        server.close()
    assert server.refused == [] and convo.tool.calls == 4
    messages = convo.messages()
    ids = [c["id"] for m in messages for c in m.get("tool_calls") or []]
    assert len(set(ids)) == 4
    assert [m["tool_call_id"] for m in messages if m["role"] == "tool"] == ids
    if wire != "gemini":
        assert ids == ["call_0", "call_0_2", "call_0_3", "call_0_4"]


@pytest.mark.parametrize("first, call_id", [("openai", id) for id in ["call:1", "call.2", "call 3", "call/1", "café"]] +
                         [("gemini", None), ("openai-responses", "fc_" + "x" * 70)])
@pytest.mark.parametrize("then", WIRES)
def test_a_thread_that_changes_vendors_goes_on(first, call_id, then):
    """Turns on one vendor, whose model makes ids of its own (or, Gemini, none), then on another."""
    store = q.InMemoryCheckpointStore()
    earlier = StrictChatServer(first, call_id=call_id)
    later = StrictChatServer(then)
    try:
        for wire, server, texts in [(first, earlier, [ASK, "thanks", ASK + " again"]),
                                    (then, later, [ASK + " once more", "bye"])]:
            convo = Conversation("run", provider=q.SchemaProvider(wire, api_key="k", base_url_override=server.url,
                                                                  allow_insecure_loopback=True), store=store)
            for text in texts:
                convo.turn(text)
    finally:
        earlier.close()
        later.close()
    assert earlier.refused == [] and later.refused == []
    assert convo.messages()[-1]["content"] == "ok"


@pytest.mark.parametrize("arguments", ["null", "[1,2]", '"s"', "42"])
@pytest.mark.parametrize("then", ["claude", "gemini"])
def test_arguments_a_model_wrote_as_no_object_reach_every_later_vendor(arguments, then):
    store = q.InMemoryCheckpointStore()
    earlier, later = StrictChatServer("openai", arguments=arguments), StrictChatServer(then)
    try:
        first = Conversation("run", provider=q.SchemaProvider("openai", api_key="k", base_url_override=earlier.url,
                                                              allow_insecure_loopback=True), store=store)
        first.turn(ASK)
        assert first.messages()[2]["content"] == "Error: the arguments of tool 'lookup' are not a JSON object"
        second = Conversation("run_stream", provider=q.SchemaProvider(then, api_key="k", base_url_override=later.url,
                                                                      allow_insecure_loopback=True), store=store)
        second.turn("thanks")
    finally:
        earlier.close()
        later.close()
    assert earlier.refused == later.refused == []
    sent = later.bodies[0]
    inputs = [p.get("input", p.get("functionCall", {}).get("args")) for m in sent.get("messages", sent.get("contents", []))
              for p in (m["content"] if "content" in m else m["parts"]) if "input" in p or "functionCall" in p]
    assert inputs == [{"arguments": arguments}]


def paused(wire, server, entry="resume"):
    """A conversation on `wire` paused at the tool gate's question about its call."""
    convo = Conversation(entry, provider=q.SchemaProvider(wire, api_key="k", base_url_override=server.url,
                                                          allow_insecure_loopback=True))
    config = q.RunConfig("chat", input={"messages": [user(ASK)]})
    assert convo.engine.run(config).interrupted
    return convo


@pytest.mark.parametrize("arguments", [[1, 2], "text", None, 42])
@pytest.mark.parametrize("entry", ["resume", "resume_stream"])
def test_arguments_a_human_set_as_no_object_reach_the_server(strict, arguments, entry):
    """A paused call's arguments replaced through update_state, then the approval and a later turn,
    plain and streamed."""
    wire, server = strict
    convo = paused(wire, server)
    messages = convo.messages()
    asking = dict(messages[-1])
    asking["tool_calls"] = [dict(asking["tool_calls"][0], function={"name": "lookup", "arguments": json.dumps(arguments)})]
    edit = [q.ChannelWrite("messages", messages[:-1] + [asking], q.ChannelWrite.Mode.OVERWRITE)]
    convo.engine.update_state("chat", edit)
    if entry == "resume":
        convo.engine.resume("chat", "yes")
    else:
        checkpoint = convo.engine.get_state_history("chat", 1)[0].id
        convo.engine.resume_from(q.RunConfig("chat", stream_mode=q.StreamMode.TOKENS), checkpoint, "yes")
    convo.turn("thanks")
    assert server.refused == [] and len(server.requests) == 3
    stored = convo.messages()
    assert [m["role"] for m in stored] == ["user", "assistant", "tool", "assistant", "user", "assistant"]
    assert stored[2]["content"] == "Error: the arguments of tool 'lookup' are not a JSON object"


@pytest.mark.parametrize("role", ["user", "assistant", "system"])
def test_a_note_of_any_role_added_during_an_approval_leaves_the_tool_to_run(strict, role):
    wire, server = strict
    convo = paused(wire, server)
    convo.engine.update_state("chat", {"messages": [{"role": role, "content": "note: I leave at noon"}]})
    convo.engine.resume("chat", "yes")
    assert convo.tool.calls == 1
    stored = convo.messages()
    assert [m["role"] for m in stored] == ["user", "assistant", role, "tool", "assistant"]
    assert stored[3]["content"] == "found" and stored[3]["tool_call_id"] == stored[1]["tool_calls"][0]["id"]
    assert server.refused == [] and sent_answers(server.requests[-1]) == ["found"]


@pytest.mark.parametrize("role", ["user", "assistant", "system"])
def test_a_note_after_a_failed_tool_turn_leaves_the_resume_to_run_the_tool(strict, role):
    """After a tool that raised, the resume runs the batch again: an assistant note would take the
    batch's place, so update_state refuses it; notes of other roles stay, and the tool runs."""
    wire, server = strict
    convo = Conversation("run", provider=q.SchemaProvider(wire, api_key="k", base_url_override=server.url,
                                                          allow_insecure_loopback=True))
    fail_a_turn(convo, "tool raises")
    note = {"messages": [{"role": role, "content": "note: I leave at noon"}]}
    if role == "assistant":
        with pytest.raises(ValueError, match="^update_state: the assistant message added at position 2 would stand "
                                             "after the tool calls of message 1"):
            convo.engine.update_state("chat", note)
        assert [m["role"] for m in convo.messages()] == ["user", "assistant"]
        return
    convo.engine.update_state("chat", note)
    convo.engine.resume("chat")
    assert convo.tool.calls == 2
    assert [m["role"] for m in convo.messages()] == ["user", "assistant", role, "tool", "assistant"]
    assert server.refused == [] and sent_answers(server.requests[-1]) == ["found"]
