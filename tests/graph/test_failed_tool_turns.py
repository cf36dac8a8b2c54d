"""A conversation survives a tool turn that failed or stopped in any way: the thread keeps the assistant
message whose call was never answered, and every later request answers that call right after it, so a
model that refuses unanswered calls (as OpenAI-compatible servers do) takes the next turns, through
every entry point; nothing stored is lost or rewritten."""
import pytest

from tests.conftest import ROOT, python_path_with, run_python
from tests.conversation_turns import (ASK, CASES, ENTRIES, WIRE_FORMATS, Conversation, StrictChatServer,
                                      UNANSWERED, check_failed_turn_kept, check_two_more_turns, fail_a_turn,
                                      openai_provider, wire_faults)


@pytest.mark.parametrize("kind, entry", CASES)
def test_the_turns_after_a_failed_tool_turn_answer_its_call(kind, entry):
    convo = Conversation(entry)
    fail_a_turn(convo, kind)
    assert all(wire_faults(history) == [] for history in convo.model.requests)
    check_two_more_turns(convo, check_failed_turn_kept(convo), lambda: convo.model.requests)


@pytest.mark.parametrize("entry", ["run", "run_async"])
def test_a_turn_that_leaves_a_gate_pause_unanswered_sends_the_paused_call_answered(q, entry):
    convo = Conversation(entry)
    convo.gate.asks = True
    assert convo.engine.run(q.RunConfig("chat", input={"messages": [{"role": "user", "content": ASK}]})).interrupted
    stored = check_failed_turn_kept(convo)
    convo.gate.asks = False  # the next turns leave the pause: their calls run without asking
    check_two_more_turns(convo, stored, lambda: convo.model.requests)
    assert convo.tool.calls == 1


@pytest.fixture
def strict_server():
    server = StrictChatServer()
    yield server
    server.close()


@pytest.mark.parametrize("kind, entry", [c for c in CASES if c[0] in ("tool raises", "hook refusal", "Ctrl-C")
                                         or c[1] in ("run_stream_async", "resume_from")])
def test_an_openai_compatible_server_takes_the_turns_after_a_failed_tool_turn(strict_server, kind, entry):
    convo = Conversation(entry, openai_provider(strict_server.url))
    fail_a_turn(convo, kind)
    check_two_more_turns(convo, check_failed_turn_kept(convo), lambda: strict_server.requests)


KILLED_TURN = """
import os, sys
import quillmar_engine as qe
from tests.conversation_turns import Conversation, openai_provider
entry, path, url = sys.argv[1:4]
convo = Conversation(entry, openai_provider(url) if url else None, qe.SqliteCheckpointStore(path))
convo.tool.trouble = lambda: os._exit(3)
convo.turn({ask!r})
os._exit(0)
"""


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("model", ["python", "http"])
def test_a_process_killed_while_its_tool_ran_leaves_a_conversation_that_goes_on(q, tmp_path, strict_server, entry,
                                                                                 model):
    path = str(tmp_path / "chat.sqlite")
    url = strict_server.url if model == "http" else ""
    code = "import sys; sys.argv[1:] = %r\n" % [entry, path, url] + KILLED_TURN.format(ask=ASK)
    died = run_python(code, env={"PYTHONPATH": python_path_with(ROOT)})
    assert died.returncode == 3, died.stderr

    convo = Conversation(entry, openai_provider(url) if url else None, q.SqliteCheckpointStore(path))
    sent = (lambda: strict_server.requests) if url else (lambda: convo.model.requests)
    check_two_more_turns(convo, check_failed_turn_kept(convo), sent)


@pytest.mark.parametrize("entry", ["run", "resume"])
@pytest.mark.parametrize("wire", list(WIRE_FORMATS))
def test_every_wire_format_carries_the_answer_of_an_unanswered_call(q, entry, wire):
    server = StrictChatServer(wire)
    try:
        provider = q.SchemaProvider(wire, api_key="k", base_url_override=server.url, allow_insecure_loopback=True)
        convo = Conversation(entry, provider)
        fail_a_turn(convo, "tool raises")
        stored = check_failed_turn_kept(convo, None if wire == "gemini" else "call-1")
        check_two_more_turns(convo, stored, lambda: server.requests, "lookup" if wire == "gemini" else "call-1")
    finally:
        server.close()


def call(call_id):
    return {"id": call_id, "type": "function", "function": {"name": "lookup", "arguments": "{}"}}


def said(role, content="", calls=(), answers=None):
    message = {"role": role, "content": content}
    if calls:
        message["tool_calls"] = [call(c) for c in calls]
    if answers:
        message["tool_call_id"] = answers
    return message


@pytest.mark.parametrize("history, sent", [
    # a batch whose first call was answered: the other one's answer follows that answer
    ([said("user", "a"), said("assistant", calls=["c1", "c2"]), said("tool", "found", answers="c1"), said("user", "b")],
     [("user", "a"), ("assistant", ["c1", "c2"]), ("tool", "c1", "found"), ("tool", "c2", UNANSWERED), ("user", "b")]),
    # two failed turns
    ([said("user", "a"), said("assistant", calls=["c1"]), said("user", "b"), said("assistant", calls=["c2"]),
      said("user", "c")],
     [("user", "a"), ("assistant", ["c1"]), ("tool", "c1", UNANSWERED), ("user", "b"), ("assistant", ["c2"]),
      ("tool", "c2", UNANSWERED), ("user", "c")]),
    # the history ends with the call
    ([said("user", "a"), said("assistant", calls=["c1"])],
     [("user", "a"), ("assistant", ["c1"]), ("tool", "c1", UNANSWERED)]),
    # an answered history goes with its answers in the calls' order
    ([said("user", "a"), said("assistant", calls=["c1", "c2"]), said("tool", "2", answers="c2"),
      said("tool", "1", answers="c1"), said("assistant", "x"), said("user", "b")],
     [("user", "a"), ("assistant", ["c1", "c2"]), ("tool", "c1", "1"), ("tool", "c2", "2"), ("assistant", "x"),
      ("user", "b")]),
], ids=["partly answered batch", "two failed turns", "call last", "answered"])
def test_a_request_answers_each_unanswered_call_after_the_answers_it_has(q, history, sent):
    convo = Conversation("run")
    convo.engine.run(q.RunConfig("chat", input={"messages": history}))
    assert [shown(m) for m in convo.model.requests[0]] == sent
    assert convo.messages() == history + [said("assistant", "ok")]  # stored as given


def shown(m):
    if m["role"] == "tool":
        return m["role"], m["answers"], m["content"]
    return (m["role"], m["calls"]) if m["calls"] else (m["role"], m["content"])


def model_node_inside(q, node_type, where):
    """A graph over `messages` whose model node runs `where`: at the top, in a subgraph, as the target of
    a Send that hands it the messages, or twice at once on a worker pool."""
    channels = {"messages": {"reducer": "append", "default": []}}
    model = {"type": "llm_call", "config": {"tools": False}}
    edges = [{"from": "__start__", "to": "first"}, {"from": "first", "to": "__end__"}]
    nodes = {"first": model}
    if where == "subgraph":
        inner = {"topology_version": 1, "channels": channels, "nodes": {"agent": model},
                 "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]}
        nodes = {"first": {"type": "subgraph", "config": {"definition": inner}}}
    elif where == "send":
        fan = node_type(lambda name, input: [q.Send("agent", {"messages": input.state.get("messages")})])
        nodes = {"first": {"type": fan}, "agent": model}
        edges.append({"from": "agent", "to": "__end__"})
    elif where == "worker pool":
        nodes = {"first": model, "second": model}
        edges += [{"from": "__start__", "to": "second"}, {"from": "second", "to": "__end__"}]
    return {"topology_version": 1, "channels": channels, "nodes": nodes, "edges": edges}


@pytest.mark.parametrize("where", ["top", "subgraph", "send", "worker pool"])
def test_every_model_node_of_a_run_sends_the_calls_answered(q, node_type, where):
    history = [said("user", "a"), said("assistant", calls=["c1"]), said("user", "b")]
    convo = Conversation("run")
    ctx = q.NodeContext(model="m")
    ctx.provider = convo.model
    engine = q.GraphEngine.compile(model_node_inside(q, node_type, where), ctx, q.InMemoryCheckpointStore())
    if where == "worker pool":
        engine.set_worker_count(2)
    engine.run(q.RunConfig("chat", input={"messages": history}))
    assert convo.model.requests and all(
        [shown(m) for m in request] == [("user", "a"), ("assistant", ["c1"]), ("tool", "c1", UNANSWERED),
                                        ("user", "b")] for request in convo.model.requests)
    assert engine.get_state_view("chat").messages[:3] == history
