import os
import socket
import subprocess
import sys
import threading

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


@pytest.fixture
def testing():
    """The test-only extension (_quillmar_testing), built with the tests."""
    import _quillmar_testing

    return _quillmar_testing


@pytest.fixture
def silent_port():
    """A listener that accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    accepted, stop = [], threading.Event()

    def accept():
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                accepted.append(listener.accept()[0])
            except socket.timeout:
                pass

    thread = threading.Thread(target=accept)
    thread.start()
    yield listener.getsockname()[1]
    stop.set()
    thread.join()
    for conn in accepted:
        conn.close()
    listener.close()


@pytest.fixture
def silent_url(silent_port):
    """The URL of a listener that accepts connections and never answers."""
    return f"http://127.0.0.1:{silent_port}"
