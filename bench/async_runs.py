"""Concurrent asynchronous runs against the same runs made synchronously in a loop.

    .venv/bin/python bench/async_runs.py [--quick]

Uses the seq graph of graph_overhead.py (three Python nodes in a chain, each writing one counter
channel). Each round gathers N run_async calls on distinct thread ids under one event loop and,
separately, makes the same N runs with run() in a loop; the best of several rounds is reported.
Target: the gathered runs take at most 1.3 times the wall time of the synchronous loop.
"""
import argparse
import asyncio
import gc
import time

import quillmar_engine as q

from graph_overhead import seq_definition

TARGET_RATIO = 1.3


def timed_sync(engine, configs):
    start = time.perf_counter()
    for config in configs:
        engine.run(config)
    return time.perf_counter() - start


async def timed_gather(engine, configs):
    start = time.perf_counter()
    results = await asyncio.gather(*[engine.run_async(config) for config in configs])
    elapsed = time.perf_counter() - start
    assert all(r.output["channels"]["count"]["value"] == 3 for r in results)
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a smoke test")
    parser.add_argument("--runs", type=int, default=1000)
    args = parser.parse_args()
    rounds = 3 if args.quick else 15
    q.ReducerRegistry.register_reducer("bench_sum", lambda current, incoming: (current or 0) + incoming)
    engine = q.GraphEngine.compile(seq_definition(), q.NodeContext())
    configs = [q.RunConfig(f"bench-{i}") for i in range(args.runs)]

    async def gathered_rounds():
        await timed_gather(engine, configs)  # warm-up: starts the background thread
        times = []
        for _ in range(rounds):
            gc.collect()
            times.append(await timed_gather(engine, configs))
        return times

    timed_sync(engine, configs)  # warm-up
    sync_times = []
    for _ in range(rounds):
        gc.collect()
        sync_times.append(timed_sync(engine, configs))
    async_times = asyncio.run(gathered_rounds())

    sync_best, async_best = min(sync_times), min(async_times)
    ratio = async_best / sync_best
    print(f"{args.runs} seq runs, best of {rounds} rounds")
    print(f"  synchronous loop      {sync_best * 1e3:8.1f} ms")
    print(f"  gathered run_async    {async_best * 1e3:8.1f} ms")
    print(f"  ratio                 {ratio:8.2f}   target <= {TARGET_RATIO:.1f}x "
          f"{'ok' if ratio <= TARGET_RATIO else 'MISSED'}")


if __name__ == "__main__":
    main()
