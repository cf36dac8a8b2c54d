"""Every end of a JavaScript worker names its true cause, also in a host that ignores SIGCHLD or reaps
its children itself: a worker the host ended is JS_LIMIT_TIME, one killed by a signal says which, and
the next compile gets another worker; a pooled worker that does not take a request up, or that was
started under other resource limits than the host's now, is replaced without the script being
blamed."""
import inspect
import os
import resource
import signal
import subprocess
import sys
import uuid

import pytest

from tests.program import script_workers_support
from tests.program.script_workers_support import gone, wait_for, workers, write_stand_in

TEXT = "program({steps: [output(1)]});"

# Each signal sent to a worker while its script runs (3 s limit), and what the compile reports.
ENDINGS = {
    "SIGSTOP": "JS_LIMIT_TIME flow.js: the script ran longer than 3000 ms",  # the backstop ends it
    "SIGXCPU": "JS_LIMIT_TIME flow.js: the script ran longer than 3000 ms",  # as its CPU limit would
    "SIGSEGV": "JS_ENGINE_FAILED flow.js: the JavaScript engine's worker process ended on signal 11",
    "SIGKILL": "JS_ENGINE_FAILED flow.js: the JavaScript engine's worker process ended on signal 9",
    "SIGABRT": "JS_ENGINE_FAILED flow.js: the JavaScript engine's worker process ended on signal 6",
}

HOST = inspect.getsource(script_workers_support).split("# A worker in Python")[0] + """
import signal, sys, threading
import quillmar_engine as q, _quillmar_testing as t
if sys.argv[1] == "SIGCHLD ignored":
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
elif sys.argv[1] == "children reaped by the host":
    def reap():
        while True:
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                time.sleep(0.001)
    threading.Thread(target=reap, daemon=True).start()
registry = q.ProgramRegistryBuilder().build()

def compile(text, time_ms):
    try:
        t.compile_with_limits(registry, q.ProgramSource.from_javascript("flow.js", text), time_ms=time_ms,
                              operations=10**15)
        return "ok"
    except RuntimeError as e:
        return str(e).split("\\n")[1]

for name in sys.argv[2].split(","):
    ended = []
    before = set(workers())
    started = time.monotonic()
    compiling = threading.Thread(target=lambda: ended.append(compile("for (;;) {}", 3000)))
    compiling.start()
    pid = wait_for(lambda: next((p for p in workers() if p not in before and running_script(p)), None))
    os.kill(pid, getattr(signal, name))
    compiling.join()
    # By the backstop at the latest (3.75 s), with room for a loaded machine.
    in_time = time.monotonic() - started < 3.75 + 1.0
    print(name, "|", ended[0], "|", in_time, wait_for(lambda: gone(pid), timeout=10), flush=True)
t.set_script_worker_executable(sys.argv[3])
print("exits with status 3 |", compile("%s", 3000), flush=True)
t.set_script_worker_executable("")
print("then |", compile("%s", 3000), flush=True)
""" % (TEXT, TEXT)


@pytest.mark.parametrize("disposition", ["SIGCHLD by default", "SIGCHLD ignored", "children reaped by the host"])
def test_a_host_that_does_not_reap_its_workers_still_hears_how_they_ended(tmp_path, disposition):
    signals = [name for name in ENDINGS if name != "SIGSEGV" or "libasan" not in os.environ.get("LD_PRELOAD", "")]
    exits = write_stand_in(tmp_path, "exits with status 3")
    done = subprocess.run([sys.executable, "-c", HOST, disposition, ",".join(signals), exits], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = [line.split(" | ") for line in done.stdout.splitlines()]
    expected = [[name, ENDINGS[name], "True True"] for name in signals]
    expected += [["exits with status 3", "JS_ENGINE_FAILED flow.js: the JavaScript engine's worker process exited "
                                         "with status 3"], ["then", "ok"]]
    assert lines == expected


def owner():
    return "owner-" + uuid.uuid4().hex


def compile_for(q, testing, who, time_ms=2000):
    try:
        testing.compile_with_limits(q.ProgramRegistryBuilder().build(), q.ProgramSource.from_javascript("flow.js", TEXT),
                                    time_ms=time_ms, owner=who)
        return "ok"
    except RuntimeError as e:
        return str(e).split("\n")[1]


def idle_worker_of(q, testing, who):
    """The pid of the worker `who`'s first compile leaves idle."""
    before = set(workers())
    assert compile_for(q, testing, who) == "ok"
    [pid] = set(workers()) - before
    return pid


def test_a_stopped_pooled_worker_is_replaced_without_blaming_the_script(q, testing):
    who = owner()
    pid = idle_worker_of(q, testing, who)
    os.kill(pid, signal.SIGSTOP)
    try:
        assert compile_for(q, testing, who, time_ms=1000) == "ok"  # was JS_LIMIT_TIME at the backstop
        assert wait_for(lambda: gone(pid))
    finally:
        if not gone(pid):
            os.kill(pid, signal.SIGKILL)


def test_a_pooled_worker_started_under_other_resource_limits_is_replaced(q, testing):
    who = owner()
    pid = idle_worker_of(q, testing, who)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft - 1, hard))
    try:
        before = set(workers())
        assert compile_for(q, testing, who) == "ok"
        [new] = set(workers()) - before
        assert wait_for(lambda: gone(pid))
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert compile_for(q, testing, who) == "ok"
    assert wait_for(lambda: gone(new))  # started under the lowered limit: replaced again
