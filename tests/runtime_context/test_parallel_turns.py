"""Identical model turns of one step, reached by parallel tasks, share one controlled dispatch: one
provider call answers them all, whether the tasks run in turn or side by side on a worker pool."""
import threading
import time

import pytest

import quillmar_engine as q

from .interposition_helpers import ASK, FRESH_RUNS, answer, epoch

SENDS = 3


class SlowProvider(q.Provider):
    """Answers "hi" after a pause long enough for parallel tasks to overlap; counts its calls."""

    def __init__(self):
        super().__init__()
        self.calls = 0
        self.lock = threading.Lock()

    def complete(self, params):
        with self.lock:
            self.calls += 1
        time.sleep(0.2)
        return answer("hi")

    def get_name(self):
        return "slow"


def fan_out():
    name = "fan_%d" % id(fan_out)

    class Fan(q.GraphNode):
        def run(self, input):
            return [q.Send("ask", {}) for _ in range(SENDS)]

    q.NodeFactory.register_type(name, lambda node, config, ctx: Fan(node))
    return name


def graph(place):
    channels = {"messages": {"reducer": "append", "default": []}}
    ask = {"type": "llm_call", "config": {"tools": False}}
    if place == "through a subgraph":
        ask = {"type": "subgraph", "config": {"definition": {
            "topology_version": 1, "channels": channels, "nodes": {"ask": ask},
            "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}]}}}
    return {"topology_version": 1, "channels": channels, "nodes": {"fan": {"type": fan_out()}, "ask": ask},
            "edges": [{"from": "__start__", "to": "fan"}, {"from": "ask", "to": "__end__"}]}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("workers", [0, 4], ids=["no pool", "pool of 4"])
@pytest.mark.parametrize("place", ["direct", "through a subgraph"])
@pytest.mark.parametrize("entry", list(FRESH_RUNS))
def test_identical_parallel_turns_share_one_dispatch(entry, place, workers):
    provider = SlowProvider()
    controller = q.RuntimeInterpositionController(provider, q.InMemoryContextStore(),
                                                  q.InMemoryProviderDispatchReceiptStore(), "binding")
    controller.activate("a", epoch())
    engine = q.GraphEngine.compile(graph(place), q.NodeContext())
    engine.set_runtime_interposition(controller)
    if workers:
        engine.set_worker_count(workers)
    result = FRESH_RUNS[entry](engine, q.RunConfig("t", input=ASK))
    replies = [m["content"] for m in result.output["channels"]["messages"]["value"] if m["role"] == "assistant"]
    assert replies == ["hi"] * SENDS
    assert provider.calls == 1


class FailingProvider(SlowProvider):
    def complete(self, params):
        super().complete(params)
        raise ValueError("model unavailable")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("workers", [0, 4], ids=["no pool", "pool of 4"])
@pytest.mark.parametrize("entry", ["run", "run_async"])
def test_a_failed_shared_dispatch_fails_the_run_with_its_own_error(entry, workers):
    """The calls that waited for a dispatch that failed go on to the turn's next attempt: the run fails
    with the provider's error, never with an unsettled dispatch, and nothing waits forever."""
    provider = FailingProvider()
    controller = q.RuntimeInterpositionController(provider, q.InMemoryContextStore(),
                                                  q.InMemoryProviderDispatchReceiptStore(), "binding")
    controller.activate("a", epoch())
    engine = q.GraphEngine.compile(graph("direct"), q.NodeContext())
    engine.set_runtime_interposition(controller)
    if workers:
        engine.set_worker_count(workers)
    with pytest.raises(ValueError, match="model unavailable"):
        FRESH_RUNS[entry](engine, q.RunConfig("t", input=ASK))
    assert 1 <= provider.calls <= SENDS
