import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def python_path_with(*folders):
    """PYTHONPATH for a child interpreter: `folders`, then this process's own PYTHONPATH, so the child
    imports the same build of the extension (scripts/asan-tests points PYTHONPATH at its build)."""
    inherited = os.environ.get("PYTHONPATH")
    return os.pathsep.join([*folders, *([inherited] if inherited else [])])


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
