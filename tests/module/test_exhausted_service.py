"""A multi-tenant service of about 60 threads under an address-space limit keeps making one kind of
call (exhausted_service.py): every call ends with its result or a Python exception, and the process
goes on to its end, never aborting or hanging, whichever allocation or thread the limit falls on."""
import json
import os
import subprocess
import sys

import pytest

from tests.conftest import ROOT, python_path_with
from tests.local_servers import local_peers

SERVICE = os.path.join(os.path.dirname(__file__), "exhausted_service.py")
SECONDS = 1.5  # each caller's calls
HANG = 90  # seconds a process may take before it counts as hung
LIMITS_MB = [300, 1024, 4096]
ENTRIES = ["program_run", "http_provider", "asyncio_run"]
FAILURE_TYPES = {"MemoryError", "RuntimeError"}


@pytest.fixture(scope="module")
def peers():
    with local_peers() as found:
        yield found


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="limits defeat the sanitizer")
@pytest.mark.timeout(HANG + 30)
@pytest.mark.parametrize("limit_mb", LIMITS_MB)
@pytest.mark.parametrize("entry", ENTRIES)
def test_every_call_ends_with_its_result_or_a_python_exception_when_memory_runs_out(entry, limit_mb, peers):
    env = dict(os.environ, PYTHONPATH=python_path_with(ROOT))
    done = subprocess.run([sys.executable, SERVICE, entry, str(limit_mb), str(SECONDS), json.dumps(peers)],
                          capture_output=True, text=True, timeout=HANG, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert {error.split(":")[0] for error in outcome["errors"]} <= FAILURE_TYPES, outcome
    if limit_mb == LIMITS_MB[0]:
        assert outcome["errors"], outcome  # the limit bites: the threads' stacks alone need more
    if limit_mb == LIMITS_MB[-1]:
        assert outcome["results"], outcome  # room enough for calls to finish
