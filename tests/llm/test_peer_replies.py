"""Replies from misbehaving model servers: a stream that never ends, WebSocket frames that break the protocol."""
import http.server
import json
import threading

import pytest

from tests.conftest import run_python

from .conftest import ws_frame

LIMIT = 1 << 20
DELTA = {"type": "response.output_text.delta", "delta": "x" * 60000}
DONE = {"type": "response.completed", "response": {"status": "completed"}}

# A child interpreter measures its own peak memory around one call; the server runs in this process.
ENDLESS_CLIENT = r"""
import json, os, resource
import quillmar_engine as q

url, transport, entry = os.environ["PEER_URL"], os.environ["PEER_TRANSPORT"], os.environ["PEER_ENTRY"]
limit = int(os.environ["PEER_LIMIT"])
provider = q.SchemaProvider("openai-responses", base_url_override=url, allow_insecure_loopback=True,
                            use_websocket=transport == "websocket", max_stream_response_bytes=limit,
                            ws_max_message_payload_bytes=limit)
params = q.CompletionParams(model="m", messages=[q.ChatMessage(role="user", content="hi")])
graph = q.GraphEngine.compile(
    {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
     "nodes": {"agent": {"type": "llm_call"}},
     "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]},
    q.NodeContext(provider=provider, model="m"))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
error = None
try:
    if entry == "complete":
        provider.complete(params)
    elif entry == "complete_stream":
        provider.complete_stream(params, lambda chunk: None)
    else:
        graph.run(q.RunConfig("t1", input={"messages": [{"role": "user", "content": "hi"}]}))
except RuntimeError as raised:
    error = str(raised)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"error": error, "grown_kib": grown}))
"""


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


class ChunkedPeer:
    """Answers every POST with a chunked body: `prefix` once, then `pattern` over and over up to `cap` bytes."""

    def __init__(self):
        self.prefix = b""
        self.pattern = chunk(f"data: {json.dumps(DELTA)}\n\n".encode())  # text deltas that never complete
        self.cap = 256 << 20
        self.sent = 0
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                block = peer.pattern * max(1, 65536 // len(peer.pattern))
                try:
                    self.wfile.write(peer.prefix)
                    while peer.sent < peer.cap:
                        self.wfile.write(block)
                        peer.sent += len(block)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def chunked_peer():
    peer = ChunkedPeer()
    yield peer
    peer.close()


@pytest.mark.parametrize("entry", ["complete", "complete_stream", "graph run"])
@pytest.mark.parametrize("transport", ["sse", "websocket"])
def test_an_endless_stream_stops_at_the_response_limit(request, ws_server, transport, entry):
    if transport == "websocket":
        ws_server.endless = DELTA
        url = ws_server.url
    else:
        url = request.getfixturevalue("chunked_peer").url
    done = run_python(ENDLESS_CLIENT, timeout=120, env={
        "PEER_URL": url, "PEER_TRANSPORT": transport, "PEER_ENTRY": entry, "PEER_LIMIT": str(LIMIT)})
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert f"HTTP response body exceeds {LIMIT} bytes" in outcome["error"]
    assert outcome["grown_kib"] < 64 * 1024  # the peer offers 256 MiB


@pytest.mark.parametrize("head, frame", [
    (b"", ws_frame(0xA, b"")),
    (b"", ws_frame(0x9, b"")),
    (b"", ws_frame(0x9, b"p" * 125)),
    (ws_frame(0x1, b"", fin=False), ws_frame(0x0, b"", fin=False)),
    (ws_frame(0x1, b"", fin=False), b"\x00\x7e\x00\x00"),
    (ws_frame(0x1, b"", fin=False), b"\x00\x7f" + bytes(8)),
], ids=["empty pongs", "empty pings", "125-byte pings", "empty continuations",
        "continuations with a 16-bit zero length", "continuations with a 64-bit zero length"])
def test_every_frame_byte_counts_toward_the_response_limit(q, ws_server, head, frame):
    ws_server.endless_head, ws_server.endless, ws_server.endless_cap = head, frame, 64 << 20
    provider = responses_provider(q, ws_server.url, max_stream_response_bytes=LIMIT)
    with pytest.raises(RuntimeError, match=f"^HTTP response body exceeds {LIMIT} bytes$"):
        provider.complete([{"role": "user", "content": "hi"}])
    assert ws_server.endless_sent < 32 << 20
    assert ws_server.written_back < 64 << 10  # a burst of pings gets one pong


def ask(provider, params, entry):
    """One call of `provider` through `entry`: complete, or complete_stream with the chunks dropped."""
    if entry == "complete":
        return provider.complete(params)
    return provider.complete_stream(params, lambda chunk: None)


@pytest.mark.parametrize("prefix, pattern", [
    (chunk(b"data: {}\n\n") + b"0\r\n", b"X-Trailer: y\r\n"),
    (chunk(b"data: {}\n\n") + b"0\r\n", b"X-Trailer: " + b"y" * 8000 + b"\r\n"),
    (b"", b"1;" + b"e" * 4000 + b"\r\n\n\r\n"),
], ids=["endless trailers", "endless 8 KiB trailers", "1-byte chunks with 4 KiB extensions"])
@pytest.mark.parametrize("entry", ["complete", "complete_stream"])
def test_chunk_framing_counts_toward_the_response_limit(q, chunked_peer, prefix, pattern, entry):
    chunked_peer.prefix, chunked_peer.pattern, chunked_peer.cap = prefix, pattern, 64 << 20
    provider = q.SchemaProvider("openai", base_url_override=chunked_peer.url, allow_insecure_loopback=True,
                                timeout_seconds=20, max_stream_response_bytes=LIMIT)
    params = q.CompletionParams(model="m", messages=[q.ChatMessage(role="user", content="hi")])
    with pytest.raises(RuntimeError, match=f"^HTTP response body exceeds {LIMIT} bytes$"):
        ask(provider, params, entry)
    assert chunked_peer.sent < 32 << 20


def responses_provider(q, url, **limits):
    return q.SchemaProvider("openai-responses", base_url_override=url, allow_insecure_loopback=True,
                            use_websocket=True, timeout_seconds=20, **limits)


@pytest.mark.parametrize("frames, message", [
    ([ws_frame(0x9, b"p" * 200)], "a control frame longer than 125 bytes"),
    ([ws_frame(0x9, b"p" * 126)], "a control frame longer than 125 bytes"),
    ([ws_frame(0xA, b"p" * 126)], "a control frame longer than 125 bytes"),
    ([ws_frame(0x9, b"p", fin=False), ws_frame(0x0, b"q")], "a fragmented control frame"),
    ([ws_frame(0xA, b"p", fin=False)], "a fragmented control frame"),
    ([ws_frame(0x1, b"{}", first_bits=0x40)], "a frame with reserved bits set"),
    ([ws_frame(0x9, b"", first_bits=0x10)], "a frame with reserved bits set"),
    ([ws_frame(0x3, b"{}")], "a frame with an unknown opcode"),
    ([ws_frame(0xB, b"")], "a frame with an unknown opcode"),
    ([ws_frame(0x1, b"{}", mask=b"abcd")], "the server sent a masked frame"),
    ([ws_frame(0x0, b"{}")], "a continuation frame outside a message"),
    ([ws_frame(0x1, b"{", fin=False), ws_frame(0x1, b"{}")], "a message interleaved with another"),
], ids=["ping 200", "ping 126", "pong 126", "fragmented ping", "fragmented pong", "rsv1", "rsv3 on a ping",
        "opcode 3", "opcode 11", "masked", "stray continuation", "interleaved"])
@pytest.mark.parametrize("entry", ["complete", "complete_stream"])
def test_frames_that_break_the_protocol_close_the_connection(q, ws_server, frames, message, entry):
    ws_server.frames = frames
    ws_server.messages = [{"type": "response.output_text.delta", "delta": "late"}, DONE]
    provider = responses_provider(q, ws_server.url)
    params = q.CompletionParams(model="m", messages=[q.ChatMessage(role="user", content="hi")])
    with pytest.raises(RuntimeError, match=f"^WebSocket protocol error: {message}$"):
        ask(provider, params, entry)
    assert ws_server.close_received.wait(5) and ws_server.close_codes == [1002]


@pytest.mark.parametrize("frames, last_ping", [
    ([ws_frame(0x9, b"p" * 125)], b"p" * 125),
    ([ws_frame(0xA, b"")], b"hb"),
    ([ws_frame(0x1, b'{"type": "x"', fin=False), ws_frame(0x9, b"mid"), ws_frame(0x0, b"}")], b"mid"),
], ids=["ping 125", "unasked pong", "ping inside a message"])
def test_frames_within_the_protocol_are_read(q, ws_server, frames, last_ping):
    ws_server.frames = frames
    ws_server.messages = [{"type": "response.output_text.delta", "delta": "ok"}, DONE]
    completion = responses_provider(q, ws_server.url).complete([{"role": "user", "content": "hi"}])
    assert completion.message.content == "ok"
    assert ws_server.close_received.wait(5) and ws_server.close_codes == [1000]
    assert ws_server.pongs[-1] == last_ping
