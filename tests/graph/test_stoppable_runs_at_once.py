"""Runs that can be stopped (a deadline, a cancel token, an asynchronous run's future) make their
Python calls on helper threads; a call of a live run takes no place of its owner's, so however many
such runs of one owner run together, and however deeply they nest, their calls all run at once and
none waits for another to end, whatever max_abandoned_calls() is. Each test's innermost calls meet at
a barrier that opens only once all of them are in flight together: a cap on concurrency breaks the
barrier (after a generous timeout), never a clock."""
import asyncio
import threading

import pytest

import quillmar_engine as q
from tests.graph.graph_helpers import unique

MEETING_S = 60  # how long the calls wait for one another at most: only a failing test waits that long


@pytest.fixture
def limit():
    """Sets max_abandoned_calls() for the test, restoring it afterwards."""
    was = q.max_abandoned_calls()
    yield q.set_max_abandoned_calls
    q.set_max_abandoned_calls(was)


def engine_meeting_at(barrier, workers=0, paused=False):
    """One Python node that waits at `barrier` with the other runs' calls; state {"depth": d > 0} makes
    it start a nested run first (see `nested`)."""
    type_name = unique("meeting")

    class Meet(q.GraphNode):
        def run(self, input):
            barrier.wait()
            return [q.ChannelWrite("out", "met")]

    q.NodeFactory.register_type(type_name, lambda name, config, ctx: Meet(name))
    definition = {"topology_version": 1, "channels": {"out": {}}, "nodes": {"n": {"type": type_name}},
                  "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}
    if paused:
        definition["interrupt_before"] = ["n"]
    engine = q.GraphEngine.compile(definition, q.NodeContext(), q.InMemoryCheckpointStore())
    if workers:
        engine.set_worker_count(workers)
    return engine


def stopped_by(stop, thread, scope="", input=None):
    """A run's configuration and metadata under `stop`: none, a deadline that does not fire, a token."""
    config = q.RunConfig(thread, input=input or {})
    if stop == "token":
        config.cancel_token = q.CancelToken()
    return config, q.RunMetadata(timeout_ms=600000 if stop == "deadline" else None, owner_scope=scope)


def outputs(results):
    """The value each run wrote to "out", or the error it raised."""
    return [result if isinstance(result, Exception) else result.output["channels"]["out"]["value"]
            for result in results]


def on_threads(count, body):
    """body(i) on `count` threads at once; the results, or the errors raised, in order."""
    results = [None] * count

    def each(i):
        try:
            results[i] = body(i)
        except Exception as error:  # noqa: BLE001 - reported to the test
            results[i] = error

    threads = [threading.Thread(target=each, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def run_entry(engine, entry, stop, thread):
    config, metadata = stopped_by(stop, thread)
    if entry == "run":
        return engine.run(config, metadata)
    if entry == "run_stream":
        return engine.run_stream(config, lambda event: None)
    paused = engine.run(q.RunConfig(thread))
    assert paused.interrupted
    return engine.resume_from(config, paused.checkpoint_id, None, metadata)


@pytest.mark.parametrize("entry, stop, count", [
    ("run", "none", 64), ("run", "deadline", 64), ("run", "token", 64),
    ("run", "none", 512), ("run", "deadline", 256), ("run", "token", 256), ("run", "deadline", 512),
    ("run", "token", 512), ("run_stream", "token", 64), ("run_stream", "token", 256),
    ("resume_from", "deadline", 64), ("resume_from", "token", 64)])
def test_threads_on_one_engine_run_their_calls_all_at_once(limit, entry, stop, count):
    """`count` threads, one run each on one engine (one owner), every node call blocking until all are
    in flight: with a stop as without one, and with room for a single abandoned call."""
    limit(1)
    barrier = threading.Barrier(count, timeout=MEETING_S)
    engine = engine_meeting_at(barrier, paused=entry == "resume_from")
    results = on_threads(count, lambda i: run_entry(engine, entry, stop, unique("at-once")))
    assert outputs(results) == ["met"] * count
    assert not barrier.broken


@pytest.mark.parametrize("entry", ["run_async", "run_stream_async"])
def test_asynchronous_runs_on_a_worker_pool_run_as_many_calls_as_it_has_threads(limit, entry):
    """64 asynchronous runs (each stoppable through its future) gathered on an engine with a worker
    pool of 64: all 64 calls are in flight together."""
    limit(1)
    count = 64
    barrier = threading.Barrier(count, timeout=MEETING_S)
    engine = engine_meeting_at(barrier, workers=count)

    async def gathered():
        configs = [stopped_by("token", unique("async"))[0] for _ in range(count)]
        if entry == "run_async":
            return await asyncio.gather(*(engine.run_async(config) for config in configs))
        return await asyncio.gather(*(engine.run_stream_async(config, lambda event: None) for config in configs))

    results = asyncio.run(gathered())
    assert outputs(results) == ["met"] * count
    assert not barrier.broken


def nested(count, depth, stop, where):
    """`count` runs of one owner at once, each a chain of `depth` runs nested in Python nodes (on the
    same engine, or on another engine of the same owner scope), the innermost calls meeting; the
    outermost runs' outcomes."""
    barrier = threading.Barrier(count, timeout=MEETING_S)
    scope = unique("nesting") if where == "scope" else ""
    type_name = unique("nest")
    engines = {}

    class Nest(q.GraphNode):
        def run(self, input):
            left = input.state.get("depth") or 0
            if left == 0:
                barrier.wait()
                return [q.ChannelWrite("out", "met")]
            inner = engines["inner"].run(*stopped_by(stop, unique("inner"), scope, {"depth": left - 1}))
            return [q.ChannelWrite("out", inner.output["channels"]["out"]["value"])]

    q.NodeFactory.register_type(type_name, lambda name, config, ctx: Nest(name))

    def compiled():
        return q.GraphEngine.compile({"topology_version": 1, "channels": {"out": {}, "depth": {}},
                                      "nodes": {"n": {"type": type_name}},
                                      "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]},
                                     q.NodeContext())

    engines["outer"] = compiled()
    engines["inner"] = engines["outer"] if where == "same engine" else compiled()
    return on_threads(count, lambda i: engines["outer"].run(*stopped_by(stop, unique("outer"), scope,
                                                                          {"depth": depth})))


@pytest.mark.parametrize("places", [1, 32])
@pytest.mark.parametrize("where", ["same engine", "scope"])
@pytest.mark.parametrize("stop", ["token", "deadline"])
@pytest.mark.parametrize("count, depth", [(32, 3), (128, 1)])
def test_nested_runs_of_one_owner_never_wait_for_their_outer_runs(limit, count, depth, stop, where, places):
    """Each outer call is in flight while its nested runs make theirs: none of them waits for a place
    the outer calls hold, whatever the limit of abandoned calls."""
    limit(places)
    results = nested(count, depth, stop, where)
    assert outputs(results) == ["met"] * count
