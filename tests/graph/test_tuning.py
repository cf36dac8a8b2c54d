"""The engine's worker pool, retry policies and node cache."""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from tests.graph.graph_helpers import graph


def values(result):
    return {name: slot["value"] for name, slot in result.output["channels"].items()}


@pytest.fixture
def fan_out(q, node_type, compile_graph):
    """fan sends one task per item to `work`, whose results append to `results`."""

    def make(work, items, store=None):
        fan = node_type(lambda name, input: [q.Send("work", {"item": item}) for item in items])
        worker = node_type(lambda name, input: q.ChannelWrite("results", work(input.state.get("item"))))
        return compile_graph(graph({"fan": fan, "work": worker}, [("__start__", "fan"), ("work", "__end__")],
                                   {"item": "overwrite", "results": {"reducer": "append", "default": []}}), store)

    return make


@pytest.mark.parametrize("stream", [False, True])
def test_send_branches_run_together_on_the_pool(q, fan_out, stream):
    # Each branch sleeps in a barrier that opens only when all four are inside it at once.
    barrier = threading.Barrier(4, timeout=30)
    threads, events = [], []

    def work(item):
        threads.append(threading.get_ident())
        barrier.wait()
        return item * 10

    engine = fan_out(work, [3, 2, 1, 0])
    engine.set_worker_count(4)
    config = q.RunConfig("t", stream_mode=q.StreamMode.EVENTS)
    result = engine.run_stream(config, events.append) if stream else engine.run(config)
    assert values(result)["results"] == [30, 20, 10, 0]  # send order, whichever finished first
    if stream:  # delivered from the pool's threads
        assert [e.node_name for e in events].count("work") == 8
    assert result.execution_trace == ["fan"] + ["work"] * 4
    assert len(set(threads)) == 4 and threading.get_ident() not in threads
    assert not barrier.broken


def test_worker_count_settings(q, fan_out):
    engine = fan_out(lambda item: item, [1, 2])
    for n in (0, 1, 3, 3, 1):
        engine.set_worker_count(n)
        assert values(engine.run(q.RunConfig("t"))) == {"item": None, "results": [1, 2]}
    engine.set_worker_count_auto()
    assert values(engine.run(q.RunConfig("t")))["results"] == [1, 2]
    with pytest.raises(TypeError):
        engine.set_worker_count(-1)


def test_a_worker_count_above_the_maximum_is_refused(q, fan_out):
    engine = fan_out(lambda item: item, [1, 2])
    engine.set_worker_count(2)
    with pytest.raises(ValueError, match="^set_worker_count: the worker count must be at most 1024, not 1000000$"):
        engine.set_worker_count(10**6)
    with pytest.raises(TypeError):
        engine.set_worker_count(2**64)
    engine.set_worker_count(1024)
    assert values(engine.run(q.RunConfig("t")))["results"] == [1, 2]


# A fan-out of three Python workers that record their threads in `seen`, for tests in a new process.
FAN_IN_A_NEW_PROCESS = textwrap.dedent("""
    import threading
    import quillmar_engine as q

    seen = set()

    class Node(q.GraphNode):
        def run(self, input):
            if self.get_name() == "fan":
                return [q.Send("work", {"item": i}) for i in range(3)]
            seen.add(threading.get_ident())
            return q.ChannelWrite("results", input.state.get("item"))

    q.NodeFactory.register_type("n", lambda name, config, ctx: Node(name))
    engine = q.GraphEngine.compile({
        "topology_version": 1, "channels": {"item": {}, "results": {"reducer": "append"}},
        "nodes": {"fan": {"type": "n"}, "work": {"type": "n"}},
        "edges": [{"from": "__start__", "to": "fan"}, {"from": "work", "to": "__end__"}]}, q.NodeContext())
""")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="an address-space limit defeats the sanitizer")
def test_a_pool_that_cannot_start_leaves_no_threads_and_keeps_the_previous_one():
    # Each thread's stack needs address space: under a tight limit only a few can start.
    code = FAN_IN_A_NEW_PROCESS + textwrap.dedent("""
        import os, resource

        engine.set_worker_count(2)
        with open("/proc/self/status") as status:
            size_kb = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        threads = len(os.listdir("/proc/self/task"))
        resource.setrlimit(resource.RLIMIT_AS, ((size_kb + 512 * 1024) * 1024, resource.RLIM_INFINITY))
        try:
            engine.set_worker_count(1000)
        except RuntimeError as error:
            print("refused:", "cannot start 1000 threads" in str(error))
        print("threads left:", len(os.listdir("/proc/self/task")) - threads)
        print(engine.run(q.RunConfig("t")).output["channels"]["results"]["value"])
        print("on the old pool:", threading.get_ident() not in seen)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["refused: True", "threads left: 0", "[0, 1, 2]", "on the old pool: True"]


def test_resizing_while_a_run_is_in_flight_is_refused(q, fan_out):
    started, release = threading.Event(), threading.Event()

    def work(item):
        started.set()
        release.wait(30)
        return item

    engine = fan_out(work, [1])
    runner = threading.Thread(target=lambda: engine.run(q.RunConfig("t")))
    runner.start()
    try:
        assert started.wait(30)
        for resize in (lambda: engine.set_worker_count(4), engine.set_worker_count_auto):
            with pytest.raises(RuntimeError, match="cannot resize the worker pool while a run is in flight"):
                resize()
    finally:
        release.set()
        runner.join()
    engine.set_worker_count(4)


def test_pools_are_joined_at_exit_and_engines_then_run_inline():
    code = textwrap.dedent("""
        import atexit, threading

        def after_pools_stopped():  # registered first, so it runs after the module's own hook
            result = engine.run(q.RunConfig("t"))
            print(result.output["channels"]["results"]["value"], sorted(seen) == [threading.get_ident()])

        atexit.register(after_pools_stopped)
    """) + FAN_IN_A_NEW_PROCESS + textwrap.dedent("""
        engine.set_worker_count(3)
        engine.run(q.RunConfig("t"))
        assert threading.get_ident() not in seen
        seen.clear()
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["[0,", "1,", "2]", "True"]


@pytest.fixture
def counted(q, fan_out):
    """A fan-out whose workers count their calls; returns (engine, calls)."""
    calls = []

    def make(items, store=None):
        def work(item):
            calls.append(item)
            return item

        return fan_out(work, items, store), calls

    return make


STATS_KEYS = ["size", "hits", "misses", "evictions", "max_entries"]


@pytest.mark.parametrize("workers", [1, 4])
def test_cache_replays_repeated_inputs_within_a_run(q, counted, workers):
    engine, calls = counted([7, 7, 8, 7])
    engine.set_worker_count(workers)
    engine.set_node_cache_enabled("work", True)
    assert list(engine.node_cache_stats()) == STATS_KEYS
    result = engine.run(q.RunConfig("t"))
    assert values(result)["results"] == [7, 7, 8, 7] and sorted(calls) == [7, 8]
    assert engine.node_cache_stats() == {"size": 0, "hits": 2, "misses": 2, "evictions": 0, "max_entries": 0}
    engine.run(q.RunConfig("t"))  # execution-scoped entries ended with the first run
    assert len(calls) == 4


def test_reusable_cache_across_runs(q, counted):
    engine, calls = counted([5])
    engine.set_node_cache_enabled("work", True, q.CacheScope.Reusable)
    for thread in ("t1", "t2", "t3"):
        assert values(engine.run(q.RunConfig(thread)))["results"] == [5]
    assert calls == [5]
    assert engine.node_cache_stats() == {"size": 1, "hits": 2, "misses": 1, "evictions": 0, "max_entries": 0}

    engine.run(q.RunConfig("t4"), q.RunMetadata(owner_scope="tenant-b"))  # never shared across owner scopes
    engine.run(q.RunConfig("t5"), q.RunMetadata(owner_scope="tenant-b"))
    assert calls == [5, 5] and engine.node_cache_stats()["size"] == 2

    engine.set_node_cache_max_entries(1)
    assert engine.node_cache_stats() == {"size": 1, "hits": 3, "misses": 2, "evictions": 1, "max_entries": 1}
    engine.clear_node_cache()
    engine.run(q.RunConfig("t6"))
    assert calls == [5, 5, 5] and engine.node_cache_stats()["size"] == 1

    events = []
    engine.run_stream(q.RunConfig("t7"), events.append)  # streaming runs bypass the cache
    assert len(calls) == 4 and engine.node_cache_stats()["hits"] == 3
    engine.set_node_cache_enabled("work", False)
    engine.run(q.RunConfig("t8"))
    assert len(calls) == 5
    with pytest.raises(ValueError, match="'nobody' is not a node of the graph"):
        engine.set_node_cache_enabled("nobody", True)


@pytest.fixture
def flaky(q, node_type, compile_graph):
    """A node that fails `failures` times, then succeeds; returns (engine, calls, error)."""

    def make(failures, node_policy=None):
        calls, error = [], ValueError("not yet")

        def run(name, input):
            calls.append(1)
            if len(calls) <= failures:
                raise error
            return q.ChannelWrite("out", len(calls))

        definition = graph({"flaky": node_type(run)}, [("__start__", "flaky"), ("flaky", "__end__")],
                           {"out": "overwrite"})
        if node_policy is not None:
            definition["nodes"]["flaky"]["retry_policy"] = node_policy
        return compile_graph(definition), calls, error

    return make


def policy(q, max_retries):
    p = q.RetryPolicy()
    p.max_retries, p.initial_delay_ms, p.max_delay_ms = max_retries, 1, 2
    return p


def test_a_node_failing_twice_succeeds_under_two_retries(q, flaky):
    engine, calls, _ = flaky(2, node_policy={"max_retries": 0})
    engine.set_retry_policy(policy(q, 2))  # run-time policies come before the definition's
    assert values(engine.run(q.RunConfig("t"))) == {"out": 3}
    assert len(calls) == 3


def test_exhausted_retries_raise_the_node_error_with_its_attempts(q, flaky):
    engine, calls, error = flaky(5)
    engine.set_retry_policy(policy(q, 3))
    engine.set_node_retry_policy("flaky", policy(q, 1))
    with pytest.raises(ValueError) as caught:
        engine.run(q.RunConfig("t"))
    assert caught.value is error and (error.node_name, error.attempts) == ("flaky", 2)
    assert len(calls) == 2
    with pytest.raises(ValueError, match="'nobody' is not a node of the graph"):
        engine.set_node_retry_policy("nobody", policy(q, 1))
    for set_none in (lambda: engine.set_retry_policy(None), lambda: engine.set_node_retry_policy("flaky", None)):
        with pytest.raises(RuntimeError, match="^$"):
            set_none()
