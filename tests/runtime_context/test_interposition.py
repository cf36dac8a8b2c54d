"""The runtime interposition controller: activation, invoke outside runs, the turn's dispatch ids across
retries, the provider phases it raises, and the llm_call nodes of an engine it is installed on."""
import asyncio
import gc
import json
import sqlite3
import threading
import weakref

import pytest

import quillmar_engine as q
from tests.conversation_turns import (ENTRIES, Conversation, StrictModel, check_failed_turn_kept,
                                      check_two_more_turns, fail_a_turn)

from .interposition_helpers import (AGENT, ASK, Lookup, Recorder, ScriptedProvider, agent_engine, answer, params_of,
                                   provider_hooks, strict_epoch)
from .ledger_helpers import epoch

S = q.ProviderDispatchState


@pytest.fixture
def controller_of(tmp_path):
    """controller_of(provider, sqlite=False) -> (controller, dispatch store), activated for "owner"."""

    def make(provider, sqlite=False, the_epoch=None):
        if sqlite:
            stores = (q.SQLiteContextStore(str(tmp_path / "rc.db")), q.SQLiteProviderDispatchReceiptStore(str(tmp_path / "rc.db")))
        else:
            stores = (q.InMemoryContextStore(), q.InMemoryProviderDispatchReceiptStore())
        controller = q.RuntimeInterpositionController(provider, *stores, "binding")
        controller.activate("owner", the_epoch or epoch())
        return controller, stores[1]

    return make


def test_activation_and_arguments():
    provider, cs, ds = ScriptedProvider(), q.InMemoryContextStore(), q.InMemoryProviderDispatchReceiptStore()
    controller = q.RuntimeInterpositionController(provider, cs, ds, "binding")
    assert controller.active is False
    with pytest.raises(RuntimeError) as inactive:
        controller.invoke(params_of(("user", "x")))
    assert str(inactive.value) == "interposition controller is not active; call activate(owner_id, epoch) first"
    controller.activate("owner", epoch())
    assert controller.active is True
    controller.clear()
    assert controller.active is False
    with pytest.raises(AttributeError):
        controller.active = True
    for bad in [lambda: controller.activate(owner_id="owner", epoch=epoch()), lambda: controller.activate("owner", None),
                lambda: q.RuntimeInterpositionController(provider, cs, ds, "binding", ["skill"])]:
        with pytest.raises(TypeError):
            bad()
    for bad in [lambda: controller.activate("", epoch()),
                lambda: q.RuntimeInterpositionController(provider, cs, ds, "binding", 0, ["sha256:" + "1" * 64]).activate(
                    "owner", epoch()),
                lambda: q.RuntimeInterpositionController(None, cs, ds, "binding"),
                lambda: q.RuntimeInterpositionController(provider, cs, ds, "")]:
        with pytest.raises(ValueError):
            bad()
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'function'$"):
        controller.invoke(params_of(("user", "x")), 5)
    assert provider.calls == []


def test_a_settled_turn_is_replayed_and_a_failed_one_retried(controller_of):
    failures = [RuntimeError("upstream 500")]

    def fail_once(params):
        if failures:
            raise failures.pop()

    provider = ScriptedProvider(fail_once)
    controller, _ = controller_of(provider)
    params = params_of(("user", "find cats"))
    with pytest.raises(RuntimeError, match="upstream 500"):
        controller.invoke(params)
    first = controller.invoke(params)  # attempt 1 failed: attempt 2 calls the provider again
    again = controller.invoke(params, None)  # attempt 2 succeeded: replayed
    assert len(provider.calls) == 2
    assert [c.id for c in first.message.tool_calls] == [c.id for c in again.message.tool_calls] == ["c1"]


@pytest.mark.parametrize("strict", [False, True])
def test_a_turn_that_may_have_been_billed_is_retried_only_outside_strict_epochs(controller_of, strict):
    controller, store = controller_of(q._CallbackThreadProvider(), the_epoch=strict_epoch() if strict else None)
    params = params_of(("user", "x"))
    recorder = Recorder()
    controller.set_hook_runtime(provider_hooks(recorder))

    def broken(chunk):
        raise KeyError("reader went away")

    with pytest.raises(KeyError):
        controller.invoke(params, broken)
    dispatch_id = recorder.calls[0][1]["dispatch_id"]
    assert store.outcome(dispatch_id, "").state == S.ReconciliationRequired
    chunks = []
    if strict:
        with pytest.raises(RuntimeError, match="ReconciliationRequired.*Strict"):
            controller.invoke(params, chunks.append)
        assert chunks == []
    else:
        assert controller.invoke(params, chunks.append).message.content == "one-two"
        assert chunks == ["one", "-", "two"]
        assert recorder.calls[-1][1]["dispatch_id"] != dispatch_id


def test_chunks_from_a_provider_thread_reach_on_chunk_without_a_deadlock(controller_of):
    controller, _ = controller_of(q._CallbackThreadProvider())
    seen = []
    result = controller.invoke(params_of(("user", "x")), lambda c: seen.append((c, threading.get_ident())))
    assert result.message.content == "one-two"
    assert [c for c, _ in seen] == ["one", "-", "two"]
    assert all(thread != threading.get_ident() for _, thread in seen)  # the provider's own thread


def test_invoke_raises_the_provider_phases_with_the_dispatch_ids(controller_of):
    recorder = Recorder()
    controller, store = controller_of(ScriptedProvider())
    controller.set_hook_runtime(provider_hooks(recorder))
    e = epoch()
    controller.activate("owner", e)
    params = params_of(("user", "x"))
    controller.invoke(params)
    controller.invoke(params)
    types = [t for t, _ in recorder.calls]
    assert types == ["before_provider_request", "after_provider_response"] * 2
    before, after = recorder.calls[0][1], recorder.calls[1][1]
    assert before["epoch_id"] == e.id and before["run_id"] == e.run_id and before["owner_scope"] == "owner"
    assert before["assembly_receipt_id"].startswith("sha256:") and before["thread_id"] == ""
    assert store.outcome(before["dispatch_id"], "").state == S.Succeeded
    assert after["replayed"] is False and recorder.calls[3][1]["replayed"] is True
    assert recorder.calls[2][1]["dispatch_id"] == before["dispatch_id"]


def test_a_blocking_hook_stops_the_call_before_anything_is_journaled(controller_of):
    def refuse(event_type, data):
        raise PermissionError("no model calls")

    provider = ScriptedProvider()
    controller, store = controller_of(provider)
    controller.set_hook_runtime(provider_hooks(Recorder(refuse), ["BeforeProviderRequest"]))
    recorder = Recorder()
    seen = provider_hooks(recorder, ["BeforeProviderRequest"])
    with pytest.raises(q.HookBoundaryBlocked, match="no model calls"):
        controller.invoke(params_of(("user", "x")))
    assert provider.calls == []
    controller.set_hook_runtime(seen)
    controller.invoke(params_of(("user", "x")))  # the same turn was never admitted: it is sent now
    assert len(provider.calls) == 1
    assert store.outcome(recorder.calls[0][1]["dispatch_id"], "").state == S.Succeeded


def test_an_agent_run_goes_through_the_controller(controller_of, tmp_path):
    provider = ScriptedProvider()
    controller, _ = controller_of(provider, sqlite=True)
    engine = agent_engine()
    engine.set_runtime_interposition(controller)
    result = engine.run(q.RunConfig("t1", input=ASK))
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"
    assert len(provider.calls) == 2
    assert result.usage.total_tokens == 14

    with sqlite3.connect(str(tmp_path / "rc.db")) as db:
        receipts = [json.loads(row[0]) for row in db.execute("SELECT canonical FROM quillmar_rc_dispatches")]
        states = [row[0] for row in db.execute("SELECT state FROM quillmar_rc_outcomes")]
    assert len(receipts) == 2 and states == ["Succeeded", "Succeeded"]
    # The first turn's receipt names the assembly of exactly what llm_call asked for.
    asked = params_of(("user", "find cats"), model="")
    asked.tools = [Lookup().get_definition()]
    _, assembly = q.RuntimeTurnAssembler(q.InMemoryContextStore()).assemble("owner", epoch(), asked)
    assert assembly.id in [r["assembly_receipt_id"] for r in receipts]

    again = engine.run(q.RunConfig("t1", input=ASK))  # the same turns on the same thread: replayed
    assert again.output == result.output and len(provider.calls) == 2
    assert again.usage.total_tokens == 0  # nothing was spent again
    engine.run(q.RunConfig("t2", input=ASK))  # another thread is another dispatch
    assert len(provider.calls) == 4

    engine.set_runtime_interposition(None)  # direct calls again, and this context has no provider
    with pytest.raises(RuntimeError, match="the node context has no provider"):
        engine.run(q.RunConfig("t1", input=ASK))


@pytest.mark.parametrize("owner, refused", [("", False), ("owner", False), ("other", True), ("Owner", True),
                                           ("owner\0", True)])
def test_a_run_of_another_owner_is_refused_before_the_model(controller_of, owner, refused):
    provider = ScriptedProvider()
    controller, _ = controller_of(provider)
    engine = agent_engine()
    engine.set_runtime_interposition(controller)
    engine.run(q.RunConfig("t1", input=ASK), q.RunMetadata(owner_scope="owner"))
    assert len(provider.calls) == 2
    retries = q.RetryPolicy()
    retries.max_retries = 2
    engine.set_retry_policy(retries)
    if refused:
        with pytest.raises(RuntimeError) as failed:
            engine.run(q.RunConfig("t1", input=ASK), q.RunMetadata(owner_scope=owner))
        shown = owner.replace("\0", "\\0")
        assert str(failed.value) == ("run: interposition controller is activated for owner 'owner', not for the "
                                     f"run's owner scope '{shown}'")
        assert getattr(failed.value, "node_name", None) is None  # refused as it starts
    else:  # the activated owner's turns on this thread: replayed
        result = engine.run(q.RunConfig("t1", input=ASK), q.RunMetadata(owner_scope=owner))
        assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"
    assert len(provider.calls) == 2


def test_an_inactive_controller_fails_the_node_without_falling_back(controller_of):
    controller, _ = controller_of(ScriptedProvider())
    controller.clear()
    direct = ScriptedProvider()
    ctx = q.NodeContext()
    ctx.provider = direct
    ctx._pytools = [Lookup()]
    engine = q.GraphEngine.compile(AGENT, ctx)
    engine.set_runtime_interposition(controller)
    with pytest.raises(RuntimeError, match="not active") as failed:
        engine.run(q.RunConfig("t1", input=ASK))
    assert failed.value.node_name == "agent"
    assert direct.calls == []


def test_only_llm_call_nodes_are_interposed_nested_ones_included(controller_of):
    interposed = ScriptedProvider()
    controller, _ = controller_of(interposed)
    recorder = Recorder()
    controller.set_hook_runtime(provider_hooks(recorder, ["BeforeProviderRequest"]))

    class Intent(q.Provider):
        calls = 0

        def complete(self, params):
            Intent.calls += 1
            return answer("agent")

        def get_name(self):
            return "intent"

    definition = {
        "topology_version": 1, "name": "outer",
        "channels": {"messages": {"reducer": "append", "default": []}, "route": {"default": ""}},
        "nodes": {"classify": {"type": "intent_classifier", "config": {"intents": ["agent"]}},
                  "inner": {"type": "subgraph", "config": {"definition": AGENT}}},
        "edges": [{"from": "__start__", "to": "classify"}, {"from": "classify", "to": "inner"},
                  {"from": "inner", "to": "__end__"}],
    }
    ctx = q.NodeContext()
    ctx.provider = Intent()
    ctx._pytools = [Lookup()]
    engine = q.GraphEngine.compile(definition, ctx)
    engine.set_runtime_interposition(controller)
    result = engine.run(q.RunConfig("t1", input=ASK))
    assert Intent.calls == 1 and len(interposed.calls) == 2
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"
    assert [data["node"] for _, data in recorder.calls] == ["inner/agent", "inner/agent"]
    assert {data["thread_id"] for _, data in recorder.calls} == {"t1/inner"}


def test_one_runtime_on_the_engine_and_the_controller_fires_once(controller_of):
    recorder = Recorder()
    runtime = provider_hooks(recorder)
    controller, _ = controller_of(ScriptedProvider())
    controller.set_hook_runtime(runtime)
    engine = agent_engine()
    engine.set_hook_runtime(runtime)
    engine.set_runtime_interposition(controller)
    engine.run(q.RunConfig("t1", input=ASK))
    assert [t for t, _ in recorder.calls] == ["before_provider_request", "after_provider_response"] * 2
    assert all(data["thread_id"] == "t1" and data["node"] == "agent" and "dispatch_id" in data
               for _, data in recorder.calls)


def test_the_engine_keeps_its_controllers_alive(controller_of):
    engine = agent_engine()
    controller, _ = controller_of(ScriptedProvider())
    alive = weakref.ref(controller)
    engine.set_runtime_interposition(controller)
    engine.set_runtime_interposition(None)
    del controller
    gc.collect()
    assert alive() is not None


def test_tokens_of_interposed_turns_stream_and_replays_stream_as_one(controller_of):
    class Streaming(q.Provider):
        def complete_stream(self, params, on_chunk):
            on_chunk("hel")
            on_chunk("lo")
            return answer("hello")

        def get_name(self):
            return "streaming"

    controller, _ = controller_of(Streaming())
    engine = q.GraphEngine.compile(AGENT, q.NodeContext())
    engine.set_runtime_interposition(controller)
    tokens = []
    for _ in range(2):
        events = []
        engine.run_stream(q.RunConfig("t1", input=ASK, stream_mode=q.StreamMode.TOKENS), events.append)
        tokens.append([e.data["token"] for e in events if e.type == q.GraphEvent.Type.LLM_TOKEN])
    assert tokens == [["hel", "lo"], ["hello"]]


def test_asynchronous_runs_go_through_the_controller(controller_of):
    provider = ScriptedProvider()
    controller, _ = controller_of(provider)
    engine = agent_engine()
    engine.set_runtime_interposition(controller)

    async def both():
        return await asyncio.gather(engine.run_async(q.RunConfig("a", input=ASK)),
                                    engine.run_async(q.RunConfig("b", input=ASK)))

    results = asyncio.run(both())
    assert [r.output["channels"]["messages"]["value"][-1]["content"] for r in results] == ["done", "done"]
    assert len(provider.calls) == 4


def test_a_response_withheld_by_a_hook_stays_withheld_on_retry(controller_of):
    def refuse(event_type, data):
        raise PermissionError("answer rejected")

    provider = ScriptedProvider()
    controller, store = controller_of(provider)
    controller.set_hook_runtime(provider_hooks(Recorder(refuse), ["AfterProviderResponse"]))
    for _ in range(2):
        with pytest.raises(q.HookBoundaryBlocked, match="answer rejected"):
            controller.invoke(params_of(("user", "x")))
    assert len(provider.calls) == 1  # settled once; the retry replays it into the same hook


def test_a_turn_over_its_budget_is_blocked_before_the_provider():
    provider = ScriptedProvider()
    controller = q.RuntimeInterpositionController(provider, q.InMemoryContextStore(),
                                                  q.InMemoryProviderDispatchReceiptStore(), "binding", 5)
    controller.activate("owner", epoch())
    with pytest.raises(q.ContextBudgetBlocked, match="mandatory input needs"):
        controller.invoke(params_of(("user", "a question longer than five tokens")))
    engine = agent_engine()
    engine.set_runtime_interposition(controller)
    with pytest.raises(q.ContextBudgetBlocked) as blocked:
        engine.run(q.RunConfig("t1", input=ASK))
    assert blocked.value.node_name == "agent"
    assert provider.calls == []


@pytest.mark.parametrize("kind, entry", [("tool raises", entry) for entry in ENTRIES] +
                         [("hook refusal", "resume_from"), ("cancel token", "run_stream_async")])
def test_the_turns_after_a_failed_tool_turn_are_assembled_with_its_call_answered(controller_of, kind, entry):
    model = StrictModel()
    controller, _ = controller_of(model)
    convo = Conversation(entry)
    convo.engine.set_runtime_interposition(controller)
    fail_a_turn(convo, kind)
    check_two_more_turns(convo, check_failed_turn_kept(convo), lambda: model.requests)
    assert convo.model.requests == []  # every turn went through the controller
