"""Per-run overhead of graphs of Python nodes, with and without a checkpoint store.

    .venv/bin/python bench/graph_overhead.py [--quick]

seq: three Python nodes in a chain, each writing one counter channel.
par: a node that sends to five Python workers, whose results append to a list, then a summarizer.
Each graph is compiled once and run in a loop. Also reports resident-memory growth over many seq runs,
and the par graph with workers that sleep 1 ms, run with one worker and with set_worker_count(5).
chain: validate and compile of a 10,000-node chain of Python nodes.
"""
import argparse
import gc
import time

import quillmar_engine as q

TARGETS_US = {"seq": 15.0, "par": 40.0}
POOL_SPEEDUP_TARGET = 3.0
CHAIN_NODES = 10_000
CHAIN_TARGET_S = 0.5


class Node(q.GraphNode):
    def __init__(self, name, run):
        super().__init__(name)
        self._run = run

    def run(self, input):
        return self._run(input)


def node_type(type_name, run):
    q.NodeFactory.register_type(type_name, lambda name, config, ctx: Node(name, run))
    return type_name


def seq_definition():
    counter = node_type("bench_counter", lambda input: [q.ChannelWrite("count", 1)])
    return {
        "topology_version": 1,
        "name": "seq",
        "channels": {"count": {"reducer": "bench_sum", "default": 0}},
        "nodes": {name: {"type": counter} for name in ("a", "b", "c")},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "c"},
                  {"from": "c", "to": "__end__"}],
    }


def sleeping_worker(input):
    time.sleep(0.001)  # stands in for I/O: releases the interpreter lock
    return [q.ChannelWrite("results", input.state.get("item") * 2)]


def par_definition(worker_run=None):
    fan = node_type("bench_fan", lambda input: [q.Send("worker", {"item": i}) for i in range(5)])
    worker = node_type("bench_sleeping_worker" if worker_run else "bench_worker",
                       worker_run or (lambda input: [q.ChannelWrite("results", input.state.get("item") * 2)]))
    summarize = node_type("bench_summarize", lambda input: [q.ChannelWrite("total", sum(input.state.get("results")))])
    return {
        "topology_version": 1,
        "name": "par",
        "channels": {"item": {"reducer": "overwrite"}, "results": {"reducer": "append", "default": []},
                     "total": {"reducer": "overwrite"}},
        "nodes": {"fan": {"type": fan}, "worker": {"type": worker}, "summarize": {"type": summarize}},
        "edges": [{"from": "__start__", "to": "fan"}, {"from": "worker", "to": "summarize"},
                  {"from": "summarize", "to": "__end__"}],
    }


def chain_definition(n):
    link = node_type("bench_link", lambda input: None)
    names = [f"n{i}" for i in range(n)]
    return {
        "topology_version": 1,
        "name": "chain",
        "channels": {},
        "nodes": {name: {"type": link} for name in names},
        "edges": [{"from": a, "to": b} for a, b in zip(["__start__"] + names, names + ["__end__"])],
    }


def report_chain():
    definition = chain_definition(CHAIN_NODES)
    for label, check in (("validate", q.validate), ("compile", lambda d: q.GraphEngine.compile(d, q.NodeContext()))):
        start = time.perf_counter()
        check(definition)
        seconds = time.perf_counter() - start
        print(f"{CHAIN_NODES}-node chain, {label}: {seconds:.3f} s (target < {CHAIN_TARGET_S} s "
              f"{'ok' if seconds < CHAIN_TARGET_S else 'MISSED'})")


def rss_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def time_runs(engine, runs, store):
    if store is not None:
        engine.set_checkpoint_store(store)
    else:
        engine.set_checkpoint_store(None)
    config = q.RunConfig("bench")
    for _ in range(min(200, runs)):  # warm-up
        engine.run(config)
    gc.collect()
    start = time.perf_counter()
    for i in range(runs):
        if store is not None and i % 1000 == 0:
            store.delete_thread("bench")  # keeps the store from growing without bound
        engine.run(config)
    return (time.perf_counter() - start) / runs * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the runs, for a smoke test")
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    q.ReducerRegistry.register_reducer("bench_sum", lambda current, incoming: (current or 0) + incoming)

    graphs = {"seq": (seq_definition(), 10_000 // scale), "par": (par_definition(), 5_000 // scale)}
    print(f"{'graph':6} {'runs':>7} {'no store (us/run)':>18} {'in-memory store':>16} {'ratio':>6}  target")
    for name, (definition, runs) in graphs.items():
        engine = q.GraphEngine.compile(definition, q.NodeContext())
        bare = time_runs(engine, runs, None)
        stored = time_runs(engine, runs, q.InMemoryCheckpointStore())
        ok = bare <= TARGETS_US[name] and stored <= 2 * bare
        print(f"{name:6} {runs:7d} {bare:18.1f} {stored:16.1f} {stored / bare:6.2f}  "
              f"<= {TARGETS_US[name]:.0f} us, <= 2x {'ok' if ok else 'MISSED'}")

    engine = q.GraphEngine.compile(par_definition(sleeping_worker), q.NodeContext())
    runs = 1_000 // scale
    one = time_runs(engine, runs, None)
    engine.set_worker_count(5)
    five = time_runs(engine, runs, None)
    speedup = one / five
    print(f"par, workers sleeping 1 ms: {one:.0f} us/run with one worker, {five:.0f} us/run with "
          f"set_worker_count(5): {speedup:.2f}x (target >= {POOL_SPEEDUP_TARGET:.0f}x "
          f"{'ok' if speedup >= POOL_SPEEDUP_TARGET else 'MISSED'})")

    engine = q.GraphEngine.compile(seq_definition(), q.NodeContext())
    config = q.RunConfig("bench")
    runs = 100_000 // scale
    for _ in range(1000):
        engine.run(config)
    gc.collect()
    before = rss_kb()
    for _ in range(runs):
        engine.run(config)
    gc.collect()
    growth_mb = (rss_kb() - before) / 1024
    print(f"resident memory growth over {runs} seq runs: {growth_mb:.2f} MB (target < 10 MB)")

    report_chain()


if __name__ == "__main__":
    main()
