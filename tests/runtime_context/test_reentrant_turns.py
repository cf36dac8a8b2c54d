"""A provider serving a model turn may start runs and calls of its own, with the same provider, engine and
interposition controller. A call that would wait for the turn it runs inside (the same thread, the same
messages: its in-flight twin) is refused at once, naming the turn, however it is reached; any other
turn is served as usual."""
import asyncio

import pytest

import quillmar_engine as q

from tests.agent_graph import named_tool
from .interposition_helpers import ASK, FRESH_RUNS, answer, epoch

CHANNELS = {"messages": {"reducer": "append", "default": []}}
AGENT = {"topology_version": 1, "channels": CHANNELS, "nodes": {"agent": {"type": "llm_call", "config": {"tools": False}}},
         "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]}
NESTED = {"topology_version": 1, "channels": CHANNELS,
          "nodes": {"s": {"type": "subgraph", "config": {"definition": AGENT}}},
          "edges": [{"from": "__start__", "to": "s"}, {"from": "s", "to": "__end__"}]}
OTHER = {"messages": [{"role": "user", "content": "something else"}]}


class Reentrant(q.Provider):
    """Serves the outer turn by calling `inner(params)` once (catching what it raises), then answers
    "outer"; the calls made inside answer "inner"."""

    def __init__(self):
        super().__init__()
        self.inner = None
        self.depth = 0  # not per thread: the calls made inside may run on other threads
        self.inner_error = None
        self.inner_result = None

    def complete(self, params):
        if self.depth:
            return answer("inner")
        self.depth = 1
        try:
            self.inner_result = self.inner(params)
        except Exception as error:  # noqa: BLE001 - the test reads it
            self.inner_error = error
        finally:
            self.depth = 0
        return answer("outer")

    def get_name(self):
        return "reentrant"


def setup(definition=AGENT, workers=1):
    provider = Reentrant()
    controller = q.RuntimeInterpositionController(provider, q.InMemoryContextStore(),
                                                  q.InMemoryProviderDispatchReceiptStore(), "binding")
    controller.activate("a", epoch())
    engine = q.GraphEngine.compile(definition, q.NodeContext())
    engine.set_runtime_interposition(controller)
    engine.set_worker_count(workers)
    return provider, controller, engine


def last_reply(result):
    return result.output["channels"]["messages"]["value"][-1]["content"]


def python_node_running(run):
    """A node type whose node runs `run()` and writes nothing."""
    name = "reentrant_node_%d" % id(run)

    class Node(q.GraphNode):
        def run(self, input):
            run()
            return []

    q.NodeFactory.register_type(name, lambda node, config, ctx: Node(node))
    return name


def tool_running(run):
    return named_tool(q, "again", lambda args: run() or "ran")


def same_turn_by(route, engine, controller):
    """How the provider asks for the very turn it serves (thread "t", the question ASK)."""
    if route == "run":
        return lambda params: engine.run(q.RunConfig("t", input=ASK))
    if route == "run with a deadline":
        return lambda params: engine.run(q.RunConfig("t", input=ASK), q.RunMetadata(timeout_ms=600_000))
    if route == "run_async":
        async def run_async():
            return await engine.run_async(q.RunConfig("t", input=ASK))
        return lambda params: asyncio.run(run_async())
    raise AssertionError(route)


ROUTES = ["run", "run with a deadline", "run_async"]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("definition", [AGENT, NESTED], ids=["direct", "in a subgraph"])
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("entry", list(FRESH_RUNS))
def test_a_call_waiting_for_the_turn_it_runs_inside_is_refused_at_once(entry, route, definition, workers):
    if entry.endswith("_async") and route == "run_async" and workers == 1:
        pytest.skip("an asynchronous run's blocking provider holds the one I/O thread an inner run_async needs")
    provider, controller, engine = setup(definition, workers)
    provider.inner = same_turn_by(route, engine, controller)
    result = FRESH_RUNS[entry](engine, q.RunConfig("t", input=ASK))
    assert last_reply(result) == "outer"
    assert isinstance(provider.inner_error, RuntimeError), provider.inner_result
    message = str(provider.inner_error)
    assert message.startswith("model turn sha256:") and "is being dispatched (dispatch sha256:" in message
    assert message.endswith("by a call that this one runs inside: the provider serving that turn asked for the "
                            "same turn again, which would wait for itself")


@pytest.mark.timeout(60)
def test_a_call_outside_any_run_is_refused_too():
    provider, controller, _ = setup()
    provider.inner = lambda params: controller.invoke(params)
    params = q.CompletionParams()
    params.messages = [q.ChatMessage(role="user", content="go")]
    assert controller.invoke(params).message.content == "outer"
    assert "would wait for itself" in str(provider.inner_error)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("through", ["a Python node", "a Python tool", "a tool gate"])
def test_the_turn_is_refused_deeper_down_too(through):
    """The provider starts another graph whose Python node (or tool, or tool gate) asks for the turn
    again."""
    provider, controller, engine = setup()
    errors = []

    def again():
        try:
            engine.run(q.RunConfig("t", input=ASK))
        except RuntimeError as error:
            errors.append(str(error))

    ctx = q.NodeContext()
    if through == "a tool gate":
        ctx._pytools = [tool_running(lambda: None)]
        middle = {"topology_version": 1, "channels": CHANNELS, "nodes": {"tools": {"type": "tool_dispatch"}},
                  "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}]}
    elif through == "a Python node":
        middle = {"topology_version": 1, "channels": CHANNELS, "nodes": {"n": {"type": python_node_running(again)}},
                  "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}
    else:
        ctx._pytools = [tool_running(again)]
        middle = {"topology_version": 1, "channels": CHANNELS, "nodes": {"tools": {"type": "tool_dispatch"}},
                  "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}]}
    other = q.GraphEngine.compile(middle, ctx)
    if through == "a tool gate":
        other.set_tool_gate(lambda call, gate_ctx: again() or q.ToolDecision.deny("asked"))
    call = q.ChatMessage(role="assistant", content="", tool_calls=[q.ToolCall(id="c", name="again", arguments="{}")])
    start = {"messages": [{"role": "user", "content": "x"},
                          {"role": call.role, "content": "", "tool_calls": [
                              {"id": "c", "type": "function", "function": {"name": "again", "arguments": "{}"}}]}]}
    provider.inner = lambda params: other.run(q.RunConfig("m", input=start))
    assert last_reply(engine.run(q.RunConfig("t", input=ASK))) == "outer"
    assert provider.inner_error is None
    assert len(errors) == 1 and "would wait for itself" in errors[0]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("route", ["run", "controller", "controller, same messages"])
def test_another_turn_made_inside_is_served(route):
    """Other messages, or the same ones outside a run (a turn of no thread), are another turn."""
    provider, controller, engine = setup()
    if route == "run":
        provider.inner = lambda params: last_reply(engine.run(q.RunConfig("t", input=OTHER)))
    elif route == "controller, same messages":
        provider.inner = lambda params: controller.invoke(params).message.content
    else:
        def other_turn(params):
            other = q.CompletionParams()
            other.messages = [q.ChatMessage(role="user", content="something else")]
            return controller.invoke(other).message.content
        provider.inner = other_turn
    assert last_reply(engine.run(q.RunConfig("t", input=ASK))) == "outer"
    assert provider.inner_error is None and provider.inner_result == "inner"


@pytest.mark.timeout(60)
@pytest.mark.parametrize("wrapped", [False, True], ids=["provider", "rate-limited provider"])
@pytest.mark.parametrize("stop", ["none", "cancel token"])
def test_a_provider_serves_a_run_it_starts_itself(stop, wrapped):
    """Without a controller: the provider of the context runs the same agent from inside its complete."""
    provider = Reentrant()
    ctx = q.NodeContext()
    ctx.provider = q.RateLimitedProvider(provider) if wrapped else provider
    engine = q.GraphEngine.compile(AGENT, ctx)

    def inner(params):
        config = q.RunConfig("inner", input=OTHER)
        if stop == "cancel token":
            config.cancel_token = q.CancelToken()
        return last_reply(engine.run(config))

    provider.inner = inner
    assert last_reply(engine.run(q.RunConfig("t", input=ASK))) == "outer"
    assert provider.inner_error is None and provider.inner_result == "inner"


def test_a_base_class_call_from_the_override_still_reaches_the_base():
    class Delegating(q.Provider):
        def complete(self, params):
            return super().complete(params)

        def get_name(self):
            return "delegating"

    with pytest.raises(RuntimeError, match="^Provider implements neither complete nor complete_async$"):
        Delegating().complete(q.CompletionParams())
