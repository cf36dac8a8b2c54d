"""A run that names no owner, served by an interposition controller, is the run of the owner the
controller was activated for when the run started: every hook runtime sees that owner, its node-cache
entries are that owner's, and the controller serves none of its later turns for anyone else."""
import asyncio

import pytest

import quillmar_engine as q
from .interposition_helpers import (AGENT, ASK, FRESH_RUNS, Lookup, ScriptedProvider, agent_engine, in_loop,
                                    owned_epoch, owner_policy)


def served_for_a(placement, provider, tmp_path):
    """An agent engine whose model turns a controller activated for "a" serves, with a's fail-closed model
    policy on the engine, on the controller, or in a strict profile."""
    engine = agent_engine()
    if placement == "strict profile":
        path = str(tmp_path / "rc.db")
        context = q.SQLiteContextStore(path)
        profile = q.StrictRuntimeProfile(provider, context, q.SQLiteProviderDispatchReceiptStore(path),
                                         owner_policy("a"), "binding", 4000)
        profile.activate("a", owned_epoch(context, "a", "a's private note", strict=True))
        profile.attach(engine)
        return engine
    context = q.InMemoryContextStore()
    controller = q.RuntimeInterpositionController(provider, context, q.InMemoryProviderDispatchReceiptStore(), "binding")
    controller.activate("a", owned_epoch(context, "a", "a's private note"))
    engine.set_runtime_interposition(controller)
    (engine if placement == "engine" else controller).set_hook_runtime(owner_policy("a"))
    return engine


@pytest.mark.parametrize("placement", ["engine", "controller", "strict profile"])
@pytest.mark.parametrize("entry", list(FRESH_RUNS))
def test_the_served_owners_fail_closed_hook_guards_the_run(tmp_path, placement, entry):
    provider = ScriptedProvider()
    engine = served_for_a(placement, provider, tmp_path)
    with pytest.raises(q.HookBoundaryBlocked) as blocked:
        FRESH_RUNS[entry](engine, q.RunConfig("t1", input=ASK))
    assert str(blocked.value) == ("lifecycle hook 'a-policy' blocked before_provider_request: "
                                  "PermissionError: a needs approval")
    assert provider.calls == []  # a's note never reached the model


def preparing_first(prepare):
    """The agent graph behind a first node that calls prepare()."""
    name = "prepare_%d" % id(prepare)

    class Prepare(q.GraphNode):
        def run(self, input):
            prepare()

    q.NodeFactory.register_type(name, lambda node, config, ctx: Prepare(node))
    return dict(AGENT, nodes=dict(AGENT["nodes"], prepare={"type": name}),
                edges=[{"from": "__start__", "to": "prepare"}, {"from": "prepare", "to": "agent"}] + AGENT["edges"][1:])


@pytest.mark.parametrize("entry", list(FRESH_RUNS))
def test_the_controller_serves_no_turn_to_a_run_called_while_it_was_inactive(entry):
    context, provider = q.InMemoryContextStore(), ScriptedProvider()
    controller = q.RuntimeInterpositionController(provider, context, q.InMemoryProviderDispatchReceiptStore(), "binding")
    epoch_a = owned_epoch(context, "a", "a's private note")
    engine = agent_engine(preparing_first(lambda: controller.activate("a", epoch_a)))
    engine.set_runtime_interposition(controller)
    with pytest.raises(RuntimeError) as refused:
        FRESH_RUNS[entry](engine, q.RunConfig("t1", input=ASK))
    assert str(refused.value) == ("interposition controller is activated for owner 'a', but the run has no owner "
                                  "scope: the controller was not active when the run started")
    assert (refused.value.node_name, refused.value.attempts) == ("agent", 1)
    assert provider.calls == []


class NoteTaker(ScriptedProvider):
    """The scripted agent's provider; also keeps the context notes each turn carried."""

    def __init__(self):
        super().__init__()
        self.notes = []

    def complete(self, params):
        with self.lock:
            self.notes.append([m.content for m in params.messages if m.role == "system"])
        return super().complete(params)


@pytest.mark.parametrize("entry", list(FRESH_RUNS))
def test_a_run_is_served_to_its_end_by_the_activation_it_was_called_under(entry):
    """Re-activated for b between two turns of a's run, the controller serves the run's second turn
    as a, from a's epoch: b's ledger never reaches it, and b's runs start from b's."""
    context, provider = q.InMemoryContextStore(), NoteTaker()
    controller = q.RuntimeInterpositionController(provider, context, q.InMemoryProviderDispatchReceiptStore(), "binding")
    epochs = {owner: owned_epoch(context, owner, owner + "'s private note") for owner in "ab"}
    controller.activate("a", epochs["a"])
    engine = agent_engine(tool=Lookup(lambda args: controller.activate("b", epochs["b"])))
    engine.set_runtime_interposition(controller)
    result = FRESH_RUNS[entry](engine, q.RunConfig("t1", input=ASK))
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"
    assert len(provider.notes) == 2
    assert all(any("a's private note" in note for note in notes) for notes in provider.notes)
    assert not any("b's" in note for notes in provider.notes for note in notes)
    FRESH_RUNS[entry](engine, q.RunConfig("t2", input=ASK))
    assert any("b's private note" in note for note in provider.notes[2])


class Heard(q.Provider):
    """Answers with what the turn's context told it; counts its calls."""
    calls = 0

    def complete(self, params):
        Heard.calls += 1
        reply = q.ChatCompletion()
        reply.message.role = "assistant"
        reply.message.content = "heard " + " ".join(m.content for m in params.messages if m.role == "system")
        return reply

    def get_name(self):
        return "heard"


ONE_TURN = {"topology_version": 1, "name": "one_turn", "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {"agent": {"type": "llm_call"}},
            "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]}


@pytest.mark.parametrize("entry", ["run", "run_async"])  # streaming runs bypass the node cache
def test_a_reusable_model_reply_is_cached_for_its_owner_only(entry):
    context, provider = q.InMemoryContextStore(), Heard()
    Heard.calls = 0
    controller = q.RuntimeInterpositionController(provider, context, q.InMemoryProviderDispatchReceiptStore(), "binding")
    epochs = {owner: owned_epoch(context, owner, owner + "'s note") for owner in "ab"}
    engine = q.GraphEngine.compile(ONE_TURN, q.NodeContext())
    engine.set_runtime_interposition(controller)
    engine.set_node_cache_enabled("agent", True, scope=q.CacheScope.Reusable)
    replies = []
    for owner in "aba":  # the host re-activates the controller for each user
        controller.activate(owner, epochs[owner])
        result = FRESH_RUNS[entry](engine, q.RunConfig("t1", input=ASK))
        replies.append(result.output["channels"]["messages"]["value"][-1]["content"])
    assert replies == ["heard a's note", "heard b's note", "heard a's note"]
    assert Heard.calls == 2 and engine.node_cache_stats()["hits"] == 1  # a's second run: a's own entry


RESUMED = {
    "resume": lambda engine, thread: engine.resume(thread, "yes"),
    "resume_async": lambda engine, thread: in_loop(lambda: engine.resume_async(thread, "yes")),
    "resume_from": lambda engine, thread: engine.resume_from(q.RunConfig(thread),
                                                             engine.get_state_history(thread, 1)[0].id, "yes"),
}
B_ASKS = {"messages": [{"role": "user", "content": "b's question"}]}


@pytest.mark.parametrize("placement", ["controller", "strict profile"])
@pytest.mark.parametrize("entry", list(FRESH_RUNS) + list(RESUMED))
def test_a_controller_serving_another_owner_leaves_the_owned_thread_untouched(tmp_path, placement, entry):
    """Served for b, a run naming no owner on a's paused thread is a's run: refused before it takes
    b's input or goes on from a's pause, which a's own resume then answers."""
    provider, tools = ScriptedProvider(), []
    path = str(tmp_path / "rc.db")
    context = q.SQLiteContextStore(path)
    strict = placement == "strict profile"
    epochs = {owner: owned_epoch(context, owner, owner + "'s note", strict=strict) for owner in "ab"}
    engine = agent_engine(tool=Lookup(tools.append), store=q.SqliteCheckpointStore(str(tmp_path / "cp.db")))
    engine.set_tool_gate(lambda call, gate: q.ToolDecision.allow() if gate.resume_value
                         else q.ToolDecision.interrupt("lookup?"))
    if strict:
        server = q.StrictRuntimeProfile(provider, context, q.SQLiteProviderDispatchReceiptStore(path),
                                        q.create_hook_runtime([], {}, 5000), "binding", 4000)
        server.attach(engine)
    else:
        server = q.RuntimeInterpositionController(provider, context, q.InMemoryProviderDispatchReceiptStore(),
                                                  "binding")
        engine.set_runtime_interposition(server)
    server.activate("a", epochs["a"])
    assert engine.run(q.RunConfig("T", input=ASK)).interrupted
    paused = [cp.id for cp in engine.get_state_history("T", 0)]
    server.activate("b", epochs["b"])
    with pytest.raises(RuntimeError) as refused:
        if entry in RESUMED:
            RESUMED[entry](engine, "T")
        else:
            FRESH_RUNS[entry](engine, q.RunConfig("T", input=B_ASKS))
    operation = "resume_from" if entry == "resume_from" else entry.split("_")[0]
    assert str(refused.value) == "%s: thread 'T' belongs to owner scope 'a', not 'b'" % operation
    assert [cp.id for cp in engine.get_state_history("T", 0)] == paused
    assert (len(provider.calls), tools) == (1, [])
    server.activate("a", epochs["a"])
    result = engine.resume("T", "yes")
    assert [m["content"] for m in result.output["channels"]["messages"]["value"]] == ["find cats", "", "3 cats", "done"]
    assert tools == [{"q": "cats"}]


# A graph without model turns, paused before its one node when `paused` is set.
def quiet_graph(paused):
    definition = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"tools": {"type": "tool_dispatch"}},
                  "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}]}
    if paused:
        definition["interrupt_before"] = ["tools"]
    return definition


ASYNC_STARTS = {
    "run_async": lambda engine, thread: engine.run_async(q.RunConfig(thread, input={})),
    "run_stream_async": lambda engine, thread: engine.run_stream_async(q.RunConfig(thread, input={}), lambda e: None),
    "resume_async": lambda engine, thread: engine.resume_async(thread),
}


@pytest.mark.parametrize("entry", list(ASYNC_STARTS))
def test_an_asynchronous_run_is_the_run_of_the_owner_served_when_it_was_called(entry):
    rounds = 40
    context, store = q.InMemoryContextStore(), q.InMemoryCheckpointStore()
    controller = q.RuntimeInterpositionController(ScriptedProvider(), context,
                                                  q.InMemoryProviderDispatchReceiptStore(), "binding")
    epochs = {owner: owned_epoch(context, owner, owner + "'s private note") for owner in "ab"}
    threads = [f"t{i}" for i in range(rounds)]
    if entry == "resume_async":  # threads paused by runs that had no owner
        unowned = q.GraphEngine.compile(quiet_graph(True), q.NodeContext(), store)
        for thread in threads:
            assert unowned.run(q.RunConfig(thread, input={})).interrupted
    engine = q.GraphEngine.compile(quiet_graph(False), q.NodeContext(), store)
    engine.set_runtime_interposition(controller)

    async def one(thread):
        controller.activate("a", epochs["a"])
        future = ASYNC_STARTS[entry](engine, thread)
        controller.activate("b", epochs["b"])  # before the run's coroutine has started, most of the time
        await future

    async def all_rounds():
        for thread in threads:
            await one(thread)

    asyncio.run(all_rounds())
    owners = [engine.get_state_history(thread, 1)[0].metadata["owner_scope"] for thread in threads]
    assert owners == ["a"] * rounds


NESTED_TURN = dict(ONE_TURN, nodes={"agent": {"type": "subgraph", "config": {"definition": ONE_TURN}}})


@pytest.mark.parametrize("definition", [ONE_TURN, NESTED_TURN], ids=["direct", "through a subgraph"])
@pytest.mark.parametrize("entry", ["run_async", "run_stream_async"])
def test_an_asynchronous_run_is_served_as_the_owner_served_when_it_was_called(entry, definition):
    """As above, with a model turn: the run is served from a's epoch although the controller serves b
    by the time the turn is made."""
    rounds = 40
    context = q.InMemoryContextStore()
    controller = q.RuntimeInterpositionController(Heard(), context, q.InMemoryProviderDispatchReceiptStore(), "binding")
    epochs = {owner: owned_epoch(context, owner, owner + "'s note") for owner in "ab"}
    engine = q.GraphEngine.compile(definition, q.NodeContext(), q.InMemoryCheckpointStore())
    engine.set_runtime_interposition(controller)
    starts = {"run_async": lambda thread: engine.run_async(q.RunConfig(thread, input=ASK)),
              "run_stream_async": lambda thread: engine.run_stream_async(q.RunConfig(thread, input=ASK),
                                                                         lambda e: None)}

    async def one(thread):
        controller.activate("a", epochs["a"])
        future = starts[entry](thread)
        controller.activate("b", epochs["b"])
        return await future

    async def all_rounds():
        return [await one(f"t{i}") for i in range(rounds)]

    results = asyncio.run(all_rounds())
    replies = [r.output["channels"]["messages"]["value"][-1]["content"] for r in results]
    assert replies == ["heard a's note"] * rounds
    owners = [engine.get_state_history(f"t{i}", 1)[0].metadata["owner_scope"] for i in range(rounds)]
    assert owners == ["a"] * rounds
