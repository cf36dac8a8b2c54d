"""The host trusts nothing a JavaScript worker sends. A stand-in worker (put in the worker's place by the
test-only extension) that answers as a worker turned hostile would gets its compile failed with what
it did, is ended, and leaves nothing behind for the next compile; what a worker says of the script is
passed on only as the host can vouch for it."""
import json
import os
import subprocess
import sys
import time

import pytest

from tests.program.script_workers_support import gone, wait_for, workers, write_stand_in

TEXT = "program({steps: [output(1)]});"


@pytest.fixture
def stand_in(testing, tmp_path):
    """stand_in(behaviour): compile_with_limits's workers are stand-ins behaving so from then on."""
    def use(behaviour):
        testing.set_script_worker_executable(write_stand_in(tmp_path / behaviour.replace(" ", "-"), behaviour))

    yield use
    testing.set_script_worker_executable("")


def compile_text(q, testing, text=TEXT, time_ms=30000):
    """('ok: <the program's output>' or the first diagnostic's line, every line of the error)."""
    try:
        bundle = testing.compile_with_limits(q.ProgramRegistryBuilder().build(),
                                             q.ProgramSource.from_javascript("flow.js", text), time_ms=time_ms)
    except RuntimeError as e:
        return str(e).split("\n")[1], str(e).split("\n")
    return "ok: " + str(json.loads(bundle.serialize_canonical())["steps"][0]["value"]), []


REFUSED = {
    "sends a malformed frame": "sent a malformed reply",
    "answers another request": "sent a reply to another request",
    "answers twice": "sent more than one reply",
    "forges a diagnostic": "sent a diagnostic the script phase does not make",
    "forges a line": "sent a diagnostic the script phase does not make",
    "sends 2.5 million keys": "sent a reply larger or of another shape than a result",
    "exits with status 3": "exited with status 3",
    "crashes": "ended on signal 11",
    "never reads": "did not take up the script before its time limit and margin had passed",
}


@pytest.mark.parametrize("behaviour", list(REFUSED))
def test_a_worker_that_breaks_the_protocol_fails_its_compile_and_is_ended(q, testing, stand_in, behaviour):
    before = set(workers())
    stand_in(behaviour)
    line, lines = compile_text(q, testing, time_ms=500 if behaviour == "never reads" else 30000)
    assert line == "JS_ENGINE_FAILED flow.js: the JavaScript engine's worker process " + REFUSED[behaviour], lines
    assert len(lines) == 2 and "4242" not in "\n".join(lines), lines  # nothing forged reaches the error
    assert wait_for(lambda: all(gone(pid) for pid in set(workers()) - before)), workers()
    stand_in("answers")
    text = TEXT + " // the next compile"
    assert compile_text(q, testing, text) == ("ok: " + text, [])


def test_an_idle_worker_that_sends_unasked_is_replaced_before_the_next_compile(q, testing, stand_in):
    stand_in("answers once more while idle")
    before = set(workers())
    assert compile_text(q, testing) == ("ok: " + TEXT, [])
    [pid] = set(workers()) - before
    time.sleep(0.3)  # its unasked reply waits on the socket
    text = TEXT + " // the next compile"
    assert compile_text(q, testing, text) == ("ok: " + text, [])  # never the stale reply
    assert wait_for(lambda: gone(pid))


HUGE_REPLY = """
import resource, sys
import quillmar_engine as q, _quillmar_testing as t
t.set_script_worker_executable(sys.argv[1])
registry, source = q.ProgramRegistryBuilder().build(), q.ProgramSource.from_javascript("flow.js", "x")
t.compile_with_limits(registry, source)  # the stand-in of "answers", started
t.set_script_worker_executable(sys.argv[2])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    t.compile_with_limits(registry, source)
except RuntimeError as e:
    print(str(e).split("\\n")[1])
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers' own memory")
def test_a_reply_of_millions_of_keys_costs_the_host_its_bytes_only(tmp_path):
    answers = write_stand_in(tmp_path / "answers", "answers")
    huge = write_stand_in(tmp_path / "sends-2.5-million-keys", "sends 2.5 million keys")
    done = subprocess.run([sys.executable, "-c", HUGE_REPLY, answers, huge], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    line, grown_mib = done.stdout.splitlines()
    assert line.endswith(REFUSED["sends 2.5 million keys"]), line
    assert int(grown_mib) < 31 + 40, grown_mib  # the 31 MB reply read, nothing built of it (242 MB before)
