"""Extra cost of an interposed llm_call turn over a direct one.

    .venv/bin/python bench/interposition.py [--runs N] [--rounds R] [--dir DIRECTORY]

A one-node graph (llm_call) runs with a provider written in C++ (the engine's fixed test provider,
so no Python code runs in the turn) and no checkpoint store, each run on a new thread id so every
interposed turn is a new dispatch. Variants: the direct call, and the call through a runtime
interposition controller over in-memory stores and over SQLite stores (one file). The difference
to the direct run is the cost of interposition per turn: assembly from an epoch without history,
the dispatch id probe, the receipt persisted before the call and settled after it. A second epoch
with a window of 20 history messages shows what reading the ledger adds.
Targets: at most 50 us per turn with in-memory stores, at most 2 ms with SQLite stores.
SQLite commits are synced (synchronous=FULL): the figures include two fsyncs per turn of the disk
under DIRECTORY (default: the system's temporary directory).
Rounds alternate between the variants; the best round of each is reported.
"""
import argparse
import gc
import os
import tempfile
import time

import quillmar_engine as q

GRAPH = {
    "topology_version": 1,
    "name": "turn",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"model": {"type": "llm_call"}},
    "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "__end__"}],
}
MEMORY_TARGET_US = 50.0
SQLITE_TARGET_US = 2000.0


def window_epoch(store, messages):
    """Appends `messages` history records for owner "bench" and returns an epoch over them."""
    feed, predecessor = q.ContextStoreFeed("bench", "f"), None
    for sequence in range(1, messages + 1):
        d = q.RuntimeHistoryRecordData()
        d.feed_id, d.sequence, d.message_id, d.predecessor_id = "f", sequence, "m%d" % sequence, predecessor
        d.message = q.ChatMessage(role="user" if sequence % 2 else "assistant", content="earlier message %d" % sequence)
        record = q.RuntimeHistoryRecord.create(d)
        store.append_history(feed, record, predecessor)
        predecessor = record.id
    span = (1, messages) if messages else (0, 0)
    e = q.ContextEpochData()
    e.run_id, e.feed_id = "bench-run", "f"
    e.raw_from_sequence, e.raw_through_sequence = span
    e.raw_window_digest = store.snapshot_history(feed, *span).digest
    return q.ContextEpoch.create(e)


def engine_for(context_store=None, dispatch_store=None, history=0):
    ctx = q.NodeContext()
    ctx.provider = q._CallbackThreadProvider()
    engine = q.GraphEngine.compile(GRAPH, ctx)
    if context_store is not None:
        controller = q.RuntimeInterpositionController(ctx.provider, context_store, dispatch_store, "bench-binding")
        controller.activate("bench", window_epoch(context_store, history))
        engine.set_runtime_interposition(controller)
    return engine


def timed(engine, runs, label):
    configs = [q.RunConfig("%s-%d-%f" % (label, i, time.time()), input={"messages": [{"role": "user", "content": "hi"}]})
               for i in range(runs)]
    gc.collect()
    start = time.perf_counter()
    for config in configs:
        engine.run(config)
    return (time.perf_counter() - start) / runs * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=2000, help="runs per round (SQLite variants: a tenth)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--dir", default=None, help="where the SQLite file goes")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = os.path.join(tmp, "interposition.db")
        variants = {
            "direct": (engine_for(), args.runs),
            "in memory": (engine_for(q.InMemoryContextStore(), q.InMemoryProviderDispatchReceiptStore()), args.runs),
            "in memory, 20-message window": (engine_for(q.InMemoryContextStore(), q.InMemoryProviderDispatchReceiptStore(),
                                                        history=20), args.runs),
            "SQLite": (engine_for(q.SQLiteContextStore(path), q.SQLiteProviderDispatchReceiptStore(path)),
                       max(20, args.runs // 10)),
        }
        for name, (engine, runs) in variants.items():
            timed(engine, min(runs, 100), "warm-" + name)
        best = {name: float("inf") for name in variants}
        for round_index in range(args.rounds):
            for name, (engine, runs) in variants.items():
                best[name] = min(best[name], timed(engine, runs, "%s-%d" % (name, round_index)))

    print("SQLite file in", args.dir or tempfile.gettempdir())
    base = best["direct"]
    print("%-30s %10.1f us per run" % ("direct", base))
    for name in list(variants)[1:]:
        extra = best[name] - base
        target = SQLITE_TARGET_US if name.startswith("SQLite") else MEMORY_TARGET_US
        verdict = "ok" if extra <= target else "over"
        print("%-30s %10.1f us per run, %8.1f us extra per turn (target <= %.0f us: %s)"
              % (name, best[name], extra, target, verdict))


if __name__ == "__main__":
    main()
