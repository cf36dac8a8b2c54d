"""How long a turn on one thread of a PostgreSQL store takes while other threads of the same store
object wait, each in its next turn, for the outcome of a write of theirs that was given up ("outcome
unknown"): the waiting threads hold neither a pooled connection nor a worker of the store. And how
long N runs stopping together on a frozen server take to return: each files its finished task's
result, which the frozen server never takes, and must return within the store's wait_timeout_ms of
the stop however many runs share the pool.

    .venv/bin/python bench/unsettled_threads.py [--threads N] [--turns N] [--pool N] [--stopping N,N,...]

The server holds the given-up commits until the measurement ends (a deferred trigger waits for a row
to go). PostgreSQL as in bench/checkpoint_stores.py: QUILLMAR_TEST_PG_DSN, else a throw-away cluster;
the runs stopping together freeze a throw-away cluster of their own (SIGSTOP), never the shared one.
Targets: with 20 waiting threads and a pool of 4, a turn takes about what it takes alone (<= 2x); runs
stopping together on a pool of 2 with a wait of 2000 ms return within 0.25 s past the wait (the
slowest, sync and async: the release of a thread claim waits up to 0.2 s for a claim session that does
not answer). Measured: 8, 16 and 50 runs 2.18 s after the stop (before the write's waits shared one
end: 8.2 s for 8 runs; 16 and 50 runs returned only when the server was let go, 15 s in).
"""
import argparse
import os
import statistics
import subprocess
import sys
import threading
import time
import uuid

import quillmar_engine as q

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from checkpoint_stores import database_per_build, postgres_dsn  # noqa: E402
from tests.graph.checkpoint_stores.test_commit_outcomes import HELD_COMMITS, give_up_commits  # noqa: E402
from tests.graph.checkpoint_stores.conftest import private_cluster  # noqa: E402
from tests.graph.checkpoint_stores.stops_together import StoppingRuns  # noqa: E402
from tests.graph.checkpoint_stores.test_frozen_server import server_frozen  # noqa: E402

STOP_WAIT_MS = 2000


class Work(q.GraphNode):
    def run(self, input):
        return q.ChannelWrite("done", [input.state.get("request")])


GRAPH = {"topology_version": 1, "channels": {"request": {}, "done": {"reducer": "append", "default": []}},
         "nodes": {"work": {"type": "bench_unsettled_work"}},
         "edges": [{"from": "__start__", "to": "work"}, {"from": "work", "to": "__end__"}]}


def sql(dsn, text):
    psql = [p for p in (f"/usr/lib/postgresql/{v}/bin/psql" for v in range(20, 9, -1)) if os.path.exists(p)][0]
    subprocess.run([psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", dsn, "-c", text], check=True)


def turn_ms(engine, turns):
    times = []
    for _ in range(turns):
        start = time.perf_counter()
        engine.run(q.RunConfig("other-" + uuid.uuid4().hex, input={"request": "x"}))
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def measure(dsn, waiting, turns, pool):
    q.NodeFactory.register_type("bench_unsettled_work", lambda name, config, ctx: Work(name))
    store = q.PostgresCheckpointStore(dsn, pool_size=pool)
    engine = q.GraphEngine.compile(GRAPH, q.NodeContext(), store)
    sql(dsn, HELD_COMMITS)
    turn_ms(engine, 20)  # warm up statements and connections
    alone = turn_ms(engine, turns)
    threads = [f"held-{i}-{uuid.uuid4().hex}" for i in range(waiting)]
    give_up_commits(store, engine, threads, pool)
    store.wait_timeout_ms = 120_000
    callers = [threading.Thread(target=lambda t=t: engine.run(q.RunConfig(t, input={"request": "m2"},
                                                                          resume_if_exists=True)))
               for t in threads]
    for caller in callers:
        caller.start()
    time.sleep(0.2)  # the next turns are all waiting
    try:
        beside = turn_ms(engine, turns)
    finally:
        sql(dsn, "DELETE FROM quillmar_test_hold")
        for caller in callers:
            caller.join()
    return alone, beside


def stopping_together(folder, dsn, count, entry, pool):
    """The slowest return of `count` runs stopped together on the frozen server, in seconds from the
    stop (their finished tasks returned, and started their writes, 20 ms before it)."""
    store = q.PostgresCheckpointStore(dsn, pool_size=pool)
    store.wait_timeout_ms = STOP_WAIT_MS
    runs = StoppingRuns(store, count)
    runs.start(entry)
    with server_frozen(folder, now=False) as server:
        server.freeze()
        outcomes = runs.stop(writing_s=0.02)
    runs.resume_all()  # the threads go on once the server runs again
    return max(seconds for seconds, _ in outcomes.values())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, default=20)
    parser.add_argument("--turns", type=int, default=50)
    parser.add_argument("--pool", type=int, default=4)
    parser.add_argument("--stopping", default="8,16,50", help="runs stopping together on a frozen server")
    args = parser.parse_args()
    if args.stopping:
        with private_cluster() as (folder, dsn):
            for count in (int(n) for n in args.stopping.split(",")):
                for entry in ("run", "run_async"):
                    slowest = stopping_together(folder, dsn, count, entry, 2)
                    print(f"{count} runs stopping together on a frozen server ({entry}, pool of 2, wait "
                          f"{STOP_WAIT_MS} ms): slowest returns {slowest:.2f} s after the stop, "
                          f"{slowest - STOP_WAIT_MS / 1000:+.2f} s over the wait")
    with postgres_dsn() as server, database_per_build(server, ("bench",)) as dsns:
        if dsns["bench"] is None:
            print("no PostgreSQL server binaries")
            return
        alone, beside = measure(dsns["bench"], args.threads, args.turns, args.pool)
    print(f"turn on another thread, pool of {args.pool}: alone {alone:.2f} ms, "
          f"beside {args.threads} threads waiting for their outcomes {beside:.2f} ms "
          f"({beside / alone:.2f}x; target <= 2x)")


if __name__ == "__main__":
    main()
