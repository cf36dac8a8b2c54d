"""MCP over HTTP against a scripted endpoint: replies framed otherwise than their content type says,
streams that end early, and records whose members have the wrong type."""
import http.server
import json

import pytest

from protocol_peers import LocalHttpServer, send_body
from quillmar_engine import mcp

INITIALIZED = {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "scripted"}}
RESULTS = {"initialize": INITIALIZED, "tools/list": {"tools": []}, "tools/call": {"content": []}}


class ScriptedEndpoint(LocalHttpServer):
    """Answers each JSON-RPC method with a scripted result, or a (content type, body) written whole
    without a length before the connection closes; $ID and $RESULT in a body become the request's id
    and the method's usual result."""

    def __init__(self):
        self.replies = dict(RESULTS)
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                message = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                if "id" not in message:
                    self.send_response(202)
                    self.end_headers()
                    return
                reply = endpoint.replies[message["method"]]
                if not isinstance(reply, tuple):
                    return send_body(self, {"jsonrpc": "2.0", "id": message["id"], "result": reply})
                content_type, body = reply
                body = body.replace(b"$ID", str(message["id"]).encode())
                send_body(self, body.replace(b"$RESULT", json.dumps(RESULTS[message["method"]]).encode()),
                          content_type, length=False)

            def do_DELETE(self):
                self.send_response(405)
                self.end_headers()

        super().__init__(Handler)
        self.url += "/mcp"


@pytest.fixture
def endpoint():
    running = ScriptedEndpoint()
    yield running
    running.close()


RESPONSE = b'{"jsonrpc": "2.0", "id": $ID, "result": $RESULT}'
NOTICE = b'{"jsonrpc": "2.0", "method": "notifications/message", "params": {}}'


def event(data):
    return b"event: message\ndata: " + data + b"\n\n"


@pytest.mark.parametrize("content_type, body, message", [
    ("application/json", event(RESPONSE), "the MCP server's reply does not match its content type 'application/json'"),
    ("text/event-stream", RESPONSE, "the MCP server's reply does not match its content type 'text/event-stream'"),
    ("text/plain", RESPONSE, "the MCP server's reply does not match its content type 'text/plain'"),
    ("text/event-stream", b"", "the MCP server's event stream ended before the response to the request"),
    ("text/event-stream", event(NOTICE), "the MCP server's event stream ended before the response to the request"),
    ("text/event-stream", event(b"{not json"), "the MCP server sent malformed JSON in its event stream"),
    ("application/json", NOTICE, "the MCP server's reply holds no response to the request"),
], ids=["json type, event body", "event type, json body", "other type", "stream closed after its headers",
        "stream without the response", "malformed event", "json without the response"])
@pytest.mark.parametrize("method", ["initialize", "tools/list"])
def test_replies_that_do_not_carry_the_response_say_why(endpoint, method, content_type, body, message):
    endpoint.replies[method] = (content_type, body)
    client = mcp.MCPClient(endpoint.url)
    with pytest.raises(mcp.MCPError, match=f"^{method}: {message}$"):
        client.list_tools()


@pytest.mark.parametrize("content_type, body", [
    ("application/json", RESPONSE),
    ("text/event-stream", b": comment\n\ndata:\nid: 7\n\n" + event(NOTICE) + event(RESPONSE)),
    ("application/json; charset=utf-8", b"\r\n  " + RESPONSE),
], ids=["json", "stream with an empty event first", "json with parameters and leading blanks"])
def test_replies_framed_as_their_type_are_read(endpoint, content_type, body):
    endpoint.replies["tools/list"] = (content_type, body)
    assert mcp.MCPClient(endpoint.url).list_tools().tools == []


@pytest.mark.parametrize("method, result, message", [
    ("initialize", dict(INITIALIZED, capabilities=5), "initialize result: member 'capabilities' must be an object"),
    ("initialize", dict(INITIALIZED, serverInfo=[]), "initialize result: member 'serverInfo' must be an object"),
    ("tools/list", {"tools": [{"name": "t", "inputSchema": "x"}]},
     "tool definition: member 'inputSchema' must be an object"),
    ("tools/list", {"tools": [{"name": "t", "outputSchema": []}]},
     "tool definition: member 'outputSchema' must be an object"),
    ("tools/list", {"tools": [{"name": "t", "annotations": 1}]},
     "tool definition: member 'annotations' must be an object"),
    ("tools/list", {"tools": [{"name": "t", "icons": {}}]}, "tool definition: member 'icons' must be an array"),
    ("tools/list", {"tools": [], "_meta": "m"}, "tools/list result: member '_meta' must be an object"),
    ("tools/call", {"content": [1]}, "tools/call result: member 'content' must be an array of objects"),
    ("tools/call", {"content": [], "isError": "yes"}, "tools/call result: member 'isError' must be a boolean"),
    ("tools/call", {"content": [], "structuredContent": [1]},
     "tools/call result: member 'structuredContent' must be an object"),
])
def test_records_with_members_of_the_wrong_type_raise(endpoint, method, result, message):
    endpoint.replies[method] = result
    client = mcp.MCPClient(endpoint.url)
    with pytest.raises(mcp.MCPError, match=f"^{message}$"):
        client.call_tool_result("t", {}) if method == "tools/call" else client.list_tools()
