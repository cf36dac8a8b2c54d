"""Runs started by work of a run tree that holds a place the new run needs: the engine's worker pool,
the tool thread pool, a tool's turn. Every shape ends, at every pool size, however many outer runs
hold the pool, through every entry; a stop still ends the wait at its limit."""
import asyncio
import json
import os
import threading
import time
import uuid

import pytest

from tests.forking import fork_safe_allocator, in_children

ENTRIES = ["run", "run_stream", "run_async", "run_stream_async", "resume", "resume_from"]
ASYNC = {"run_async", "run_stream_async"}
# (worker count, outer runs or tasks): as many as the pool has threads, and more.
POOLS = [(1, 1), (1, 8), (2, 2), (2, 16), (4, 4), (4, 32)]
REFUSED = "holds the engine's background I/O thread"


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:10]}"


def outcome(call):
    try:
        call()
        return "ok"
    except Exception as error:  # noqa: BLE001 - the table compares what each call ended with
        return f"{type(error).__name__}: {error}"


def drive(q, engine, method, thread, input=None):
    """Runs `engine` once through `method` to its end; "resume" and "resume_from" first pause at the
    gate (threads named "pause-...")."""
    if method in ("resume", "resume_from"):
        thread = "pause-" + thread
        paused = engine.run(q.RunConfig(thread, input=input))
        assert paused.interrupted
        if method == "resume":
            return engine.resume(thread, "go")
        return engine.resume_from(q.RunConfig(thread), paused.checkpoint_id, "go")
    config = q.RunConfig(thread, input=input)
    if method == "run":
        return engine.run(config)
    if method == "run_stream":
        return engine.run_stream(config, lambda event: None)

    async def started():
        if method == "run_async":
            return await engine.run_async(config)
        return await engine.run_stream_async(config, lambda event: None)

    return asyncio.run(started())


def nesting_engine(q, node_type, shape, width, nested, leaf=None):
    """An engine whose outer tasks (`width` of them, placed as `shape` says) each call
    `nested(engine)` and record how it ended; in the nested runs (threads named "inner-...") the same
    tasks, three sends wide, only write (or call `leaf()` first)."""
    outcomes, box = [], []

    def inner(input):
        return "inner" in input.ctx.thread_id

    def gate(name, input):
        if input.ctx.thread_id.startswith("pause") and input.ctx.resume_value is None:
            raise q.NodeInterrupt("go on?", None)
        return None

    def work(name, input):
        if inner(input):
            if leaf:
                leaf()
            return q.ChannelWrite("out", ["leaf"])
        outcomes.append(outcome(lambda: nested(box[0])))
        return q.ChannelWrite("out", ["outer"])

    def fan(name, input):
        return [q.Send("work", {}) for _ in range(3 if inner(input) else width)]

    channels = {"out": {"reducer": "append", "default": []}}
    nodes = {"gate": {"type": node_type(gate)}}
    edges = [{"from": "__start__", "to": "gate"}]
    if shape == "parallel nodes":
        for i in range(width):
            nodes[f"w{i}"] = {"type": node_type(work)}
            edges += [{"from": "gate", "to": f"w{i}"}, {"from": f"w{i}", "to": "__end__"}]
    else:
        nodes["fan"] = {"type": node_type(fan)}
        edges += [{"from": "gate", "to": "fan"}, {"from": "work", "to": "__end__"}]
        nodes["work"] = {"type": node_type(work)}
        if shape == "subgraph under sends":
            probe = {"topology_version": 1, "channels": channels, "nodes": {"probe": {"type": node_type(work)}},
                     "edges": [{"from": "__start__", "to": "probe"}, {"from": "probe", "to": "__end__"}]}
            nodes["work"] = {"type": "subgraph", "config": {"definition": probe, "outputs": ["out"]}}
    definition = {"topology_version": 1, "channels": channels, "nodes": nodes, "edges": edges}
    box.append(q.GraphEngine.compile(definition, q.NodeContext(), q.InMemoryCheckpointStore()))
    return box[0], outcomes


def drive_outer(q, engine, entry, runs):
    """The outer runs: one (its tasks hold the pool) through a synchronous entry, `runs` gathered
    through an asynchronous one."""
    if entry not in ASYNC:
        return [drive(q, engine, entry, unique("outer"))]

    async def gathered():
        def one():
            config = q.RunConfig(unique("outer"))
            if entry == "run_async":
                return engine.run_async(config)
            return engine.run_stream_async(config, lambda event: None)

        return await asyncio.wait_for(asyncio.gather(*[one() for _ in range(runs)]), 100)

    return asyncio.run(gathered())


def expected_outcome(pool, entry, method):
    """Without a pool an asynchronous run's nodes hold the I/O thread: a nested asynchronous run is
    refused there, at once."""
    return "refused" if pool == 1 and entry in ASYNC and method in ASYNC else "ok"


def check(outcomes, expected, count):
    assert len(outcomes) == count, outcomes
    if expected == "ok":
        assert set(outcomes) == {"ok"}, outcomes[:3]
    else:
        assert all(REFUSED in text and "set_worker_count" in text for text in outcomes), outcomes[:3]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("method", ["run", "run_async"])
@pytest.mark.parametrize("pool, outer", POOLS)
@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("shape", ["sends", "parallel nodes", "subgraph under sends"])
def test_tasks_that_wait_for_runs_of_their_own_pool_end(q, node_type, shape, entry, pool, outer, method):
    width = 2 if entry in ASYNC else outer  # tasks of one outer run
    engine, outcomes = nesting_engine(q, node_type, shape, width,
                                      lambda engine: drive(q, engine, method, unique("inner")))
    engine.set_worker_count(pool)
    results = drive_outer(q, engine, entry, outer)
    runs = outer if entry in ASYNC else 1
    check(outcomes, expected_outcome(pool, entry, method), runs * width)
    for result in results:
        assert sorted(result.output["channels"]["out"]["value"]) == ["outer"] * width


@pytest.mark.timeout(120)
@pytest.mark.parametrize("method", ENTRIES)
@pytest.mark.parametrize("entry", ["run", "run_async"])
@pytest.mark.parametrize("shape", ["sends", "subgraph under sends"])
def test_every_nested_entry_ends_on_a_held_pool(q, node_type, shape, entry, method):
    pool, outer = 2, 16
    width = 2 if entry in ASYNC else outer
    engine, outcomes = nesting_engine(q, node_type, shape, width,
                                      lambda engine: drive(q, engine, method, unique("inner")))
    engine.set_worker_count(pool)
    drive_outer(q, engine, entry, outer)
    check(outcomes, "ok", (outer if entry in ASYNC else 1) * width)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("method", ["run", "run_async"])
def test_runs_of_two_engines_waiting_on_each_others_pools_end(q, node_type, method):
    """Engine A's tasks wait for runs of B, whose tasks wait for runs of A: each pool is held by the
    other's waits, at four times its size."""
    engines = {}

    def nested(name):
        def call(_engine):
            target = engines[name]
            drive(q, target, method, unique("inner"))
        return call

    a, a_outcomes = nesting_engine(q, node_type, "sends", 8, nested("b"))
    b, b_outcomes = nesting_engine(q, node_type, "sends", 2, nested("a2"))
    a2, _ = nesting_engine(q, node_type, "sends", 1, lambda engine: None)
    engines.update(b=b, a2=a)
    a.set_worker_count(2)
    b.set_worker_count(2)
    # b's nested runs go back to a: their "inner" thread ids keep them from nesting further.
    drive_outer(q, a, "run", 8)
    assert a_outcomes == ["ok"] * 8


def process_threads():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.timeout(120)
def test_stand_in_threads_end_with_the_runs_they_stood_in_for(q, node_type):
    engine, outcomes = nesting_engine(q, node_type, "sends", 2,
                                      lambda engine: drive(q, engine, "run_async", unique("inner")))
    engine.set_worker_count(2)
    drive_outer(q, engine, "run_async", 4)  # starts the background I/O thread and the pool's
    before = process_threads()
    for _ in range(3):
        drive_outer(q, engine, "run_async", 16)
    deadline = time.monotonic() + 30
    while process_threads() > before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert process_threads() <= before
    assert set(outcomes) == {"ok"} and len(outcomes) == 2 * (4 + 3 * 16)


@fork_safe_allocator
@pytest.mark.timeout(120)
def test_forked_children_run_nested_runs_on_pools_of_their_own(q, node_type):
    """Children forked while the parent's pool lends stand-in threads (asynchronous runs nested in
    tasks are in flight) hold none of the parent's loans: their own nested runs get stand-ins and end."""
    engine, outcomes = nesting_engine(q, node_type, "sends", 2,
                                      lambda engine: drive(q, engine, "run_async", unique("inner")))
    engine.set_worker_count(2)
    busy = threading.Thread(target=lambda: [drive_outer(q, engine, "run_async", 8) for _ in range(5)])
    busy.start()
    try:
        while not outcomes:
            time.sleep(0.005)

        def child(_index):
            done = len(outcomes)
            drive_outer(q, engine, "run_async", 4)
            assert outcomes[done:] == ["ok"] * 8

        in_children(child, count=2)
    finally:
        busy.join(100)
    assert set(outcomes) == {"ok"}


# ---- a stop while a pool thread runs its nested run's tasks itself --------------------------------

def stopped_run(q, engine, entry, stop, limit):
    """Runs `engine` through `entry`, stopped by `stop` after `limit` seconds; returns the error."""
    config = q.RunConfig(unique("outer"))
    if stop == "deadline":
        with pytest.raises(RuntimeError) as raised:
            engine.run(config, q.RunMetadata(timeout_ms=int(limit * 1000)))
        return raised.value
    config.cancel_token = q.CancelToken()
    timer = threading.Timer(limit, config.cancel_token.cancel)
    timer.start()
    try:
        with pytest.raises(RuntimeError) as raised:
            if entry == "run":
                engine.run(config)
            else:
                async def main():
                    return await engine.run_async(config)
                asyncio.run(main())
        return raised.value
    finally:
        timer.cancel()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("nested_method", ["run", "run_async"])
@pytest.mark.parametrize("entry, stop, pool", [("run", "deadline", 2), ("run", "cancel", 2), ("run_async", "cancel", 2),
                                               ("run", "deadline", 1), ("run", "cancel", 1)])
def test_a_stop_ends_runs_whose_pool_threads_wait_for_their_own_nested_runs(q, node_type, entry, stop, pool,
                                                                            nested_method):
    """Every pool thread waits for a nested run whose tasks block (as a hung client call does) and
    which runs some of them on the waiting thread: the outer run's stop ends it at its limit, and
    the runs its nodes started stop with it, although their calls still block."""
    release, blocked = threading.Event(), []
    limit = 1.0

    def blocking_leaf():
        blocked.append(1)
        release.wait(60)

    engine, outcomes = nesting_engine(q, node_type, "sends", 4,
                                      lambda engine: drive(q, engine, nested_method, unique("inner")),
                                      leaf=blocking_leaf)
    engine.set_worker_count(pool)
    started = time.monotonic()
    try:
        error = stopped_run(q, engine, entry, stop, limit)
        elapsed = time.monotonic() - started
        assert "deadline exceeded" in str(error) or "run cancelled" in str(error), error
        # The stop's own limit, with the margin a loaded machine needs, far below the blocked calls.
        assert limit - 0.05 <= elapsed < limit + 20, elapsed
        assert blocked
        waited_until = time.monotonic() + 20
        while not outcomes and time.monotonic() < waited_until:
            time.sleep(0.02)
        assert outcomes and all("run cancelled" in text for text in outcomes), outcomes
    finally:
        release.set()


# ---- tool turns ----------------------------------------------------------------------------------

def agent_engine(q, node_type, tool):
    """An agent whose model asks for a call of tool "lookup" with {"depth": d} after a user
    turn "d", and answers with the tool's last result after tool results."""

    class Model(q.Provider):
        def complete(self, params):
            reply = q.ChatCompletion()
            reply.message.role = "assistant"
            last = params.messages[-1]
            if last.role == "tool":
                reply.message.content = last.content
            else:
                # The user turn's number (a resume adds its answer as a later user turn).
                depth = next(int(m.content) for m in params.messages if m.role == "user" and m.content.isdigit())
                reply.message.tool_calls = [q.ToolCall(id="c0", name="lookup", arguments=json.dumps({"depth": depth}))]
            return reply

        def get_name(self):
            return "model"

    def gate(name, input):
        if input.ctx.thread_id.startswith("pause") and input.ctx.resume_value is None:
            raise q.NodeInterrupt("go on?", None)
        return None

    agent = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": {"gate": {"type": node_type(gate)}, "agent": {"type": "llm_call"},
                       "tools": {"type": "tool_dispatch"}},
             "edges": [{"from": "__start__", "to": "gate"}, {"from": "gate", "to": "agent"},
                       {"from": "agent", "condition": "has_tool_calls",
                        "routes": {"true": "tools", "false": "__end__"}},
                       {"from": "tools", "to": "agent"}]}
    ctx = q.NodeContext(provider=Model())
    ctx._pytools = [tool]
    return q.GraphEngine.compile(agent, ctx, q.InMemoryCheckpointStore())


def policy_of(q, kind):
    policy = q.ToolExecutionPolicy()
    if kind == "capacity":
        policy.concurrency, policy.capacity = q.ToolConcurrency.Capacity, 1
    else:
        policy.concurrency = {"exclusive": q.ToolConcurrency.Exclusive, "keyed": q.ToolConcurrency.KeyedExclusive,
                              "single flight": q.ToolConcurrency.SingleFlight}[kind]
    return policy


def answer(result):
    return result.output["channels"]["messages"]["value"][-1]["content"]


def drive_agent(q, engine, method, thread, depth):
    """drive() for the agent, with a user turn "depth"."""
    return drive(q, engine, method, thread, {"messages": [{"role": "user", "content": str(depth)}]})


def lookup_tool(q, execute, base=object):
    """Tool "lookup" whose calls return execute(args)."""

    class Lookup(base):
        def get_definition(self):
            return q.ChatTool(name="lookup", parameters={"type": "object"})

        def get_name(self):
            return "lookup"

        def execute(self, args):
            return execute(args)

    return Lookup()


def with_policy(q, engine, kind):
    """`engine` with a tool controller whose default policy is `kind` (policy_of)."""
    registry = q.ToolExecutionPolicyRegistry()
    registry.set_default(policy_of(q, kind))
    engine.set_tool_execution_controller(q.ToolExecutionController(registry))
    return engine


@pytest.mark.timeout(120)
@pytest.mark.parametrize("method", ENTRIES)
@pytest.mark.parametrize("policy", ["exclusive", "keyed", "capacity", "single flight"])
@pytest.mark.parametrize("pooled", [False, True], ids=["python tool", "AsyncTool"])
def test_a_tool_that_runs_its_own_agent_again_gets_its_turn(q, node_type, method, policy, pooled):
    """The tool starts a run of its own engine in which the model calls the same tool again with the
    same arguments (twice over): the inner call is part of the outer one and runs on its turn, or by
    itself for the shared-execution policy. The outer run has a cancel token, so a wait for the turn would end only at its stop."""
    box, nesting = [], [0]

    def execute(args):  # every call has the same arguments
        if nesting[0] == 2:
            return "leaf"
        nesting[0] += 1
        try:
            return "via " + answer(drive_agent(q, box[0], method, unique("inner"), args["depth"]))
        finally:
            nesting[0] -= 1

    engine = with_policy(q, agent_engine(q, node_type, lookup_tool(q, execute, q.AsyncTool if pooled else object)),
                         policy)
    box.append(engine)
    engine.set_worker_count(2)
    config = q.RunConfig(unique("outer"), input={"messages": [{"role": "user", "content": "2"}]})
    config.cancel_token = q.CancelToken()
    stopper = threading.Timer(60, config.cancel_token.cancel)
    stopper.start()
    try:
        assert answer(engine.run(config)) == "via via leaf"
    finally:
        stopper.cancel()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("policy", ["exclusive", "keyed", "capacity"])
def test_other_run_trees_still_wait_for_the_turn(q, node_type, policy):
    """Re-entry is for the holder's own tree: outer calls of separate runs never overlap, while each
    one's nested call runs inside it."""
    box, lock = [], threading.Lock()
    running, overlap = [0], []

    def execute(args):
        if args["depth"] == 0:
            return "leaf"
        with lock:
            running[0] += 1
            overlap.append(running[0])
        try:
            time.sleep(0.01)
            return "via " + answer(drive_agent(q, box[0], "run", unique("inner"), 0))
        finally:
            with lock:
                running[0] -= 1

    # One turn for every call of the tool whatever the thread, as the default key does.
    engine = with_policy(q, agent_engine(q, node_type, lookup_tool(q, execute)), policy)
    box.append(engine)
    threads = [threading.Thread(target=lambda: engine.run(q.RunConfig(
        unique("outer"), input={"messages": [{"role": "user", "content": "1"}]}))) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert len(overlap) == 6 and max(overlap) == 1
