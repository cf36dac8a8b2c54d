"""Ctrl-C reaches the caller of every call that waits without the interpreter lock: SIGINT sent 1 s
into the call stops it with KeyboardInterrupt, long before its peer would answer, and leaves the thread, session or
client working: a terminal's Ctrl-C, sent to the whole process group, leaves an MCP stdio server
running, and a call whose request the server stopped reading stops all the same. A stream callback
that raises KeyboardInterrupt or SystemExit ends the run the same way. Each case runs in a child
interpreter (interrupt_child.py)."""
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "interrupt_child.py")
FAULTY_STDIO_SERVER = os.path.join(os.path.dirname(HERE), "protocols", "peers", "faulty_stdio_server.py")
PEERS_HOLD = 10  # seconds the peers hold requests: a call that returns sooner did not wait for them


def run_case(name):
    done = subprocess.run([sys.executable, CHILD, name, FAULTY_STDIO_SERVER], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ), start_new_session=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", ["run", "run_stream", "run_observed", "run_end_hook", "pool_nodes",
                                  "pool_nodes_cached", "pool_model_calls", "resume", "resume_from", "complete",
                                  "complete_stream", "websocket", "mcp", "mcp_terminal", "mcp_deaf", "a2a",
                                  "artifact", "program_run", "program_wait"])
def test_sigint_stops_a_waiting_call_and_raises_keyboard_interrupt(case):
    outcome = run_case(case)
    assert outcome["raised"] == "KeyboardInterrupt", outcome
    assert outcome["after"] < PEERS_HOLD - 1, outcome  # the signal, not the peer, ended the call
    assert outcome["usable"], outcome


@pytest.mark.parametrize("case, raised", [("callback_keyboard_interrupt", "KeyboardInterrupt"),
                                          ("callback_system_exit", "SystemExit")])
def test_a_stream_callback_raising_it_ends_the_run_and_reaches_the_caller(case, raised):
    outcome = run_case(case)
    assert outcome["raised"] == raised and outcome["usable"], outcome
