"""MCP transport faults that the SDK server does not produce: stray output, early exit, oversized and
stalled replies, unreachable servers."""
import datetime
import http.server
import json
import os
import socket
import subprocess
import sys
import threading

import pytest

from protocol_peers import FAULTY_STDIO_SERVER, MCP_SERVER, engine_test_binary
from quillmar_engine import mcp

# The first test to need a peer builds its virtual environment.
pytestmark = pytest.mark.timeout(300)


def faulty(mode):
    return mcp.MCPClient([sys.executable, FAULTY_STDIO_SERVER, mode])


def test_stray_output_is_skipped_and_server_pings_are_answered():
    client = faulty("noisy")
    assert client.initialize()
    assert [t.name for t in client.list_tools().tools] == ["pong_received"]
    with pytest.raises(mcp.MCPError, match="no method tools/call"):
        client.call_tool("anything")


def test_server_exit_fails_pending_and_later_calls():
    client = faulty("exit")
    client.initialize()
    with pytest.raises(mcp.MCPError, match="exited with status 3"):
        client.list_tools()
    with pytest.raises(mcp.MCPError, match="exited with status 3"):
        client.call_tool("x")


def test_oversized_reply_is_refused():
    client = faulty("huge")
    with pytest.raises(mcp.MCPError, match="larger than"):
        client.list_tools()


def test_program_that_cannot_start():
    with pytest.raises(mcp.MCPError, match="cannot start"):
        mcp.MCPClient(["quillmar-no-such-program-anywhere"])
    with pytest.raises(mcp.MCPError):
        mcp.MCPClient([])


def test_stalled_http_server_times_out(silent_port):
    config = mcp.MCPClientConfig()
    config.request_timeout = datetime.timedelta(milliseconds=300)
    config.headers = [("Authorization", "Bearer stalled-secret")]
    client = mcp.MCPClient(f"http://127.0.0.1:{silent_port}/mcp", config)
    with pytest.raises(mcp.MCPError) as caught:
        client.initialize()
    assert "initialize" in str(caught.value) and "stalled-secret" not in str(caught.value)


@pytest.mark.parametrize("reply, expected", [
    ("http", "HTTP 401: bad credentials \\[redacted\\] in \\[redacted\\]$"),
    ("json-rpc", "initialize failed: bad credentials \\[redacted\\] in \\[redacted\\] \\(JSON-RPC error -32000\\)$"),
])
def test_an_error_reply_echoing_the_configured_token_is_redacted(reply, expected):
    token = "tok-5f1d2c3b4a596877"

    class Echo(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            text = "bad credentials " + token[3:-2] + " in " + self.headers["Authorization"]
            if reply == "http":
                status, body = 401, text.encode()
            else:
                status = 200
                body = json.dumps({"jsonrpc": "2.0", "id": request["id"],
                                   "error": {"code": -32000, "message": text}}).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        config = mcp.MCPClientConfig()
        config.headers = [("Authorization", "Bearer " + token)]
        with pytest.raises(mcp.MCPError, match=expected) as caught:
            mcp.MCPClient(f"http://127.0.0.1:{server.server_address[1]}/mcp", config).initialize()
        assert not any(token[at:at + 8] in str(caught.value) for at in range(len(token) - 7))
    finally:
        server.shutdown()
        server.server_close()


def test_unreachable_http_server():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    with pytest.raises(mcp.MCPError, match="refused"):
        mcp.MCPClient(f"http://127.0.0.1:{port}/mcp").get_tools()


def test_engine_stdio_faults_and_async_overlap(mcp_python, start_server):
    """The engine's own tests: stdio faults under a short limit, two execute_async calls of an MCP tool
    awaited together on one thread, and calls that end with their run whatever the client's limit,
    against the SDK server over both transports."""
    http = start_server(mcp_python, MCP_SERVER, "http")
    env = {"QUILLMAR_TEST_MCP_SERVER": f"{mcp_python}\n{MCP_SERVER}",
           "QUILLMAR_TEST_MCP_URL": f"http://127.0.0.1:{http.port}/mcp", "PATH": "/usr/bin:/bin"}
    # A sanitized build's settings (scripts/asan-tests) apply to its engine binary as well.
    env.update({name: value for name, value in os.environ.items() if name.endswith("SAN_OPTIONS")})
    done = subprocess.run([engine_test_binary(), "--gtest_filter=Mcp*"], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "SKIPPED" not in done.stdout and "[  PASSED  ] 12 tests" in done.stdout


@pytest.fixture
def open_stream_server():
    """An MCP endpoint whose event streams stay open after the response, with a ping before it."""
    stop, pong = threading.Event(), threading.Event()

    class Endpoint(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            message = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            if "method" not in message:  # the client's answer to our ping
                if message == {"jsonrpc": "2.0", "id": "srv-1", "result": {}}:
                    pong.set()
                return self.empty(202)
            if "id" not in message:
                return self.empty(202)
            if message["method"] == "initialize":
                result = {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "open"}}
                body = event({"jsonrpc": "2.0", "id": message["id"], "result": result})
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Mcp-Session-Id", "session-1")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                return self.wfile.write(body)
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(event({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"}))
            self.wfile.write(event({"jsonrpc": "2.0", "id": message["id"], "result": {"tools": [{"name": "kept"}]}}))
            self.wfile.flush()
            stop.wait(30)  # the stream stays open

        def do_DELETE(self):
            self.empty(200)

        def empty(self, status):
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    def event(message):
        return f"event: message\ndata: {json.dumps(message)}\n\n".encode()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Endpoint)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    yield server.server_address[1], pong
    stop.set()
    server.shutdown()
    thread.join()
    server.server_close()


def test_event_stream_left_open_after_the_response(open_stream_server):
    port, pong = open_stream_server
    config = mcp.MCPClientConfig()
    config.request_timeout = datetime.timedelta(seconds=5)  # the stream outlives this
    client = mcp.MCPClient(f"http://127.0.0.1:{port}/mcp", config)
    assert [t.name for t in client.list_tools().tools] == ["kept"]
    assert pong.wait(20)  # the server's ping was answered
