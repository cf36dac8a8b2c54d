"""Protocol peers for the MCP and A2A client tests: paths, interpreters and server processes.

The peers are servers built on the official SDKs, which need Python 3.10 or later: each SDK gets its
own virtual environment under ~/.cache/quillmar/peers/, made once and reused while its pins stay the same.
Tests that need a peer are skipped when no such interpreter exists.
"""
import fcntl
import glob
import hashlib
import http.server
import json
import os
import re
import select
import shutil
import subprocess
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PEERS = os.path.join(HERE, "peers")
MCP_SERVER = os.path.join(PEERS, "mcp_server.py")
A2A_AGENT = os.path.join(PEERS, "a2a_agent.py")
FAULTY_STDIO_SERVER = os.path.join(PEERS, "faulty_stdio_server.py")

PINS = {
    "mcp": ["mcp==1.30.0"],
    "a2a": ["a2a-sdk[http-server]==0.3.26", "uvicorn==0.56.0"],
}


def _pyenv_root():
    try:
        return subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))


def find_peer_interpreter():
    """The newest pyenv CPython 3.10 to 3.12, or None."""
    found = []
    for path in glob.glob(os.path.join(_pyenv_root(), "versions", "3.1[0-2].*", "bin", "python3.1[0-2]")):
        match = re.search(r"versions/3\.(\d+)\.(\d+)/", path)
        if match and os.access(path, os.X_OK):
            found.append(((int(match.group(1)), int(match.group(2))), path))
    return max(found)[1] if found else None


def peer_venv(name):
    """The python of the cached venv for one SDK, created on first use."""
    interpreter = find_peer_interpreter()
    if interpreter is None:
        pytest.skip("the SDK peers need a CPython 3.10 to 3.12 from pyenv")
    version = subprocess.run([interpreter, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    key = hashlib.sha256(json.dumps([PINS[name], version]).encode()).hexdigest()[:12]
    # Kept outside the checkout, so fresh clones (CI) reuse the venvs while the pins stay the same.
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    peers_dir = os.environ.get("QUILLMAR_PEERS_DIR") or os.path.join(cache, "quillmar", "peers")
    venv = os.path.join(peers_dir, f"{name}-py{version}-{key}")
    python = os.path.join(venv, "bin", "python")
    ready = os.path.join(venv, ".ready")
    os.makedirs(peers_dir, exist_ok=True)
    with open(os.path.join(peers_dir, f".{name}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(ready):
            shutil.rmtree(venv, ignore_errors=True)
            subprocess.run([interpreter, "-m", "venv", venv], check=True)
            subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", *PINS[name]],
                           check=True, stdout=subprocess.DEVNULL)
            open(ready, "w").close()
    return python


class ServerProcess:
    """A server started by a test; it prints "PORT <n>" once it listens."""

    def __init__(self, argv, log_path=None):
        self.log_path = log_path
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError(f"server {argv[1:]} did not start: {line!r}")
        self.port = int(line.split()[1])

    def log(self):
        if not self.log_path or not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as log:
            return [json.loads(line) for line in log]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class LocalHttpServer:
    """A threading HTTP server on 127.0.0.1 running `handler` (a BaseHTTPRequestHandler) in this process,
    over TLS when a server-side `tls_context` is given."""

    def __init__(self, handler, tls_context=None):
        class Quiet(handler):
            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a client that went away (a process that ended) is no fault of the server

        self.server = Server(("127.0.0.1", 0), Quiet)
        scheme = "http"
        if tls_context is not None:
            self.server.socket = tls_context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.url = f"{scheme}://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,))
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.thread.join()
        self.server.server_close()


def send_body(handler, body, content_type="application/json", length=True):
    """Answers 200 with `body` (bytes, or a value sent as JSON), with a Content-Length unless `length` is
    false, when the body runs to the end of the connection."""
    if not isinstance(body, bytes):
        body = json.dumps(body).encode()
    handler.send_response(200)
    handler.send_header("Content-Type", content_type)
    if length:
        handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class ScriptedAgent(LocalHttpServer):
    """An A2A agent that serves `card` and answers every JSON-RPC method with `results[method]`, or with
    the whole reply `envelopes[method]` when there is one."""

    def __init__(self, card, results):
        self.card, self.results, self.envelopes = card, results, {}
        agent = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                send_body(self, agent.card)

            def do_POST(self):
                request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                method = request["method"]
                send_body(self, agent.envelopes.get(method) or
                          {"jsonrpc": "2.0", "id": request["id"], "result": agent.results[method]})

        super().__init__(Handler)


def engine_test_binary():
    base = os.environ.get("QUILLMAR_BUILD_DIR", os.path.join(ROOT, "build", "dev"))
    return os.path.join(base, "engine", "tests", "quillmar_engine_tests")
