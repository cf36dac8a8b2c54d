"""MCP tools inside a graph: an llm_call + tool_dispatch agent calls them like any other tool, and a
call the server never answers ends with the run."""
import datetime
import json
import os
import sys
import threading
import time
import uuid

import pytest

import quillmar_engine as q
from quillmar_engine import mcp

from protocol_peers import FAULTY_STDIO_SERVER
from tests.agent_graph import agent_graph

AGENT = agent_graph("mcp-agent")
ASK = {"messages": [{"role": "user", "content": "go"}]}


class Scripted(q.Provider):
    """Asks for the given tool calls once, then answers with the tool results it was sent."""

    def __init__(self, calls):
        super().__init__()
        self.calls = calls
        self.offered = []

    def complete(self, params):
        self.offered.append(sorted(t.name for t in params.tools))
        reply = q.ChatCompletion()
        reply.message.role = "assistant"
        if params.messages[-1].role == "tool":
            reply.message.content = " | ".join(m.content for m in params.messages if m.role == "tool")
        else:
            for i, (name, args) in enumerate(self.calls):
                reply.message.tool_calls.append(q.ToolCall(id=f"c{i}", name=name, arguments=json.dumps(args)))
        return reply

    def get_name(self):
        return "scripted"


def run_agent(ctx, calls, controller=None):
    provider = Scripted(calls)
    ctx.provider = provider
    engine = q.GraphEngine.compile(AGENT, ctx)
    if controller is not None:
        engine.set_tool_execution_controller(controller)
    result = engine.run(q.RunConfig("t", input=ASK))
    return provider, result.output["channels"]["messages"]["value"][-1]["content"]


def test_tools_given_to_the_context_reach_the_model_and_answer_it(make_mcp_client):
    client = make_mcp_client()
    provider, answer = run_agent(q.NodeContext(tools=client.get_tools()), [("echo", {"text": "hi from mcp"})])
    assert answer == "hi from mcp"
    assert "echo" in provider.offered[0] and "rendezvous" in provider.offered[0]


def test_mcp_and_python_tools_mix_in_pytools(stdio_client):
    class Upper:
        def get_definition(self):
            return q.ChatTool(name="upper", description="upper-cases text", parameters={"type": "object"})

        def get_name(self):
            return "upper"

        def execute(self, args):
            return args["text"].upper()

    ctx = q.NodeContext()
    ctx._pytools = [*stdio_client.get_tools(), Upper()]
    _, answer = run_agent(ctx, [("echo", {"text": "a"}), ("upper", {"text": "b"})])
    assert answer == "a | B"


@pytest.mark.parametrize("mcp_transport", ["stdio"], indirect=True)
def test_two_slow_calls_overlap_under_a_reentrant_policy(make_mcp_client):
    group = uuid.uuid4().hex
    policy = q.ToolExecutionPolicy()
    policy.concurrency = q.ToolConcurrency.Reentrant
    registry = q.ToolExecutionPolicyRegistry()
    registry.upsert("rendezvous", policy)
    ctx = q.NodeContext(tools=make_mcp_client().get_tools())
    _, answer = run_agent(ctx, [("rendezvous", {"group": group, "parties": 2})] * 2,
                          q.ToolExecutionController(registry))
    # Each call answers "overlapped" only while the other is in progress on the server.
    assert answer == "overlapped | overlapped"


STOP_AFTER = 1.0  # seconds into the run


def no_limit():
    config = mcp.MCPClientConfig()
    config.request_timeout = datetime.timedelta(0)
    return config


def run_stopped(engine, stop, tools):
    """Runs `engine` once, stopped STOP_AFTER seconds in by its deadline or its cancel token, and checks
    that it failed with that stop while an MCP tool named by the `tools` pattern ran (the server never
    answers it)."""
    config, metadata = q.RunConfig("t", input=ASK), None
    if stop == "deadline":
        metadata = q.RunMetadata(timeout_ms=int(STOP_AFTER * 1000))
    else:
        config.cancel_token = q.CancelToken()
        threading.Timer(STOP_AFTER, config.cancel_token.cancel).start()
    words = "deadline exceeded" if stop == "deadline" else "run cancelled"
    with pytest.raises(RuntimeError, match=rf"^{words} \(while MCP tool '{tools}' ran\)"):
        engine.run(config, metadata)


@pytest.mark.parametrize("stop", ["deadline", "cancel"])
@pytest.mark.parametrize("mcp_transport, limit", [("stdio", "default"), ("http-sse", "default"), ("http-sse", 0),
                                                  ("http-json", 0)], indirect=["mcp_transport"])
def test_a_call_the_server_never_answers_ends_with_the_run(make_mcp_client, tmp_path, stop, limit):
    marks = tmp_path / "marks"
    client = make_mcp_client(**({"config": no_limit()} if limit == 0 else {}))
    ctx = q.NodeContext(tools=client.get_tools())
    ctx.provider = Scripted([("stall", {"marks": str(marks)})])
    run_stopped(q.GraphEngine.compile(AGENT, ctx), stop, "stall")
    for _ in range(200):  # the server was told: its handler was cancelled
        if os.path.exists(marks):
            break
        time.sleep(0.05)
    assert marks.read_text() == "cancelled\n"
    assert client.call_tool("echo", {"text": "again"})["content"][0]["text"] == "again"


@pytest.mark.parametrize("stop", ["deadline", "cancel"])
def test_a_call_to_a_server_that_stopped_reading_ends_with_the_run(stop):
    """The server stops reading its input while the run sends it a call far larger than a pipe holds:
    the run stops at once all the same, nothing half-written is left behind, and once the server
    reads again the session answers the next call."""
    client = mcp.MCPClient([sys.executable, FAULTY_STDIO_SERVER, "deaf"])
    ctx = q.NodeContext(tools=client.get_tools())
    ctx.provider = Scripted([("stall", {}), ("echo", {"text": "x" * (1 << 20)})])
    run_stopped(q.GraphEngine.compile(AGENT, ctx), stop, "(stall|echo)")
    assert client.call_tool("echo", {"text": "again"})["content"][0]["text"] == "again"
