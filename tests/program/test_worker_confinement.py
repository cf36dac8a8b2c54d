"""A JavaScript worker holds nothing of its host while a script runs in it: read from /proc of a live
worker in the middle of a compile. (What its system-call filter refuses is tested in
engine/tests/test_worker_confinement.cpp, where each refused call can be made.)"""
import os
import platform
import threading
import time

import pytest

# The sanitizers (scripts/asan-tests) keep standard error for their reports and need system calls the
# filter refuses: their workers run without it.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
FILTERED = not SANITIZED and platform.machine() in ("x86_64", "aarch64")
CAP_KILL, CAP_SETPCAP = 5, 8
NOBODY = "65534"


def status_of(pid):
    with open(f"/proc/{pid}/status") as file:
        return dict(line.split(":\t", 1) for line in file.read().splitlines() if ":\t" in line)


def running_worker(timeout=10.0):
    """The pid of a JavaScript worker of this process that runs a script: its main thread, the one that
    watches the host's socket (started once the worker is confined) and the running script's."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                status = status_of(entry)
                states = [status_of(f"{entry}/task/{task}")["State"] for task in os.listdir(f"/proc/{entry}/task")]
            except OSError:
                continue
            if status["Name"].strip() == "quillmar-js-wor" and int(status["PPid"]) == os.getpid() and len(
                    states) >= 3 and any(state.startswith("R") for state in states):
                return int(entry)
        time.sleep(0.01)
    raise AssertionError("no worker of this process ran a script")


def test_a_worker_running_a_script_holds_nothing_of_its_host(q, testing):
    outcome = []
    compile_thread = threading.Thread(target=lambda: outcome.append(compile_forever(q, testing)))
    compile_thread.start()
    try:
        pid = running_worker()
        status = status_of(pid)
        descriptors = {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
        directory = os.readlink(f"/proc/{pid}/cwd")
    finally:
        compile_thread.join()
    assert outcome == ["JS_LIMIT_TIME flow.js:1: the script ran longer than 2000 ms"]

    host = status_of("self")
    assert {name: int(status[name], 16) for name in ("CapInh", "CapPrm", "CapEff", "CapAmb")} == dict.fromkeys(
        ("CapInh", "CapPrm", "CapEff", "CapAmb"), 0)
    if int(host["CapEff"], 16) & (1 << CAP_SETPCAP):
        assert int(status["CapBnd"], 16) == 0  # no later exec could give it a capability either
    assert status["NoNewPrivs"] == "1"
    assert status["Seccomp"] == ("2" if FILTERED else "0")
    if os.geteuid() == 0 and int(host["CapEff"], 16) & (1 << CAP_KILL):
        assert status["Uid"].split() == [NOBODY] * 4 and status["Gid"].split() == [NOBODY] * 4
        assert status["Groups"].strip() == ""
    else:
        assert status["Uid"].split()[1] == str(os.geteuid())
    assert directory == "/"
    assert descriptors.pop("0").startswith("socket:")
    if SANITIZED:
        descriptors.pop("2")
    assert set(descriptors.values()) == {"/dev/null"} and set(descriptors) <= {"1", "2"}, descriptors


def compile_forever(q, testing):
    """The diagnostic line of a script that loops until its 2 s time limit."""
    try:
        testing.compile_with_limits(q.ProgramRegistryBuilder().build(),
                                    q.ProgramSource.from_javascript("flow.js", "for (;;) {}"), time_ms=2000,
                                    operations=10**15)
    except RuntimeError as e:
        return str(e).split("\n")[1]
    return "compiled"


# Scripts reaching for what a host would offer find none of it: each is a plain diagnostic, and the
# worker that ran it answers the next compile.
REACHING_OUT = {
    "a file through std": ("std.open('/etc/passwd', 'r');", "ReferenceError: std is not defined"),
    "a command through os": ("os.exec(['/bin/sh', '-c', 'id']);", "ReferenceError: os is not defined"),
    "a module through require": ("require('fs');", "ReferenceError: require is not defined"),
    "the network through fetch": ("fetch('http://127.0.0.1/');", "ReferenceError: fetch is not defined"),
    "a process object": ("globalThis.process.exit(1);", "TypeError: cannot read property 'exit' of undefined"),
    "a worker thread": ("new Worker('x.js');", "ReferenceError: Worker is not defined"),
    "WebAssembly": ("WebAssembly.compile(new Uint8Array(8));", "ReferenceError: WebAssembly is not defined"),
    "the global object's host members": ("if (Object.getOwnPropertyNames(Function('return this')()).some("
                                         "n => /^(std|os|print|scriptArgs|console)$/.test(n))) throw 'found';"
                                         "\nthrow 'none';", "none"),
}


@pytest.mark.parametrize("name", list(REACHING_OUT))
def test_a_script_reaching_for_its_host_finds_nothing(q, name):
    text, message = REACHING_OUT[name]
    compiler = q.ProgramCompiler(q.ProgramRegistryBuilder().build())
    with pytest.raises(RuntimeError) as raised:
        compiler.compile(q.ProgramSource.from_javascript("flow.js", text))
    assert str(raised.value).split("\n")[1].startswith("JS_ERROR flow.js:"), str(raised.value)
    assert message in str(raised.value)
    bundle = compiler.compile(q.ProgramSource.from_javascript("flow.js", "program({steps: [output(1)]});"))
    assert '"value":1' in bundle.serialize_canonical()
