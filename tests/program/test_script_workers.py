"""Scripts run in worker processes, which the host ends past the time limit whatever the script does:
every compile ends with a document or a diagnostic shortly after its limit and leaves no worker
running; a worker that dies or stops is reported, never taken for a success; concurrent compiles
each get their own worker; a forked child shares none of its parent's; the exit ends them all."""
import inspect
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

from tests.program.program_helpers import js, run_python
from tests.forking import fork_safe_allocator, in_children
from tests.program.script_workers_support import WORKER, gone, wait_for, workers

# The sanitizers (scripts/asan-tests) take a worker's SIGSEGV for their own report and need address
# space and descriptors of their own, which the tests of those limits take away.
without_sanitizers = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                        reason="the sanitizers handle SIGSEGV and need the resources taken away")
# Far more than a compile's own slack past its limit (bench/sandbox_builtins.py measures the overrun):
# the machine may be loaded.
LOAD_MARGIN = 1.0


def none_running():
    """True once no worker of this process uses the CPU (each has ended or waits for a request)."""
    return wait_for(lambda: all(state in "S" for state in workers().values()), timeout=10)


# What a child interpreter needs to look at its own workers.
HELPERS = "import os, time\nWORKER = %r\n" % WORKER + inspect.getsource(workers) + inspect.getsource(wait_for)


def outcome(testing, q, text, time_ms, operations=10**15):
    """('ok' or the first diagnostic's line, seconds the compile took)."""
    started = time.monotonic()
    try:
        testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, text), time_ms=time_ms,
                                    operations=operations)
        ended = "ok"
    except RuntimeError as e:
        ended = str(e).split("\n")[1]
    return ended, time.monotonic() - started


def output_of(bundle):
    return json.loads(bundle.serialize_canonical())["steps"][0]["value"]


def code(ended):
    return ended.split(" ")[0]


class Compile(threading.Thread):
    """One compile on a thread of its own; `ended` and `seconds` once joined."""

    def __init__(self, testing, q, text, time_ms, operations=10**15):
        super().__init__(daemon=True)
        self.args_ = (testing, q, text, time_ms, operations)
        self.start()

    def run(self):
        self.line, self.seconds = outcome(*self.args_)
        self.ended = code(self.line)


def busy_worker(before):
    """The pid of the worker that took the compile just started: a new one, or an idle one running."""
    def find():
        now = workers()
        busy = [pid for pid, state in now.items() if pid not in before or state == "R"]
        return busy[0] if len(busy) == 1 else None
    pid = wait_for(find)
    assert pid, workers()
    return pid


# ---- a fuzz of random sources under random limits ------------------------------------------------

def _expression(rng, depth=0):
    if depth > 3 or rng.random() < 0.3:
        return rng.choice(["1", "2.5", "'ab'", "[1, 2, 3]", "({a: 1})", "acc", "null", "true", "-0", "'\\u2028'"])
    a, b = _expression(rng, depth + 1), _expression(rng, depth + 1)
    return rng.choice([f"({a} + {b})", f"[{a}, {b}].map(v => String(v)).join('-')", f"JSON.stringify({{k: {a}, l: {b}}})",
                       f"String({a}).repeat({rng.randint(0, 40)})", f"(({a}) ? {b} : {a})", f"`${{{a}}}:${{{b}}}`",
                       f"Object.keys({{...[{a}, {b}]}}).length"])


_ATOMS = ["a", "b", "[ab]", ".", "\\d", "\\w", "[^a]", "(a|b)", "(?:ab)", "(a+)+", "(a*)*", "(a|aa)+"]
_ASSERTIONS = ["^", "$", "\\b", "(?=a)", "(?!b)"]


def _regex(rng):
    parts = [rng.choice(_ASSERTIONS) if rng.random() < 0.15 else
             rng.choice(_ATOMS) + rng.choice(["", "", "*", "+", "?", "{1,3}"]) for _ in range(rng.randint(1, 12))]
    pattern = "".join(parts)
    if rng.random() < 0.3:  # named references before their group
        pattern = "\\k<g>" * rng.randint(1, 3000) + f"(?<g>{pattern})"
    if rng.random() < 0.3:
        pattern = "a|" * rng.randint(1, 30000) + pattern
    flags = "".join(sorted(set(rng.choice("gimsuy") for _ in range(rng.randint(0, 3)))))
    subject = f"'a'.repeat({rng.choice([1, 10, 30, 1000])}) + '{rng.choice(['', 'c'])}'"
    if rng.random() < 0.5:
        return f"acc += String(/{pattern}/{flags}.test({subject}));"
    return f"try {{ acc += String(new RegExp({pattern!r}, '{flags}').test({subject})); }} catch (e) {{ acc += 1; }}"


def _statement(rng, depth=0):
    kind = rng.randrange(6)
    if kind == 0:
        return f"acc += {_expression(rng)};"
    if kind == 1:
        return _regex(rng)
    if kind == 2:  # nested functions with closures over their parents' locals
        levels = rng.randint(1, 30)
        body = "return " + "+".join(f"l{i}" for i in range(levels)) + ";"
        for i in reversed(range(levels)):
            body = f"let l{i} = {i}; return (() => {{ {body} }})();"
        return f"acc += (() => {{ {body} }})();"
    if kind == 3:  # a loop: short, long or endless
        bound = rng.choice(["10", "1e5", "1e8", "Infinity"])
        return f"for (let i = 0; i < {bound}; i++) {{ acc = (acc + i) % 1000; }}"
    if kind == 4:  # recursion: shallow or past the stack
        return f"function r{depth}(n) {{ return n ? r{depth}(n - 1) + 1 : 0; }} acc += r{depth}({rng.choice([10, 1000, 10**6])});"
    return f"try {{ {_statement(rng, depth + 1)} }} catch (e) {{ acc += String(e).length; }}" if depth < 2 else "acc += 1;"


def fuzz_source(seed):
    rng = random.Random(seed)
    body = "\n".join(_statement(rng) for _ in range(rng.randint(1, 6)))
    ending = rng.choice(["program({steps: [output(String(acc).slice(0, 100))]});"] * 4 +
                        ["program({steps: [output(acc)]});", "", "program({steps: []}); program({steps: []});"])
    return f"let acc = 0;\n{body}\n{ending}", rng.uniform(0.2, 1.0), rng.choice([10**15, 10**15, 10**6])


@pytest.mark.parametrize("seed", range(40))
def test_random_sources_end_shortly_after_their_limit_and_leave_no_work_running(q, testing, seed):
    text, limit, operations = fuzz_source(seed)
    ended, seconds = outcome(testing, q, text, int(limit * 1000), operations)
    assert seconds < 1.5 * limit + LOAD_MARGIN, (ended, seconds, limit)
    assert ended == "ok" or (code(ended).startswith(("JS_", "PROG_")) and code(ended) != "JS_ENGINE_FAILED"), ended
    assert none_running(), workers()


# The shapes that escaped the engine's own stop checks (minutes at a 1 s limit before): each ends
# within the bound, by the engine's checks or by the backstop.
LOCALS = ",".join(f"v{i}=0" for i in range(60000))
ESCAPED_SHAPES = {
    "20,000 references before their group": "/" + "\\k<g>" * 20000 + "(?<g>a)/;",
    "40,000 references before their group, RegExp": "new RegExp('" + "\\\\k<g>" * 40000 + "(?<g>a)');",
    "200,000 alternatives": "/" + "a|" * 200000 + "b/;",
    "200,000 alternatives, /iu": "/" + "a|" * 200000 + "b/iu;",
    "100,000 alternatives, RegExp": "new RegExp('" + "a|" * 100000 + "b');",
    "eval in 10 nested arrows over 60,000 locals": f"function f() {{ let {LOCALS}; return " + "() => " * 10
                                                   + "eval('1'); }",
}


@pytest.mark.parametrize("name", list(ESCAPED_SHAPES))
def test_shapes_that_escaped_the_engine_end_within_the_bound(q, testing, name):
    ended, seconds = outcome(testing, q, ESCAPED_SHAPES[name] + "\nprogram({steps: [output(1)]});", 1000)
    assert seconds < 1.5 + LOAD_MARGIN and code(ended) in {"ok", "JS_LIMIT_TIME", "JS_LIMIT_MEMORY"}, (ended, seconds)
    assert none_running(), workers()


# ---- a worker that fails (test_worker_causes.py: a worker killed while its script runs) ---------------

OUT_OF_ADDRESS_SPACE = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (320 << 20, 320 << 20))  # the workers' limit too
import quillmar_engine as q, _quillmar_testing as t
text = "const a = []; for (;;) a.push(new Array(1 << 20).fill(a.length));"
try:
    t.compile_with_limits(q.ProgramRegistryBuilder().build(), q.ProgramSource.from_javascript("a.js", text),
                          memory_bytes=8 << 30, operations=10**15)
except RuntimeError as e:
    print(str(e).split("\\n")[1])
"""


@without_sanitizers
def test_a_worker_out_of_memory_before_its_heap_limit_reports_the_memory_limit():
    done = run_python(OUT_OF_ADDRESS_SPACE, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("JS_LIMIT_MEMORY a.js"), done.stdout


NO_WORKER = """
import os, resource, sys
import quillmar_engine as q, _quillmar_testing as t
registry = q.ProgramRegistryBuilder().build()
source = q.ProgramSource.from_javascript("a.js", "program({steps: [output(1)]});")
t.set_script_worker_limit(1)  # a place the failed start kept would leave none for the compile after it
kind = sys.argv[1]
if kind == "descriptors":  # every descriptor taken: no socket for a worker
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(int(fd) for fd in os.listdir("/proc/self/fd")) + 1, limit[1]))
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
else:  # no address space left: the spawn cannot map what it needs
    limit = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as file:
        resource.setrlimit(resource.RLIMIT_AS, (int(file.read().split()[0]) * os.sysconf("SC_PAGE_SIZE"), limit[1]))
try:
    t.compile_with_limits(registry, source, time_ms=5000)
    print("compiled")
except (RuntimeError, MemoryError) as e:
    print(type(e).__name__)
if kind == "descriptors":
    [os.close(fd) for fd in held]
    resource.setrlimit(resource.RLIMIT_NOFILE, limit)
else:
    resource.setrlimit(resource.RLIMIT_AS, limit)
t.compile_with_limits(registry, source, time_ms=5000)
print("then compiled")
"""


@without_sanitizers
@pytest.mark.parametrize("kind", ["descriptors", "address space"])
def test_a_worker_that_cannot_be_started_fails_the_compile_with_an_exception(kind):
    done = subprocess.run([sys.executable, "-c", NO_WORKER, kind], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    ended, then = done.stdout.splitlines()
    assert ended in {"RuntimeError", "MemoryError"} and then == "then compiled", done.stdout


def test_an_idle_worker_ended_by_another_process_is_replaced_without_a_failure(q, testing):
    assert outcome(testing, q, "program({steps: [output(1)]});", 2000)[0] == "ok"
    end_all_workers()
    assert outcome(testing, q, "program({steps: [output(1)]});", 2000)[0] == "ok"


def test_a_worker_gets_nothing_of_the_hosts_environment_or_descriptors(q, testing, monkeypatch):
    monkeypatch.setenv("QUILLMAR_TEST_SECRET", "s3cret")
    end_all_workers()  # those started before the variable was set
    assert outcome(testing, q, "program({steps: [output(1)]});", 2000)[0] == "ok"
    pid = next(pid for pid, state in workers().items() if state != "Z")
    with open(f"/proc/{pid}/environ", "rb") as file:
        assert b"s3cret" not in file.read()
    assert sorted(os.listdir(f"/proc/{pid}/fd")) == ["0", "1", "2"]


# ---- concurrency ----------------------------------------------------------------------------------

def test_eight_concurrent_compiles_each_get_a_worker_and_their_own_document(q, testing):
    compiles = [Compile(testing, q, "for (;;) {}\nprogram({steps: [output(1)]});", 3000) for _ in range(8)]
    assert wait_for(lambda: sum(state == "R" for state in workers().values()) >= 8), workers()
    for c in compiles:
        c.join()
        assert c.ended == "JS_LIMIT_TIME" and c.seconds < 4.5 + LOAD_MARGIN, (c.line, c.seconds)

    compiler = q.ProgramCompiler(q.ProgramRegistryBuilder().build())
    seen = {}

    def compile_own(index):
        for round in range(5):
            bundle = compiler.compile(js(q, f"program({{steps: [output({index * 100 + round})]}});"))
            seen[(index, round)] = output_of(bundle)

    threads = [threading.Thread(target=compile_own, args=(i,)) for i in range(8)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert seen == {(i, r): i * 100 + r for i in range(8) for r in range(5)}
    # At most 8 idle ones in each of the two pools: the module's and the test-only extension's.
    assert len(workers()) <= 16 and none_running()


@pytest.fixture
def two_workers(testing):
    """The test-only extension's compiles hold at most two workers at once."""
    testing.set_script_worker_limit(2)
    yield
    testing.set_script_worker_limit(min(max(2 * os.cpu_count(), 8), 64))  # the default


def test_compiles_past_the_worker_limit_wait_for_a_worker_until_their_time_limit(q, testing, two_workers):
    registry = q.ProgramRegistryBuilder().build()
    before = workers()
    spinning = [Compile(testing, q, "for (;;) {}\nprogram({steps: [output(1)]});", 60000) for _ in range(2)]
    busy = wait_for(lambda: [pid for pid, state in workers().items() if state == "R"] if
                    sum(state == "R" for state in workers().values()) == 2 else None)
    assert busy, (before, workers())
    waiting = Compile(testing, q, "program({steps: [output(2)]});", 60000)  # gets a worker once one is free
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="all 2 JavaScript worker processes stayed busy for the compile's time limit"):
        testing.compile_with_limits(registry, js(q, "program({steps: [output(3)]});"), time_ms=500)
    assert time.monotonic() - started < 0.5 * 1.5 + LOAD_MARGIN
    assert waiting.is_alive() and sorted(pid for pid, state in workers().items() if state == "R") == sorted(busy)
    for pid in busy:
        os.kill(pid, signal.SIGKILL)
    for c in spinning:
        c.join()
        assert c.ended == "JS_ENGINE_FAILED", c.line
    waiting.join()
    assert waiting.ended == "ok", waiting.line
    assert none_running(), workers()


def test_idle_workers_end_a_while_after_their_last_compile():
    code = HELPERS + f"""
import threading
import quillmar_engine as q
tasks = len(os.listdir("/proc/self/task"))
compiler = q.ProgramCompiler(q.ProgramRegistryBuilder().build())
source = q.ProgramSource.from_javascript("a.js", "program({{steps: [output(1)]}});")
threads = [threading.Thread(target=lambda: [compiler.compile(source) for _ in range(3)]) for _ in range(12)]
[t.start() for t in threads]
[t.join() for t in threads]
kept = len(workers())
assert wait_for(lambda: not workers(), timeout=60), workers()
assert wait_for(lambda: len(os.listdir("/proc/self/task")) == tasks, timeout=10)  # the keeper thread is gone
print(kept)
"""
    done = run_python(code, timeout=120)
    assert done.returncode == 0, done.stderr
    assert 1 <= int(done.stdout) <= 8


# ---- fork and exit ----------------------------------------------------------------------------------

def sockets():
    """{fd: "socket:[inode]"} of this process."""
    found = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:"):
            found[fd] = target
    return found


def end_all_workers():
    """Kills this process's workers; their pools replace them at the next compile."""
    for pid in workers():
        os.kill(pid, signal.SIGKILL)
    assert wait_for(lambda: all(state == "Z" for state in workers().values()))


@fork_safe_allocator
def test_a_forked_child_neither_holds_nor_uses_its_parents_workers(q, testing):
    end_all_workers()
    before = sockets()
    compiler = q.ProgramCompiler(q.ProgramRegistryBuilder().build())
    compiler.compile(js(q, "program({steps: [output(1)]});"))
    idle = {pid for pid, state in workers().items() if state != "Z"}
    running = Compile(testing, q, "for (;;) {}\nprogram({steps: [output(1)]});", 3000)
    busy_worker(workers())
    held = {fd: target for fd, target in sockets().items() if before.get(fd) != target}  # the workers' sockets
    assert len(held) >= 2

    def child(index):
        assert not set(sockets().items()) & set(held.items())  # closed: the workers see their host go
        assert not workers()
        bundle = compiler.compile(js(q, f"program({{steps: [output({index})]}});"))
        assert output_of(bundle) == index and len(workers()) == 1

    in_children(child, count=2)
    running.join()
    assert running.ended == "JS_LIMIT_TIME"
    compiler.compile(js(q, "program({steps: [output(1)]});"))
    assert idle & set(workers())  # still the parent's


@fork_safe_allocator
def test_forks_while_other_threads_take_and_give_back_workers_are_safe(q, testing):
    compiler = q.ProgramCompiler(q.ProgramRegistryBuilder().build())
    registry = q.ProgramRegistryBuilder().build()
    source = js(q, "program({steps: [output(1)]});")
    stop = threading.Event()

    def churn(compile):
        while not stop.is_set():
            compile()

    threads = [threading.Thread(target=churn, args=(compile,)) for compile in
               [lambda: compiler.compile(source), lambda: testing.compile_with_limits(registry, source)] * 2]
    [t.start() for t in threads]

    def child(index):
        assert output_of(compiler.compile(js(q, f"program({{steps: [output({index})]}});"))) == index
        assert output_of(testing.compile_with_limits(registry, js(q, f"program({{steps: [output({index})]}});"))) == index

    try:
        for _ in range(10):
            in_children(child, count=2)
    finally:
        stop.set()
        [t.join() for t in threads]


EXIT_WITH_COMPILE_IN_FLIGHT = HELPERS + """
import signal, sys, threading
import quillmar_engine as q, _quillmar_testing as t
compiler = q.ProgramCompiler(q.ProgramRegistryBuilder().build())
registry = q.ProgramRegistryBuilder().build()
compiler.compile(q.ProgramSource.from_javascript("a.js", "program({steps: [output(1)]});"))  # left idle
module_worker = next(iter(workers()))
t.compile_with_limits(registry, q.ProgramSource.from_javascript("a.js", "program({steps: [output(1)]});"))
idle = set(workers())  # one in each pool: the module's and the test-only extension's
leasing = threading.Event()
if sys.argv[1] == "exit":
    # A stopped worker: the next compile takes it and waits for its reply until the backstop, a minute away.
    os.kill(module_worker, signal.SIGSTOP)
    compile = lambda: compiler.compile(q.ProgramSource.from_javascript("a.js", "program({steps: [output(2)]});"))
else:
    compile = lambda: t.compile_with_limits(registry, q.ProgramSource.from_javascript("a.js", "for (;;) {}"),
                                            time_ms=60000, operations=10**15)
threading.Thread(target=lambda: (leasing.set(), compile()), daemon=True).start()
leasing.wait()
if sys.argv[1] == "os._exit":
    wait_for(lambda: "R" in workers().values())  # the extension's idle worker took the compile
print(*workers(), flush=True)
if sys.argv[1] == "os._exit":  # no shutdown: the workers see their sockets close
    os._exit(0)
"""


@pytest.mark.parametrize("ending", ["exit", "os._exit"])
def test_the_exit_ends_every_worker_those_with_a_compile_in_flight_too(ending):
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", EXIT_WITH_COMPILE_IN_FLIGHT, ending], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - started < 30
    pids = [int(pid) for pid in done.stdout.split()]
    assert len(pids) == 2  # one idle, one with the compile in flight
    assert wait_for(lambda: all(gone(pid) for pid in pids), timeout=10), [pid for pid in pids if not gone(pid)]


KILLED_HOST = HELPERS + """
import threading
import quillmar_engine as q, _quillmar_testing as t
threading.Thread(target=lambda: t.compile_with_limits(q.ProgramRegistryBuilder().build(),
                 q.ProgramSource.from_javascript("a.js", "for (;;) {}"), time_ms=60000, operations=10**15),
                 daemon=True).start()
print(wait_for(lambda: next(iter(workers()), None)), flush=True)
time.sleep(60)
"""


def test_a_worker_ends_with_its_host_even_when_the_host_is_killed():
    host = subprocess.Popen([sys.executable, "-c", KILLED_HOST], stdout=subprocess.PIPE, text=True)
    try:
        pid = int(host.stdout.readline())
        assert not gone(pid)
    finally:
        host.kill()
        host.wait()
    assert wait_for(lambda: gone(pid), timeout=10)  # its CPU work ends with it, not at its limit a minute away
