"""Conversations whose turns were journaled by the engine before requests took the form their provider
sends (each call's answers in the calls' order under its own id and name, then prepared for the wire
format), and their journals as that engine wrote them (stored_order_journals.json, written by
record_stored_order_journals.py with that engine). Runs only what both engines have."""
import json
import pathlib

import quillmar_engine as q

from tests.agent_graph import agent_graph
from tests.conversation_turns import Lookup

from .ledger_helpers import epoch, message_record

OWNER, THREAD, IDENTITY, MODEL, FEED = "ada", "chat", "model@v1", "m", "f"
JOURNALS = pathlib.Path(__file__).with_name("stored_order_journals.json")


def user(text):
    return {"role": "user", "content": text}


def said(text):
    return {"role": "assistant", "content": text}


def call(call_id, city="Oslo", name="weather"):
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": json.dumps({"city": city})}}


def asks(*calls):
    return {"role": "assistant", "content": "", "tool_calls": list(calls)}


def answers(call_id, text, name="weather"):
    answer = {"role": "tool", "tool_call_id": call_id, "content": text}
    if name:
        answer["tool_name"] = name
    return answer


ASK = user("use lookup")  # the model calls lookup (id "w1"), then answers "done"
WEATHER = user("Weather in Oslo and Bergen?")
LONG_ID = "call_" + "7" * 44

# name: (the run's input, the wire format whose preparation changes the turns, or None)
CONVERSATIONS = {
    "answers stored out of order": ([answers("w0", "stale"), WEATHER, asks(call("w1"), call("w2", "Bergen")),
                                     answers("w2", "rain"), answers("w1", "sunny"), ASK], None),
    "an answer given again": ([WEATHER, asks(call("w1"), call("w2", "Bergen")), answers("w1", "sunny"),
                               answers("w2", "rain"), answers("w1", "sunny, 20 C"), ASK], None),
    "an answer after an unanswered call": ([WEATHER, asks(call("w1"), call("w2", "Bergen")), answers("w2", "rain"), ASK],
                                           None),
    "two calls of one id": (
        [WEATHER, asks(call("c0"), call("c0", "Bergen")), answers("c0", "sunny"), answers("c0", "rain"), ASK], None),
    "an answer without its tool's name": ([WEATHER, asks(call("w1")), answers("w1", "sunny", name=None), ASK], None),
    "the model reusing an id": ([user("hi"), asks(call("w1", name="lookup")), answers("w1", "found", "lookup"), ASK],
                                None),
    "a reply of two calls of one id": ([user("use lookup twice")], None),
    "a Strict epoch's turn": ([WEATHER, asks(call("w1"), call("w2", "Bergen")), answers("w2", "rain"), ASK], None),
    "a window cut by a budget": ([ASK], None),
    "an id Claude refuses": ([WEATHER, asks(call("call:1")), answers("call:1", "sunny"), ASK], "claude"),
    "an id longer than OpenAI takes": ([WEATHER, asks(call(LONG_ID)), answers(LONG_ID, "sunny"), ASK], "openai"),
    "an empty message": ([user("hi"), said(""), ASK], "gemini"),
    "a conversation the assistant opens": ([said("How can I help?"), ASK], "claude"),
    "unchanged": ([ASK], None),
}
WINDOW = [  # the ledger of "a window cut by a budget": answers stored after a note, one call never answered
    ("user", "Weather in Oslo and Bergen?"),
    ("assistant", "", ["w2", "w3"]),
    ("user", "note: I leave at noon"),
    ("tool", "rain", (), "w3"),
    ("tool", "cloudy", (), "w2"),
    ("assistant", "", ["w4"]),
    ("user", "Never mind."),
]


class Model(q.Provider):
    """Calls lookup (id "w1"; twice, both "w1", when asked to use it twice) when the latest message is
    the user's, answers "done" after its answer; counts its calls."""

    def __init__(self):
        super().__init__()
        self.calls = 0

    def complete(self, params):
        self.calls += 1
        reply = q.ChatCompletion()
        reply.message.role = "assistant"
        reply.usage.total_tokens = 5
        last = params.messages[-1]
        if last.role == "user":
            times = 2 if last.content.endswith("twice") else 1
            reply.message.tool_calls = [q.ToolCall(id="w1", name="lookup", arguments="{}")] * times
        else:
            reply.message.content = "done"
        return reply

    def get_name(self):
        return "model"


def ledger(context_store, name):
    """The epoch of conversation `name`, its history appended to `context_store` first."""
    if name == "a Strict epoch's turn":
        data, plain = q.ContextEpochData(), epoch(feed=FEED)
        data.run_id, data.feed_id, data.raw_window_digest = plain.run_id, FEED, plain.raw_window_digest
        data.guarantee_profile = q.RuntimeGuaranteeProfile.Strict
        return q.ContextEpoch.create(data)
    if name != "a window cut by a budget":
        return epoch(feed=FEED)
    feed, predecessor = q.ContextStoreFeed(OWNER, FEED), None
    for sequence, message in enumerate(WINDOW, 1):
        record = message_record(sequence, predecessor, *message, feed=FEED)
        context_store.append_history(feed, record, predecessor)
        predecessor = record.id
    window = (1, len(WINDOW))
    return epoch(window=window, digest=context_store.snapshot_history(feed, *window).digest, feed=FEED)


def engine_of(controller, store=None, pause=False):
    """The agent graph with the lookup tool, its model calls through `controller`; `pause`: it pauses
    before each model turn."""
    definition = agent_graph("chat")
    if pause:
        definition["interrupt_before"] = ["agent"]
    ctx = q.NodeContext(model=MODEL)
    ctx._pytools = [Lookup()]
    engine = q.GraphEngine.compile(definition, ctx, store if store is not None else q.InMemoryCheckpointStore())
    engine.set_runtime_interposition(controller)
    return engine


def chat_message(message):
    calls = [q.ToolCall(id=c["id"], name=c["function"]["name"], arguments=c["function"]["arguments"])
             for c in message.get("tool_calls", [])]
    return q.ChatMessage(role=message["role"], content=message["content"], tool_calls=calls,
                         tool_call_id=message.get("tool_call_id", ""), tool_name=message.get("tool_name", ""))


def invoke_params(name):
    """What an `invoke` outside runs asks for conversation `name`."""
    params = q.CompletionParams()
    params.model = MODEL
    params.messages = [chat_message(m) for m in CONVERSATIONS[name][0]]
    params.tools = [Lookup().get_definition()]
    return params


def journals():
    return json.loads(JOURNALS.read_text())
