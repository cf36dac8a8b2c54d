"""A run stops at its deadline whatever it waits for inside: a huge retry back-off, a Python node or a
plain Python tool that cannot be interrupted. The caller gets "deadline exceeded" while what it waited
for still runs (bench/stop_latency.py measures how soon); what the abandoned Python code returns later
is dropped."""
import asyncio
import threading
import time

import pytest

from tests.agent_graph import agent_graph

AGENT = agent_graph()
ASK = {"messages": [{"role": "user", "content": "go"}]}

DEADLINE_MS = 500


def one_node_engine(q, node, **definition_extra):
    definition = {"topology_version": 1, "channels": {"out": {}}, "nodes": {"n": node},
                  "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}], **definition_extra}
    return q.GraphEngine.compile(definition, q.NodeContext(), q.InMemoryCheckpointStore())


def run_until_deadline(q, engine, entry, events=None):
    """Runs thread "t" through `entry` with the deadline; a resume_from answers a pause before "n"."""
    metadata = q.RunMetadata(timeout_ms=DEADLINE_MS)
    if entry == "run":
        return engine.run(q.RunConfig("t"), metadata)
    if entry == "run_stream":
        return engine.run_stream(q.RunConfig("t", stream_mode=q.StreamMode.EVENTS), (events or []).append)
    paused = engine.run(q.RunConfig("t"))
    assert paused.interrupted
    return engine.resume_from(q.RunConfig("t"), paused.checkpoint_id, None, metadata)


@pytest.mark.parametrize("delay", [9223372036854775, 10**16, 2**63 - 1, 2**31 - 1])
@pytest.mark.parametrize("entry", ["run", "resume_from"])
def test_a_huge_back_off_waits_until_the_deadline(q, node_type, delay, entry):
    calls = []

    def failing(name, _input):
        calls.append(time.monotonic())
        raise ValueError("try again")

    policy = {"max_retries": 3, "initial_delay_ms": delay, "max_delay_ms": delay}
    engine = one_node_engine(q, {"type": node_type(failing), "retry_policy": policy},
                             **({"interrupt_before": ["n"]} if entry == "resume_from" else {}))
    with pytest.raises(RuntimeError, match=r"^deadline exceeded \(retry wait of node 'n'\)"):
        run_until_deadline(q, engine, entry)
    assert len(calls) == 1  # the first retry waits; no call is made without its delay


# ---- Python code that cannot be interrupted ---------------------------------------------------------

HOLD = 30  # how long the uninterruptible Python code waits at most; released once its run returned


def stop_after(q, config):
    config.cancel_token = q.CancelToken()
    threading.Timer(DEADLINE_MS / 1000, config.cancel_token.cancel).start()
    return config


async def awaited(start, *args):
    return await start(*args)


def start_stopped(q, engine, entry, config):
    """Runs `config` through `entry`, stopped DEADLINE_MS in: by its deadline where the entry takes
    one, else by its cancel token."""
    metadata = q.RunMetadata(timeout_ms=DEADLINE_MS)
    if entry == "run":
        return engine.run(config, metadata)
    if entry == "run_stream":
        return engine.run_stream(stop_after(q, config), lambda event: None)
    if entry == "run_async":
        return asyncio.run(awaited(engine.run_async, stop_after(q, config)))
    if entry == "run_stream_async":
        return asyncio.run(awaited(engine.run_stream_async, stop_after(q, config), lambda event: None))
    paused = engine.run(q.RunConfig(config.thread_id, input=config.input), q.RunMetadata())
    assert paused.interrupted
    return engine.resume_from(q.RunConfig(config.thread_id), paused.checkpoint_id, None, metadata)


ENTRIES = ["run", "run_stream", "run_async", "run_stream_async", "resume_from"]
STOPPED = r"^(deadline exceeded|run cancelled) \((while|before) node '(a|b)' (ran|started)\)"


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("workers, cached", [(1, False), (2, False), (2, True)])
def test_a_sleeping_python_node_never_holds_its_run(q, node_type, entry, workers, cached):
    finished, release = [], threading.Event()

    def sleeping(name, _input):
        release.wait(HOLD)
        finished.append(name)
        return [q.ChannelWrite(name, "late")]

    kind = node_type(sleeping)
    definition = {"topology_version": 1, "channels": {"a": {}, "b": {}, "x": {}},
                  "nodes": {"a": {"type": kind}, "b": {"type": kind}},
                  "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                            {"from": "a", "to": "__end__"}, {"from": "b", "to": "__end__"}]}
    if entry == "resume_from":
        definition["interrupt_before"] = ["a"]
    engine = q.GraphEngine.compile(definition, q.NodeContext(), q.InMemoryCheckpointStore())
    engine.set_worker_count(workers)
    for node in ("a", "b") if cached else ():
        engine.set_node_cache_enabled(node, True)
    with pytest.raises(RuntimeError, match=STOPPED):
        start_stopped(q, engine, entry, q.RunConfig("t", input={"x": 1}))
    assert not finished  # the run did not wait for its nodes
    release.set()
    deadline = time.monotonic() + 10
    while len(finished) < (2 if workers > 1 else 1) and time.monotonic() < deadline:
        time.sleep(0.05)
    # What the abandoned nodes returned later reached neither the state nor the cache.
    channels = engine.get_state("t")["channels"]
    assert channels["a"]["value"] is None and channels["b"]["value"] is None
    if cached:
        assert engine.node_cache_stats()["size"] == 0


@pytest.mark.parametrize("entry", ["run", "run_async"])
def test_a_sleeping_python_node_of_a_subgraph_never_holds_its_run(q, node_type, entry):
    finished, release = [], threading.Event()

    def sleeping(name, _input):
        release.wait(HOLD)
        finished.append(name)
        return [q.ChannelWrite("x", "late")]

    inner = {"topology_version": 1, "channels": {"x": {}}, "nodes": {"a": {"type": node_type(sleeping)}},
             "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}
    outer = {"topology_version": 1, "channels": {"x": {}}, "nodes": {"sub": {"type": "subgraph",
                                                                       "config": {"definition": inner}}},
             "edges": [{"from": "__start__", "to": "sub"}, {"from": "sub", "to": "__end__"}]}
    engine = q.GraphEngine.compile(outer, q.NodeContext(), q.InMemoryCheckpointStore())
    with pytest.raises(RuntimeError, match=r"^(deadline exceeded|run cancelled) \(while node 'sub/a' ran\)"):
        start_stopped(q, engine, entry, q.RunConfig("t", input={"x": "in"}))
    assert not finished
    release.set()


def agent_engine(q, tool, calls=1):
    """An llm_call + tool_dispatch graph whose model calls `tool` ("slow") `calls` times, then answers."""

    class Provider(q.Provider):
        def complete(self, params):
            reply = q.ChatCompletion()
            reply.message.role = "assistant"
            if params.messages[-1].role == "tool":
                reply.message.content = "done"
            else:
                reply.message.tool_calls = [q.ToolCall(id=f"c{i}", name="slow", arguments="{}") for i in range(calls)]
            return reply

        def get_name(self):
            return "scripted"

    ctx = q.NodeContext()
    ctx.provider = Provider()
    ctx._pytools = [tool]
    return q.GraphEngine.compile(AGENT, ctx)


class Recording:
    """A tool body that sleeps (or waits for `release`, at most `sleep` seconds) and records when each
    execution starts and ends, and the most that ran at once."""

    def __init__(self, sleep, release=None):
        self.sleep, self.release = sleep, release
        self.lock = threading.Lock()
        self.active = self.peak = 0
        self.starts, self.ends = [], []

    def __call__(self, args):
        with self.lock:
            self.starts.append(time.monotonic())
            self.active += 1
            self.peak = max(self.peak, self.active)
        if self.release:
            self.release.wait(self.sleep)
        else:
            time.sleep(self.sleep)
        with self.lock:
            self.active -= 1
            self.ends.append(time.monotonic())
        return "done"


@pytest.mark.parametrize("pooled", [False, True], ids=["plain", "AsyncTool"])
@pytest.mark.parametrize("entry", ["run", "run_stream", "run_async", "run_stream_async"])
def test_a_stopped_call_keeps_its_tool_until_it_returns(q, python_tool, pooled, entry):
    """One call of a tool at a time (the default policy): a call its run stopped waiting for keeps the
    tool until it returns, so the next run's call never overlaps it, and the stopped run returned at
    its stop."""
    body = Recording(HOLD, threading.Event())
    engine = agent_engine(q, python_tool("slow", body, pooled=pooled))
    what = "an AsyncTool" if pooled else "a Python tool"
    with pytest.raises(RuntimeError, match=rf"^(deadline exceeded|run cancelled) \(while {what} ran\)"):
        start_stopped(q, engine, entry, q.RunConfig("t1", input=ASK))
    assert not body.ends  # the run returned while its call still ran
    body.release.set()
    result = engine.run(q.RunConfig("t2", input=ASK))
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"
    assert body.peak == 1 and len(body.starts) == 2
    assert body.starts[1] >= body.ends[0]


def test_no_tool_of_a_stopped_run_starts_after_it_returned(q, python_tool):
    """40 runs stopped by a 200 ms deadline while their AsyncTools sleep, more than the tool pool runs at
    once: the calls that had not started never start, and their errors say so."""
    body = Recording(1.0)
    engine = agent_engine(q, python_tool("slow", body, pooled=True))
    registry = q.ToolExecutionPolicyRegistry()
    per_thread = q.ToolExecutionPolicy()
    per_thread.resource_key_template = "{tool}:{thread_id}"
    registry.set_default(per_thread)
    engine.set_tool_execution_controller(q.ToolExecutionController(registry))
    errors, returned = [], []

    def one(i):
        try:
            engine.run(q.RunConfig(f"t{i}", input=ASK), q.RunMetadata(timeout_ms=200))
        except RuntimeError as error:
            errors.append(str(error))
        returned.append(time.monotonic())

    threads = [threading.Thread(target=one, args=(i,)) for i in range(40)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    time.sleep(2.5)  # the pool's first calls end; nothing queued behind them may start
    assert len(errors) == 40
    assert all(start < max(returned) for start in body.starts), (len(body.starts), max(returned))
    ran = [e for e in errors if e.startswith("deadline exceeded (while an AsyncTool ran)")]
    not_started = [e for e in errors if e.startswith("deadline exceeded (before an AsyncTool started)")]
    assert len(ran) == len(body.starts) and len(ran) + len(not_started) == 40 and not_started
