"""MCP tool server built on the official MCP Python SDK, for the client tests.

    python mcp_server.py stdio [--calls FILE]
    python mcp_server.py http [--json] [--token TOKEN] [--log FILE]

The HTTP form binds 127.0.0.1 on a free port and prints "PORT <n>" once it listens. With --token
every request must carry "Authorization: Bearer TOKEN" (401 otherwise). With --log each HTTP request
is appended to FILE as one JSON line (method, session id, protocol version, whether the token
matched), never the token itself. With --calls each tools/call is appended to FILE as one JSON line
(name, arguments). The `fail` tool raises with its `backwards` argument read backwards when given one
(so that a text a test looks for is in the answer only, never in the call).
"""
import argparse
import asyncio
import contextlib
import json
import os
import socket
import sys

import mcp.types as types
from mcp.server.lowlevel import Server

PAGE_SIZE = 10
FILLERS = 22  # with the named tools below, enough for three pages

server = Server("quillmar-test-peer", version="1.0.0", instructions="Tools for the quillmar MCP client tests.")

NAMED_TOOLS = [
    types.Tool(
        name="echo",
        title="Echo",
        description="Returns its text.",
        inputSchema={"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]},
        annotations=types.ToolAnnotations(readOnlyHint=True, idempotentHint=True),
        icons=[types.Icon(src="https://example.invalid/echo.png", mimeType="image/png", sizes=["48x48"])],
        execution=types.ToolExecution(taskSupport="forbidden"),
        _meta={"quillmar/test": "echo-meta"},
    ),
    types.Tool(
        name="add",
        description="Adds two numbers.",
        inputSchema={"type": "object", "properties": {"a": {"type": "number"}, "b": {"type": "number"}},
                     "required": ["a", "b"]},
        outputSchema={"type": "object", "properties": {"sum": {"type": "number"}}, "required": ["sum"]},
    ),
    types.Tool(name="fail", description="Always fails.", inputSchema={"type": "object", "properties": {}}),
    types.Tool(
        name="rendezvous",
        description="Answers 'overlapped' once `parties` calls of one group are in progress together, "
                    "'alone' when they never are.",
        inputSchema={"type": "object", "properties": {"group": {"type": "string"}, "parties": {"type": "integer"}},
                     "required": ["group"]},
    ),
    types.Tool(name="arguments", description="Returns the arguments it got as JSON text.",
               inputSchema={"type": "object"}),
    types.Tool(name="pid", description="Returns the server's process id.", inputSchema={"type": "object"}),
    types.Tool(name="stall", description="Never answers. When the call is cancelled, appends a line to the file "
                                         "named by `marks`.",
               inputSchema={"type": "object", "properties": {"marks": {"type": "string"}}, "required": ["marks"]}),
]
TOOLS = NAMED_TOOLS + [
    types.Tool(name=f"filler_{i:02d}", description=f"Filler tool {i}.", inputSchema={"type": "object"})
    for i in range(FILLERS)
]

_arrivals = {}
_arrived = None
_calls_path = None


@server.list_tools()
async def list_tools(request: types.ListToolsRequest) -> types.ListToolsResult:
    if request is None:  # the SDK refreshing its own cache of the catalogue
        return types.ListToolsResult(tools=TOOLS)
    cursor = request.params.cursor if request.params else None
    start = int(cursor) if cursor else 0
    end = start + PAGE_SIZE
    return types.ListToolsResult(tools=TOOLS[start:end], nextCursor=str(end) if end < len(TOOLS) else None,
                                 _meta={"page_start": start})


@server.call_tool()
async def call_tool(name, arguments):
    global _arrived
    if _calls_path:
        with open(_calls_path, "a") as calls:
            calls.write(json.dumps({"name": name, "arguments": arguments}) + "\n")
    if name == "echo":
        return [types.TextContent(type="text", text=arguments["text"])]
    if name == "add":
        return {"sum": arguments["a"] + arguments["b"]}
    if name == "fail":
        raise ValueError(arguments.get("backwards", "deksa sa deliaf loot liaf eht")[::-1])
    if name == "arguments":
        return [types.TextContent(type="text", text=json.dumps(arguments, sort_keys=True))]
    if name == "pid":
        return [types.TextContent(type="text", text=str(os.getpid()))]
    if name == "stall":
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            with open(arguments["marks"], "a") as marks:
                marks.write("cancelled\n")
            raise
    if name == "rendezvous":
        if _arrived is None:
            _arrived = asyncio.Condition()
        group, parties = arguments["group"], arguments.get("parties", 2)
        async with _arrived:
            _arrivals[group] = _arrivals.get(group, 0) + 1
            _arrived.notify_all()
            try:
                await asyncio.wait_for(_arrived.wait_for(lambda: _arrivals[group] >= parties), 20)
            except asyncio.TimeoutError:
                return [types.TextContent(type="text", text="alone")]
        return [types.TextContent(type="text", text="overlapped")]
    return [types.TextContent(type="text", text=f"filler {name}")]


async def run_stdio():
    from mcp.server.stdio import stdio_server

    async with stdio_server() as (read_stream, write_stream):
        await server.run(read_stream, write_stream, server.create_initialization_options())


def run_http(json_response, token, log_path):
    import uvicorn
    from mcp.server.streamable_http_manager import StreamableHTTPSessionManager
    from starlette.applications import Starlette
    from starlette.routing import Route

    manager = StreamableHTTPSessionManager(app=server, json_response=json_response)

    async def endpoint(scope, receive, send):
        headers = {k.decode("latin-1").lower(): v.decode("latin-1") for k, v in scope.get("headers", [])}
        authorized = token is None or headers.get("authorization") == f"Bearer {token}"
        if log_path:
            entry = {"method": scope["method"], "session": headers.get("mcp-session-id"),
                     "protocol": headers.get("mcp-protocol-version"), "authorized": authorized}
            with open(log_path, "a") as log:
                log.write(json.dumps(entry) + "\n")
        if not authorized:
            await send({"type": "http.response.start", "status": 401,
                        "headers": [(b"content-type", b"text/plain")]})
            await send({"type": "http.response.body", "body": b"unauthorized"})
            return
        await manager.handle_request(scope, receive, send)

    @contextlib.asynccontextmanager
    async def lifespan(app):
        async with manager.run():
            yield

    class Endpoint:
        async def __call__(self, scope, receive, send):
            await endpoint(scope, receive, send)

    app = Starlette(routes=[Route("/mcp", endpoint=Endpoint(), methods=["GET", "POST", "DELETE"])],
                    lifespan=lifespan)
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    config = uvicorn.Config(app, log_level="warning", lifespan="on")
    uv = uvicorn.Server(config)

    async def serve():
        task = asyncio.ensure_future(uv.serve(sockets=[sock]))
        while not uv.started:
            await asyncio.sleep(0.01)
        print(f"PORT {port}", flush=True)
        await task

    asyncio.run(serve())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("transport", choices=["stdio", "http"])
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--token")
    parser.add_argument("--log")
    parser.add_argument("--calls")
    args = parser.parse_args()
    global _calls_path
    _calls_path = args.calls
    if args.transport == "stdio":
        asyncio.run(run_stdio())
    else:
        run_http(args.json, args.token, args.log)


if __name__ == "__main__":
    sys.exit(main())
