"""Peers whose replies stay inside every byte limit yet are built of the values that cost the most
memory to hold, and a child interpreter that makes one call to such a peer and reports how much its
peak memory grew. Shared by the reply-memory tests and bench/reply_memory.py."""
import http.server
import json
import os
import subprocess
import sys
import threading

MIB = 1 << 20
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def filler(shape, size):
    """JSON text of about `size` bytes made of values of `shape`."""
    if shape == "empty_objects":
        return "[" + ",".join(["{}"] * (size // 3)) + "]"
    if shape == "empty_arrays":
        return "[" + ",".join(["[]"] * (size // 3)) + "]"
    if shape == "short_strings":
        return "[" + ",".join(['"a"'] * (size // 4)) + "]"
    if shape == "small_numbers":
        return "[" + ",".join(["0"] * (size // 2)) + "]"
    if shape == "deep_nesting":  # arrays 900 levels deep, side by side
        one = "[" * 900 + "]" * 900
        return "[" + ",".join([one] * (size // (len(one) + 1))) + "]"
    if shape == "wide_object":
        return wide_schema(size)
    raise ValueError(shape)


def wide_schema(size):
    """An object schema with as many one-member properties as fit in `size` bytes."""
    count = size // len('"p0000000":{},')
    return '{"type":"object","properties":{' + ",".join(f'"p{i:07d}":{{}}' for i in range(count)) + "}}"


SHAPES = ["empty_objects", "empty_arrays", "short_strings", "small_numbers", "deep_nesting", "wide_object"]


class JunkPeer:
    """A server on 127.0.0.1 speaking one protocol (`kind`: provider, a2a, artifact, mcp) whose answer
    carries `junk` (JSON text) where that protocol lets a peer put anything: an extra member of a model
    reply, an A2A task's metadata, an artifact operation's output, a tool's input schema (one tool per
    page, `pages` pages)."""

    def __init__(self, kind, junk, pages=1):
        self.kind, self.pages = kind, pages
        self.bodies = self._bodies(kind, junk.encode(), pages)
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self._send(peer.bodies["card"])

            def do_POST(self):
                request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
                if peer.kind == "artifact":
                    return self._send(peer.bodies["operation"])
                if peer.kind == "provider":
                    return self._send(peer.bodies["completion"])
                if "id" not in request:  # an MCP notification
                    self.send_response(202)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                method = request.get("method")
                if method == "tools/list":
                    cursor = (request.get("params") or {}).get("cursor")
                    body = peer.bodies["page"][int(cursor) if cursor else 0]
                else:
                    body = peer.bodies.get(method, peer.bodies.get("task"))
                self._send(b'{"jsonrpc":"2.0","id":%d,"result":%s}' % (request["id"], body))

            def _send(self, body):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    @staticmethod
    def _bodies(kind, junk, pages):
        if kind == "provider":
            return {"completion": b'{"id":"c1","object":"chat.completion","model":"m","choices":[{"index":0,'
                                  b'"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],'
                                  b'"junk":' + junk + b"}"}
        if kind == "a2a":
            return {"card": b'{"name":"junk","skills":[]}',
                    "task": b'{"kind":"task","id":"t1","contextId":"c1","status":{"state":"completed"},'
                            b'"metadata":{"junk":' + junk + b"}}"}
        if kind == "artifact":
            return {"operation": b'{"id":"op-1","status":"succeeded","artifacts":[],"output":{"junk":' + junk + b"}}"}
        if kind == "mcp":
            if not junk.startswith(b"{"):
                junk = b'{"type":"object","junk":' + junk + b"}"
            init = b'{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"junk"}}'
            page = [b'{"tools":[{"name":"t%d","inputSchema":%s}]%s}' %
                    (i, junk, b',"nextCursor":"%d"' % (i + 1) if i + 1 < pages else b"") for i in range(pages)]
            return {"initialize": init, "page": page}
        raise ValueError(kind)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


# An MCP server over stdio whose tools/list answers with one tool whose input schema is the JSON in
# the file named by its argument.
STDIO_SERVER = r"""
import json, sys
junk = open(sys.argv[1], "rb").read()
out = sys.stdout.buffer
for line in sys.stdin.buffer:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        r = json.dumps({"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "j"}}).encode()
    else:
        r = b'{"tools":[{"name":"t","inputSchema":' + junk + b"}]}"
    out.write(b'{"jsonrpc":"2.0","id":%d,"result":%s}\n' % (m["id"], r))
    out.flush()
"""


# One call in a child interpreter under an address-space limit; prints the error (if any) and how far
# its peak resident memory grew during the call.
CLIENT = r"""
import json, os, resource, sys
kind, url = os.environ["PEER_KIND"], os.environ["PEER_URL"]
limit = int(os.environ["PEER_AS_LIMIT"])
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
import quillmar_engine as q
from quillmar_engine import a2a, mcp
import _quillmar_testing

if kind == "provider":
    provider = q.SchemaProvider("openai", base_url_override=url, allow_insecure_loopback=True)
    params = q.CompletionParams(model="m", messages=[q.ChatMessage(role="user", content="hi")])
    call = lambda: provider.complete(params).message.content
elif kind == "a2a":
    client = a2a.A2AClient(url)
    call = lambda: client.get_task("t1").state
elif kind == "artifact":
    provider = _quillmar_testing.make_http_artifact_provider(url, bearer_token="t", request_timeout_ms=60000)
    call = lambda: provider.execute(q.ArtifactRequest(operation="x")).status
elif kind == "mcp_stdio":  # `url` names the file of the schema
    client = mcp.MCPClient([sys.executable, "-c", os.environ["PEER_STDIO_SERVER"], url])
    call = lambda: len(client.get_tools())
else:
    client = mcp.MCPClient(url)
    call = lambda: len(client.get_tools())
def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(field + ":"))

with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the peak resident size starts again from the current one
before = status("VmRSS")
error = outcome = None
try:
    outcome = str(call())
except (RuntimeError, MemoryError) as raised:
    error = f"{type(raised).__name__}: {raised}"
grown = status("VmHWM") - before
print(json.dumps({"error": error, "outcome": outcome, "grown_bytes": grown * 1024}))
"""


def measure(kind, url, as_limit=3_000_000_000, timeout=300):
    """Runs one call to the peer at `url` (for mcp_stdio: the file of the schema its server answers with)
    in a child interpreter; returns its report as a dict."""
    env = dict(os.environ, PEER_KIND=kind, PEER_URL=url, PEER_AS_LIMIT=str(as_limit), PEER_STDIO_SERVER=STDIO_SERVER)
    done = subprocess.run([sys.executable, "-c", CLIENT], capture_output=True, text=True, env=env, timeout=timeout)
    if done.returncode != 0 or not done.stdout.strip():
        return {"error": f"child failed ({done.returncode}): {done.stderr[-2000:]}", "outcome": None, "grown_bytes": None}
    return json.loads(done.stdout.strip().splitlines()[-1])
