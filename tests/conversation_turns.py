"""A chat over the agent graph whose turns all go through one entry point of the engine, and models that
refuse what model servers refuse: a history in which the tool messages right after an assistant message
do not answer each of its tool calls, or a tool message that answers no call before it; at a local
server, also what its vendor alone refuses (Claude: a first message that is not the user's, tool results
after other content; Gemini: a function call turn that follows no user turn). The models call the
`lookup` tool when the latest user message says "use lookup"."""
import asyncio
import http.server
import json
import re
import signal
import threading
from collections import Counter

import pytest
import quillmar_engine as qe

from tests.agent_graph import agent_graph

ENTRIES = ("run", "run_stream", "run_async", "run_stream_async", "resume", "resume_from")
APPROVED = ("resume", "resume_from")  # their turns pause at the tool gate and are answered "yes" through them
UNANSWERED = "Error: tool 'lookup' did not complete: its turn ended before the tool answered"


# ---- the rule a model server holds a history to ------------------------------------------------------

def entry(role, content="", calls=(), answers=None):
    """One message as the rule reads it: role, text, the ids of its tool calls, the call a tool message answers."""
    return {"role": role, "content": content, "calls": list(calls), "answers": answers}


def from_messages(messages):
    """Wire-shaped message dicts (the `messages` channel) or ChatMessages, as entries."""
    read = []
    for m in messages:
        if isinstance(m, dict):
            read.append(entry(m["role"], m.get("content") or "", [c["id"] for c in m.get("tool_calls") or []],
                              m.get("tool_call_id")))
        else:
            read.append(entry(m.role, m.content, [c.id for c in m.tool_calls], m.tool_call_id or None))
    return read


def wire_faults(history):
    """What an OpenAI-compatible server refuses in `history` (entries): calls the tool messages right
    after their assistant message leave unanswered, and tool messages that answer no call before them."""
    faults = []
    asked = Counter()  # the calls of the assistant message the current run of tool messages follows
    for i, m in enumerate(history):
        if m["role"] == "tool":
            if not asked[m["answers"]]:
                faults.append(f"message {i} answers no tool call before it")
            asked[m["answers"]] -= 1
            continue
        faults += [f"tool call {c} has no answer" for c in sorted(+asked)]
        asked = Counter(m["calls"] if m["role"] == "assistant" else ())
    return faults + [f"tool call {c} has no answer" for c in sorted(+asked)]


def unanswered(history):
    """The ids of the calls in `history` (entries) that the tool messages right after them leave unanswered."""
    missing = []
    for i, m in enumerate(history):
        if m["role"] != "assistant":
            continue
        answered = set()
        for n in history[i + 1:]:
            if n["role"] != "tool":
                break
            answered.add(n["answers"])
        missing += [c for c in m["calls"] if c not in answered]
    return missing


def call_asked_for(history, reused=False):
    """The id of the call a model makes next: one per turn that says "use lookup", none once it is answered.
    A model that numbers its calls from 1 in every reply (`reused`) calls each "call_1"."""
    last = history[-1] if history else None
    if not last or last["role"] != "user" or "use lookup" not in last["content"]:
        return None
    return "call_1" if reused else "call-%d" % sum(1 for m in history if m["role"] == "user")


class StrictModel(qe.Provider):
    """A Python provider holding every request to the rule; `requests` keeps them as entries."""

    def __init__(self):
        super().__init__()
        self.requests = []
        self.lock = threading.Lock()

    def complete(self, params):
        history = from_messages(params.messages)
        with self.lock:
            self.requests.append(history)
        faults = wire_faults(history)
        if faults:
            raise RuntimeError("HTTP 400: " + "; ".join(faults))
        reply = qe.ChatCompletion()
        reply.message.role = "assistant"
        call = call_asked_for(history)
        if call:
            reply.message.tool_calls = [qe.ToolCall(id=call, name="lookup", arguments="{}")]
        else:
            reply.message.content = "ok"
        return reply

    def get_name(self):
        return "strict"


# ---- the same rule at a local HTTP server, in each built-in wire format ------------------------------

def text_of(content):
    if isinstance(content, str):
        return content
    return "".join(part.get("text", "") for part in content or [] if isinstance(part, dict))


def openai_history(body):
    return [entry(m["role"], text_of(m.get("content")), [c["id"] for c in m.get("tool_calls") or []],
                  m.get("tool_call_id")) for m in body["messages"]]


def responses_history(body):
    history = []
    for item in body["input"]:
        kind = item.get("type")
        if kind == "function_call":
            if history and history[-1]["role"] == "assistant":
                history[-1]["calls"].append(item["call_id"])
            else:
                history.append(entry("assistant", calls=[item["call_id"]]))
        elif kind == "function_call_output":
            history.append(entry("tool", item["output"], answers=item["call_id"]))
        else:
            history.append(entry(item["role"], text_of(item["content"])))
    return history


def parts_history(messages, parts_key, call_of, answer_of, assistant_role):
    """Claude's and Gemini's messages: tool results are parts of a user message, ahead of its text.
    answer_of(part) is the call a part answers and the text of its answer (an error's alone)."""
    history = []
    for m in messages:
        parts = m[parts_key] if isinstance(m[parts_key], list) else [{"text": m[parts_key]}]
        if m["role"] == assistant_role:
            history.append(entry("assistant", text_of(parts), [call_of(p) for p in parts if call_of(p)]))
            continue
        history += [entry("tool", answer_of(p)[1], answers=answer_of(p)[0]) for p in parts if answer_of(p)]
        texts = [p for p in parts if not answer_of(p)]
        if texts:
            history.append(entry("user", text_of(texts)))
    return history


def claude_answer(part):
    if part.get("type") != "tool_result":
        return None
    return part["tool_use_id"], part["content"] if part["is_error"] else "ok: " + part["content"]


def gemini_answer(part):  # calls are matched by the tool's name: the format has no call ids
    if "functionResponse" not in part:
        return None
    answer = part["functionResponse"]
    return answer["name"], answer["response"].get("error") or "ok: " + answer["response"]["output"]


def claude_history(body):
    return parts_history(body["messages"], "content", lambda p: p.get("id") if p.get("type") == "tool_use" else None,
                         claude_answer, "assistant")


def gemini_history(body):
    return parts_history(body["contents"], "parts", lambda p: (p.get("functionCall") or {}).get("name"),
                         gemini_answer, "model")


CLAUDE_ID = re.compile(r"[a-zA-Z0-9_-]{1,64}")


def claude_faults(body):
    """What the Claude messages API refuses besides unanswered calls and answers without their call: a
    first message not the user's, tool results after other content, empty content or text, tool_use ids
    that repeat or have other characters, input that is no object."""
    messages = body["messages"]
    faults = [] if messages and messages[0]["role"] == "user" else ['messages: first message must use the "user" role']
    ids = Counter()
    for i, m in enumerate(messages):
        parts = m["content"] if isinstance(m["content"], list) else [{"type": "text", "text": m["content"]}]
        kinds = [p.get("type") for p in parts]
        others = [k != "tool_result" for k in kinds]
        if True in others and "tool_result" in kinds[others.index(True):]:
            faults.append(f"messages.{i}: tool_result blocks must come before any other content")
        if not parts and not (m["role"] == "assistant" and i == len(messages) - 1):
            faults.append(f"messages.{i}: all messages must have non-empty content")
        faults += [f"messages.{i}: text content blocks must contain non-whitespace text" for p in parts
                   if p.get("type") == "text" and not p["text"].strip()]
        for p in parts:
            if p.get("type") == "tool_use":
                ids[p["id"]] += 1
                if not CLAUDE_ID.fullmatch(p["id"]):
                    faults.append(f"messages.{i}: tool_use.id: String should match pattern '^[a-zA-Z0-9_-]+$'")
                if not isinstance(p["input"], dict):
                    faults.append(f"messages.{i}: tool_use.input: Input should be a valid dictionary")
            if p.get("type") == "tool_result" and not CLAUDE_ID.fullmatch(p["tool_use_id"]):
                faults.append(f"messages.{i}: tool_result.tool_use_id: String should match pattern '^[a-zA-Z0-9_-]+$'")
    return faults + [f"messages: tool_use ids must be unique: {id!r}" for id, n in ids.items() if n > 1]


def gemini_faults(body):
    """What the Gemini API refuses besides unanswered calls and answers without their call: a call turn
    after no user turn, no contents, contents without parts, arguments that are no object, and function
    responses that are not those of the calls before them, one each, in their order, under their names."""
    contents = body["contents"]
    faults = [] if contents else ["* GenerateContentRequest.contents: contents is not specified"]
    for i, c in enumerate(contents):
        calls = [p["functionCall"] for p in c["parts"] if "functionCall" in p]
        if not c["parts"]:
            faults.append(f"* GenerateContentRequest.contents[{i}].parts: contents.parts must not be empty.")
        if c["role"] != "model" or not calls:
            continue
        if i == 0 or contents[i - 1]["role"] != "user":
            faults.append("Please ensure that function call turn comes immediately after a user turn or after a "
                          "function response turn.")
        faults += [f"* contents[{i}].parts: functionCall.args must be an object" for call in calls
                   if not isinstance(call.get("args", {}), dict)]
        following = contents[i + 1]["parts"] if i + 1 < len(contents) else []
        responses = [p["functionResponse"]["name"] for p in following if "functionResponse" in p]
        if i + 1 < len(contents) and responses != [call["name"] for call in calls]:
            faults.append("Please ensure that the number of function response parts is equal to the number of "
                          "function call parts of the function call turn, in their order and under their names.")
    return faults


def openai_reply(calls, stream):
    """calls: the (id, arguments text) of each call the reply makes."""
    message = {"role": "assistant", "content": None if calls else "ok"}
    if calls:
        message["tool_calls"] = [{"id": call, "type": "function", "function": {"name": "lookup", "arguments": arguments}}
                                 for call, arguments in calls]
    finish = "tool_calls" if calls else "stop"
    if not stream:
        return {"choices": [{"index": 0, "message": message, "finish_reason": finish}],
                "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}
    for index, call in enumerate(message.get("tool_calls", [])):
        call["index"] = index
    return [{"choices": [{"index": 0, "delta": message}]},
            {"choices": [{"index": 0, "delta": {}, "finish_reason": finish}]}, "[DONE]"]


def responses_reply(calls, stream):
    items = [{"type": "function_call", "call_id": call, "name": "lookup", "arguments": arguments}
             for call, arguments in calls] or [
        {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "ok"}]}]
    usage = {"input_tokens": 1, "output_tokens": 1, "total_tokens": 2}
    return {"status": "completed", "output": items, "usage": usage}


def claude_reply(calls, stream):
    parts = [{"type": "tool_use", "id": call, "name": "lookup", "input": json.loads(arguments)}
             for call, arguments in calls] or [{"type": "text", "text": "ok"}]
    return {"content": parts, "stop_reason": "tool_use" if calls else "end_turn",
            "usage": {"input_tokens": 1, "output_tokens": 1}}


def gemini_reply(calls, stream):  # Gemini's calls carry no id
    parts = [{"functionCall": {"name": "lookup", "args": json.loads(arguments)}} for _, arguments in calls] or [
        {"text": "ok"}]
    return {"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP"}],
            "usageMetadata": {"promptTokenCount": 1, "candidatesTokenCount": 1, "totalTokenCount": 2}}


def openai_provider(url):
    return qe.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True)


WIRE_FORMATS = {  # format: (the request's history, the reply, what the vendor alone refuses)
    "openai": (openai_history, openai_reply, lambda body: []),
    "openai-responses": (responses_history, responses_reply, lambda body: []),
    "claude": (claude_history, claude_reply, claude_faults),
    "gemini": (gemini_history, gemini_reply, gemini_faults),
}


class StrictChatServer:
    """A model endpoint on 127.0.0.1 holding every request to the rule and to what its vendor alone
    refuses (HTTP 400 with the vendor's error body otherwise); `requests` keeps each request's history
    as entries, `bodies` each request body, `refused` the faults of each refused request. `reused`: the
    model calls each "call_1". `call_id` (a fixed id for every call), `calls` (per reply) and
    `arguments` make the model's calls so."""

    def __init__(self, wire="openai", reused=False, call_id=None, calls=1, arguments="{}"):
        self.requests = []
        self.bodies = []
        self.refused = []
        self.lock = threading.Lock()
        read, reply, vendor_faults = WIRE_FORMATS[wire]
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)))
                history = read(body)
                faults = wire_faults(history) + vendor_faults(body)
                with server.lock:
                    server.requests.append(history)
                    server.bodies.append(body)
                    if faults:
                        server.refused.append(faults)
                if faults:
                    self.answer(400, {"error": {"message": "; ".join(faults), "type": "invalid_request_error"}})
                    return
                call = call_asked_for(history, reused)
                if wire == "gemini" and call:
                    call = "lookup"
                made = [(call_id or call, arguments)] * calls if call else []
                answer = reply(made, bool(body.get("stream")))
                if isinstance(answer, list):
                    self.stream(answer)
                else:
                    self.answer(200, answer)

            def answer(self, status, body):
                payload = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def stream(self, events):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for event in events:
                    block = ("data: %s\n\n" % (event if isinstance(event, str) else json.dumps(event))).encode()
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
                self.wfile.write(b"0\r\n\r\n")

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


# ---- the conversation ----------------------------------------------------------------------------

class Lookup:
    """The `lookup` tool; `trouble`, when set, is called (once) in place of the next call's work."""

    def __init__(self):
        self.calls = 0
        self.trouble = None

    def get_definition(self):
        return qe.ChatTool(name="lookup", description="Looks things up", parameters={"type": "object"})

    def get_name(self):
        return "lookup"

    def execute(self, args):
        self.calls += 1
        trouble, self.trouble = self.trouble, None
        if trouble:
            trouble()
        return "found"


class Gate:
    """The tool gate: asks for approval first when `asks`; `trouble`, when set, is called (once) before it allows."""

    def __init__(self, asks):
        self.asks = asks
        self.trouble = None

    def __call__(self, call, ctx):
        if self.asks and ctx.resume_value is None:
            return qe.ToolDecision.interrupt("May I use lookup?")
        trouble, self.trouble = self.trouble, None
        if trouble:
            trouble()
        return qe.ToolDecision.allow()


class Guard:
    """The callback of a fail-closed BeforeToolExecution hook; `trouble`, when set, is called (once)."""

    def __init__(self):
        self.trouble = None

    def __call__(self, hook_input, event_type, data):
        trouble, self.trouble = self.trouble, None
        if trouble:
            trouble()


def guard_hooks(guard):
    data = qe.HookDefinitionData()
    data.definition_id, data.target_id, data.phase = "guard", "guard", qe.HookPhase.BeforeToolExecution
    data.idempotency = qe.HookIdempotency.NonIdempotent
    return qe.create_hook_runtime([qe.HookDefinition.create(data)], {"guard": guard})


class Conversation:
    """The chat of thread `thread` ("chat"), each turn a user message through `entry` (for resume and
    resume_from: a run that pauses at the gate, answered "yes" through them)."""

    def __init__(self, entry, provider=None, store=None, thread="chat"):
        self.entry = entry
        self.thread = thread
        self.model = provider if provider is not None else StrictModel()
        self.tool, self.gate, self.guard = Lookup(), Gate(entry in APPROVED), Guard()
        ctx = qe.NodeContext(model="m")
        ctx.provider = self.model
        ctx._pytools = [self.tool]
        self.engine = qe.GraphEngine.compile(agent_graph("chat"), ctx,
                                             store if store is not None else qe.InMemoryCheckpointStore())
        self.engine.set_tool_gate(self.gate)
        self.engine.set_hook_runtime(guard_hooks(self.guard))
        self.events = []

    def messages(self):
        return self.engine.get_state_view(self.thread).messages

    def turn(self, text, metadata=None, token=None, cancel_when=None):
        """One turn. `metadata` and `token` go to the call that runs the tool; the future of an
        asynchronous entry is cancelled once the event `cancel_when` is set."""
        config = qe.RunConfig(self.thread, input={"messages": [{"role": "user", "content": text}]}, resume_if_exists=True,
                              stream_mode=qe.StreamMode.TOKENS)
        if self.entry in APPROVED:
            paused = self.engine.run(config)
            if not paused.interrupted:
                return paused
            if self.entry == "resume":
                return self.engine.resume(self.thread, "yes")
            config = qe.RunConfig(self.thread)
            if token is not None:
                config.cancel_token = token
            return self.engine.resume_from(config, paused.checkpoint_id, "yes", metadata)
        if token is not None:
            config.cancel_token = token
        if self.entry == "run":
            return self.engine.run(config, metadata)
        if self.entry == "run_stream":
            return self.engine.run_stream(config, self.events.append)
        if self.entry == "run_async":
            return asyncio.run(self.awaited(lambda: self.engine.run_async(config), cancel_when))
        return asyncio.run(self.awaited(lambda: self.engine.run_stream_async(config, self.events.append), cancel_when))

    @staticmethod
    async def awaited(start, cancel_when):
        future = start()
        if cancel_when is not None:
            await asyncio.get_running_loop().run_in_executor(None, cancel_when.wait, 30)
            future.cancel()
        return await future


# ---- a turn that fails, and the turns after it -------------------------------------------------------

ASK = "use lookup"
DEADLINE_MS = 2000  # the failing turn's deadline, long after it reaches its tool, which waits far longer


def refuse():
    raise PermissionError("forbidden")


def lookup_fails():
    raise ValueError("lookup failed")


# Each kind of failure: the entries it applies to, how it is armed on a conversation (given an event that
# releases a tool left waiting; returns the failing turn's arguments), and the error the turn raises.
def hook_refusal(convo, release):
    convo.guard.trouble = refuse
    return {}


def gate_failure(convo, release):
    convo.gate.trouble = refuse
    return {}


def tool_raises(convo, release):
    convo.tool.trouble = lookup_fails
    return {}


def waits_after(release, first):
    """A tool's trouble: first(), then a wait until the test releases the tool."""
    def trouble():
        first()
        release.wait(30)

    return trouble


def deadline(convo, release):
    convo.tool.trouble = waits_after(release, lambda: None)
    return {"metadata": qe.RunMetadata(timeout_ms=DEADLINE_MS)}


def cancel_token(convo, release):
    token = qe.CancelToken()
    convo.tool.trouble = waits_after(release, token.cancel)
    return {"token": token}


def ctrl_c(convo, release):
    main = threading.main_thread().ident
    convo.tool.trouble = waits_after(release, lambda: signal.pthread_kill(main, signal.SIGINT))
    return {}


def asyncio_cancel(convo, release):
    started = threading.Event()
    convo.tool.trouble = waits_after(release, started.set)
    return {"cancel_when": started}


SYNC = ("run", "run_stream", "resume", "resume_from")
FAILURES = {
    "hook refusal": (hook_refusal, ENTRIES, "HookBoundaryBlocked", "lifecycle hook 'guard' blocked "
                                                                   "before_tool_execution: PermissionError: forbidden"),
    "gate failure": (gate_failure, ENTRIES, "PermissionError", "forbidden"),
    "tool raises": (tool_raises, ENTRIES, "ValueError", "lookup failed"),
    "deadline": (deadline, ("run", "resume_from"), "RuntimeError", "deadline exceeded"),
    "cancel token": (cancel_token, ("run", "run_stream", "run_async", "run_stream_async", "resume_from"),
                     "RuntimeError", "run cancelled"),
    "Ctrl-C": (ctrl_c, SYNC, "KeyboardInterrupt", ""),
    "asyncio cancel": (asyncio_cancel, ("run_async", "run_stream_async"), "CancelledError", ""),
}
CASES = [(kind, entry) for kind, (_, entries, _, _) in FAILURES.items() for entry in entries]


def fail_a_turn(convo, kind):
    arm, _, error, text = FAILURES[kind]
    release = threading.Event()
    try:
        with pytest.raises(BaseException) as failed:
            convo.turn(ASK, **arm(convo, release))
    finally:
        release.set()
    assert type(failed.value).__name__ == error
    assert str(failed.value).startswith(text)


def check_failed_turn_kept(convo, call="call-1"):
    stored = convo.messages()
    assert [(m["role"], m["content"]) for m in stored] == [("user", ASK), ("assistant", "")]
    if call:
        assert unanswered(from_messages(stored)) == [call]
    return stored


def check_two_more_turns(convo, stored, sent, sent_call="call-1"):
    """Two more turns succeed; `sent()` lists the requests the model received (as entries), where the
    failed turn's call goes by `sent_call`."""
    before = len(sent())
    convo.turn(ASK + " again")
    convo.turn("thanks")
    messages = convo.messages()
    assert messages[:len(stored)] == stored  # every earlier message, as it was
    assert [(m["role"], m["content"]) for m in messages[len(stored):]] == [
        ("user", ASK + " again"), ("assistant", ""), ("tool", "found"), ("assistant", "ok"), ("user", "thanks"),
        ("assistant", "ok")]
    first_call = stored[-1]["tool_calls"][0]["id"]  # only the requests answer it
    assert unanswered(from_messages(messages)) == unanswered(from_messages(stored)) == [first_call]
    requests = sent()[before:]
    assert len(requests) == 3
    for history in requests:
        assert wire_faults(history) == []
        asked = next(i for i, m in enumerate(history) if sent_call in m["calls"])
        assert history[asked + 1] == {"role": "tool", "content": UNANSWERED, "calls": [], "answers": sent_call}
