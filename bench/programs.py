"""Durable programs: compile time, the cost of a fresh JavaScript sandbox, and the per-step overhead of
a host run against running the same sealed graphs directly.

    .venv/bin/python bench/programs.py [--quick]

compile: a JavaScript program of 10 Python nodes in two graphs and 4 steps (target <= 20 ms).
sandbox: the smallest program (one output step): a fresh QuickJS runtime and context, the authoring
prelude, the script and the later phases (target <= 2 ms).
"""
import argparse
import statistics
import time

import quillmar_engine as q

COMPILE_TARGET_MS = 20.0
SANDBOX_TARGET_MS = 2.0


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeats = 20 if args.quick else 200
    compiler = q.ProgramCompiler(register())
    source = q.ProgramSource.from_javascript("bench.js", PROGRAM)
    minimal = q.ProgramSource.from_javascript("min.js", "program({steps: [output(1)]});")
    compiler.compile(source)
    report("compile 10 nodes, 4 steps", timed_ms(lambda: compiler.compile(source), repeats), COMPILE_TARGET_MS)
    report("fresh sandbox", timed_ms(lambda: compiler.compile(minimal), repeats), SANDBOX_TARGET_MS)


if __name__ == "__main__":
    main()
