"""The first call of every entry point, made by many threads of a fresh process at once, never
deadlocks: nothing the bindings make on first use is made behind a C++ guard or a lock while the
interpreter lock is held (bench/first_calls.py makes more rounds)."""
import contextlib
import http.server
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests.conftest import ROOT, python_path_with
from tests.protocols.protocol_peers import LocalHttpServer, send_body

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(HERE, "first_calls.py")

ROUNDS = 12  # fresh processes per entry point
THREADS = 16
HANG = 30  # seconds a process may take before it counts as hung

ENTRIES = ["compile_python_node", "python_tool", "run", "run_stream", "run_async", "run_stream_async",
           "program_compile", "program_run", "InMemoryCheckpointStore", "SqliteCheckpointStore",
           "PostgresCheckpointStore", "InMemoryStore", "InMemoryContextStore", "SQLiteContextStore",
           "InMemoryProviderDispatchReceiptStore", "SQLiteProviderDispatchReceiptStore", "mcp_client", "a2a_client",
           "mix"]


class McpEndpoint(http.server.BaseHTTPRequestHandler):
    """An MCP server answering with plain JSON: initialize, and a tool list of one tool."""

    def do_POST(self):
        message = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if "id" not in message:
            self.send_response(202)
            self.send_header("Content-Length", "0")
            return self.end_headers()
        if message["method"] == "initialize":
            result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                      "serverInfo": {"name": "first"}}
        else:
            result = {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}
        send_body(self, {"jsonrpc": "2.0", "id": message["id"], "result": result})


class A2aEndpoint(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        send_body(self, {"name": "first", "skills": []})


@contextlib.contextmanager
def local_peers():
    """What the entry points that call out need: local MCP and A2A servers, PostgreSQL when the run has it."""
    servers = [LocalHttpServer(McpEndpoint), LocalHttpServer(A2aEndpoint)]
    found = {"mcp": servers[0].url + "/mcp", "a2a": servers[1].url}
    if os.environ.get("QUILLMAR_TEST_PG_DSN"):
        found["pg"] = os.environ["QUILLMAR_TEST_PG_DSN"]
    try:
        yield found
    finally:
        for server in servers:
            server.close()


@pytest.fixture(scope="module")
def peers():
    with local_peers() as found:
        yield found


def first_calls(entry, peers, threads=THREADS):
    """The outcome of one fresh process: the number of threads that finished, or why not."""
    env = dict(os.environ, PYTHONPATH=python_path_with(ROOT))
    try:
        done = subprocess.run([sys.executable, PROGRAM, entry, str(threads), json.dumps(peers)],
                              capture_output=True, text=True, timeout=HANG, env=env)
    except subprocess.TimeoutExpired:
        return "hung"
    if done.returncode != 0:
        return done.stderr[-2000:]
    outcome = json.loads(done.stdout.splitlines()[-1])
    return outcome["finished"] if not outcome["failed"] else outcome["failed"]


@pytest.mark.timeout(ROUNDS * HANG)
@pytest.mark.parametrize("entry", ENTRIES)
def test_first_calls_of_many_threads_at_once(entry, peers):
    if entry == "PostgresCheckpointStore" and "pg" not in peers:
        pytest.skip("needs QUILLMAR_TEST_PG_DSN")
    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(lambda _: first_calls(entry, peers), range(ROUNDS)))
    assert outcomes == [THREADS] * ROUNDS
