"""Feeds one public entry a JSON value nested DEPTH levels deep, in a child interpreter.

    python deep_json_cases.py CASE

prints "raised <type>: <message>" when the entry raised, "returned" when it did not; a crash shows
as the child's exit status. Deep values are built as text or in loops, so Python never recurses.
"""
import asyncio
import http.server
import os
import sqlite3
import sys
import tempfile
import threading

import quillmar_engine as q
from quillmar_engine import a2a, mcp

DEPTH = 100_000
DEEP = "[" * DEPTH + "]" * DEPTH
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)
from tests.agent_graph import agent_graph  # noqa: E402

ASK = {"messages": [{"role": "user", "content": "go"}]}


def deep_list(depth=DEPTH):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def serve(body, content_type="application/json"):
    """A local server answering every GET and POST with `body`; returns its base URL."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            payload = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        do_GET = do_POST = answer

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}"


class DeepToolCalls(q.Provider):
    """Asks for the tool `lookup` with arguments {"q": <DEPTH-deep array>}."""

    def complete(self, params):
        reply = q.ChatCompletion()
        reply.message.role = "assistant"
        if params.messages[-1].role == "tool":
            reply.message.content = "done"
        else:
            reply.message.tool_calls = [q.ToolCall(id="c1", name="lookup", arguments='{"q": ' + DEEP + "}")]
        return reply

    def get_name(self):
        return "deep"


class Lookup:
    def get_definition(self):
        return q.ChatTool(name="lookup", description="looks things up", parameters={"type": "object"})

    def get_name(self):
        return "lookup"

    def execute(self, args):
        return "found"


def agent(provider, workers=0):
    ctx = q.NodeContext()
    ctx.provider = provider
    ctx._pytools = [Lookup()]
    engine = q.GraphEngine.compile(agent_graph(), ctx, q.InMemoryCheckpointStore())
    if workers:
        engine.set_worker_count(workers)
    return engine


def hook_template_run(run, workers=0):
    """An agent whose hook would embed the deep tool arguments in a template string, run by `run`: the
    arguments are outside input, answered to the model as an error, so neither the tool nor the hook
    ever sees them and the run completes."""
    mapper = q.HookInputMapper()
    mapper.kind = q.HookInputMapperKind.Template
    mapper.value_template = {"line": "asked for {{/arguments/q}} now"}
    data = q.HookDefinitionData()
    data.definition_id = "deep"
    data.target_id = "rec"
    data.phase = q.HookPhase.BeforeToolExecution
    data.failure_mode = q.HookFailureMode.Continue
    data.input_mapper = mapper
    engine = agent(DeepToolCalls(), workers)
    hooked = []
    record = lambda *a: hooked.append(a)  # noqa: E731
    engine.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)], {"rec": record}))
    messages = run(engine).output["channels"]["messages"]["value"]
    answers = [m["content"] for m in messages if m["role"] == "tool"]
    assert answers == ["Error: the arguments of tool 'lookup' nest deeper than 1000 levels"], answers
    assert hooked == [] and messages[-1]["content"] == "done"


def run_sync(engine):
    return engine.run(q.RunConfig("t", input=ASK))


def run_async(engine):
    async def main():
        return await engine.run_async(q.RunConfig("t", input=ASK))

    return asyncio.run(main())


def graph_writing(value):
    """A one-node graph whose Python node writes `value` to the channel "out"."""

    class Writer(q.GraphNode):
        def run(self, input):
            return [q.ChannelWrite("out", value)]

    q.NodeFactory.register_type("deep_writer", lambda name, config, ctx: Writer(name))
    return {"topology_version": 1, "name": "deep", "nodes": {"n": {"type": "deep_writer"}},
            "channels": {"out": {}, "messages": {"reducer": "append", "default": []}},
            "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}


def python_node_value(run):
    engine = q.GraphEngine.compile(graph_writing(deep_list()), q.NodeContext())
    engine.set_worker_count(4)
    run(engine)


def http_provider(body, content_type):
    url = serve(body, content_type)
    provider = q.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True)
    engine = q.GraphEngine.compile(agent_graph(), context_with(provider))
    engine.run(q.RunConfig("t", input=ASK))


def context_with(provider):
    ctx = q.NodeContext()
    ctx.provider = provider
    return ctx


def tampered_sqlite_row():
    path = os.path.join(tempfile.mkdtemp(), "runs.db")
    store = q.SqliteCheckpointStore(path)
    q.GraphEngine.compile(graph_writing(1), q.NodeContext(), store).run(q.RunConfig("t"))
    with sqlite3.connect(path) as db:
        db.execute("UPDATE quillmar_checkpoints SET channels = ?", ('{"inline": ' + DEEP + "}",))
    q.SqliteCheckpointStore(path).load_latest("t")


def deep_program_javascript():
    text = "let v = 1; for (let i = 0; i < 1500; i++) v = [v]; program({steps: [output(v)]});"
    snapshot = q.ProgramRegistryBuilder().build()
    q.ProgramCompiler(snapshot).compile(q.ProgramSource.from_javascript("deep.js", text))


def deep_definition(entry):
    definition = {"topology_version": 1, "name": "deep", "channels": {"out": {"default": deep_list()}},
                  "nodes": {}, "edges": []}
    entry(definition)


# Answers the first message with one line of deep JSON.
STDIO_SERVER = f"import sys; sys.stdin.readline(); print('[' * {DEPTH} + ']' * {DEPTH}, flush=True); sys.stdin.read()"

CASES = {
    "hook template mapper in an agent run": lambda: hook_template_run(run_sync),
    "hook template mapper with a worker pool": lambda: hook_template_run(run_sync, workers=4),
    "hook template mapper in run_async": lambda: hook_template_run(run_async),
    "python node value with a worker pool": lambda: python_node_value(run_sync),
    "python node value in run_async": lambda: python_node_value(run_async),
    "hook definition record": lambda: q.HookDefinition.parse('{"record":' + DEEP + "}"),
    "runtime history record": lambda: q.RuntimeHistoryRecord.parse('{"record":' + DEEP + "}"),
    "program source record": lambda: q.ProgramSource.parse('{"source":' + DEEP + "}"),
    "program bundle record": lambda: q.ProgramBundle.parse('{"type":' + DEEP + "}"),
    "program document from javascript": deep_program_javascript,
    "http provider json reply": lambda: http_provider(
        '{"choices": [{"message": {"role": "assistant", "content": ' + DEEP + "}}]}", "application/json"),
    "http provider stream event": lambda: http_provider("data: " + DEEP + "\n\n", "text/event-stream"),
    "mcp http reply": lambda: mcp.MCPClient(serve(DEEP) + "/mcp").list_tools(),
    "mcp stdio reply": lambda: mcp.MCPClient([sys.executable, "-c", STDIO_SERVER]).list_tools(),
    "a2a agent card": lambda: a2a.A2AClient(serve(DEEP)).fetch_agent_card(),
    "a2a reply": lambda: a2a.A2AClient(serve(DEEP)).send_message("hi", "", "ctx"),
    "sqlite checkpoint row": tampered_sqlite_row,
    "validate a definition": lambda: deep_definition(q.validate),
    "compile a definition": lambda: deep_definition(lambda d: q.GraphEngine.compile(d, q.NodeContext())),
}

if __name__ == "__main__":
    try:
        CASES[sys.argv[1]]()
    except BaseException as error:  # noqa: B902 - reported to the parent test
        print(f"raised {type(error).__name__}: {str(error)[:300]}", flush=True)
    else:
        print("returned", flush=True)
