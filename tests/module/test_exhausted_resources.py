"""Where threads or memory run out, the first calls of every entry point, made by many threads of a
fresh process at once, each end with their result or a clear RuntimeError or MemoryError saying what
could not be had: the process never aborts or hangs (first_calls.py, under limits)."""
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests.conftest import ROOT, python_path_with
from tests.local_servers import local_peers
from tests.module.test_first_calls import ENTRIES, PROGRAM

THREADS = 32
HANG = 60  # seconds a process may take before it counts as hung

LIMITS = {
    # RLIMIT_NPROC: a few threads more than the process has once imported.
    "threads": {"QUILLMAR_TEST_THREAD_ROOM": "8"},
    # RLIMIT_AS: 200 MB more than it has mapped once imported, a few dozen threads' stacks; with two
    # allocator arenas, so that the limit falls on threads and on allocations alike.
    "address space": {"QUILLMAR_TEST_ADDRESS_ROOM_MB": "200", "MALLOC_ARENA_MAX": "2"},
}

# What a call that could not have its threads or memory may say (a fail-closed hook that could not
# run blocks its run with its own exception).
CLEAR_FAILURE = re.compile(r"^\w+: (MemoryError: .*|(RuntimeError|HookBoundaryBlocked): "
                           r".*(cannot start|could be started|memory|Resource temporarily).*)$")


def limited_first_calls(entry, peers, limit):
    """The outcome of one fresh process under `limit`: its JSON report, or why there is none."""
    env = dict(os.environ, PYTHONPATH=python_path_with(ROOT), **LIMITS[limit])
    try:
        done = subprocess.run([sys.executable, PROGRAM, entry, str(THREADS), json.dumps(peers)], capture_output=True,
                              text=True, timeout=HANG, env=env)
    except subprocess.TimeoutExpired:
        return "hung"
    if done.returncode != 0:
        return f"exit {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def peers():
    with local_peers() as found:
        yield found


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="limits defeat the sanitizer")
@pytest.mark.timeout(len(ENTRIES) * HANG)
@pytest.mark.parametrize("limit", LIMITS)
def test_first_calls_end_with_their_result_or_a_clear_error_when_threads_or_memory_run_out(limit, peers):
    entries = [entry for entry in ENTRIES if entry != "PostgresCheckpointStore" or "pg" in peers]
    with ThreadPoolExecutor(4) as pool:
        outcomes = dict(zip(entries, pool.map(lambda entry: limited_first_calls(entry, peers, limit), entries)))
    broken = {entry: outcome for entry, outcome in outcomes.items() if not isinstance(outcome, dict)}
    assert not broken
    unclear = {entry: [f for f in outcome["failed"] if not CLEAR_FAILURE.match(f)] for entry, outcome in outcomes.items()}
    assert not {entry: failures for entry, failures in unclear.items() if failures}
    # Every call either finished or failed: none was lost on the way.
    assert all(outcome["finished"] + len(outcome["failed"]) == outcome["threads"] for outcome in outcomes.values())
    # The limits bite: some calls had to do without.
    assert any(outcome["failed"] for outcome in outcomes.values())
