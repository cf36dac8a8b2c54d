"""Durable programs: compile time, the cost of a fresh JavaScript sandbox, and the per-step overhead of
a host run against running the same sealed graphs directly.

    .venv/bin/python bench/programs.py [--quick]

compile: a JavaScript program of 10 Python nodes in two graphs and 4 steps (target <= 20 ms).
sandbox: the smallest program (one output step): a fresh QuickJS runtime and context, the authoring
prelude, the script and the later phases (target <= 2 ms).
host step: a program of 4 run steps, each a 5-node chain, run by a LocalProgramHost (0 and 1
scheduler threads), against the same sealed graphs run with GraphEngine.run on an in-memory
checkpoint store (target <= 1.5x).
first compile: the smallest program compiled first in a new process, which starts its worker
process, then again (a pooled worker; medians of 10 processes).
worker memory: the resident and peak memory of the worker process after the 10-node compile, and
after a script that filled its 32 MiB heap.
quiet beside noisy: a quiet owner's smallest compile (median and worst of 20) while a noisy owner keeps every
worker of the pool busy with scripts that loop to their 5 s limit (twice the pool's worth of threads,
each compiling again as soon as one ends), against the same compile alone; the test-only extension's
compiles, which take an owner; and again with the noisy workers stopped (their places held, no CPU time
taken), which leaves the pool's share of the wait alone. Before owners
had shares: 6.4-15.8 ms alone, 58.8-59.0 s beside 16 to 64 such compiles at a 60 s limit.
doubling values: a program whose every step takes the previous step's output twice (input 1 KiB,
18 steps), run in a child process under a 3 GB address-space limit: how it ends, its time and the
child's peak memory (target: the value-size failure below 1 GiB). Before program values had a size
limit: 14 steps completed in 0.8 s at 313 MiB, 18 steps ended GRAPH_FAILED 'std::bad_alloc' at
2704 MiB after 6.8 s; since: both end VALUE_TOO_LARGE at step s13 after 0.3 s at 144 MiB.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

import quillmar_engine as q

COMPILE_TARGET_MS = 20.0
SANDBOX_TARGET_MS = 2.0
HOST_STEP_TARGET = 1.5


class Node(q.GraphNode):
    def run(self, input):
        return [q.ChannelWrite("count", 1)]


def register():
    q.NodeFactory.register_type("bench_program_node", lambda name, config, ctx: Node(name))
    q.ReducerRegistry.register_reducer("bench_program_sum", lambda current, incoming: (current or 0) + incoming)
    return (q.ProgramRegistryBuilder().add_registered_node("bench_program_node", "1.0.0", "sha256:n")
            .add_registered_reducer("bench_program_sum", "1.0.0", "sha256:s").build())


def chain(graph_name, nodes):
    lines = [f'const {graph_name} = graph("{graph_name}").channel("count", {{reducer: "bench_program_sum", '
             f'default: 0}})']
    for n in nodes:
        lines.append(f'  .node("{n}", "bench_program_node")')
    names = ["START"] + [f'"{n}"' for n in nodes] + ["END"]
    for a, b in zip(names, names[1:]):
        lines.append(f"  .edge({a}, {b})")
    return "\n".join(lines) + ";\n"


PROGRAM = (chain("first", [f"a{i}" for i in range(5)]) + chain("second", [f"b{i}" for i in range(5)]) +
           'program({name: "bench", steps: [run(first, {}, {id: "one"}), '
           'run(second, {count: ref("/steps/one/output/count")}, {id: "two"}), '
           'interrupt("check"), output(ref("/steps/two/output/count"))]});\n')


def timed_ms(fn, repeats):
    samples = []
    for _ in range(repeats):
        started = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - started) * 1000)
    return statistics.median(samples)


def report(name, value, target, unit="ms"):
    verdict = "ok" if value <= target else "over target"
    print(f"{name:<28} {value:8.3f} {unit}   (target <= {target} {unit}: {verdict})")


STEPS_PROGRAM = (chain("first", [f"a{i}" for i in range(5)]) + chain("second", [f"b{i}" for i in range(5)]) +
                 'program({name: "steps", steps: [run(first, {}, {id: "s1"}), run(second, {}, {id: "s2"}), '
                 'run(first, {}, {id: "s3"}), run(second, {}, {id: "s4"})]});\n')


def host_overhead(snapshot, repeats):
    """Per-step time of host runs and of direct runs of the same sealed definitions, in ms."""
    source = q.ProgramSource.from_javascript("steps.js", STEPS_PROGRAM)
    results = {}
    for threads in (0, 1):
        host = q.LocalProgramHost(snapshot, "bench", q.ProgramRunBudget(), scheduler_threads=threads)
        version = host.compile_admit(source, q.ProgramRunBudget())
        host.run(version, {}, q.ProgramRunBudget())
        results[threads] = timed_ms(lambda: host.run(version, {}, q.ProgramRunBudget()), repeats) / 4
    bundle = q.ProgramCompiler(snapshot).compile(source)
    store = q.InMemoryCheckpointStore()
    engines = {}
    for sealed in bundle.sealed_core_definitions:
        engine = q.GraphEngine.compile(sealed["definition"], q.NodeContext())
        engine.set_checkpoint_store(store)
        engines[sealed["name"]] = engine
    order = ["first", "second", "first", "second"]
    counter = iter(range(10**9))

    def direct():
        run = next(counter)
        for i, name in enumerate(order):
            engines[name].run(q.RunConfig(f"direct-{run}-{i}"))

    direct()
    return results, timed_ms(direct, repeats) / 4


DOUBLING_TARGET_MIB = 1024

DOUBLING_SCRIPT = """
const g = graph("g").channel("a").channel("b").node("n", "bench_doubling_noop").edge(START, "n").edge("n", END);
const steps = [run(g, {a: ref("/input/x"), b: ref("/input/x")}, {id: "s0"})];
for (let i = 1; i < STEPS; i++) {
  const prev = ref("/steps/s" + (i - 1) + "/output");
  steps.push(run(g, {a: prev, b: prev}, {id: "s" + i}));
}
program({name: "doubling", steps});
"""

DOUBLING_CHILD = """
import resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, (3000000000, 3000000000))
import quillmar_engine as q

class Noop(q.GraphNode):
    def run(self, input):
        return []

q.NodeFactory.register_type("bench_doubling_noop", lambda name, config, ctx: Noop(name))
registry = q.ProgramRegistryBuilder().add_registered_node("bench_doubling_noop", "1.0.0", "sha256:n").build()
ceiling = q.ProgramRunBudget()
ceiling.max_program_operations = ceiling.max_core_steps = 60
host = q.LocalProgramHost(registry, "bench", ceiling)
version = host.compile_admit(q.ProgramSource.from_javascript("double.js", sys.argv[1]), q.ProgramRunBudget())
started = time.perf_counter()
result = host.run(version, {"x": "a" * 1024}, q.ProgramRunBudget())
elapsed = time.perf_counter() - started
ending = result.failure["code"] if result.failure else result.status.name
# This process's peak (ru_maxrss would count the forking parent's pages as well).
peak_kib = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(ending, f"{elapsed * 1000:.0f}", peak_kib >> 10)
"""


def doubling_values(steps):
    """(how the run ended, its time in ms, the child's peak memory in MiB)."""
    script = DOUBLING_SCRIPT.replace("STEPS", str(steps))
    done = subprocess.run([sys.executable, "-c", DOUBLING_CHILD, script], capture_output=True, text=True,
                          timeout=600)
    if done.returncode != 0:
        return "child died: " + (done.stderr.strip().splitlines() or ["?"])[-1], 0.0, 0
    ending, ms, peak = done.stdout.split()
    return ending, float(ms), int(peak)


FIRST_COMPILE_CHILD = """
import time, quillmar_engine as q
compiler = q.ProgramCompiler(q.ProgramRegistryBuilder().build())
source = q.ProgramSource.from_javascript("min.js", "program({steps: [output(1)]});")
times = []
for _ in range(2):
    started = time.perf_counter()
    compiler.compile(source)
    times.append((time.perf_counter() - started) * 1000)
print(*times)
"""


def first_compile_ms(processes):
    """Medians of (the first compile of a process, its second), in ms."""
    runs = [list(map(float, subprocess.run([sys.executable, "-c", FIRST_COMPILE_CHILD], capture_output=True,
                                           text=True, check=True).stdout.split())) for _ in range(processes)]
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)


def worker_states():
    """{pid: state letter} of this process's JavaScript workers ("R" when one of its threads runs)."""
    found = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            fields = dict(line.split(":\t", 1) for line in open(f"/proc/{entry}/status") if ":\t" in line)
            if not fields.get("Name", "").strip().startswith("quillmar-js-wor") or int(fields["PPid"]) != os.getpid():
                continue
            tasks = os.listdir(f"/proc/{entry}/task")
            states = {open(f"/proc/{entry}/task/{task}/stat").read().rsplit(")", 1)[1].split()[0] for task in tasks}
        except OSError:
            continue
        found[entry] = "R" if "R" in states else fields["State"].split()[0]
    return found


def worker_memory_mib():
    """{pid: (resident MiB, peak MiB)} of this process's JavaScript workers."""
    found = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            fields = dict(line.split(":\t", 1) for line in open(f"/proc/{entry}/status") if ":\t" in line)
        except OSError:
            continue
        if fields.get("Name", "").strip().startswith("quillmar-js-wor") and int(fields["PPid"]) == os.getpid():
            found[entry] = tuple(int(fields[k].split()[0]) / 1024 for k in ("VmRSS", "VmHWM"))
    return found


QUIET = "program({steps: [output(1)]});"
NOISY = "for (;;) {}\n" + QUIET


def quiet_beside_noisy(repeats):
    """Ms of the quiet owner's compile: the median alone, (median, worst) beside the noisy owner and beside
    it with its workers stopped; None without the test-only extension."""
    import threading
    try:
        import _quillmar_testing as t
    except ImportError:
        return None
    registry = q.ProgramRegistryBuilder().build()
    pool = min(max(2 * os.cpu_count(), 8), 64)

    def compile_as(owner, text, time_ms):
        try:
            t.compile_with_limits(registry, q.ProgramSource.from_javascript("q.js", text), time_ms=time_ms,
                                  operations=10**15, owner=owner)
        except RuntimeError:
            pass

    quiet = lambda: compile_as("quiet", QUIET, 60000)
    quiet()
    alone = timed_ms(quiet, repeats)
    done = threading.Event()

    def keep_busy():
        while not done.is_set():
            compile_as("noisy", NOISY, 5000)

    noisy = [threading.Thread(target=keep_busy) for _ in range(2 * pool)]
    for thread in noisy:
        thread.start()
    time.sleep(0.5)  # every worker taken
    def samples(count):
        out = []
        for _ in range(count):
            started = time.perf_counter()
            quiet()
            out.append((time.perf_counter() - started) * 1000)
        return statistics.median(out), max(out)

    try:
        beside = samples(20)
        # The same with the noisy workers stopped: they hold their places but take no CPU time.
        stopped = [int(pid) for pid, state in worker_states().items() if state == "R"]
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        beside_stopped = samples(20)
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
    finally:
        done.set()
        for thread in noisy:
            thread.join()
    return alone, beside, beside_stopped


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeats = 20 if args.quick else 200
    compiler_registry = register()
    compiler = q.ProgramCompiler(compiler_registry)
    source = q.ProgramSource.from_javascript("bench.js", PROGRAM)
    minimal = q.ProgramSource.from_javascript("min.js", "program({steps: [output(1)]});")
    compiler.compile(source)
    report("compile 10 nodes, 4 steps", timed_ms(lambda: compiler.compile(source), repeats), COMPILE_TARGET_MS)
    report("fresh sandbox", timed_ms(lambda: compiler.compile(minimal), repeats), SANDBOX_TARGET_MS)
    first, again = first_compile_ms(10)
    print(f"{'first compile of a process':<28} {first:8.3f} ms   (again: {again:.3f} ms)")
    for pid, (resident, peak) in worker_memory_mib().items():
        print(f"{'worker memory':<28} {resident:8.1f} MiB resident, {peak:.1f} MiB peak")
    try:
        compiler.compile(q.ProgramSource.from_javascript("heap.js", "const a = []; for (;;) a.push({a: a.length});"))
    except RuntimeError:
        pass
    for pid, (resident, peak) in worker_memory_mib().items():
        print(f"{'worker memory, full heap':<28} {resident:8.1f} MiB resident, {peak:.1f} MiB peak")
    hosted, direct = host_overhead(compiler_registry, repeats)
    print(f"{'direct GraphEngine.run step':<28} {direct:8.3f} ms")
    for threads, per_step in hosted.items():
        report(f"host step ({threads} threads)", per_step / direct, HOST_STEP_TARGET, unit="x")
    shared = quiet_beside_noisy(repeats)
    if shared:
        alone, (beside, worst), (beside_stopped, worst_stopped) = shared
        print(f"{'quiet owner beside noisy':<28} {beside:8.3f} ms   (worst {worst:.1f} ms; alone {alone:.3f} ms: "
              f"x{beside / alone:.1f})")
        print(f"{'  noisy workers stopped':<28} {beside_stopped:8.3f} ms   (worst {worst_stopped:.1f} ms: "
              f"x{beside_stopped / alone:.1f})")
    ending, ms, peak = doubling_values(18)
    print(f"{'doubling values, 18 steps':<28} {ending} after {ms:.0f} ms")
    report("doubling values peak", peak, DOUBLING_TARGET_MIB, unit="MiB")


if __name__ == "__main__":
    main()
