"""The first asynchronous runs of a process, started by many threads at once, never deadlock: nothing
the bindings make on first use is made behind a C++ guard while the interpreter lock is held."""
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

ROUNDS = 50  # each in a fresh process: only a process's first asynchronous run makes what is cached
THREADS = 8

PROGRAM = textwrap.dedent("""
    import asyncio, sys, threading, time
    import quillmar_engine as q

    entry, slow_imports = sys.argv[1], sys.argv[2] == "slow"
    if slow_imports:  # every import that is not done yet takes a while, and lets the lock go meanwhile
        import importlib.abc

        class Slow(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                time.sleep(0.01)
                return None

        sys.meta_path.insert(0, Slow())

    definition = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"tools": {"type": "tool_dispatch"}},
                  "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, q.NodeContext())
    barrier = threading.Barrier(THREADS)
    finished = []

    def first_run(i):
        async def main():
            config = q.RunConfig("t%d" % i, input={})
            if entry == "run_stream_async":
                return await engine.run_stream_async(config, lambda event: None)
            return await engine.run_async(config)
        barrier.wait()
        asyncio.run(main())
        finished.append(i)

    threads = [threading.Thread(target=first_run, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(len(finished))
""").replace("THREADS", str(THREADS))


def first_runs(entry, imports):
    try:
        done = subprocess.run([sys.executable, "-c", PROGRAM, entry, imports], capture_output=True, text=True,
                              timeout=20)
    except subprocess.TimeoutExpired:
        return "hung"
    return done.stdout.strip() if done.returncode == 0 else done.stderr


@pytest.mark.parametrize("imports", ["plain", "slow"])
@pytest.mark.parametrize("entry", ["run_async", "run_stream_async"])
def test_first_asynchronous_runs_of_many_threads_at_once(entry, imports):
    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(lambda _: first_runs(entry, imports), range(ROUNDS)))
    assert outcomes == [str(THREADS)] * ROUNDS
