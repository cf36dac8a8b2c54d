"""Owners sharing one process: what one owner (a run's owner scope, else its engine) leaves stuck never
refuses, delays or starves another owner's work. With owner A's abandoned calls and stuck hook
callbacks filling A's share of every process-wide pool, every other owner's runs go through on every
entry point, with and without a stop, while A's work is still stuck; A alone is refused, and only
for its own calls. A run that nothing can stop calls its Python code where it runs, so its owner's
full share never refuses it."""
import asyncio
import re
import threading
import time

import pytest

import quillmar_engine as q
from tests.graph.graph_helpers import unique
from tests.agent_graph import agent_graph

PLACES = 4  # each owner's abandoned calls at most before its calls are refused, in this module
EXTRA = 8  # the runs past each share an owner starts at once
STUCK_CALLS = PLACES + EXTRA  # every call of a live run starts: the stops leave PLACES, the rest wait
HOOK_THREADS = 16  # the hook executor's threads one owner takes at most
HOLD = 60  # how long stuck work waits at most; released when the module's tests are done
STOP_MS = 1500  # the deadline of the runs that leave work stuck: room for all of them to reach it


class Stuck:
    """Python code that stays stuck (a node for state {"hold": True}, the hook for threads named
    "stuck…") until released, counting what began and what ended."""

    def __init__(self):
        self.release = threading.Event()
        self.began = self.ended = 0
        self.lock = threading.Lock()
        self.guarded = []  # the threads whose hook ran without getting stuck

    def hold(self):
        with self.lock:
            self.began += 1
        self.release.wait(HOLD)
        with self.lock:
            self.ended += 1

    def node(self, input):
        if input.state.get("hold"):
            self.hold()
        if input.state.get("ask") and input.ctx.resume_value is None:
            raise q.NodeInterrupt("go on?")
        return [q.ChannelWrite("out", "done")]

    def guard(self, hook_input, event_type, data):
        if str(data.get("thread_id", "")).startswith("stuck"):
            self.hold()
        else:
            with self.lock:
                self.guarded.append(data.get("thread_id"))

    def still_stuck(self):
        with self.lock:
            return self.ended == 0


def stopped_once_begun(begun, run, token=None):
    """run(token) with a cancel token that is cancelled once begun() has grown (the run's call began);
    the text of the error it raised."""
    token = token or q.CancelToken()
    before = begun()

    def cancel_once_begun():
        give_up = time.monotonic() + HOLD
        while begun() == before and time.monotonic() < give_up:
            time.sleep(0.002)
        token.cancel()

    canceller = threading.Thread(target=cancel_once_begun)
    canceller.start()
    try:
        run(token)
    except RuntimeError as error:
        return str(error)
    finally:
        canceller.join()
    return "ran"


def leave_one_stuck(engine, stuck, scope, node="n"):
    """A run of `scope` whose call of `node` gets stuck, stopped once that call has begun: the stop
    walks away from it."""
    def run(token):
        config = q.RunConfig(unique("stuck"), input={"hold": True})
        config.cancel_token = token
        engine.run(config, q.RunMetadata(owner_scope=scope))

    assert stopped_once_begun(lambda: stuck.began, run) == f"run cancelled (while node '{node}' ran)"


def guarded_engine(stuck, node="n", hooked=True):
    """One Python node and (when `hooked`) a fail-closed blocking hook before the run's result."""
    type_name = unique("owner_node")

    class Node(q.GraphNode):
        def run(self, input):
            return stuck.node(input)

    q.NodeFactory.register_type(type_name, lambda name, config, ctx: Node(name))
    definition = {"topology_version": 1, "channels": {"hold": {}, "ask": {}, "out": {}},
                  "nodes": {node: {"type": type_name}},
                  "edges": [{"from": "__start__", "to": node}, {"from": node, "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, q.NodeContext(), q.InMemoryCheckpointStore())
    if not hooked:
        return engine
    data = q.HookDefinitionData()
    data.definition_id, data.target_id = "guard", "guard"
    data.phase, data.delivery = q.HookPhase.BeforeTerminalPublication, q.HookDelivery.BlockingMandatory
    data.idempotency = q.HookIdempotency.NonIdempotent
    engine.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)], {"guard": stuck.guard}, 20000))
    return engine


def started(count, run):
    """Starts `count` calls of run(i) at once, each on a thread of its own; their threads, and the list
    their error texts go to as they end."""
    failures = []

    def noted(i):
        try:
            run(i)
            failures.append("ran")
        except RuntimeError as error:
            failures.append(str(error))

    threads = [threading.Thread(target=noted, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    return threads, failures


def at_once(count, run):
    """Makes `count` calls of run(i) at once, each on a thread of its own; returns their error texts."""
    threads, failures = started(count, run)
    for thread in threads:
        thread.join()
    return sorted(failures)


def leave_stuck(engine, stuck, scope):
    """The owner tries to fill every shared pool with stuck work, all stops falling together: its hook
    callbacks take its share of the hook executor's threads and no more (the attempts past it never
    begin); its node calls all start, since calls of live runs take no place, and the stops walk away
    from as many as its limit, the runs of the others waiting for their calls. Returns those runs'
    threads and error texts."""
    began = stuck.began
    failures = at_once(HOOK_THREADS + EXTRA, lambda i: engine.run(
        q.RunConfig(f"stuck-hook-{scope}-{i}"), q.RunMetadata(timeout_ms=STOP_MS, owner_scope=scope)))
    assert failures == (["deadline exceeded (before lifecycle hook 'guard' began)"] * EXTRA +
                        ["deadline exceeded (while lifecycle hook 'guard' ran)"] * HOOK_THREADS)
    assert stuck.began - began == HOOK_THREADS
    late, failures = started(STUCK_CALLS, lambda i: engine.run(
        q.RunConfig(f"stuck-call-{scope}-{i}", input={"hold": True}), q.RunMetadata(timeout_ms=STOP_MS, owner_scope=scope)))
    give_up = time.monotonic() + HOLD
    while len(failures) < PLACES and time.monotonic() < give_up:
        time.sleep(0.01)
    assert failures == ["deadline exceeded (while node 'n' ran)"] * PLACES
    assert stuck.began - began == HOOK_THREADS + STUCK_CALLS
    return late, failures


@pytest.fixture(scope="module")
def stuck():
    """Owner scope 'tenant-a' on engine A, and engine A2's own owner, each with its shares full."""
    was = q.max_abandoned_calls()
    q.set_max_abandoned_calls(PLACES)
    held = Stuck()
    engine, engine2 = guarded_engine(held), guarded_engine(held)
    late = []
    try:
        late.append(leave_stuck(engine, held, "tenant-a"))
        late.append(leave_stuck(engine2, held, ""))
        assert held.began == 2 * (STUCK_CALLS + HOOK_THREADS)
        yield held, engine, engine2
    finally:
        held.release.set()
        give_up = time.monotonic() + HOLD
        while held.ended < held.began and time.monotonic() < give_up:
            time.sleep(0.02)
        for threads, failures in late:  # late, not lost: they end with their calls
            for thread in threads:
                thread.join(HOLD)
            # Each ended with its call, or walked away from it as the first abandoned ones ended.
            assert set(failures) <= {"deadline exceeded (at the end of the run)", "deadline exceeded (while node 'n' ran)"}
            assert len(failures) == STUCK_CALLS
        q.set_max_abandoned_calls(was)


async def awaited(start, *args):
    return await start(*args)


def configured(thread, stop, scope, input=None):
    """The configuration and metadata of a run under `stop` (none, deadline, token)."""
    config = q.RunConfig(thread, input=input or {})
    if stop == "token":
        config.cancel_token = q.CancelToken()
    metadata = q.RunMetadata(timeout_ms=30000 if stop == "deadline" else None, owner_scope=scope)
    return config, metadata


def start(engine, entry, stop, thread, scope):
    """Runs `thread` through `entry`; the resumes answer a pause made first."""
    config, metadata = configured(thread, stop, scope)
    if entry == "run":
        return engine.run(config, metadata)
    if entry == "run_stream":
        return engine.run_stream(config, lambda event: None)
    if entry == "run_async":
        return asyncio.run(awaited(engine.run_async, config))
    if entry == "run_stream_async":
        return asyncio.run(awaited(engine.run_stream_async, config, lambda event: None))
    paused = engine.run(q.RunConfig(thread, input={"ask": True}), q.RunMetadata(owner_scope=scope))
    assert paused.interrupted
    if entry == "resume":
        return engine.resume(thread, "yes")
    return engine.resume_from(config, paused.checkpoint_id, "yes", metadata)


# What each entry point can be stopped by: run_stream and the asynchronous runs take no deadline,
# resume no stop at all.
CASES = [(entry, stop) for entry, stops in [
    ("run", ["none", "deadline", "token"]), ("run_stream", ["none", "token"]), ("run_async", ["none", "token"]),
    ("run_stream_async", ["none", "token"]), ("resume", ["none"]), ("resume_from", ["none", "deadline", "token"]),
] for stop in stops]


@pytest.mark.parametrize("owner", ["another engine", "another scope of the stuck engine", "the stuck engine"])
@pytest.mark.parametrize("entry, stop", CASES)
def test_another_owners_runs_go_through_while_one_owners_work_is_stuck(stuck, owner, entry, stop):
    held, engine, engine2 = stuck
    # "the stuck engine": engine A's own owner, whose scope 'tenant-a' is stuck (the entries that take
    # no owner scope run as the engine's own owner).
    target, scope = {"another engine": (guarded_engine(held), ""),
                     "another scope of the stuck engine": (engine, "tenant-b"),
                     "the stuck engine": (engine, "")}[owner]
    thread = unique("b")
    result = start(target, entry, stop, thread, scope)
    assert result.output["channels"]["out"]["value"] == "done"
    assert thread in held.guarded  # its own hook ran
    assert held.still_stuck()  # it went through while A's calls and hooks were stuck


@pytest.mark.parametrize("stuck_owner", ["scope", "engine"])
def test_the_stuck_owner_alone_is_refused_and_told_of_its_own_calls_only(stuck, stuck_owner):
    held, engine, engine2 = stuck
    target, scope, named = (engine, "tenant-a", "owner scope 'tenant-a'") if stuck_owner == "scope" else \
        (engine2, "", "this engine")
    with pytest.raises(RuntimeError) as refused:
        target.run(q.RunConfig(unique("a")), q.RunMetadata(timeout_ms=30000, owner_scope=scope))
    assert str(refused.value).startswith(f"{PLACES} calls that stopped runs of {named} walked away from are "
                                         f"still running ({PLACES} in node 'n'); ")
    assert held.still_stuck()


def test_the_stuck_owners_hook_never_begins_and_says_so(q, stuck):
    """Another engine of the stuck scope, whose node calls no Python: its hook waits for a thread of the
    scope's share, and the run's stop ends the wait before the hook began."""
    held, _, _ = stuck
    engine = q.GraphEngine.compile({"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                                    "nodes": {"tools": {"type": "tool_dispatch"}},
                                    "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}]},
                                   q.NodeContext())
    data = q.HookDefinitionData()
    data.definition_id, data.target_id = "guard", "guard"
    data.phase, data.delivery = q.HookPhase.BeforeTerminalPublication, q.HookDelivery.BlockingMandatory
    engine.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)], {"guard": held.guard}, 20000))
    thread = unique("a-hook")
    with pytest.raises(RuntimeError, match=r"^deadline exceeded \(before lifecycle hook 'guard' began\)"):
        engine.run(q.RunConfig(thread), q.RunMetadata(timeout_ms=300, owner_scope="tenant-a"))
    assert thread not in held.guarded
    # The same engine under another scope: its hook runs at once.
    other = unique("b-hook")
    engine.run(q.RunConfig(other), q.RunMetadata(owner_scope="tenant-b"))
    assert other in held.guarded and held.still_stuck()


def test_an_owners_error_names_its_own_calls(stuck):
    """Owner C, with calls of its own abandoned in node 'c', is refused for those: its error names its
    node and its count, never A's."""
    held, _, _ = stuck
    engine = guarded_engine(held, node="c")
    for i in range(PLACES - 1):
        leave_one_stuck(engine, held, "tenant-c", node="c")
    # One short of the limit: a quick run still goes through.
    assert engine.run(q.RunConfig(unique("c")), q.RunMetadata(timeout_ms=30000, owner_scope="tenant-c"))
    leave_one_stuck(engine, held, "tenant-c", node="c")
    with pytest.raises(RuntimeError) as refused:
        engine.run(q.RunConfig(unique("c")), q.RunMetadata(timeout_ms=30000, owner_scope="tenant-c"))
    message = str(refused.value)
    assert message.startswith(f"{PLACES} calls that stopped runs of owner scope 'tenant-c' walked away from are "
                              f"still running ({PLACES} in node 'c'); ")
    assert "'n'" not in message and "tenant-a" not in message


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("where", ["main thread", "another thread"])
def test_a_run_without_a_stop_is_never_refused_for_its_owners_full_share(stuck, where, workers):
    """A run with no deadline and no cancel token makes its Python calls where it runs (on a thread
    that takes no signals nothing can stop it, on the main thread only Ctrl-C), so the full share of
    its own owner never refuses it; a run of that owner with a stop is refused."""
    held, _, _ = stuck
    engine = guarded_engine(held, hooked=False)
    scope = unique("tenant-d")
    for i in range(PLACES):
        leave_one_stuck(engine, held, scope)
    with pytest.raises(RuntimeError, match=f"^{PLACES} calls that stopped runs of owner scope '{scope}'"):
        engine.run(q.RunConfig(unique("d")), q.RunMetadata(timeout_ms=30000, owner_scope=scope))
    engine.set_worker_count(workers)
    outcome = []

    def run():
        result = engine.run(q.RunConfig(unique("free")), q.RunMetadata(owner_scope=scope))
        outcome.append(result.output["channels"]["out"]["value"])

    if where == "main thread":
        run()
    else:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    assert outcome == ["done"]


def subgraph_graph(q, node_type, held, paused):
    """A subgraph node whose nested run's node calls `held`: the nested run counts as its parent's."""
    inner = {"topology_version": 1, "channels": {"x": {}}, "nodes": {"inner": {"type": node_type(
        lambda name, _input: held([q.ChannelWrite("x", "late")]))}},
             "edges": [{"from": "__start__", "to": "inner"}, {"from": "inner", "to": "__end__"}]}
    outer = {"topology_version": 1, "channels": {"x": {}},
             "nodes": {"sub": {"type": "subgraph", "config": {"definition": inner}}},
             "edges": [{"from": "__start__", "to": "sub"}, {"from": "sub", "to": "__end__"}]}
    return q.GraphEngine.compile(outer, q.NodeContext(), q.InMemoryCheckpointStore()), None


def python_tool_graph(q, node_type, held, paused):
    from tests.agent_graph import asking_provider, named_tool

    ctx = q.NodeContext()
    ctx.provider = asking_provider(q, "lookup")
    ctx._pytools = [named_tool(q, "lookup", lambda args: held("found"))]
    engine = q.GraphEngine.compile(agent_graph("tooled"), ctx, q.InMemoryCheckpointStore())
    # Calls of the tool may overlap: a stuck one keeps no other from its turn.
    registry, overlapping = q.ToolExecutionPolicyRegistry(), q.ToolExecutionPolicy()
    overlapping.concurrency = q.ToolConcurrency.Reentrant
    registry.set_default(overlapping)
    engine.set_tool_execution_controller(q.ToolExecutionController(registry))
    return engine, None


class Counted:
    """A stuck callback's body (see test_run_stop_in_callbacks.Held) that counts the calls that began."""

    def __init__(self, held):
        self.held, self.began, self.lock = held, 0, threading.Lock()

    def __call__(self, value=None):
        if self.held.armed:
            with self.lock:
                self.began += 1
        return self.held(value)


@pytest.mark.parametrize("kind, where", [
    ("reducer", r"reducer 'held_sum_[^']+'"), ("condition", r"condition 'held_route_[^']+'"),
    ("provider", "a Python provider"), ("gate", "the tool gate"), ("python tool", "a Python tool of node 'tools'"),
    ("subgraph", "node 'sub/inner'"), ("node", "node 'n'")])
def test_every_kind_of_stuck_call_counts_against_its_own_runs_owner(q, node_type, kind, where):
    """Calls of a reducer, a condition, a provider, a tool gate, a plain Python tool, a subgraph's node
    and a node that stopped runs left stuck count against their own run's owner: the owner keeps its
    limit of them, a stop past it waits for its call (the run late, ending with its call), the owner
    alone is refused, naming them, while another owner of the same engine goes on."""
    from test_run_stop_in_callbacks import CALLBACKS, Held, run_input

    def node_graph(q, node_type, held, paused):
        stuck = Stuck()
        stuck.hold = lambda: held()
        return guarded_engine(stuck, hooked=False), None

    builders = dict(CALLBACKS, **{"python tool": python_tool_graph, "subgraph": subgraph_graph, "node": node_graph})
    held = Held()
    counted = Counted(held)
    engine, _ = builders[kind](q, node_type, counted, paused=False)
    given = {"python tool": {"messages": [{"role": "user", "content": "go"}]}, "subgraph": {"x": "in"},
             "node": {"hold": True}}
    ask = given.get(kind) or run_input(kind)
    scope, other = unique("stuck-kind"), unique("free-kind")

    def run(token, owner=scope):
        config = q.RunConfig(unique("t"), input=ask)
        config.cancel_token = token
        return engine.run(config, q.RunMetadata(owner_scope=owner))

    was = q.max_abandoned_calls()
    q.set_max_abandoned_calls(2)
    late_token, late = q.CancelToken(), []
    try:
        # Admitted while the owner has room (a live run's call takes none), stopped once it has none.
        def run_late():
            try:
                run(late_token)
            except RuntimeError as error:
                late.append(str(error))

        waiting = threading.Thread(target=run_late)
        waiting.start()
        while counted.began == 0 and waiting.is_alive():
            time.sleep(0.002)
        for _ in range(2):
            assert re.match(r"run cancelled \((while|before) ", stopped_once_begun(lambda: counted.began, run))
        late_token.cancel()
        waiting.join(0.3)
        assert waiting.is_alive()  # its stop waits for its call: the owner may leave no more behind
        with pytest.raises(RuntimeError, match=f"^2 calls that stopped runs of owner scope '{scope}' walked away "
                                               f"from are still running \\(2 in {where}\\); "):
            run(q.CancelToken())
        held.armed = False  # the other owner's calls return at once
        run(q.CancelToken(), other)
    finally:
        held.finish()
        q.set_max_abandoned_calls(was)
    waiting.join(HOLD)
    assert late and late[0].startswith("run cancelled")  # late, ending once its call returned
    for _ in range(500):  # the abandoned calls ended: the owner's calls are taken again
        try:
            run(q.CancelToken())
            break
        except RuntimeError:
            time.sleep(0.01)
    else:
        pytest.fail("the owner's calls stayed refused after its abandoned calls ended")
