"""The interpreter's exit ends the MCP stdio servers the module started, whatever request is in
flight to them: a daemon thread waiting on a server that never answers holds up neither the exit nor
a reader of the host's output (the server inherited the host's standard error)."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from protocol_peers import FAULTY_STDIO_SERVER
from tests.forking import fork_safe_allocator

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Generous: the exit takes a few seconds at most; a server left running would hold the pipes for an hour.
HOST_LIMIT = 60
GONE_LIMIT = 30

HOST = textwrap.dedent(r'''
    import os, sys, threading, time
    from quillmar_engine import mcp

    server, mode, request, ending, pid_file = sys.argv[1:]
    client = mcp.MCPClient([sys.executable, server, mode, pid_file])
    client.initialize()
    if request == "list_tools":
        ask = client.list_tools
    else:
        ask = lambda: client.call_tool("stall", {})
    threading.Thread(target=ask, daemon=True).start()
    while not os.path.exists(pid_file):  # the server holds the request
        time.sleep(0.01)
    print("in flight", flush=True)
    if ending == "sys.exit":
        sys.exit(3)
    if ending == "raise":
        raise RuntimeError("the host fails")
''')

EXIT_CODES = {"return": 0, "sys.exit": 3, "raise": 1}


def wait_gone(pid):
    deadline = time.monotonic() + GONE_LIMIT
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def run_host(script, *args):
    """The host's exit code, output and error output, read until both pipes close."""
    host = subprocess.Popen([sys.executable, "-c", script, *args], cwd=ROOT, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        out, err = host.communicate(timeout=HOST_LIMIT)
    finally:
        host.kill()
        host.wait()
    return host.returncode, out, err


@pytest.mark.parametrize("mode, request_, ending", [
    ("silent", "list_tools", "return"),
    ("silent", "list_tools", "sys.exit"),
    ("silent", "list_tools", "raise"),
    ("silent", "call_tool", "return"),
    ("stubborn", "call_tool", "raise"),  # ignores SIGTERM: killed
    ("stall", "call_tool", "sys.exit"),  # reads its input: ends as it closes
])
def test_exit_ends_a_server_with_a_request_in_flight(tmp_path, mode, request_, ending):
    pid_file = str(tmp_path / "server.pid")
    try:
        code, out, err = run_host(HOST, FAULTY_STDIO_SERVER, mode, request_, ending, pid_file)
        assert out == "in flight\n", err
        assert code == EXIT_CODES[ending], err
        assert "Fatal Python error" not in err and "terminate called" not in err, err
        assert wait_gone(int(open(pid_file).read()))
    finally:
        if os.path.exists(pid_file):
            try:
                os.kill(int(open(pid_file).read()), signal.SIGKILL)
            except ProcessLookupError:
                pass


LATE = textwrap.dedent(r'''
    import atexit, sys

    def late():  # runs after the module's exit hook, registered as it was imported
        from quillmar_engine import mcp
        try:
            mcp.MCPClient([sys.executable, "-c", "import time; time.sleep(3600)"])
        except mcp.MCPError as error:
            print("refused:", error, flush=True)

    atexit.register(late)
    import quillmar_engine
''')


def test_no_server_starts_once_the_exit_has_ended_them():
    code, out, err = run_host(LATE)
    assert code == 0, err
    assert out.startswith("refused: ") and "the process is exiting" in out, out + err


FORKING = textwrap.dedent(r'''
    import os, sys, threading, time
    from quillmar_engine import mcp

    server, pid_file = sys.argv[1:]
    client = mcp.MCPClient([sys.executable, server, "stall", pid_file])
    client.initialize()
    threading.Thread(target=lambda: client.call_tool("stall", {}), daemon=True).start()
    while not os.path.exists(pid_file):
        time.sleep(0.01)
    child = os.fork()
    if child == 0:
        sys.exit(0)  # the child's exit: the server is its parent's
    assert os.waitpid(child, 0)[1] == 0
    print(client.call_tool("echo", {"text": "still here"})["content"][0]["text"], flush=True)
''')


@fork_safe_allocator
def test_a_forked_childs_exit_leaves_its_parents_servers_running(tmp_path):
    pid_file = str(tmp_path / "server.pid")
    code, out, err = run_host(FORKING, FAULTY_STDIO_SERVER, pid_file)
    assert (code, out) == (0, "still here\n"), err
    assert wait_gone(int(open(pid_file).read()))
