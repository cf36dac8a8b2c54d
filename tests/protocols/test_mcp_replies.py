"""MCP over HTTP against a scripted endpoint: replies framed otherwise than their content type says,
streams that end early, replies that answer other requests, server requests, and records whose
members have the wrong type."""
import http.server
import json
import select
import threading
import time

import pytest

from protocol_peers import LocalHttpServer, send_body
from quillmar_engine import mcp

INITIALIZED = {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "scripted"}}
RESULTS = {"initialize": INITIALIZED, "tools/list": {"tools": []}, "tools/call": {"content": []}}


class ScriptedEndpoint(LocalHttpServer):
    """Answers each JSON-RPC method with a scripted result (or a function of the request's params that
    gives it), or a (content type, body) written whole
    without a length before the connection closes; $ID, $PREV and $RESULT in a body become the
    request's id, the id before it and the method's usual result. The client's answers to server
    requests are counted and held open until the client closes them."""

    def __init__(self):
        self.replies = dict(RESULTS)
        self.answers = self.open_answers = self.most_open_answers = 0
        lock = threading.Lock()
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                message = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                if "method" not in message:
                    return self.hold_answer()
                if "id" not in message:
                    self.send_response(202)
                    self.end_headers()
                    return
                reply = endpoint.replies[message["method"]]
                if callable(reply):
                    reply = reply(message.get("params") or {})
                if not isinstance(reply, tuple):
                    return send_body(self, {"jsonrpc": "2.0", "id": message["id"], "result": reply})
                content_type, body = reply
                body = body.replace(b"$ID", str(message["id"]).encode())
                body = body.replace(b"$PREV", str(message["id"] - 1).encode())
                send_body(self, body.replace(b"$RESULT", json.dumps(RESULTS[message["method"]]).encode()),
                          content_type, length=False)

            def do_DELETE(self):
                self.send_response(405)
                self.end_headers()

            def hold_answer(self):
                with lock:
                    endpoint.answers += 1
                    endpoint.open_answers += 1
                    endpoint.most_open_answers = max(endpoint.most_open_answers, endpoint.open_answers)
                select.select([self.connection], [], [], 60)  # until the client closes the connection
                with lock:
                    endpoint.open_answers -= 1
                self.close_connection = True

        super().__init__(Handler)
        self.url += "/mcp"


@pytest.fixture
def endpoint():
    running = ScriptedEndpoint()
    yield running
    running.close()


RESPONSE = b'{"jsonrpc": "2.0", "id": $ID, "result": $RESULT}'
NOTICE = b'{"jsonrpc": "2.0", "method": "notifications/message", "params": {}}'
PREVIOUS = b'{"jsonrpc": "2.0", "id": $PREV, "result": $RESULT}'
FOREIGN = b'{"jsonrpc": "2.0", "id": 999, "error": {"code": 1, "message": "m"}}'
ANOTHER = r"the MCP server sent a response to another request \(id {}\)"
SECOND = "the MCP server sent a second response to the request"
NOT_A_MESSAGE = "the MCP server's reply holds an item that is not a JSON-RPC message"


def event(data):
    return b"event: message\ndata: " + data + b"\n\n"


def batch(*items):
    return b"[" + b", ".join(items) + b"]"


@pytest.mark.parametrize("content_type, body, message", [
    ("application/json", event(RESPONSE), "the MCP server's reply does not match its content type 'application/json'"),
    ("text/event-stream", RESPONSE, "the MCP server's reply does not match its content type 'text/event-stream'"),
    ("text/plain", RESPONSE, "the MCP server's reply does not match its content type 'text/plain'"),
    ("text/event-stream", b"", "the MCP server's event stream ended before the response to the request"),
    ("text/event-stream", event(NOTICE), "the MCP server's event stream ended before the response to the request"),
    ("text/event-stream", event(b"{not json"), "the MCP server sent malformed JSON in its event stream"),
    ("application/json", NOTICE, "the MCP server's reply holds no response to the request"),
    ("application/json", batch(PREVIOUS, RESPONSE), ANOTHER.format(r"\d+")),
    ("text/event-stream", event(PREVIOUS) + event(RESPONSE), ANOTHER.format(r"\d+")),
    ("application/json", FOREIGN, ANOTHER.format(999)),
    ("text/event-stream", event(FOREIGN), ANOTHER.format(999)),
    ("application/json", RESPONSE.replace(b"$ID", b'"$ID"'), ANOTHER.format('"\\d+"')),
    ("application/json", b'{"jsonrpc": "2.0", "result": {}}', ANOTHER.format("null")),
    ("application/json", batch(RESPONSE, RESPONSE), SECOND),
    ("text/event-stream", event(batch(RESPONSE, RESPONSE)), SECOND),
    ("application/json", batch(b"1", RESPONSE), NOT_A_MESSAGE),
    ("application/json", batch(b'"x"', RESPONSE), NOT_A_MESSAGE),
    ("text/event-stream", event(b"null") + event(RESPONSE), NOT_A_MESSAGE),
    ("application/json", batch(b'{"jsonrpc": "2.0"}', RESPONSE), NOT_A_MESSAGE),
    ("application/json", batch(b'{"jsonrpc": "2.0", "id": 5, "method": 7}', RESPONSE), NOT_A_MESSAGE),
], ids=["json type, event body", "event type, json body", "other type", "stream closed after its headers",
        "stream without the response", "malformed event", "json without the response",
        "previous id first", "previous id first, stream", "only a foreign response", "only a foreign response, stream",
        "id as text", "no id", "two responses", "two responses, stream", "number item", "text item",
        "null event", "empty object", "method of the wrong type"])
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


@pytest.mark.parametrize("content_type, frame", [
    ("application/json", lambda items: batch(*items)),
    ("text/event-stream", lambda items: b"".join(event(item) for item in items)),
], ids=["json", "stream"])
@pytest.mark.parametrize("closing", ["limit", "close"])
def test_server_requests_are_answered_a_few_at_a_time_and_never_outlive_their_limit(
        endpoint, content_type, frame, closing):
    pings = [b'{"jsonrpc": "2.0", "id": "p%d", "method": "ping"}' % n for n in range(300)]
    endpoint.replies["tools/list"] = (content_type, frame(pings + [RESPONSE]))
    client = mcp.MCPClient(endpoint.url)
    assert client.list_tools().tools == []
    deadline = time.monotonic() + 10
    while endpoint.answers < 4 and time.monotonic() < deadline:
        time.sleep(0.01)
    if closing == "close":
        del client
    deadline = time.monotonic() + 20  # well past the answers' own two-second limit
    while endpoint.open_answers and time.monotonic() < deadline:
        time.sleep(0.05)
    assert endpoint.open_answers == 0
    assert endpoint.answers == endpoint.most_open_answers == 4


def pages(count, tools=0, description=0, cursor=0, same_cursor=False):
    """tools/list pages 0..count-1, each with `tools` tools whose descriptions have `description`
    bytes, and a next cursor of at least `cursor` bytes (the same one each time when `same_cursor`)."""
    def page(params):
        number = int(params.get("cursor", "0").split(":")[0])
        result = {"tools": [{"name": f"t{number}-{n}", "description": "d" * description} for n in range(tools)]}
        if number + 1 < count:
            result["nextCursor"] = f"{1 if same_cursor else number + 1}:" + "c" * cursor
        return result
    return page


@pytest.mark.parametrize("catalogue, message", [
    (pages(10, tools=1, description=8 << 20), "the server's catalogue exceeds 67108864 bytes"),
    (pages(10, cursor=8 << 20), "the server's catalogue exceeds 67108864 bytes"),
    (pages(6, tools=20000), "the server's catalogue holds more than 100000 tools"),
    (pages(5, cursor=1 << 20, same_cursor=True), "the server repeated a cursor; the catalogue never ends"),
], ids=["large tools", "large cursors", "many tools", "a long cursor repeated"])
def test_the_whole_catalogue_is_bounded(endpoint, catalogue, message):
    endpoint.replies["tools/list"] = catalogue
    client = mcp.MCPClient(endpoint.url)
    with pytest.raises(mcp.MCPError, match=f"^tools/list: {message}$"):
        client.get_tool_definitions()
    endpoint.replies["tools/list"] = pages(3, tools=2, cursor=1 << 20)
    assert len(client.get_tools()) == 6
