"""The tool gate in real agent runs: allow (with rewritten arguments), deny, interrupt and resume,
failing gates, and replacing the gate."""
import gc
import json
import weakref

import pytest

from tests.graph.graph_helpers import completion
from tests.agent_graph import agent_graph

AGENT = agent_graph()
ASK = {"messages": [{"role": "user", "content": "go"}]}


@pytest.fixture
def agent(q, scripted_provider, python_tool):
    """agent(*replies) -> (engine, provider, calls): tools `search` and `delete` record the arguments
    of every call in `calls` as (tool, args) pairs."""

    def make(*replies):
        calls = []
        provider = scripted_provider(list(replies))
        ctx = q.NodeContext()
        ctx.provider = provider
        ctx._pytools = [python_tool(name, lambda args, name=name: calls.append((name, args)) or f"{name} done")
                        for name in ("search", "delete")]
        return q.GraphEngine.compile(AGENT, ctx, q.InMemoryCheckpointStore()), provider, calls

    return make


def tool_messages(result):
    return [(m["tool_call_id"], m["content"]) for m in result.output["channels"]["messages"]["value"]
            if m["role"] == "tool"]


@pytest.mark.parametrize("make, kind, reason", [
    (lambda q: q.ToolDecision.allow(), "Allow", ""),
    (lambda q: q.ToolDecision.allow(None), "Allow", ""),
    (lambda q: q.ToolDecision.allow([1, 2]), "Allow", ""),
    (lambda q: q.ToolDecision.deny(reason="no"), "Deny", "no"),
    (lambda q: q.ToolDecision.interrupt("why", payload={"q": 1}), "Interrupt", "why"),
])
def test_decisions(q, make, kind, reason):
    decision = make(q)
    assert decision.kind == getattr(q.ToolDecision.Kind, kind) and decision.reason == reason
    assert not hasattr(decision, "args") and not hasattr(decision, "payload")


def test_records_have_no_constructor_and_kind_is_nested(q):
    for cls in (q.ToolDecision, q.ToolGateContext):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
    with pytest.raises(TypeError):
        q.ToolDecision.deny()
    assert int(q.ToolDecision.Kind.Interrupt) == 2 and not hasattr(q.ToolDecision, "Allow")


def test_allow_with_args_reaches_the_tool_only(q, agent):
    engine, provider, calls = agent(completion(q, calls=[("c1", "search", {"query": "cats"})]), completion(q, "done"))
    seen = []

    def gate(call, ctx):
        seen.append((call.name, json.loads(call.arguments), ctx.thread_id, type(ctx.step), ctx.resume_value))
        return q.ToolDecision.allow({"query": "cats", "token": "s3cret"})

    engine.set_tool_gate(gate)
    events = []
    result = engine.run_stream(q.RunConfig("t1", input=ASK), events.append)

    assert seen == [("search", {"query": "cats"}, "t1", int, None)]
    assert calls == [("search", {"query": "cats", "token": "s3cret"})]
    assert tool_messages(result) == [("c1", "search done")]
    # The model's own arguments are what the channel, the checkpoints and the events keep.
    assert "s3cret" not in json.dumps(result.output)
    assert "s3cret" not in json.dumps([c.channel_values for c in engine._pycheckpointstore.list("t1")])
    assert "s3cret" not in json.dumps([e.data for e in events])
    assert "s3cret" not in json.dumps(provider.requests)


def test_deny_tells_the_model_why(q, agent):
    engine, provider, calls = agent(
        completion(q, calls=[("c1", "delete", {"path": "/"}), ("c2", "search", {"query": "x"})]), completion(q, "ok"))
    engine.set_tool_gate(lambda call, ctx: q.ToolDecision.deny("deleting is not allowed")
                         if call.name == "delete" else q.ToolDecision.allow())
    result = engine.run(q.RunConfig("t", input=ASK))
    assert calls == [("search", {"query": "x"})]
    assert tool_messages(result) == [("c1", "deleting is not allowed"), ("c2", "search done")]
    assert [m["content"] for m in provider.requests[1]["messages"] if m["role"] == "tool"] == [
        "deleting is not allowed", "search done"]


def approval_gate(q, seen):
    """Asks a human for every delete; runs it only when the answer is "yes"."""

    def gate(call, ctx):
        seen.append((call.id, ctx.resume_value))
        if call.name != "delete":
            return q.ToolDecision.allow()
        if ctx.resume_value is None:
            return q.ToolDecision.interrupt("approve delete?", {"call": call.id})
        return q.ToolDecision.allow() if ctx.resume_value == "yes" else q.ToolDecision.deny("the user said no")

    return gate


def test_interrupt_pauses_and_resume_runs_the_tool_once(q, agent):
    engine, provider, calls = agent(
        completion(q, calls=[("c1", "search", {"query": "x"}), ("c2", "delete", {"path": "/tmp/a"})]),
        completion(q, "deleted"))
    seen = []
    engine.set_tool_gate(approval_gate(q, seen))

    paused = engine.run(q.RunConfig("t", input=ASK))
    assert paused.interrupted and paused.interrupt_node == "tools"
    assert paused.interrupt_value == {"reason": "approve delete?", "value": {"call": "c2"}}
    assert calls == []  # nothing of the batch ran, not even the allowed search

    result = engine.resume("t", "yes")
    assert not result.interrupted
    assert calls == [("search", {"query": "x"}), ("delete", {"path": "/tmp/a"})]
    assert seen == [("c1", None), ("c2", None), ("c1", None), ("c2", "yes")]
    # A gate's answer is no user turn.
    assert [m["role"] for m in result.output["channels"]["messages"]["value"]] == [
        "user", "assistant", "tool", "tool", "assistant"]


def test_an_answer_approves_only_the_call_that_asked(q, agent):
    engine, provider, calls = agent(
        completion(q, calls=[("d1", "delete", {"path": "a"}), ("d2", "delete", {"path": "b"})]),
        completion(q, calls=[("d3", "delete", {"path": "c"})]),
        completion(q, "all gone"))
    seen = []
    engine.set_tool_gate(approval_gate(q, seen))

    assert engine.run(q.RunConfig("t", input=ASK)).interrupt_value["value"] == {"call": "d1"}
    assert engine.resume("t", "yes").interrupt_value["value"] == {"call": "d2"}
    assert calls == []
    # d1 keeps its own answer; the next batch starts with no answer at all.
    assert engine.resume("t", "yes").interrupt_value["value"] == {"call": "d3"}
    assert calls == [("delete", {"path": "a"}), ("delete", {"path": "b"})]
    final = engine.resume("t", "no")
    assert not final.interrupted
    assert calls == [("delete", {"path": "a"}), ("delete", {"path": "b"})]
    assert tool_messages(final)[-1] == ("d3", "the user said no")
    assert seen[-1] == ("d3", "no") and ("d3", "yes") not in seen


class Boom(Exception):
    pass


BOOM = Boom("gate broke")


@pytest.mark.parametrize("decide, error, match", [
    (lambda q: (_ for _ in ()).throw(BOOM), Boom, "gate broke"),
    (lambda q: None, RuntimeError, "^$"),
    (lambda q: "allow", RuntimeError, "Unable to cast Python instance of type <class 'str'>"),
    (lambda q: q.ToolDecision.allow(["not", "a", "dict"]), ValueError, "must be a JSON object"),
], ids=["raises", "none", "not_a_decision", "args_not_an_object"])
def test_a_failing_gate_fails_the_node_and_runs_no_tool(q, agent, decide, error, match):
    engine, _provider, calls = agent(completion(q, calls=[("c1", "search", {}), ("c2", "search", {})]))
    engine.set_tool_gate(lambda call, ctx: decide(q) if call.id == "c2" else q.ToolDecision.allow())
    with pytest.raises(error, match=match) as caught:
        engine.run(q.RunConfig("t", input=ASK))
    assert calls == []
    assert caught.value.node_name == "tools"
    if error is Boom:
        assert caught.value is BOOM


def test_a_gate_that_is_not_callable_fails_at_the_first_call(q, agent):
    engine, _provider, calls = agent(completion(q, calls=[("c1", "search", {})]))
    engine.set_tool_gate(5)
    with pytest.raises(TypeError):
        engine.run(q.RunConfig("t", input=ASK))
    assert calls == []


def test_removing_and_replacing_the_gate(q, agent):
    engine, _provider, calls = agent(
        completion(q, calls=[("c1", "search", {}), ("c2", "search", {})]), completion(q, "one"),
        completion(q, calls=[("c3", "search", {})]), completion(q, "two"))

    class Gate:
        def __call__(self, call, ctx):
            # Replacing the gate mid-run drops the engine's reference to this very object; the run
            # keeps the gate it started with.
            engine.set_tool_gate(None)
            gc.collect()
            return q.ToolDecision.deny("no tools")

    gate = Gate()
    alive = weakref.ref(gate)
    engine.set_tool_gate(gate)
    del gate
    first = engine.run(q.RunConfig("a", input=ASK))
    assert tool_messages(first) == [("c1", "no tools"), ("c2", "no tools")] and calls == []
    gc.collect()
    assert alive() is None

    second = engine.run(q.RunConfig("b", input=ASK))
    assert tool_messages(second) == [("c3", "search done")]
