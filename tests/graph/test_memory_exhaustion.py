"""A run that outgrows the process's address space ends with MemoryError: the process goes on and
the engine stays usable."""
import os
import subprocess
import sys
import textwrap

import pytest

# Each case runs in a process of its own: a loop appending one message per step to a store kept in
# the process (in memory, or an SQLite database in memory), under address-space limits a little
# above what the process has mapped at the start. The stores keep what each step appends, so the
# run grows by its messages: large ones reach the limit in few steps (a stream copies the whole
# state at every step).
SCRIPT = textwrap.dedent("""
    import asyncio, gc, resource, sys
    import quillmar_engine as q

    entry, workers, store = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    cases = [tuple(map(int, case.split(":"))) for case in sys.argv[4].split(",")]  # (headroom MB, message size)
    size = 0

    class Append(q.GraphNode):
        def run(self, input):
            return q.ChannelWrite("messages", [{"role": "user", "content": "x" * size}])

    q.NodeFactory.register_type("append", lambda name, config, ctx: Append(name))
    LOOP = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {"a": {"type": "append"}}, "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "a"}]}

    def start(engine, config):
        if entry == "run":
            return engine.run(config)
        if entry == "run_stream":
            return engine.run_stream(config, lambda event: None)

        async def main():
            if entry == "run_async":
                return await engine.run_async(config)
            return await engine.run_stream_async(config, lambda event: None)
        return asyncio.run(main())

    def mapped_bytes():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024

    for headroom, size in cases:
        checkpoints = q.InMemoryCheckpointStore() if store == "in_memory" else q.SqliteCheckpointStore(":memory:")
        engine = q.GraphEngine.compile(LOOP, q.NodeContext(), checkpoints)
        engine.set_worker_count(workers)
        start(engine, q.RunConfig("warm-up", max_steps=2))
        limit = mapped_bytes() + headroom * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        try:
            start(engine, q.RunConfig("t", max_steps=100_000))
            outcome = "finished"
        except MemoryError:
            outcome = "MemoryError"
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        after = start(engine, q.RunConfig("after", max_steps=2)).output["_quillmar"]["steps"]
        print(headroom, outcome, after, flush=True)
        del engine, checkpoints
        gc.collect()
""")

# (headroom in MB, message size) pairs.
IN_MEMORY = [(100, 1_000_000), (200, 300_000), (300, 1_000_000), (512, 1_000_000)]
SQLITE = [(100, 100_000), (300, 1_000_000)]


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="an address-space limit defeats the sanitizer")
@pytest.mark.parametrize("entry, workers, store", [
    ("run", 1, "in_memory"), ("run_stream", 1, "in_memory"),
    ("run_async", 1, "in_memory"),  # tasks on the background thread
    ("run_async", 4, "in_memory"),  # on a worker pool
    ("run_stream_async", 4, "in_memory"),
    ("run", 1, "sqlite"), ("run_async", 4, "sqlite"),
])
def test_a_run_that_outgrows_the_address_space_raises_memory_error(entry, workers, store):
    cases = IN_MEMORY if store == "in_memory" else SQLITE
    listed = ",".join(f"{mb}:{size}" for mb, size in cases)
    done = subprocess.run([sys.executable, "-c", SCRIPT, entry, str(workers), store, listed],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [f"{mb} MemoryError 2" for mb, _ in cases], done.stderr[-2000:]
