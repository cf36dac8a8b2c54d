"""What the ability to stop a run costs before it is used.

    .venv/bin/python bench/stop_cost.py [--quick]

Chains of 1, 3 and 10 Python nodes, each compiled once and run in a loop: with no stop, with a
deadline (RunMetadata(timeout_ms=86400000)) that never fires, with a cancel token that is never
cancelled, and through run_async awaited one at a time; then the same runs made on a thread other
than the main thread, with no stop and with a deadline. Targets: a run with a stop within 1.5x of
the same run without one; a run with no stop on another thread within 1.1x of one on the main
thread; run_async no more than a few tens of microseconds above run.

Then N threads (64, 128, 256, 512) on one engine whose one Python node blocks (sleeps, as a blocking
client call does): the wall time of N runs started together, each with no stop, with a deadline and
with a cancel token, and how many runs N threads finish in a fixed time when the node blocks 5 ms.
Target: runs with a stop within 1.2x of runs without one (every Python call of a stoppable run
holds a helper thread of its own, and none waits for another's).

Last, a quiet owner's stoppable runs per second (one thread, runs with a deadline, owner scope
"quiet") alone, then beside one owner's burst of stuck calls: owner "burst" starts 1,100 runs at
once with a 1.5 s deadline whose node blocks in C (time.sleep) past it, so that the stops fall
together while every call runs. Target: beside the burst within 0.8x of alone, and no run refused
(the owner's stops walk away from its limit of calls and wait for the others; the quiet owner holds
none).
"""
import argparse
import asyncio
import gc
import queue
import threading
import time

import quillmar_engine as q

TARGET_RATIO = 1.5
TARGET_THREAD_RATIO = 1.1
TARGET_MANY_RATIO = 1.2
TARGET_BESIDE_BURST = 0.8


class Link(q.GraphNode):
    def run(self, input):
        return None


def chain(n):
    q.NodeFactory.register_type("stop_cost_link", lambda name, config, ctx: Link(name))
    names = [f"n{i}" for i in range(n)]
    return {
        "topology_version": 1,
        "name": f"chain{n}",
        "channels": {},
        "nodes": {name: {"type": "stop_cost_link"} for name in names},
        "edges": [{"from": a, "to": b} for a, b in zip(["__start__"] + names, names + ["__end__"])],
    }


def per_run_us(call, runs):
    for _ in range(min(200, runs)):
        call()
    gc.collect()
    best = float("inf")
    for _ in range(3):  # best of three rounds: the machine's other load only adds
        start = time.perf_counter()
        for _ in range(runs):
            call()
        best = min(best, (time.perf_counter() - start) / runs * 1e6)
    return best


class OtherThread:
    """A thread other than the main one that makes the calls it is handed, one at a time."""

    def __init__(self):
        self.jobs, self.results = queue.Queue(), queue.Queue()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            self.results.put(self.jobs.get()())

    def call(self, job):
        self.jobs.put(job)
        return self.results.get()


def interleaved_us(calls, runs, rounds=15):
    """Best time per run of each of `calls` (name -> (call, thread or None)), measured in turns so
    that the machine's changing load weighs on all of them alike."""
    block = max(1, runs // rounds)
    for call, thread in calls.values():
        warm = lambda call=call: [call() for _ in range(min(200, runs))]
        thread.call(warm) if thread else warm()
    best = {name: float("inf") for name in calls}
    for _ in range(rounds):
        for name, (call, thread) in calls.items():
            def timed(call=call):
                start = time.perf_counter()
                for _ in range(block):
                    call()
                return (time.perf_counter() - start) / block * 1e6
            best[name] = min(best[name], thread.call(timed) if thread else timed())
    return best


def async_per_run_us(engine, config, runs):
    async def loop():
        for _ in range(min(200, runs)):
            await engine.run_async(config)
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            for _ in range(runs):
                await engine.run_async(config)
            best = min(best, (time.perf_counter() - start) / runs * 1e6)
        return best

    return asyncio.run(loop())


class Blocking(q.GraphNode):
    block = 0.0

    def run(self, input):
        time.sleep(self.block)
        return None


def blocking_engine(block):
    kind = f"stop_cost_blocking_{int(block * 1000)}"

    def made(name, config, ctx):
        node = Blocking(name)
        node.block = block
        return node

    q.NodeFactory.register_type(kind, made)
    return q.GraphEngine.compile({"topology_version": 1, "channels": {}, "nodes": {"a": {"type": kind}},
                                  "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]},
                                 q.NodeContext())


def stopped_by(kind, thread_id):
    """A run's config and metadata with no stop, a deadline that never fires, or a token never cancelled."""
    config = q.RunConfig(thread_id)
    if kind == "token":
        config.cancel_token = q.CancelToken()
    return config, q.RunMetadata(timeout_ms=600000) if kind == "deadline" else q.RunMetadata()


def on_threads(count, body, released=None):
    """Runs body(i) on `count` threads released together, calling released() just before; the
    seconds until the last one ends."""
    gate = threading.Barrier(count + 1, action=released)

    def each(i):
        gate.wait()
        body(i)

    threads = [threading.Thread(target=each, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    gate.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


def many_threads(counts, block, window, rounds):
    kinds = ("none", "deadline", "token")
    print(f"{'threads':>7} {'no stop':>9} {'deadline':>9} {'cancel':>9}   (s for N runs whose node blocks "
          f"{block * 1000:.0f} ms)  {'no stop':>9} {'deadline':>9}   (runs in {window:g} s each, node blocking 5 ms)  "
          f"target: stop <= {TARGET_MANY_RATIO}x no stop")
    slow, quick = blocking_engine(block), blocking_engine(0.005)
    for count in counts:
        wall = {kind: float("inf") for kind in kinds}
        for _ in range(rounds):  # in turns, best of each: the machine's other load only adds
            for kind in kinds:
                def one(i, kind=kind):
                    slow.run(*stopped_by(kind, f"many{i}"))
                wall[kind] = min(wall[kind], on_threads(count, one))
        done = {"none": 0, "deadline": 0}
        for _ in range(rounds):  # in turns, summed
            for kind in done:
                finished, until = [0] * count, [0.0]

                def loop(i, kind=kind, finished=finished, until=until):
                    config, metadata = stopped_by(kind, f"loop{i}")
                    while time.perf_counter() < until[0]:
                        quick.run(config, metadata)
                        finished[i] += 1

                def released(until=until):
                    until[0] = time.perf_counter() + window / rounds
                on_threads(count, loop, released)
                done[kind] += sum(finished)
        worst = max(wall["deadline"], wall["token"]) / wall["none"]
        rate = done["none"] / max(1, done["deadline"])
        print(f"{count:7d} {wall['none']:9.2f} {wall['deadline']:9.2f} {wall['token']:9.2f}   stop/no stop "
              f"{worst:.2f}x {'ok' if worst <= TARGET_MANY_RATIO else 'MISSED'}  {done['none']:9d} "
              f"{done['deadline']:9d}   no stop/stop {rate:.2f}x {'ok' if rate <= TARGET_MANY_RATIO else 'MISSED'}")


def quiet_rate(engine, window, slices=10):
    """Runs with a deadline of owner scope "quiet", one after another for `window` seconds: the best
    runs per second of `slices` slices of it (the machine's other load only lowers a slice), and how
    many runs were refused."""
    best = refused = 0
    metadata = q.RunMetadata(timeout_ms=60000, owner_scope="quiet")
    for _ in range(slices):
        done = 0
        start = time.perf_counter()
        until = start + window / slices
        while time.perf_counter() < until:
            try:
                engine.run(q.RunConfig("quiet"), metadata)
                done += 1
            except RuntimeError:
                refused += 1
        best = max(best, done / (time.perf_counter() - start))
    return best, refused


def beside_a_burst(burst, window, deadline_s=1.5):
    print(f"{'burst':>7} {'alone':>9} {'beside':>9} {'refused':>8}   (a quiet owner's stoppable runs per second, "
          f"beside one owner's {burst} stuck calls)  target: beside >= {TARGET_BESIDE_BURST}x alone, none refused")
    quiet = q.GraphEngine.compile(chain(1), q.NodeContext())
    stuck = blocking_engine(deadline_s + 2 * window + 3.0)  # blocks past the deadline and the measuring
    alone, _ = quiet_rate(quiet, window)
    began = time.perf_counter()

    def one(i):
        try:
            stuck.run(q.RunConfig(f"burst{i}"), q.RunMetadata(timeout_ms=int(deadline_s * 1000), owner_scope="burst"))
        except RuntimeError:
            pass

    threads = [threading.Thread(target=one, args=(i,)) for i in range(burst)]
    for thread in threads:
        thread.start()
    time.sleep(max(0.0, began + deadline_s + 0.5 - time.perf_counter()))  # the stops have fallen
    beside, refused = quiet_rate(quiet, window)
    for thread in threads:
        thread.join()
    alone = max(alone, quiet_rate(quiet, window)[0])  # alone again once the burst is over: the better
    ratio = beside / alone
    print(f"{burst:7d} {alone:9.0f} {beside:9.0f} {refused:8d}   beside/alone {ratio:.2f}x "
          f"{'ok' if ratio >= TARGET_BESIDE_BURST and refused == 0 else 'MISSED'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the runs, for a smoke test")
    args = parser.parse_args()
    runs = 300 if args.quick else 3000
    print(f"{'nodes':>5} {'no stop':>9} {'deadline':>9} {'cancel':>9} {'run_async':>10}   (us per run, main thread)  "
          f"target: stop <= {TARGET_RATIO}x no stop")
    rows, other = [], OtherThread()
    for n in (1, 3, 10):
        engine = q.GraphEngine.compile(chain(n), q.NodeContext())
        config = q.RunConfig("bench")
        deadline = q.RunMetadata(timeout_ms=86400000)  # a deadline is fixed when made: one that outlives the bench
        cancelled = q.RunConfig("bench")
        cancelled.cancel_token = q.CancelToken()
        bare = per_run_us(lambda: engine.run(config), runs)
        timed = per_run_us(lambda: engine.run(config, deadline), runs)
        tokened = per_run_us(lambda: engine.run(cancelled), runs)
        awaited = async_per_run_us(engine, config, runs)
        turns = interleaved_us({"main": (lambda: engine.run(config), None),
                                "other": (lambda: engine.run(config), other),
                                "other_timed": (lambda: engine.run(config, deadline), other)}, runs)
        rows.append((n, turns["main"], turns["other"], turns["other_timed"]))
        worst = max(timed, tokened) / bare
        print(f"{n:5d} {bare:9.1f} {timed:9.1f} {tokened:9.1f} {awaited:10.1f}   "
              f"stop/no stop {worst:.2f}x {'ok' if worst <= TARGET_RATIO else 'MISSED'}, "
              f"run_async +{awaited - bare:.0f} us")
    print()
    print(f"{'nodes':>5} {'main':>9} {'no stop':>9} {'deadline':>9}   (us per run: main thread, then another "
          f"thread, in turns)  targets: no stop <= {TARGET_THREAD_RATIO}x main thread, stop <= {TARGET_RATIO}x no stop")
    for n, bare, elsewhere, elsewhere_timed in rows:
        thread_ratio = elsewhere / bare
        stop_ratio = elsewhere_timed / elsewhere
        print(f"{n:5d} {bare:9.1f} {elsewhere:9.1f} {elsewhere_timed:9.1f}   "
              f"other/main thread {thread_ratio:.2f}x {'ok' if thread_ratio <= TARGET_THREAD_RATIO else 'MISSED'}, "
              f"stop/no stop {stop_ratio:.2f}x {'ok' if stop_ratio <= TARGET_RATIO else 'MISSED'}")
    print()
    if args.quick:
        many_threads((64,), block=0.2, window=0.5, rounds=1)
    else:
        many_threads((64, 128, 256, 512), block=0.5, window=4.0, rounds=3)
    print()
    beside_a_burst(200 if args.quick else 1100, window=1.0 if args.quick else 3.0)


if __name__ == "__main__":
    main()
