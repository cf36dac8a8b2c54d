"""A program stops when asked while its Python nodes wait: a step whose node waits for a silent model
server ends at the program's wall time or its cancellation."""
import socket
import threading
import time

import pytest

from conftest import js

LATE = 1.0  # seconds past the stop by which the program has ended


@pytest.fixture
def silent_url():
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
    yield f"http://127.0.0.1:{listener.getsockname()[1]}"
    stop.set()
    thread.join()
    for conn in accepted:
        conn.close()
    listener.close()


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
