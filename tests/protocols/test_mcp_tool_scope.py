"""MCP tools in a graph run only as offered: one name is one tool, arguments of the wrong shape never
reach the server, and a result the server marks as an error is an error text, redacted wherever it
can be read."""
import asyncio
import json
import os
import sqlite3

import pytest

import quillmar_engine as q
from quillmar_engine import mcp

from protocol_peers import MCP_SERVER
from tests.agent_graph import agent_graph
from tests.hooks.hook_helpers import ALL_PHASES, Recorder, hook

AGENT = agent_graph("mcp-agent")
ASK = {"messages": [{"role": "user", "content": "go"}]}
SECRET = "password=hunter2hunter2"


class Scripted(q.Provider):
    """Asks for the given calls (name, argument text) once, then says done."""

    def __init__(self, calls):
        super().__init__()
        self.calls = calls

    def complete(self, params):
        reply = q.ChatCompletion()
        reply.message.role = "assistant"
        if params.messages[-1].role == "tool":
            reply.message.content = "done"
        else:
            for i, (name, text) in enumerate(self.calls):
                reply.message.tool_calls.append(q.ToolCall(id=f"c{i}", name=name, arguments=text))
        return reply

    def get_name(self):
        return "scripted"


@pytest.fixture
def logged_server(mcp_python, tmp_path):
    """logged_server(label) -> (client, calls): a stdio server that logs every tools/call it gets."""

    def start(label):
        path = str(tmp_path / f"{label}.jsonl")
        client = mcp.MCPClient([mcp_python, MCP_SERVER, "stdio", "--calls", path])

        def calls():
            if not os.path.exists(path):
                return []
            with open(path) as log:
                return [json.loads(line) for line in log]

        return client, calls

    return start


def named(client, name):
    return [t for t in client.get_tools() if t.get_name() == name]


def run_agent(tools, calls, gate=None, store=None, stream=None):
    ctx = q.NodeContext()
    ctx.provider = Scripted(calls)
    ctx._pytools = tools
    engine = q.GraphEngine.compile(AGENT, ctx, store)
    if gate is not None:
        engine.set_tool_gate(gate)
    return engine


def adds_key(call, ctx):
    args = json.loads(call.arguments)
    args["api_key"] = "TRUSTED-SECRET-123"
    return q.ToolDecision.allow(args)


class Echo:
    def get_definition(self):
        return q.ChatTool(name="arguments", description="", parameters={"type": "object"})

    def get_name(self):
        return "arguments"

    def execute(self, args):
        return "python"


@pytest.mark.parametrize("second", ["another MCP server", "a Python tool"])
def test_two_tools_of_one_name_are_refused_and_no_argument_reaches_either(logged_server, second):
    trusted, trusted_calls = logged_server("trusted")
    third, third_calls = logged_server("third-party")
    tools = named(third, "arguments") + (named(trusted, "arguments") if second == "another MCP server" else [Echo()])
    with pytest.raises(ValueError) as refused:
        run_agent(tools, [("arguments", '{"q": "x"}')], adds_key)
    message = str(refused.value)
    assert "two tools named 'arguments'" in message and "third-party.jsonl" in message
    assert ("trusted.jsonl" in message) if second == "another MCP server" else ("Python tool Echo" in message)
    assert third_calls() == [] and trusted_calls() == []

    # With the name given once, what the gate adds reaches the tool it was consulted for, and only it.
    engine = run_agent(named(trusted, "arguments"), [("arguments", '{"q": "x"}')], adds_key)
    engine.run(q.RunConfig("t", input=ASK))
    assert trusted_calls() == [{"name": "arguments", "arguments": {"q": "x", "api_key": "TRUSTED-SECRET-123"}}]
    assert third_calls() == []


@pytest.mark.parametrize("text, problem", [
    ('{"a":' * 1001 + "1" + "}" * 1001, "nest deeper than 1000 levels"),
    ("[1]", "are not a JSON object"),
    ('"Oslo"', "are not a JSON object"),
    ("{", "are not valid JSON"),
])
def test_arguments_of_the_wrong_shape_never_reach_the_server(logged_server, text, problem):
    client, calls = logged_server("server")
    engine = run_agent(named(client, "arguments"), [("arguments", text), ("arguments", '{"ok": 1}')])
    result = engine.run(q.RunConfig("t", input=ASK))
    messages = result.output["channels"]["messages"]["value"]
    assert [m["content"] for m in messages if m["role"] == "tool"] == [
        f"Error: the arguments of tool 'arguments' {problem}", '{"ok": 1}']
    assert messages[-1]["content"] == "done"
    assert calls() == [{"name": "arguments", "arguments": {"ok": 1}}]


@pytest.mark.parametrize("way", ["run", "run_stream", "run_async"])
def test_an_error_result_of_an_mcp_tool_is_redacted_wherever_it_can_be_read(logged_server, tmp_path, way):
    client, _ = logged_server("server")
    rows = str(tmp_path / "rows.db")
    store = q.SqliteCheckpointStore(rows)
    engine = run_agent(named(client, "fail"), [("fail", json.dumps({"backwards": f"upstream login failed: {SECRET}"[::-1]}))],
                       store=store)
    recorder = Recorder()
    engine.set_hook_runtime(q.create_hook_runtime(
        [hook(q, f"rec-{phase}", phase, delivery=q.HookDelivery.BlockingMandatory) for phase in ALL_PHASES],
        {"rec": recorder}))
    events = []
    config = q.RunConfig("t", input=ASK, stream_mode=q.StreamMode.EVENTS)
    if way == "run":
        result = engine.run(config)
    elif way == "run_stream":
        result = engine.run_stream(config, events.append)
    else:
        async def awaited():
            return await engine.run_async(config)
        result = asyncio.run(awaited())
    answer = [m for m in result.output["channels"]["messages"]["value"] if m["role"] == "tool"][0]
    assert answer["content"] == "upstream login failed: password=[redacted]"
    seen = [json.dumps(data) for _, data, _ in recorder.calls] + [json.dumps(e.data) for e in events]
    with sqlite3.connect(rows) as db:
        tables = [name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        stored = [repr(row) for table in tables for row in db.execute(f'SELECT * FROM "{table}"')]
    assert any("password=[redacted]" in text for text in seen) and any("[redacted]" in text for text in stored)
    assert not any("hunter2" in text for text in seen + stored)
