import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_python(code, *, env=None, timeout=60, executable=None):
    """Runs `code` in a fresh interpreter (this venv's by default) and returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([executable or sys.executable, "-c", code], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


@pytest.fixture
def q():
    import quillmar_engine

    return quillmar_engine
