"""Every kind of Python code a run calls ends with the run's stop: a provider (plain and streaming),
a tool gate, a reducer and a condition that block are left running when the deadline passes or the
run is cancelled, through every entry point; what they return later is dropped, and nothing of the
run starts after it returned."""
import threading
import time

import pytest

from tests.graph.graph_helpers import completion, unique
from tests.agent_graph import agent_graph
from test_run_stops import HOLD, start_stopped

ENTRIES = ["run", "run_stream", "run_async", "run_stream_async", "resume_from"]
STOPPED = r"^(deadline exceeded|run cancelled) \((while|before) "
ASK = {"messages": [{"role": "user", "content": "go"}]}


class Held:
    """The callback's body: waits for release (at most HOLD) while armed, and records its ends."""

    def __init__(self):
        self.release = threading.Event()
        self.armed = True
        self.ended = []

    def __call__(self, value=None):
        if self.armed:
            self.release.wait(HOLD)
            self.ended.append(time.monotonic())
        return value

    def finish(self):
        self.release.set()
        deadline = time.monotonic() + HOLD
        while not self.ended and time.monotonic() < deadline:
            time.sleep(0.02)
        self.armed = False


def two_steps(q, node_type, adjust, paused):
    """a -> b; b records that it ran. `adjust` sets how a's write merges or how a routes."""
    ran = []
    a = node_type(lambda name, _input: [q.ChannelWrite("total", 1)])
    b = node_type(lambda name, _input: ran.append(name))
    definition = {"topology_version": 1, "channels": {"total": {"default": 0}, "x": {}},
                  "nodes": {"a": {"type": a}, "b": {"type": b}},
                  "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "__end__"}]}
    adjust(definition)
    return compiled(q, definition, q.NodeContext(), paused), ran


def compiled(q, definition, ctx, paused):
    if paused:  # resume_from answers a pause before the first node
        definition["interrupt_before"] = [next(iter(definition["nodes"]))]
    return q.GraphEngine.compile(definition, ctx, q.InMemoryCheckpointStore())


def reducer_graph(q, node_type, held, paused):
    name = unique("held_sum")
    q.ReducerRegistry.register_reducer(name, lambda current, incoming: held((current or 0) + incoming))
    return two_steps(q, node_type, lambda d: d["channels"]["total"].update(reducer=name), paused)


def condition_graph(q, node_type, held, paused):
    name = unique("held_route")
    q.ConditionRegistry.register_condition(name, lambda state: held("on"))
    return two_steps(q, node_type, lambda d: d["edges"].__setitem__(1, {"from": "a", "condition": name,
                                                                         "routes": {"on": "b"}}), paused)


def provider_graph(q, node_type, held, paused):
    class Held(q.Provider):
        def complete(self, params):
            return held(completion(q, "late"))

        def complete_stream(self, params, on_chunk):
            return held(completion(q, "late"))

        def get_name(self):
            return "held"

    ctx = q.NodeContext(model="m")
    ctx.provider = Held()
    return compiled(q, agent_graph("held"), ctx, paused), None


def gate_graph(q, node_type, held, paused):
    class Lookup:
        def get_definition(self):
            return q.ChatTool(name="lookup", description="looks up", parameters={"type": "object"})

        def get_name(self):
            return "lookup"

        def execute(self, args):
            return "found"

    ctx = q.NodeContext()
    ctx._pytools = [Lookup()]
    definition = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"tools": {"type": "tool_dispatch"}},
                  "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}]}
    engine = compiled(q, definition, ctx, paused)
    engine.set_tool_gate(lambda call, gctx: held(q.ToolDecision.allow()))
    return engine, None


CALLBACKS = {"reducer": reducer_graph, "condition": condition_graph, "provider": provider_graph, "gate": gate_graph}


def run_input(kind):
    if kind == "gate":
        call = {"id": "c1", "type": "function", "function": {"name": "lookup", "arguments": "{}"}}
        return {"messages": [{"role": "assistant", "content": "", "tool_calls": [call]}]}
    return ASK if kind == "provider" else {"x": 1}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("kind", sorted(CALLBACKS))
def test_a_blocking_callback_never_holds_its_run(q, node_type, kind, entry):
    held = Held()
    engine, ran = CALLBACKS[kind](q, node_type, held, paused=entry == "resume_from")
    try:
        with pytest.raises(RuntimeError, match=STOPPED):
            start_stopped(q, engine, entry, q.RunConfig("t", input=run_input(kind)))
        assert not held.ended  # the run returned while its callback still ran
    finally:
        held.finish()
    if ran is not None:
        assert ran == []  # nothing after the abandoned callback started
    # The thread is sound afterwards: a run without a stop goes through.
    if kind in ("reducer", "condition"):
        result = engine.run(q.RunConfig("again", input={"x": 1}))
        assert result.interrupted if entry == "resume_from" else ran == ["b"]
