"""Run by test_interrupts.py in a child interpreter: python interrupt_child.py CASE [FAULTY_STDIO_SERVER].

Makes one blocking call of CASE against a local peer that holds every request for 10 s, sends this
process SIGINT 1 s into the call (a *_terminal case sends it to the process group, as a terminal's
Ctrl-C does; the parent starts this process in a session of its own), or has a stream callback
raise, then lets the peer answer at once
and checks that the thread, session or client still works. Prints one JSON line:
{"raised": exception type name or null, "after": seconds from the signal (or the call's start) until
the call returned, "usable": bool}.
"""
import http.server
import json
import os
import signal
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

import quillmar_engine as q  # noqa: E402
from quillmar_engine import a2a, mcp  # noqa: E402
from tests.agent_graph import agent_graph  # noqa: E402

signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C raises even where the parent ignores it

HOLD = 10.0  # how long a slow peer holds a request
SIGNAL_AT = 1.0
ASK = {"messages": [{"role": "user", "content": "hi"}]}
CHAT_REPLY = {"choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}],
              "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}


class Peer:
    """A local HTTP peer: while `slow`, each request is held for HOLD seconds and dropped; otherwise it
    is answered at once with answer(path, body) as JSON."""

    def __init__(self, answer):
        self.slow = True
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle_request(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(length) or b"null")
                if peer.slow:
                    time.sleep(HOLD)
                    return
                payload = json.dumps(answer(self.path, body)).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = handle_request

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def model_peer():
    return Peer(lambda path, body: CHAT_REPLY)


def openai(peer):
    return q.OpenAIProvider(api_key="k", base_url=peer.url, allow_insecure_loopback=True)


def agent_engine(peer, **extra):
    ctx = q.NodeContext(model="m")
    ctx.provider = openai(peer)
    definition = dict(agent_graph("interrupted"), **extra)
    engine = q.GraphEngine.compile(definition, ctx)
    engine.set_checkpoint_store(q.SqliteCheckpointStore(os.path.join(tempfile.mkdtemp(), "threads.db")))
    return engine


def messages(engine, thread):
    return engine.get_state(thread)["channels"]["messages"]["value"]


def next_turn():
    return q.RunConfig("t", input=ASK, resume_if_exists=True)


def thread_case(call):
    """A turn on a thread with one finished exchange; afterwards the history is intact and a new turn
    on the thread answers."""
    peer = model_peer()
    engine = agent_engine(peer)
    peer.slow = False
    engine.run(next_turn())
    before = messages(engine, "t")
    peer.slow = True

    def usable():
        peer.slow = False
        kept = messages(engine, "t")[:len(before)] == before
        again = engine.run(next_turn())
        return kept and again.output["channels"]["messages"]["value"][-1]["content"] == "ok"

    return (lambda: call(engine)), usable


def paused_case(call):
    """A thread paused before its model node; afterwards a resume answers."""
    peer = model_peer()
    engine = agent_engine(peer, interrupt_before=["agent"])
    paused = engine.run(q.RunConfig("t", input=ASK))
    assert paused.interrupted

    def usable():
        peer.slow = False
        again = engine.resume("t")
        return again.output["channels"]["messages"]["value"][-1]["content"] == "ok"

    return (lambda: call(engine, paused.checkpoint_id)), usable


def completion_params():
    return q.CompletionParams(model="m", messages=[q.ChatMessage(role="user", content="hi")])


def provider_case(call):
    peer = model_peer()
    provider = openai(peer)

    def usable():
        peer.slow = False
        return provider.complete(completion_params()).message.content == "ok"

    return (lambda: call(provider)), usable


def stream_callback_case(raised):
    """A run_stream callback raises when the model node starts, with a peer that answers at once:
    the node's model call never completes, and a new turn on the thread answers."""
    peer = model_peer()
    engine = agent_engine(peer)
    peer.slow = False

    def callback(event):
        if event.type == q.GraphEvent.Type.NODE_START:
            raise raised

    def usable():
        unanswered = messages(engine, "t") == ASK["messages"]
        again = engine.run(next_turn())
        return unanswered and again.output["channels"]["messages"]["value"][-1]["content"] == "ok"

    return (lambda: engine.run_stream(next_turn(), callback)), usable


def observed_case():
    """A turn whose model answers at once while an observational hook of the turn takes HOLD seconds:
    the turn waits for the hook when SIGINT comes; afterwards a new turn on the thread answers."""
    peer = model_peer()
    peer.slow = False
    engine = agent_engine(peer)
    data = q.HookDefinitionData()
    data.definition_id, data.target_id, data.phase = "slow-observer", "watch", q.HookPhase.MessageAdmitted
    data.delivery = q.HookDelivery.DurableObservational
    slow = [True]
    engine.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)],
                                                  {"watch": lambda *args: slow[0] and time.sleep(HOLD)}))

    def usable():
        slow[0] = False
        return engine.run(next_turn()).output["channels"]["messages"]["value"][-1]["content"] == "ok"

    return (lambda: engine.run(next_turn())), usable


def run_end_hook_case():
    """A turn whose model call is held when SIGINT comes, with a RunCancelled hook that blocks for
    HOLD seconds: the caller gets KeyboardInterrupt while the hook goes on; afterwards a new turn on
    the thread answers."""
    peer = model_peer()
    engine = agent_engine(peer)
    data = q.HookDefinitionData()
    data.definition_id, data.target_id, data.phase = "slow-end", "end", q.HookPhase.RunCancelled
    engine.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)],
                                                  {"end": lambda *args: time.sleep(HOLD)}, timeout_ms=20000))

    def usable():
        peer.slow = False
        return engine.run(next_turn()).output["channels"]["messages"]["value"][-1]["content"] == "ok"

    return (lambda: engine.run(next_turn())), usable


def pool_nodes_case(cached):
    """Two Python nodes of one step sleep HOLD seconds on the engine's worker pool (workers=2), with
    the node cache on or off; afterwards a new run on the thread finishes."""
    sleepy = [True]

    class Sleeping(q.GraphNode):
        def run(self, input):
            if sleepy[0]:
                time.sleep(HOLD)
            return [q.ChannelWrite(self.get_name(), "done")]

    q.NodeFactory.register_type("sleeping", lambda name, config, ctx: Sleeping(name))
    definition = {"topology_version": 1, "channels": {"a": {}, "b": {}, "n": {}},
                  "nodes": {"a": {"type": "sleeping"}, "b": {"type": "sleeping"}},
                  "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                            {"from": "a", "to": "__end__"}, {"from": "b", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, q.NodeContext(), q.InMemoryCheckpointStore())
    engine.set_worker_count(2)
    for node in ("a", "b") if cached else ():
        engine.set_node_cache_enabled(node, True)

    def usable():
        sleepy[0] = False
        channels = engine.run(q.RunConfig("t", input={"n": 2})).output["channels"]
        return channels["a"]["value"] == channels["b"]["value"] == "done"

    return (lambda: engine.run(q.RunConfig("t", input={"n": 1}))), usable


def websocket_case():
    from tests.llm.conftest import WebSocketServer
    from tests.llm.test_vendor_wire import RESPONSES_EVENTS

    server = WebSocketServer()  # sends nothing back until given messages
    provider = q.SchemaProvider("openai-responses", api_key="k", base_url_override=server.url,
                                allow_insecure_loopback=True, use_websocket=True)

    def usable():
        server.messages = [data for _, data in RESPONSES_EVENTS]
        return provider.complete(completion_params()).message.content == "Hi"

    return (lambda: provider.complete(completion_params())), usable


def mcp_case(faulty_server):
    client = mcp.MCPClient([sys.executable, faulty_server, "stall"])
    client.initialize()

    def usable():
        return client.call_tool("echo", {"text": "again"})["content"][0]["text"] == "again"

    return (lambda: client.call_tool("stall", {})), usable


def deaf_mcp_case(faulty_server):
    """A call far larger than a pipe holds to a server that stopped reading its input (for a few
    seconds, while it works on another call); afterwards the server reads again and answers."""
    client = mcp.MCPClient([sys.executable, faulty_server, "deaf"])
    client.initialize()
    threading.Thread(target=client.call_tool, args=("stall", {}), daemon=True).start()
    time.sleep(0.2)

    def usable():
        return client.call_tool("echo", {"text": "again"})["content"][0]["text"] == "again"

    return (lambda: client.call_tool("echo", {"text": "x" * (1 << 20)})), usable


def a2a_case():
    task = {"kind": "task", "id": "t1", "contextId": "c1", "status": {"state": "completed"}}
    peer = Peer(lambda path, body: {"jsonrpc": "2.0", "id": body["id"], "result": task})
    client = a2a.A2AClient(peer.url)

    def usable():
        peer.slow = False
        return client.get_task("t1").id == "t1"

    return (lambda: client.send_message("hi")), usable


def artifact_case():
    import _quillmar_testing

    peer = Peer(lambda path, body: {"id": "op-1", "status": "succeeded", "artifacts": [], "output": None})
    provider = _quillmar_testing.make_http_artifact_provider(peer.url)

    def usable():
        peer.slow = False
        return provider.execute(q.ArtifactRequest(operation="x")).succeeded()

    return (lambda: provider.execute(q.ArtifactRequest(operation="x"))), usable


def program_case(wait):
    """A program whose one node runs a model call through an engine of its own; afterwards the
    host runs the program again."""
    peer = model_peer()
    inner = agent_engine(peer)
    type_name = "interrupted_model_node"

    class ModelNode(q.GraphNode):
        def run(self, input):
            inner.run(q.RunConfig(f"inner-{time.monotonic()}", input=ASK))
            return [q.ChannelWrite("out", 1)]

    q.NodeFactory.register_type(type_name, lambda name, config, ctx: ModelNode(name))
    builder = q.ProgramRegistryBuilder()
    builder.add_registered_node(type_name, "1.0.0", "sha256:" + type_name)
    budget = q.ProgramRunBudget()
    host = q.LocalProgramHost(builder.build(), "owner", budget)
    text = (f'const g = graph("g").channel("out").node("n", "{type_name}").edge(START, "n").edge("n", END);\n'
            'program({steps: [run(g, {}, {id: "one"})]});\n')
    version = host.compile_admit(q.ProgramSource.from_javascript("flow.js", text), budget)

    def call():
        if wait:
            return host.start(version, {}, budget).wait()
        return host.run(version, {}, budget)

    def usable():
        peer.slow = False
        return host.run(version, {}, budget).status == q.ProgramTerminalStatus.Completed

    return call, usable


def pool_model_calls_case():
    """Two Python nodes on the worker pool each wait in a model call of their own; afterwards the
    engine runs them again."""
    peer = model_peer()
    provider = openai(peer)
    type_name = "interrupted_pool_node"

    class Asks(q.GraphNode):
        def run(self, input):
            reply = provider.complete(completion_params())
            return [q.ChannelWrite("out", reply.message.content)]

    q.NodeFactory.register_type(type_name, lambda name, config, ctx: Asks(name))
    definition = {"topology_version": 1, "channels": {"out": {"reducer": "append", "default": []}},
                  "nodes": {"a": {"type": type_name}, "b": {"type": type_name}},
                  "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                            {"from": "a", "to": "__end__"}, {"from": "b", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, q.NodeContext())
    engine.set_worker_count(2)

    def usable():
        peer.slow = False
        return engine.run(q.RunConfig("again")).output["channels"]["out"]["value"] == ["ok", "ok"]

    return (lambda: engine.run(q.RunConfig("t"))), usable


CASES = {
    "run": lambda: thread_case(lambda engine: engine.run(next_turn())),
    "run_stream": lambda: thread_case(lambda engine: engine.run_stream(next_turn(), lambda event: None)),
    "resume": lambda: paused_case(lambda engine, checkpoint: engine.resume("t")),
    "resume_from": lambda: paused_case(lambda engine, checkpoint: engine.resume_from(q.RunConfig("t"), checkpoint)),
    "complete": lambda: provider_case(lambda provider: provider.complete(completion_params())),
    "complete_stream": lambda: provider_case(lambda provider: provider.complete_stream(completion_params(),
                                                                                      lambda chunk: None)),
    "run_observed": observed_case,
    "run_end_hook": run_end_hook_case,
    "pool_nodes": lambda: pool_nodes_case(cached=False),
    "pool_nodes_cached": lambda: pool_nodes_case(cached=True),
    "websocket": websocket_case,
    "mcp": lambda: mcp_case(sys.argv[2]),
    "mcp_terminal": lambda: mcp_case(sys.argv[2]),
    "mcp_deaf": lambda: deaf_mcp_case(sys.argv[2]),
    "a2a": a2a_case,
    "artifact": artifact_case,
    "program_run": lambda: program_case(wait=False),
    "program_wait": lambda: program_case(wait=True),
    "pool_model_calls": pool_model_calls_case,
    "callback_keyboard_interrupt": lambda: stream_callback_case(KeyboardInterrupt),
    "callback_system_exit": lambda: stream_callback_case(SystemExit(3)),
}


def main():
    name = sys.argv[1]
    call, usable = CASES[name]()
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        if name.endswith("_terminal"):
            os.killpg(os.getpgid(0), signal.SIGINT)  # a terminal's Ctrl-C: the whole foreground group
        else:
            os.kill(os.getpid(), signal.SIGINT)

    if not name.startswith("callback"):
        threading.Timer(SIGNAL_AT, interrupt).start()
    started = time.monotonic()
    raised = None
    try:
        call()
    except BaseException as error:  # noqa: B902 - KeyboardInterrupt and SystemExit are what is measured
        raised = type(error).__name__
    returned = time.monotonic()
    after = returned - (sent[0] if sent else started)
    print(json.dumps({"raised": raised, "after": after, "usable": bool(usable())}), flush=True)
    os._exit(0)  # the held requests of the peers would keep the interpreter's exit waiting


if __name__ == "__main__":
    main()
