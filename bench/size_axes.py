"""Cost along each size axis at n and 8n: a linear axis shows a ratio near 8 (target: <= 10).

    .venv/bin/python bench/size_axes.py [--against FOLDER] [--cap SECONDS] [--only AXIS ...] [--scale K]

Axes:
  json keys       a stored object of n members read back (SqliteCheckpointStore.load_latest)
  chain           a run through a chain of n nodes
  fan-out         one step fanning out to n nodes
  idle edges      a 2,000-step chain with n edges that never fire (stays flat when steps ignore them)
  sends           one step of n Sends with an InMemoryCheckpointStore (each files a pending write)
  input channels  a run whose input names n channels
  get_state       get_state over n channels; get_state_view the same
  python dicts    a reference: building n small dicts in a dict and copying it, Python alone; how far
                  from 8 memory alone takes a linear ratio on this machine

Each case runs in a process of its own. --against FOLDER measures another build too (FOLDER holds
its quillmar_engine package, e.g. a copy of python/ built from an earlier commit); a case that
outlasts --cap seconds there (setup included) is shown as "> cap".
"""
import argparse
import gc
import itertools
import json
import os
import subprocess
import sys
import tempfile
import time

CASES = {  # name: n
    "json keys": 100_000,
    "chain": 2_000,
    "fan-out": 2_000,
    "idle edges": 2_000,
    "sends": 5_000,
    "input channels": 2_000,
    "get_state": 2_000,
    "get_state_view": 2_000,
    "python dicts": 100_000,
}
IDLE_CHAIN_STEPS = 2_000


def best_time(fn):
    """The best of at least five calls, and of as many more as fit in half a second (at most 200), so a
    case of a millisecond is sampled as steadily as one of a tenth of a second; the collector off, as
    timeit has it."""
    best, spent, calls = float("inf"), 0.0, 0
    gc.collect()
    gc.disable()
    try:
        while calls < 5 or (spent < 0.5 and calls < 200):
            start = time.perf_counter()
            fn()
            took = time.perf_counter() - start
            best, spent, calls = min(best, took), spent + took, calls + 1
            if spent > 2.0:
                break
    finally:
        gc.enable()
    return best


def graph(channels, nodes, edges):
    return {"topology_version": 1, "name": "size", "channels": {c: {"default": 0} for c in channels},
            "nodes": {name: {"type": "size_node"} for name in nodes},
            "edges": [{"from": source, "to": target} for source, target in edges]}


def chain_edges(names):
    path = ["__start__", *names, "__end__"]
    return list(zip(path, path[1:]))


def measure(case, n):
    import quillmar_engine as q

    class Quiet(q.GraphNode):
        def run(self, input):
            return None

    class Fan(q.GraphNode):
        def run(self, input):
            return [q.Send("worker", {"i": i}) for i in range(n)]

    q.NodeFactory.register_type("size_node", lambda name, config, ctx: Quiet(name))
    q.NodeFactory.register_type("size_fan", lambda name, config, ctx: Fan(name))
    compile_graph = lambda definition, store=None: q.GraphEngine.compile(definition, q.NodeContext(), store)

    if case == "json keys":
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "keys.db")
            checkpoint = q.Checkpoint()
            checkpoint.id, checkpoint.thread_id = q.Checkpoint.generate_id(), "t"
            checkpoint.channel_values = {"big": {f"key{i}": i for i in range(n)}}
            checkpoint.channel_versions = {"big": 1}
            q.SqliteCheckpointStore(path).save(checkpoint)
            # A store of its own reads the row back: the saving one may still hold what it saved.
            return best_time(lambda: q.SqliteCheckpointStore(path).load_latest("t"))
    if case == "chain":
        names = [f"n{i}" for i in range(n)]
        engine = compile_graph(graph(["c"], names, chain_edges(names)))
        return best_time(lambda: engine.run(q.RunConfig(max_steps=n + 10)))
    if case == "fan-out":
        workers = [f"w{i}" for i in range(n)]
        edges = [("__start__", "hub")] + [("hub", w) for w in workers] + [(w, "__end__") for w in workers]
        engine = compile_graph(graph(["c"], ["hub", *workers], edges))
        return best_time(lambda: engine.run(q.RunConfig()))
    if case == "idle edges":
        names = [f"n{i}" for i in range(IDLE_CHAIN_STEPS)]
        idle = [f"idle{i}" for i in range(n)]
        engine = compile_graph(graph(["c"], names + idle, chain_edges(names) + [(x, "__end__") for x in idle]))
        return best_time(lambda: engine.run(q.RunConfig(max_steps=IDLE_CHAIN_STEPS + 10)))
    if case == "sends":
        definition = graph(["c"], ["worker"], [("__start__", "fan")])
        definition["nodes"]["fan"] = {"type": "size_fan"}
        engine = compile_graph(definition, q.InMemoryCheckpointStore())
        runs = itertools.count()
        return best_time(lambda: engine.run(q.RunConfig(thread_id=f"t{next(runs)}")))
    if case == "python dicts":
        return best_time(lambda: dict({f"c{i}": {"value": i, "version": 1} for i in range(n)}))
    channels = [f"c{i}" for i in range(n)]
    definition = graph(channels, ["a"], chain_edges(["a"]))
    values = {c: 1 for c in channels}
    if case == "input channels":
        engine = compile_graph(definition)
        return best_time(lambda: engine.run(q.RunConfig(input=values)))
    engine = compile_graph(definition, q.InMemoryCheckpointStore())
    engine.run(q.RunConfig(thread_id="t", input=values))
    if case == "get_state":
        return best_time(lambda: engine.get_state("t"))
    return best_time(lambda: engine.get_state_view("t"))


def timed_case(folder, case, n, cap):
    """Seconds for `case` at size n in a process that imports the build in `folder`; None past cap."""
    env = dict(os.environ, PYTHONPATH=folder) if folder else os.environ
    try:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--case", case, "--n", str(n)], env=env,
                              capture_output=True, text=True, timeout=cap, check=True)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(done.stdout)


def cell(seconds, cap):
    return f"> {cap:.0f} s" if seconds is None else f"{seconds:.4f} s"


def ratio(small, large):
    return "-" if small is None or large is None else f"{large / small:.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--against", help="folder holding another build's quillmar_engine package")
    parser.add_argument("--cap", type=float, default=60.0, help="seconds a case may take in the other build")
    parser.add_argument("--only", nargs="*", choices=sorted(CASES), help="the cases to run (default: all)")
    parser.add_argument("--scale", type=int, default=1, help="multiplies every n (8: from 8n to 64n)")
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        print(json.dumps(measure(args.case, args.n)))
        return
    builds = [("this", None, None)]
    if args.against:
        builds.insert(0, ("against", os.path.abspath(args.against), args.cap))
    header = f"{'axis':<16}{'n':>8}{'8n':>9}"
    for label, _, _ in builds:
        header += f"{label + ' at n':>18}{'at 8n':>12}{'ratio':>7}"
    print(header)
    for case in args.only or CASES:
        n = CASES[case] * args.scale
        line = f"{case:<16}{n:>8}{8 * n:>9}"
        for _, folder, cap in builds:
            small = timed_case(folder, case, n, cap)
            large = timed_case(folder, case, 8 * n, cap) if small is not None else None
            shown_cap = cap or 0
            line += f"{cell(small, shown_cap):>18}{cell(large, shown_cap):>12}{ratio(small, large):>7}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
