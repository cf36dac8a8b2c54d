"""A program stops when asked while its Python nodes wait: a step whose node waits for a silent model
server ends at the program's wall time or its cancellation, and dropping a host with such work in flight
returns as the interpreter's exit does, without waiting for the node, raising a Ctrl-C sent meanwhile."""
import json
import threading

import pytest

from tests.program.program_helpers import js, run_python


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
    result = stop(q, host, version)  # the model never answers
    assert result.status == getattr(q.ProgramTerminalStatus, status), result.failure


DROPPED = """
import json, os, signal, socket, sys, threading, time, quillmar_engine as q
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
provider = q.OpenAIProvider(api_key="k", base_url="http://127.0.0.1:%d" % listener.getsockname()[1],
                            allow_insecure_loopback=True)
entered, ended = threading.Event(), threading.Event()
class Waits(q.GraphNode):
    def run(self, input):
        entered.set()
        if WAIT == "model":
            provider.complete([{"role": "user", "content": "hi"}], model="m")
        else:
            time.sleep(30)  # ignores its run's stop
        ended.set()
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
def interrupt():
    os.kill(os.getpid(), signal.SIGINT)
if SIGNAL_AT is not None:
    threading.Timer(SIGNAL_AT, interrupt).start()
raised = None
try:
    del host
    node_ended = ended.is_set()
    time.sleep(0.5 if SIGNAL_AT is None else 5)  # where a Ctrl-C that the drop kept back would land
except KeyboardInterrupt:
    raised = "KeyboardInterrupt"
    node_ended = ended.is_set()
print(json.dumps({"node_ended": node_ended, "raised": raised}))
sys.stdout.flush()
os._exit(0)  # the sleeping node's thread is not waited for again at exit
"""


@pytest.mark.parametrize("wait, signal_at, raised", [
    ("model", None, None),  # the stop ends the model call: the host drops at once
    ("sleep", None, None),  # code that ignores its stop is waited for as at exit, not to its end
    ("sleep", 1.0, "KeyboardInterrupt"),  # Ctrl-C ends that wait and is raised
])
def test_dropping_a_host_with_a_waiting_node_returns_promptly(wait, signal_at, raised):
    code = DROPPED.replace("WAIT", repr(wait)).replace("SIGNAL_AT", repr(signal_at))
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome == {"node_ended": False, "raised": raised}
