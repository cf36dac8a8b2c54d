"""The first call of every entry point, made by many threads of a fresh process at once, never
deadlocks: nothing the bindings make on first use is made behind a C++ guard or a lock while the
interpreter lock is held (bench/first_calls.py makes more rounds)."""
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests.conftest import ROOT, python_path_with
from tests.local_servers import local_peers

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(HERE, "first_calls.py")

ROUNDS = 12  # fresh processes per entry point
THREADS = 16
HANG = 30  # seconds a process may take before it counts as hung

ENTRIES = ["compile_python_node", "python_tool", "run", "run_stream", "run_async", "run_stream_async",
           "worker_pool", "hooks", "tool_pool", "http_provider", "program_compile", "program_run", "InMemoryCheckpointStore", "SqliteCheckpointStore",
           "PostgresCheckpointStore", "InMemoryStore", "InMemoryContextStore", "SQLiteContextStore",
           "InMemoryProviderDispatchReceiptStore", "SQLiteProviderDispatchReceiptStore", "mcp_client", "a2a_client",
           "mix"]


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
