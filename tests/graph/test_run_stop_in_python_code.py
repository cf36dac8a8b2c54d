"""Python code that a run calls (a node, on the caller's thread or the worker pool, a tool, an AsyncTool,
a tool gate, a Python provider) sees the run's stop: the engine calls it makes (a model call, its stream,
an A2A or MCP request, an artifact operation) end when the run's deadline passes or the run is
cancelled, through every entry point, so the run returns at its stop while the peer stays silent."""
import asyncio
import os
import sys
import threading

import pytest

from tests.graph.graph_helpers import completion, unique
from tests.agent_graph import agent_graph

STOP_AT = 1.0  # seconds into the run: its deadline, or when it is cancelled
CALLS_END = 30  # seconds the calls the Python code made may take to end after the run (a hang guard)
ASK = [{"role": "user", "content": "hi"}]
FAULTY_STDIO_SERVER = os.path.join(os.path.dirname(os.path.dirname(__file__)), "protocols", "peers",
                                   "faulty_stdio_server.py")


# ---- what the Python code calls: each waits for a peer that never answers ---------------------------

def model_call(q, url):
    provider = q.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True)
    return lambda: provider.complete(ASK, model="m")


def streamed_model_call(q, url):
    provider = q.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True)
    params = q.CompletionParams(model="m", messages=[q.ChatMessage(role="user", content="hi")])
    return lambda: provider.complete_stream(params, lambda chunk: None)


def a2a_call(q, url):
    from quillmar_engine import a2a

    client = a2a.A2AClient(url)
    return lambda: client.send_message("hi")


def mcp_http_call(q, url):
    from quillmar_engine import mcp

    client = mcp.MCPClient(url + "/mcp")
    return lambda: client.call_tool("lookup", {})


def mcp_stdio_call(q, url):
    from quillmar_engine import mcp

    client = mcp.MCPClient([sys.executable, FAULTY_STDIO_SERVER, "stall"])
    client.initialize()
    return lambda: client.call_tool("stall", {})


def artifact_call(q, url):
    import _quillmar_testing

    provider = _quillmar_testing.make_http_artifact_provider(url, bearer_token="t", request_timeout_ms=60000)
    return lambda: provider.execute(q.ArtifactRequest(operation="render"))


class Waiting:
    """Makes the call for the run's Python code, counting the calls that have not returned yet."""

    def __init__(self, call):
        self.call = call
        self.made = 0
        self.waiting = 0
        self.changed = threading.Condition()

    def __call__(self):
        with self.changed:
            self.made += 1
            self.waiting += 1
        try:
            return self.call()
        finally:
            with self.changed:
                self.waiting -= 1
                self.changed.notify_all()

    def all_returned(self, timeout):
        with self.changed:
            return self.changed.wait_for(lambda: self.made and not self.waiting, timeout)


# ---- where the run calls Python code that makes the call --------------------------------------------

def python_node(q, waiting, workers=1, paused=False):
    class Asks(q.GraphNode):
        def run(self, input):
            waiting()
            return [q.ChannelWrite("out", "late")]

    type_name = unique("asks")
    q.NodeFactory.register_type(type_name, lambda name, config, ctx: Asks(name))
    nodes = {name: {"type": type_name} for name in ("a", "b")[:workers]}
    definition = {"topology_version": 1, "channels": {"out": {"reducer": "append", "default": []}},
                  "nodes": nodes,
                  "edges": [e for name in nodes for e in ({"from": "__start__", "to": name},
                                                          {"from": name, "to": "__end__"})]}
    if paused:
        definition["interrupt_before"] = list(nodes)
    engine = q.GraphEngine.compile(definition, q.NodeContext())
    if workers > 1:
        engine.set_worker_count(workers)
    return engine, {}


def pooled_nodes(q, waiting):
    return python_node(q, waiting, workers=2)


def dispatched(q, tool, gate=None):
    ctx = q.NodeContext()
    ctx._pytools = [tool]
    definition = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"tools": {"type": "tool_dispatch"}},
                  "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, ctx)
    if gate:
        engine.set_tool_gate(gate)
    call = {"id": "c1", "type": "function", "function": {"name": "lookup", "arguments": "{}"}}
    return engine, {"messages": [{"role": "assistant", "content": "", "tool_calls": [call]}]}


def tool_class(q, base, waiting):
    class Lookup(base):
        def get_definition(self):
            return q.ChatTool(name="lookup", description="looks up", parameters={"type": "object"})

        def get_name(self):
            return "lookup"

        def execute(self, args):
            waiting()
            return "found"

    return Lookup()


def python_tool(q, waiting):
    return dispatched(q, tool_class(q, object, waiting))


def async_tool(q, waiting):
    return dispatched(q, tool_class(q, q.AsyncTool, waiting))


def tool_gate(q, waiting):
    return dispatched(q, tool_class(q, object, str), gate=lambda call, gctx: waiting() and q.ToolDecision.allow())


def python_provider(q, waiting):
    class Relay(q.Provider):
        def complete(self, params):
            waiting()
            return completion(q, "late")

        def get_name(self):
            return "relay"

    ctx = q.NodeContext(model="m")
    ctx.provider = Relay()
    return q.GraphEngine.compile(agent_graph("relay"), ctx), {"messages": ASK}


# ---- how the run is started and stopped ---------------------------------------------------------

def stop_later(token):
    timer = threading.Timer(STOP_AT, token.cancel)
    timer.start()
    return timer


def run(q, engine, run_input, stop):
    config = q.RunConfig("t", input=run_input)
    if stop == "deadline":
        return engine.run(config, q.RunMetadata(timeout_ms=int(STOP_AT * 1000)))
    config.cancel_token = q.CancelToken()
    stop_later(config.cancel_token)
    return engine.run(config)


def resume_from(q, engine, run_input, stop):
    engine.set_checkpoint_store(q.InMemoryCheckpointStore())
    paused = engine.run(q.RunConfig("t", input=run_input))
    assert paused.interrupted
    config = q.RunConfig("t")
    if stop == "deadline":
        return engine.resume_from(config, paused.checkpoint_id, None, q.RunMetadata(timeout_ms=int(STOP_AT * 1000)))
    config.cancel_token = q.CancelToken()
    stop_later(config.cancel_token)
    return engine.resume_from(config, paused.checkpoint_id)


def run_stream(q, engine, run_input, stop):
    config = q.RunConfig("t", input=run_input)
    config.cancel_token = q.CancelToken()
    stop_later(config.cancel_token)
    return engine.run_stream(config, lambda event: None)


def run_async(q, engine, run_input, stop, stream=False):
    config = q.RunConfig("t", input=run_input)
    config.cancel_token = q.CancelToken()
    stop_later(config.cancel_token)

    async def go():
        if stream:
            return await engine.run_stream_async(config, lambda event: None)
        return await engine.run_async(config)

    return asyncio.run(go())


def run_stream_async(q, engine, run_input, stop):
    return run_async(q, engine, run_input, stop, stream=True)


def paused_node(q, waiting):
    return python_node(q, waiting, paused=True)


def stops_in_time(q, make_call, url, caller, entry=run, stop="deadline"):
    waiting = Waiting(make_call(q, url))
    engine, run_input = caller(q, waiting)
    expected = r"^deadline exceeded" if stop == "deadline" else r"^run cancelled"
    with pytest.raises(RuntimeError, match=expected):
        entry(q, engine, run_input, stop)  # its peer never answers
    assert waiting.all_returned(CALLS_END), \
        f"{waiting.waiting} of the {waiting.made} calls the Python code made still wait"


@pytest.mark.parametrize("make_call", [model_call, streamed_model_call, a2a_call, mcp_http_call, mcp_stdio_call,
                                       artifact_call])
def test_the_calls_of_a_python_node_end_at_the_run_deadline(q, silent_url, make_call):
    stops_in_time(q, make_call, silent_url, python_node)


@pytest.mark.parametrize("caller", [pooled_nodes, python_tool, async_tool, tool_gate, python_provider])
def test_every_kind_of_python_code_sees_the_run_deadline(q, silent_url, caller):
    stops_in_time(q, model_call, silent_url, caller)


@pytest.mark.parametrize("entry, stop", [(run, "deadline"), (run, "cancel"), (resume_from, "deadline"),
                                         (resume_from, "cancel"), (run_stream, "cancel"), (run_async, "cancel"),
                                         (run_stream_async, "cancel")])
def test_every_entry_point_hands_its_stop_to_python_code(q, silent_url, entry, stop):
    stops_in_time(q, model_call, silent_url, paused_node if entry is resume_from else python_node, entry, stop)
