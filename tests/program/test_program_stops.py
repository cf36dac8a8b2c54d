"""A program stops when asked while its Python nodes wait: a step whose node waits for a silent model
server ends at the program's wall time or its cancellation, and dropping a host with such work in flight
returns as promptly as the interpreter's exit does, raising a Ctrl-C sent meanwhile at once."""
import json
import threading
import time

import pytest

from conftest import js, run_python

LATE = 1.0  # seconds past the stop by which the program has ended


@pytest.fixture
def asking_host(q, register_node, silent_url):
    """(host, version): one step whose node asks the silent model server, as docs/programs.md shows."""
    provider = q.OpenAIProvider(api_key="k", base_url=silent_url, allow_insecure_loopback=True)

    def ask(name, config, input):
        reply = provider.complete([{"role": "user", "content": "hi"}], model="m")
        return [q.ChannelWrite("out", reply.message.content)]

    node = register_node(ask)
    snapshot = q.ProgramRegistryBuilder().add_registered_node(node, "1.0.0", "sha256:" + node).build()
    host = q.LocalProgramHost(snapshot, "team", q.ProgramRunBudget(), scheduler_threads=1)
    text = f'program({{steps: [run(graph("g").channel("out").node("n", "{node}").edge(START, "n").edge("n", END))]}});'
    return host, host.compile_admit(js(q, text), q.ProgramRunBudget())


def wall_time_run(q, host, version):
    budget = q.ProgramRunBudget()
    budget.wall_time_ms = 1000
    return host.run(version, {}, budget)


def wall_time_start(q, host, version):
    budget = q.ProgramRunBudget()
    budget.wall_time_ms = 1000
    return host.start(version, {}, budget).wait()


def cancelled_handle(q, host, version):
    handle = host.start(version, {}, q.ProgramRunBudget())
    threading.Timer(1.0, handle.cancel).start()
    return handle.wait()


@pytest.mark.parametrize("stop, status", [(wall_time_run, "TimedOut"), (wall_time_start, "TimedOut"),
                                          (cancelled_handle, "Cancelled")])
def test_a_step_waiting_for_a_silent_model_ends_at_the_programs_stop(q, asking_host, stop, status):
    host, version = asking_host
    started = time.monotonic()
    result = stop(q, host, version)
    assert result.status == getattr(q.ProgramTerminalStatus, status), result.failure
    assert time.monotonic() - started < 1.0 + LATE


DROPPED = """
import json, os, signal, socket, sys, threading, time, quillmar_engine as q
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
provider = q.OpenAIProvider(api_key="k", base_url="http://127.0.0.1:%d" % listener.getsockname()[1],
                            allow_insecure_loopback=True)
entered = threading.Event()
class Waits(q.GraphNode):
    def run(self, input):
        entered.set()
        if WAIT == "model":
            provider.complete([{"role": "user", "content": "hi"}], model="m")
        else:
            time.sleep(30)  # ignores its run's stop
        return [q.ChannelWrite("out", 1)]
q.NodeFactory.register_type("waits", lambda name, config, ctx: Waits(name))
snap = q.ProgramRegistryBuilder().add_registered_node("waits", "1", "d").build()
host = q.LocalProgramHost(snap, "s", q.ProgramRunBudget(), scheduler_threads=1)
version = host.compile_admit(q.ProgramSource.from_javascript("t.js",
    'program({steps: [run(graph("g").channel("out").node("n", "waits").edge(START, "n").edge("n", END))]})'),
    q.ProgramRunBudget())
handle = host.start(version, {}, q.ProgramRunBudget())
assert entered.wait(10)
signal.signal(signal.SIGINT, signal.default_int_handler)
sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
if SIGNAL_AT is not None:
    threading.Timer(SIGNAL_AT, interrupt).start()
started = time.monotonic()
raised = None
try:
    del host
    dropped = time.monotonic()
    time.sleep(0.5 if SIGNAL_AT is None else 5)  # where a Ctrl-C that the drop kept back would land
except KeyboardInterrupt:
    raised = "KeyboardInterrupt"
    dropped = time.monotonic()
print(json.dumps({"returned": dropped - (sent[0] if sent else started), "raised": raised}))
sys.stdout.flush()
os._exit(0)  # the sleeping node's thread is not waited for again at exit
"""


@pytest.mark.parametrize("wait, signal_at, raised, within", [
    ("model", None, None, 1.0),  # the stop ends the model call: the host drops at once
    ("sleep", None, None, 3.0 + 1.5),  # code that ignores its stop is waited for as at exit
    ("sleep", 1.0, "KeyboardInterrupt", 0.5),  # Ctrl-C ends that wait and is raised at once
])
def test_dropping_a_host_with_a_waiting_node_returns_promptly(wait, signal_at, raised, within):
    code = DROPPED.replace("WAIT", repr(wait)).replace("SIGNAL_AT", repr(signal_at))
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome["raised"] == raised
    assert outcome["returned"] < within, outcome  # seconds from the drop, or from the signal
