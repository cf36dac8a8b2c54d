"""Durable programs: compile time, the cost of a fresh JavaScript sandbox, and the per-step overhead of
a host run against running the same sealed graphs directly.

    .venv/bin/python bench/programs.py [--quick]

compile: a JavaScript program of 10 Python nodes in two graphs and 4 steps (target <= 20 ms).
sandbox: the smallest program (one output step): a fresh QuickJS runtime and context, the authoring
prelude, the script and the later phases (target <= 2 ms).
host step: a program of 4 run steps, each a 5-node chain, run by a LocalProgramHost (0 and 1
scheduler threads), against the same sealed graphs run with GraphEngine.run on an in-memory
checkpoint store (target <= 1.5x).
"""
import argparse
import statistics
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
    hosted, direct = host_overhead(compiler_registry, repeats)
    print(f"{'direct GraphEngine.run step':<28} {direct:8.3f} ms")
    for threads, per_step in hosted.items():
        report(f"host step ({threads} threads)", per_step / direct, HOST_STEP_TARGET, unit="x")


if __name__ == "__main__":
    main()
