"""A thread keeps the owner scope of the run that wrote it: every later run on it runs as that owner
(so the owner's hooks keep applying), a resume keeps the run id of the run it continues, and no run
may name another owner."""
import pytest

import quillmar_engine as q
from tests.hooks.hook_helpers import hook, predicate
from tests.runtime_context.interposition_helpers import (ASK, FRESH_RUNS, ScriptedProvider, agent_engine, in_loop,
                                                         owned_epoch)

CALL = {"role": "assistant", "content": "",
        "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "delete", "arguments": "{}"}}]}
OWNER = q.RunMetadata(owner_scope="tenant-a")


@pytest.fixture
def paused(node_type, python_tool, thread):
    """paused(store) -> (engine, deleted, seen): tenant-a's run paused at the tool gate before a delete.
    A fail-closed hook refuses tenant-a's tool calls; `seen` records the (owner, run id) it saw;
    `deleted` the tool's calls. The gate lets calls through once `engine.gate_open` is set."""

    def make(store):
        ask = node_type(lambda name, _input: [q.ChannelWrite("messages", [CALL])])
        definition = {"topology_version": 1, "name": "owned", "channels": {"messages": {"reducer": "append", "default": []}},
                      "nodes": {"ask": {"type": ask}, "tools": {"type": "tool_dispatch"}},
                      "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "tools"},
                                {"from": "tools", "to": "__end__"}]}
        deleted, seen = [], []
        ctx = q.NodeContext()
        ctx._pytools = [python_tool("delete", lambda args: deleted.append(args) or "deleted")]
        engine = q.GraphEngine.compile(definition, ctx, store)
        engine.gate_open = False
        engine.set_tool_gate(lambda call, gate: q.ToolDecision.allow() if engine.gate_open or gate.resume_value
                             else q.ToolDecision.interrupt("delete?"))

        def refuse(_input, _type, data):
            seen.append((data["owner_scope"], data["run_id"]))
            raise PermissionError("tenant-a may not delete")

        policy = hook(q, "tenant-a-policy", "BeforeToolExecution", target="policy",
                      idempotency=q.HookIdempotency.NonIdempotent,
                      predicate=predicate(q, "Equals", field="OwnerScope", value="tenant-a"))
        engine.set_hook_runtime(q.create_hook_runtime([policy], {"policy": refuse}))
        assert engine.run(q.RunConfig(thread, input={}), OWNER).interrupted
        return engine, deleted, seen

    return make


def paused_run(engine, thread):
    metadata = engine.get_state_history(thread, 1)[0].metadata
    assert metadata["owner_scope"] == "tenant-a"
    return metadata["run_id"]


def resumed_config(thread):
    return q.RunConfig(thread, input={}, resume_if_exists=True)


# Each goes on with tenant-a's paused thread without naming an owner; `same_run` continues the paused
# run itself (and keeps its id) rather than starting a new one on the thread.
CONTINUATIONS = {
    **{"fresh " + name: (False, lambda e, t, run=run: run(e, q.RunConfig(t, input={})))
       for name, run in FRESH_RUNS.items()},
    "resume": (True, lambda e, t: e.resume(t, "yes")),
    "resume_async": (True, lambda e, t: in_loop(lambda: e.resume_async(t, "yes"))),
    "resume_from": (True, lambda e, t: e.resume_from(q.RunConfig(t), e.get_state_history(t, 1)[0].id, "yes")),
    "resume_from as the owner": (True, lambda e, t: e.resume_from(q.RunConfig(t), e.get_state_history(t, 1)[0].id,
                                                                  "yes", OWNER)),
    "update_state, then resume": (True, lambda e, t: e.update_state(t, {}) or e.resume(t, "yes")),
    "fork, then resume": (True, lambda e, t: e.fork(t, t + "-copy") and e.resume(t + "-copy", "yes")),
    "run": (False, lambda e, t: e.run(resumed_config(t))),
    "run with empty metadata": (False, lambda e, t: e.run(resumed_config(t), q.RunMetadata())),
    "run_stream": (False, lambda e, t: e.run_stream(resumed_config(t), lambda event: None)),
    "run_async": (False, lambda e, t: in_loop(lambda: e.run_async(resumed_config(t)))),
    "run_stream_async": (False, lambda e, t: in_loop(lambda: e.run_stream_async(resumed_config(t), lambda event: None))),
}


@pytest.mark.parametrize("name", list(CONTINUATIONS))
def test_every_run_on_the_thread_runs_as_its_owner(paused, thread, name):
    same_run, continue_ = CONTINUATIONS[name]
    engine, deleted, seen = paused(q.InMemoryCheckpointStore())
    run_id = paused_run(engine, thread)
    engine.gate_open = True
    with pytest.raises(q.HookBoundaryBlocked) as blocked:
        continue_(engine, thread)
    assert str(blocked.value) == ("lifecycle hook 'tenant-a-policy' blocked before_tool_execution: "
                                  "PermissionError: tenant-a may not delete")
    assert deleted == []
    [(owner, seen_run)] = seen
    assert owner == "tenant-a" and (seen_run == run_id) == same_run


def test_every_store_keeps_the_owner_with_the_thread(paused, store, thread):
    engine, deleted, seen = paused(store)
    run_id = paused_run(engine, thread)
    with pytest.raises(q.HookBoundaryBlocked):
        engine.resume(thread, "yes")
    assert deleted == [] and seen == [("tenant-a", run_id)]


# The runs on a thread that take metadata: (the operation their refusal names, the run).
NAMING_AN_OWNER = {
    "resume_from": ("resume_from", lambda e, t, m: e.resume_from(q.RunConfig(t), e.get_state_history(t, 1)[0].id,
                                                                 "yes", m)),
    "run with resume_if_exists": ("run", lambda e, t, m: e.run(resumed_config(t), m)),
    "fresh run": ("run", lambda e, t, m: e.run(q.RunConfig(t, input={}), m)),
}


@pytest.mark.parametrize("name", list(NAMING_AN_OWNER))
@pytest.mark.parametrize("other", ["tenant-b", "Tenant-A", "tenant-a\0"])
def test_a_run_naming_another_owner_is_refused(paused, thread, name, other):
    operation, run = NAMING_AN_OWNER[name]
    engine, deleted, seen = paused(q.InMemoryCheckpointStore())
    engine.gate_open = True
    history = [cp.id for cp in engine.get_state_history(thread, 0)]
    with pytest.raises(RuntimeError) as refused:
        run(engine, thread, q.RunMetadata(owner_scope=other))
    shown = other.replace("\0", "\\0")
    assert str(refused.value) == f"{operation}: thread '{thread}' belongs to owner scope 'tenant-a', not '{shown}'"
    assert [cp.id for cp in engine.get_state_history(thread, 0)] == history
    assert deleted == [] and seen == []


def test_a_thread_saved_without_an_owner_continues_as_it_is_called(paused, thread):
    from .checkpoint_store_helpers import DictCheckpointStore

    store = DictCheckpointStore()
    engine, deleted, seen = paused(store)
    for checkpoint in store.threads[thread]:  # as written before threads kept their owner
        checkpoint.metadata = {k: v for k, v in checkpoint.metadata.items() if k != "owner_scope"}
    engine.resume(thread, "yes")
    assert deleted == [{}] and seen == []
    assert "owner_scope" not in engine.get_state_history(thread, 1)[0].metadata
    engine.run(resumed_config(thread), q.RunMetadata(owner_scope="tenant-b"))
    assert engine.get_state_history(thread, 1)[0].metadata["owner_scope"] == "tenant-b"


def test_another_owners_fresh_run_leaves_the_owners_pause_to_the_owner(paused, store, thread):
    engine, deleted, seen = paused(store)
    run_id = paused_run(engine, thread)
    history = [cp.id for cp in engine.get_state_history(thread, 0)]
    engine.gate_open = True
    with pytest.raises(RuntimeError) as refused:
        engine.run(q.RunConfig(thread, input={}), q.RunMetadata(owner_scope="tenant-b"))
    assert str(refused.value) == f"run: thread '{thread}' belongs to owner scope 'tenant-a', not 'tenant-b'"
    assert [cp.id for cp in engine.get_state_history(thread, 0)] == history and deleted == [] and seen == []
    engine.gate_open = False
    engine.set_hook_runtime(None)
    engine.resume(thread, "yes")  # tenant-a's host approves tenant-a's own call
    assert deleted == [{}]
    latest = engine.get_state_history(thread, 1)[0].metadata
    assert (latest["owner_scope"], latest["run_id"]) == ("tenant-a", run_id)


def test_an_older_checkpoint_without_an_owner_is_still_on_the_owners_thread(paused, thread):
    from .checkpoint_store_helpers import DictCheckpointStore

    store = DictCheckpointStore()
    engine, deleted, seen = paused(store)
    first = store.threads[thread][0]  # as written before threads kept their owner
    first.metadata = {k: v for k, v in first.metadata.items() if k != "owner_scope"}
    engine.gate_open = True
    with pytest.raises(RuntimeError) as refused:
        engine.resume_from(q.RunConfig(thread), first.id, None, q.RunMetadata(owner_scope="tenant-b"))
    assert str(refused.value) == f"resume_from: thread '{thread}' belongs to owner scope 'tenant-a', not 'tenant-b'"
    with pytest.raises(q.HookBoundaryBlocked):
        engine.resume_from(q.RunConfig(thread), first.id)
    assert deleted == [] and [owner for owner, _ in seen] == ["tenant-a"]


@pytest.fixture
def served(thread):
    """served(store) -> (engine, controller, epochs, provider): a finished run on `thread` that named no owner,
    served by a controller activated for tenant-a."""

    def make(store):
        context, provider = q.InMemoryContextStore(), ScriptedProvider()
        controller = q.RuntimeInterpositionController(provider, context, q.InMemoryProviderDispatchReceiptStore(),
                                                      "binding")
        epochs = {owner: owned_epoch(context, owner, owner + "'s note") for owner in ("tenant-a", "tenant-b")}
        controller.activate("tenant-a", epochs["tenant-a"])
        engine = agent_engine(store=store)
        engine.set_runtime_interposition(controller)
        engine.run(q.RunConfig(thread, input=ASK))
        return engine, controller, epochs, provider

    return make


B = q.RunMetadata(owner_scope="tenant-b")
RUN_REFUSED, RESUME_FROM_REFUSED = ("%s: thread '{thread}' belongs to owner scope 'tenant-a', not 'tenant-b'" % operation
                                   for operation in ("run", "resume_from"))
# tenant-b's ways to go on with tenant-a's thread: (the run, its refusal).
BY_ANOTHER_OWNER = {
    "fresh run": (lambda e, c, t, epochs: e.run(q.RunConfig(t, input=ASK), B), RUN_REFUSED),
    "run with resume_if_exists": (lambda e, c, t, epochs: e.run(resumed_config(t), B), RUN_REFUSED),
    "resume_from": (lambda e, c, t, epochs: e.resume_from(q.RunConfig(t), e.get_state_history(t, 1)[0].id, None, B),
                    RESUME_FROM_REFUSED),
    "the controller re-activated for tenant-b": (
        lambda e, c, t, epochs: c.activate("tenant-b", epochs["tenant-b"]) or e.run(resumed_config(t)), RUN_REFUSED),
}


@pytest.mark.parametrize("name", list(BY_ANOTHER_OWNER))
def test_a_served_runs_thread_is_its_owners(served, store, thread, name):
    engine, controller, epochs, provider = served(store)
    assert {cp.metadata["owner_scope"] for cp in engine.get_state_history(thread, 0)} == {"tenant-a"}
    go_on, refusal = BY_ANOTHER_OWNER[name]
    with pytest.raises(RuntimeError) as refused:
        go_on(engine, controller, thread, epochs)
    assert str(refused.value) == refusal.format(thread=thread)
    assert len(provider.calls) == 2  # tenant-a's two turns; nothing reached the model for tenant-b
    assert {cp.metadata["owner_scope"] for cp in engine.get_state_history(thread, 0)} == {"tenant-a"}


# fork(source, target, which checkpoint of the source) -> the owner the copy records, or the refusal.
# "a" is tenant-a's thread grown from an unowned first checkpoint, "b" tenant-b's, "u" nobody's.
FORKS = {
    "an unowned copy into a's thread": ("u", "a", "latest", "fork: thread '{a}' belongs to owner scope 'tenant-a', "
                                                            "and checkpoint '{checkpoint}' has no owner"),
    "b's copy into a's thread": ("b", "a", "latest", "fork: thread '{a}' belongs to owner scope 'tenant-a', "
                                                     "not 'tenant-b'"),
    "a's copy into a's thread": ("a", "a", "latest", "tenant-a"),
    "a's copy into an unowned thread": ("a", "u", "latest", "tenant-a"),
    "a's unowned first checkpoint into a new thread": ("a", "new", "oldest", "tenant-a"),
    "an unowned copy into a new thread": ("u", "new", "latest", None),
}


@pytest.mark.parametrize("name", list(FORKS))
def test_a_fork_keeps_its_owner_and_enters_no_other_owners_thread(write_node, store, thread, name):
    source, target, which, expected = FORKS[name]
    engine = q.GraphEngine.compile({"topology_version": 1, "name": "notes",
                                    "channels": {"log": {"reducer": "append", "default": []}},
                                    "nodes": {"w": {"type": write_node("log", ["noted"])}},
                                    "edges": [{"from": "__start__", "to": "w"}, {"from": "w", "to": "__end__"}]},
                                   q.NodeContext(), store)
    threads = {name: "%s-%s" % (thread, name) for name in ("a", "b", "u", "new")}
    engine.update_state(threads["a"], {"log": ["seed"]})
    for owner in "abu":
        engine.run(q.RunConfig(threads[owner], input={"log": [owner]}, resume_if_exists=True),
                   q.RunMetadata(owner_scope="" if owner == "u" else "tenant-" + owner))
    checkpoint = engine.get_state_history(threads[source], 0)[0 if which == "latest" else -1]
    before = [cp.id for cp in engine.get_state_history(threads[target], 0)]
    if expected and not expected.startswith("tenant-"):
        with pytest.raises(RuntimeError) as refused:
            engine.fork(threads[source], threads[target], checkpoint.id)
        assert str(refused.value) == expected.format(a=threads["a"], checkpoint=checkpoint.id)
        assert [cp.id for cp in engine.get_state_history(threads[target], 0)] == before
        return
    copy = engine.fork(threads[source], threads[target], checkpoint.id)
    [latest] = engine.get_state_history(threads[target], 1)
    assert latest.id == copy and latest.metadata.get("owner_scope") == expected
    if expected:  # the copy's thread is its owner's
        with pytest.raises(RuntimeError, match="belongs to owner scope 'tenant-a', not 'tenant-b'"):
            engine.run(q.RunConfig(threads[target], input={}), q.RunMetadata(owner_scope="tenant-b"))
