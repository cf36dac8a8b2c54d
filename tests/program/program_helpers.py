"""Plain helpers of the program tests, importable by name from any test module."""
import itertools
import os
import subprocess
import sys
import uuid

_names = itertools.count()


def unique(prefix):
    """A process-wide unique name: node types, reducers and conditions live as long as the process."""
    return f"{prefix}_{next(_names)}_{uuid.uuid4().hex[:6]}"


def js(q, text, source_id="flow.js"):
    return q.ProgramSource.from_javascript(source_id, text)


def run_python(code, *, env=None, timeout=60):
    """Runs `code` in a fresh interpreter of this venv and returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env,
                          timeout=timeout)
