"""Error texts that servers send, as the clients raise them: redacted, then cut to 300 bytes and "..." on
every path (a provider's JSON message, raw body and stream error; MCP over stdio and HTTP; A2A), and a
body that is no usable JSON quoted as text."""
import http.server
import json
import sys
import threading

import pytest

import quillmar_engine as q
from quillmar_engine import a2a, mcp

SECRET = "sk-live-0123456789abcdefABCDEF"
LONG = "token=" + SECRET + " " + "x" * 40_000 + " tail"  # within a stream line's 64 KiB
EXCERPT = "token=[redacted] " + "x" * (300 - len("token=[redacted] ")) + "..."


class Answer:
    """A local server answering every POST with answer(request) -> (status, content type, body bytes)."""

    def __init__(self, answer):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                status, content_type, body = answer(json.loads(raw))
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def json_rpc_error(request, message):
    return json.dumps({"jsonrpc": "2.0", "id": request["id"], "error": {"code": -32000, "message": message}}).encode()


def stream_error(message):
    return ("data: " + json.dumps({"error": {"message": message}}) + "\n\n").encode()


def provider_call(url):
    q.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True).complete(
        [{"role": "user", "content": "hi"}])


def provider_stream(url):
    params = q.CompletionParams(model="m", messages=[q.ChatMessage(role="user", content="hi")])
    q.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True).complete_stream(params, lambda c: None)


def mcp_http(url):
    mcp.MCPClient(url + "/mcp").initialize()


def a2a_send(url):
    a2a.A2AClient(url).send_message("hi", "", "ctx")


# surface: (answer for a server error text, call, what the raised message says before the text and after it)
SURFACES = {
    "provider json message": (lambda r, t: (400, "application/json", json.dumps({"error": {"message": t}}).encode()),
                              provider_call, "HTTP 400 from openai: ", ""),
    "provider raw body": (lambda r, t: (500, "text/plain", t.encode()), provider_call, "HTTP 500 from openai: ", ""),
    "provider stream error": (lambda r, t: (200, "text/event-stream", stream_error(t)), provider_stream,
                              "openai stream error: ", ""),
    "mcp http error": (lambda r, t: (500, "text/plain", t.encode()), mcp_http,
                       "initialize: the MCP server answered HTTP 500: ", ""),
    "mcp json-rpc error": (lambda r, t: (200, "application/json", json_rpc_error(r, t)), mcp_http,
                           "initialize failed: ", " (JSON-RPC error -32000)"),
    "a2a json-rpc error": (lambda r, t: (200, "application/json", json_rpc_error(r, t)), a2a_send,
                           "A2A message/send failed: ", " (JSON-RPC error -32000)"),
    "a2a http error": (lambda r, t: (500, "application/json", json.dumps({"error": t}).encode()), a2a_send,
                       "A2A message/send: the agent answered HTTP 500: ", ""),
}


def raised_by(surface, text):
    answer, call, _, _ = SURFACES[surface]
    server = Answer(lambda request: answer(request, text))
    try:
        with pytest.raises(RuntimeError) as raised:
            call(server.url)
    finally:
        server.close()
    return str(raised.value)


@pytest.mark.parametrize("surface", SURFACES)
def test_a_long_error_text_is_redacted_then_cut(surface):
    _, _, before, after = SURFACES[surface]
    assert raised_by(surface, LONG) == before + EXCERPT + after


@pytest.mark.parametrize("surface", SURFACES)
def test_a_nul_in_an_error_text_shows_as_an_escape_and_keeps_what_follows(surface):
    _, _, before, after = SURFACES[surface]
    assert raised_by(surface, "before\0after token=" + SECRET) == before + "before\\0after token=[redacted]" + after


def test_a_long_error_text_from_an_mcp_stdio_server_is_redacted_then_cut():
    server = ("import json, sys\n"
              "request = json.loads(sys.stdin.readline())\n"
              f"error = {{'code': -32000, 'message': {LONG!r}}}\n"
              "print(json.dumps({'jsonrpc': '2.0', 'id': request['id'], 'error': error}), flush=True)\n"
              "sys.stdin.read()\n")
    with pytest.raises(mcp.MCPError) as raised:
        mcp.MCPClient([sys.executable, "-c", server]).initialize()
    assert str(raised.value) == "initialize failed: " + EXCERPT + " (JSON-RPC error -32000)"


DEEP = "[" * 2000 + "]" * 2000


@pytest.mark.parametrize("body", [DEEP, '{"error": ' + DEEP + "}", '"overloaded"', "503", "[]"],
                         ids=["deep", "deep error member", "string", "number", "empty list"])
@pytest.mark.parametrize("surface, before", [
    ("provider raw body", "HTTP 500 from openai: "),
    ("mcp http error", "initialize: the MCP server answered HTTP 500: "),
    ("a2a http error", "A2A message/send: the agent answered HTTP 500: "),
])
def test_an_error_body_that_is_no_usable_json_is_quoted_as_text(surface, before, body):
    answer = lambda request: (500, "application/json", body.encode())  # noqa: E731
    server = Answer(answer)
    try:
        with pytest.raises(RuntimeError) as raised:
            SURFACES[surface][1](server.url)
    finally:
        server.close()
    assert str(raised.value) == before + body[:300] + ("..." if len(body) > 300 else "")


@pytest.mark.parametrize("body", [json.dumps({"error": "agent is overloaded"}), "agent is overloaded"],
                         ids=["json", "text"])
def test_an_a2a_http_error_shows_the_error_text_of_its_body(body):
    server = Answer(lambda request: (503, "application/json", body.encode()))
    try:
        with pytest.raises(RuntimeError) as raised:
            a2a_send(server.url)
    finally:
        server.close()
    assert str(raised.value) == "A2A message/send: the agent answered HTTP 503: agent is overloaded"
