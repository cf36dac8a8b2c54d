import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter (this venv's by default) and returns the completed process."""

    def run(code, *, env=None, timeout=60, executable=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        return subprocess.run([executable or sys.executable, "-c", code], capture_output=True, text=True,
                              env=full_env, timeout=timeout)

    return run
