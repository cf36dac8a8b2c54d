"""Asynchronous runs while Python code holds the background I/O thread: a run started from that code is
refused at once, and a run that has not started yet resolves at once when it is cancelled."""
import asyncio
import json
import threading
import uuid

import pytest

REFUSAL = "holds the engine's background I/O thread"


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


def chain(*types, channels=None, **extra):
    """A definition running nodes of `types` one after another, each named after its place."""
    names = [f"n{i}" for i in range(len(types))]
    stops = ["__start__", *names, "__end__"]
    definition = {"topology_version": 1, "name": "chain",
                  "channels": channels or {"out": {"reducer": "append", "default": []}},
                  "nodes": {name: {"type": t} for name, t in zip(names, types)},
                  "edges": [{"from": a, "to": b} for a, b in zip(stops, stops[1:])]}
    definition.update(extra)
    return definition


def outcome(attempt):
    """'ok', or the text of what `attempt()` raised."""
    try:
        attempt()
        return "ok"
    except Exception as error:  # noqa: BLE001 - the outcome is the assertion
        return f"{type(error).__name__}: {error}"


class Held:
    """A node that holds the thread running it until released: the background I/O thread, for an
    asynchronous run of an engine without a worker pool."""

    def __init__(self, q, node_type):
        self.started, self.release = threading.Event(), threading.Event()
        self.type = node_type(self.hold)
        self.q = q

    def hold(self, name, input):
        self.started.set()
        assert self.release.wait(60)
        return self.q.ChannelWrite("out", ["held"])

    async def until_started(self):
        while not self.started.is_set():
            await asyncio.sleep(0.005)


@pytest.fixture
def leaf(q, node_type):
    """An engine of one node recording each run it makes; `.ran` lists the thread ids."""

    def make(store=None):
        ran = []

        def record(name, input):
            ran.append(input.ctx.thread_id)
            return q.ChannelWrite("out", ["leaf"])

        engine = q.GraphEngine.compile(chain(node_type(record)), q.NodeContext(), store)
        engine.ran = ran
        return engine

    return make


def nested_call(q, target, method, input=None):
    """Starts a run of `target` with `method` and waits for it from the calling thread."""

    def attempt():
        config = q.RunConfig(unique("nested"), input=input)
        if method == "run":
            return target.run(config)

        async def go():
            if method == "run_async":
                return await target.run_async(config)
            if method == "run_stream_async":
                return await target.run_stream_async(config, lambda event: None)
            return await target.resume_async(config.thread_id)

        return asyncio.run(go())

    return attempt


# ---- where the Python code that starts the nested run is ------------------------------------------

def in_node(q, node_type, probe):
    return q.GraphEngine.compile(chain(node_type(lambda name, input: probe() or q.ChannelWrite("out", ["x"]))),
                                 q.NodeContext())


def in_condition(q, node_type, probe):
    name = unique("route")
    q.ConditionRegistry.register_condition(name, lambda state: probe() or "end")
    definition = chain(node_type(lambda name, input: q.ChannelWrite("out", ["x"])))
    definition["edges"][1] = {"from": "n0", "condition": name, "routes": {"end": "__end__"}}
    return q.GraphEngine.compile(definition, q.NodeContext())


def in_reducer(q, node_type, probe):
    name = unique("total")
    q.ReducerRegistry.register_reducer(name, lambda current, incoming: probe() or (current or 0) + incoming)
    return q.GraphEngine.compile(chain(node_type(lambda name, input: q.ChannelWrite("total", 1)),
                                       channels={"total": {"reducer": name}}), q.NodeContext())


def agent(q, provider, tools=()):
    definition = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
                  "edges": [{"from": "__start__", "to": "agent"},
                            {"from": "agent", "condition": "has_tool_calls",
                             "routes": {"true": "tools", "false": "__end__"}},
                            {"from": "tools", "to": "agent"}]}
    ctx = q.NodeContext(provider=provider)
    ctx._pytools = list(tools)
    return q.GraphEngine.compile(definition, ctx)


def reply(q, content="", call=None):
    message = q.ChatCompletion()
    message.message.role = "assistant"
    message.message.content = content
    if call:
        message.message.tool_calls.append(q.ToolCall(id="c1", name=call, arguments=json.dumps({})))
    return message


def in_provider(q, node_type, probe):
    class Model(q.Provider):
        def complete(self, params):
            probe()
            return reply(q, "done")

        def get_name(self):
            return "model"

    return agent(q, Model())


def in_tool(q, node_type, probe):
    class Model(q.Provider):
        def complete(self, params):  # a nested run answers at once: the outer call holds the tool's turn
            last = params.messages[-1]
            return reply(q, "done") if last.role == "tool" or last.content == "nested" else reply(q, call="probe")

        def get_name(self):
            return "model"

    class Probe:
        def get_definition(self):
            return q.ChatTool(name="probe", parameters={"type": "object"})

        def get_name(self):
            return "probe"

        def execute(self, args):
            probe()
            return "probed"

    return agent(q, Model(), [Probe()])


def agent_input(place, content="go"):
    return {"messages": [{"role": "user", "content": content}]} if place in ("provider", "tool", "gate") else None


def in_gate(q, node_type, probe):
    engine = in_tool(q, node_type, lambda: None)
    engine.set_tool_gate(lambda call, ctx: probe() or q.ToolDecision.allow())
    return engine


def probing_node(q, node_type, probe):
    return node_type(lambda name, input: probe() or q.ChannelWrite("out", ["x"]))


def in_subgraph(q, node_type, probe):
    inner = chain(probing_node(q, node_type, probe))
    definition = chain("subgraph")
    definition["nodes"]["n0"] = {"type": "subgraph", "config": {"definition": inner}}
    return q.GraphEngine.compile(definition, q.NodeContext())


def in_send(q, node_type, probe):
    definition = chain(node_type(lambda name, input: [q.Send("worker", {})]))
    definition["nodes"]["worker"] = {"type": probing_node(q, node_type, probe)}
    definition["edges"] = [{"from": "__start__", "to": "n0"}, {"from": "worker", "to": "__end__"}]
    return q.GraphEngine.compile(definition, q.NodeContext())


def in_hook(q, node_type, probe):
    """A blocking hook: it runs on the hook executor, while the run waits without holding a thread."""
    engine = in_node(q, node_type, lambda: None)
    data = q.HookDefinitionData()
    data.definition_id, data.target_id, data.phase = "probe", "probe", q.HookPhase.CheckpointPublished
    data.delivery, data.failure_mode = q.HookDelivery.BlockingMandatory, q.HookFailureMode.FailClosed
    data.idempotency = q.HookIdempotency.NonIdempotent
    engine.set_checkpoint_store(q.InMemoryCheckpointStore())
    engine.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)],
                                                  {"probe": lambda hook_input, event_type, event_data: probe()}))
    return engine


def start(engine, entry, q, place):
    config = q.RunConfig(unique("outer"), input=agent_input(place))
    if entry == "run_async":
        return engine.run_async(config)
    return engine.run_stream_async(config, lambda event: None)


PLACES = {"node": in_node, "condition": in_condition, "reducer": in_reducer, "provider": in_provider,
          "tool": in_tool, "gate": in_gate, "subgraph": in_subgraph, "send": in_send, "hook": in_hook}
ON_THE_IO_THREAD = {0: set(PLACES) - {"hook"}, 2: {"condition", "reducer"}}  # by the outer engine's pool


@pytest.mark.timeout(60)
@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("method", ["run_async", "run_stream_async", "resume_async", "run"])
@pytest.mark.parametrize("target", ["same", "other"])
@pytest.mark.parametrize("pool", ON_THE_IO_THREAD)
def test_a_run_started_from_python_code_on_the_io_thread_never_waits_for_it(q, node_type, leaf, place, method,
                                                                              target, pool):
    outcomes, engines, probing = [], {"other": leaf()}, []

    def probe():
        if not probing:  # once per outer run: not again in the nested run, nor on a second call
            probing.append(True)
            nested_input = agent_input(place, "nested") if target == "same" else None
            outcomes.append(outcome(nested_call(q, engines[target], method, nested_input)))

    engines["same"] = PLACES[place](q, node_type, probe)
    if pool:
        engines["same"].set_worker_count(pool)

    async def main():
        for entry in ("run_async", "run_stream_async"):
            outcomes.clear()
            probing.clear()
            await asyncio.wait_for(start(engines["same"], entry, q, place), 30)
            assert len(outcomes) == 1, (entry, outcomes)
            if method == "run":
                assert outcomes == ["ok"]  # a synchronous run is driven by the calling thread
            elif place not in ON_THE_IO_THREAD[pool]:  # it ran (a resume of a thread with no checkpoint fails)
                assert outcomes == ["ok"] or (method == "resume_async" and "has no checkpoint" in outcomes[0])
            else:
                assert outcomes[0].startswith("RuntimeError") and REFUSAL in outcomes[0]
                assert "set_worker_count" in outcomes[0]

    asyncio.run(main())


@pytest.mark.timeout(60)
@pytest.mark.parametrize("method", ["run_async", "resume_async", "run"])
def test_python_code_of_a_resumed_run_holds_the_io_thread_too(q, node_type, leaf, method):
    outcomes, other = [], leaf()

    def node(name, input):
        if input.ctx.resume_value is None:
            raise q.NodeInterrupt("go on?", None)
        outcomes.append(outcome(nested_call(q, other, method)))
        return q.ChannelWrite("out", ["resumed"])

    engine = q.GraphEngine.compile(chain(node_type(node)), q.NodeContext(), q.InMemoryCheckpointStore())

    async def main():
        assert (await engine.run_async(q.RunConfig("t"))).interrupted
        return await asyncio.wait_for(engine.resume_async("t", "yes"), 30)

    assert asyncio.run(main()).output["channels"]["out"]["value"] == ["resumed"]
    assert outcomes == ["ok"] if method == "run" else REFUSAL in outcomes[0]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("method", ["run_async", "run_stream_async", "run"])
@pytest.mark.parametrize("target", ["same", "other"])
def test_with_a_worker_pool_a_nested_run_ends(q, node_type, leaf, method, target):
    outcomes, engines = [], {"other": leaf()}

    def node(name, input):
        if input.state.get("out"):  # the nested run of the same engine
            return q.ChannelWrite("out", ["inner"])
        outcomes.append(outcome(nested_call(q, engines[target], method, {"out": ["nested"]})))
        return q.ChannelWrite("out", ["outer"])

    engines["same"] = q.GraphEngine.compile(chain(node_type(node)), q.NodeContext())
    engines["same"].set_worker_count(4)

    async def main():
        await asyncio.wait_for(engines["same"].run_async(q.RunConfig(unique("outer"))), 30)

    asyncio.run(main())
    assert outcomes == ["ok"]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("pool, method, expected", [
    (0, "run_async", "refused"),    # the I/O thread runs the outer nodes
    (0, "run", "ok"),
    (4, "run_async", "ok"),         # the outer nodes run on the pool; the inner runs on the I/O thread
    (4, "run", "ok"),
])
def test_a_grid_of_nested_runs_all_end(q, node_type, leaf, pool, method, expected):
    inner, outcomes = leaf(), []

    def node(name, input):
        outcomes.append(outcome(nested_call(q, inner, method)))
        return q.ChannelWrite("out", ["outer"])

    outer = q.GraphEngine.compile(chain(node_type(node)), q.NodeContext())
    if pool:
        outer.set_worker_count(pool)

    async def main():
        runs = [outer.run_async(q.RunConfig(unique("outer"))) for _ in range(256)]
        return await asyncio.wait_for(asyncio.gather(*runs), 100)

    results = asyncio.run(main())
    assert len(results) == len(outcomes) == 256
    if expected == "ok":
        assert set(outcomes) == {"ok"} and len(inner.ran) == 256
    else:
        assert all(REFUSAL in text for text in outcomes) and inner.ran == []


@pytest.mark.timeout(60)
def test_another_engines_wait_for_keeps_its_timeout_while_the_io_thread_is_held(q, node_type, leaf):
    held, other = Held(q, node_type), leaf()
    blocker = q.GraphEngine.compile(chain(held.type), q.NodeContext())

    async def main():
        blocked = blocker.run_async(q.RunConfig("blocker"))
        await held.until_started()
        for _ in range(3):
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(other.run_async(q.RunConfig(unique("other"))), 0.05)
        assert not held.release.is_set()  # every timeout came while the thread was still held
        held.release.set()
        await blocked
        return await other.run_async(q.RunConfig("after"))  # served once the thread is free

    result = asyncio.run(main())
    assert result.output["channels"]["out"]["value"] == ["leaf"] and other.ran == ["after"]


def observing_hooks(q, seen):
    phases = [q.HookPhase.MessageAdmitted, q.HookPhase.CheckpointPublished, q.HookPhase.RunCancelled,
              q.HookPhase.RunFailed]
    definitions = []
    for phase in phases:
        data = q.HookDefinitionData()
        data.definition_id, data.target_id, data.phase = f"see-{phase.name}", "see", phase
        data.delivery, data.failure_mode = q.HookDelivery.BlockingMandatory, q.HookFailureMode.Continue
        data.idempotency = q.HookIdempotency.NonIdempotent
        definitions.append(q.HookDefinition.create(data))
    return q.create_hook_runtime(definitions, {"see": lambda hook_input, event_type, data: seen.append(data.get("thread_id"))})


STORES = {"memory": lambda q, tmp_path: q.InMemoryCheckpointStore(),
          "sqlite": lambda q, tmp_path: q.SqliteCheckpointStore(str(tmp_path / "runs.db"))}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("method, how", [
    ("run_async", "future"), ("run_async", "token"), ("run_async", "token before"),
    ("run_stream_async", "future"), ("run_stream_async", "token"),
    ("resume_async", "future"),
])
def test_a_queued_run_resolves_at_once_when_cancelled_and_never_starts(q, node_type, leaf, tmp_path, store, method,
                                                                       how):
    held, other, seen, events = Held(q, node_type), leaf(STORES[store](q, tmp_path)), [], []
    other.set_hook_runtime(observing_hooks(q, seen))
    blocker = q.GraphEngine.compile(chain(held.type), q.NodeContext())
    token = q.CancelToken()
    if how == "token before":
        token.cancel()

    async def main():
        blocked = blocker.run_async(q.RunConfig("blocker"))
        await held.until_started()
        config = q.RunConfig("queued", input={"messages": [{"role": "user", "content": "hi"}]})
        config.cancel_token = token
        if method == "run_async":
            future = other.run_async(config)
        elif method == "run_stream_async":
            future = other.run_stream_async(config, events.append)
        else:
            future = other.resume_async("queued", "yes")
        if how == "future":
            future.cancel()
        else:
            token.cancel()
        with pytest.raises(asyncio.CancelledError if how == "future" else RuntimeError) as raised:
            await asyncio.wait_for(future, 30)
        assert not held.release.is_set()  # resolved while the thread was still held
        held.release.set()
        await blocked
        await other.run_async(q.RunConfig("after"))  # runs after anything queued before it
        return raised.value

    error = asyncio.run(main())
    if how != "future":
        assert str(error) == "run cancelled (run start)"
    assert other.ran == ["after"] and events == []
    assert other.get_state("queued") is None and other.get_state("after") is not None
    assert "after" in seen and set(seen) == {"after"}  # the hooks fired for the later run only


@pytest.mark.timeout(120)
@pytest.mark.parametrize("how", ["future", "token"])
def test_runs_cancelled_as_they_start_resolve_once_each(q, leaf, how):
    """Cancels race the runs' starts: each run either starts and stops, or never starts."""
    engine = leaf(q.InMemoryCheckpointStore())

    async def main():
        futures, tokens = [], []
        for i in range(400):
            config = q.RunConfig(f"t{i}")
            config.cancel_token = q.CancelToken()
            tokens.append(config.cancel_token)
            futures.append(engine.run_async(config))
            if i % 3 == 0:
                await asyncio.sleep(0)
            (futures[-1].cancel() if how == "future" else tokens[-1].cancel()) if i % 2 else None
        return await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), 100)

    outcomes = asyncio.run(main())
    for i, result in enumerate(outcomes):
        if i % 2 == 0:
            assert isinstance(result, q.RunResult)
        elif how == "future":
            assert isinstance(result, asyncio.CancelledError)
        else:
            assert isinstance(result, q.RunResult) or "run cancelled" in str(result)
    assert len(engine.ran) == len(set(engine.ran)) and set(engine.ran) >= {f"t{i}" for i in range(0, 400, 2)}
