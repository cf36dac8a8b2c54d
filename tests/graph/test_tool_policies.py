"""Tool execution policies: the records, and what a controller lets overlap when a slow AsyncTool is
called several times in one batch."""
import threading
import time

import pytest

from tests.graph.graph_helpers import completion
from tests.agent_graph import agent_graph

AGENT = agent_graph()
ASK = {"messages": [{"role": "user", "content": "go"}]}


def policy(q, concurrency, capacity=1, max_pending=128, template=None):
    p = q.ToolExecutionPolicy()
    p.concurrency = getattr(q.ToolConcurrency, concurrency)
    p.capacity = capacity
    p.max_pending = max_pending
    if template is not None:
        p.resource_key_template = template
    return p


class SlowTool:
    """An AsyncTool body that records how many of its executions run at the same time. Each execution
    waits for `expected` executions to be inside (or for all `total` to have started), then lingers a
    little, so a policy that lets more in than it should shows it in `peak`."""

    def __init__(self, expected, total):
        self.expected = expected
        self.total = total
        self.lock = threading.Condition()
        self.active = 0
        self.peak = 0
        self.executions = []

    def __call__(self, args):
        with self.lock:
            self.active += 1
            self.peak = max(self.peak, self.active)
            self.executions.append(args)
            self.lock.notify_all()
            self.lock.wait_for(lambda: self.active >= self.expected or len(self.executions) >= self.total, timeout=5)
        time.sleep(0.02)
        with self.lock:
            self.active -= 1
        return f"done {args.get('n')}"


@pytest.fixture
def slow_agent(q, scripted_provider, python_tool):
    """slow_agent(expected, calls, tool=None) -> (engine, tool): one batch of `calls` (argument dicts) to
    the AsyncTool `slow`, whose body is `tool` (a new SlowTool(expected) by default), then a final answer."""

    def make(expected, calls, tool=None):
        tool = tool or SlowTool(expected, len(calls))
        ctx = q.NodeContext()
        ctx.provider = scripted_provider([
            completion(q, calls=[(f"c{i}", "slow", args) for i, args in enumerate(calls)]), completion(q, "done")])
        ctx._pytools = [python_tool("slow", tool, pooled=True)]
        return q.GraphEngine.compile(AGENT, ctx), tool

    return make


def tool_messages(result):
    return [m["content"] for m in result.output["channels"]["messages"]["value"] if m["role"] == "tool"]


def test_policy_defaults_and_copies(q):
    p = q.ToolExecutionPolicy()
    assert (p.concurrency, p.capacity, p.max_pending, p.resource_key_template) == (
        q.ToolConcurrency.KeyedExclusive, 1, 128, "tool:{tool}")
    assert int(q.ToolConcurrency.ExternalLimited) == 5 and q.ToolConcurrency(4) == q.ToolConcurrency.SingleFlight
    p.capacity = 4294967295
    assert p.capacity == 4294967295
    for bad in (-1, 2 ** 32, 1.0):
        with pytest.raises(TypeError):
            p.capacity = bad
    with pytest.raises(TypeError):
        p.concurrency = 3

    reg = q.ToolExecutionPolicyRegistry()
    p.capacity = 4
    reg.upsert(tool_name="search", policy=p)
    p.capacity = 9
    resolved = reg.resolve("search")
    resolved.capacity = 7
    assert reg.resolve("search").capacity == 4
    assert reg.resolve("other").capacity == 1  # the default
    reg.erase("search")
    assert reg.resolve("search").capacity == 1
    assert q.ToolExecutionController(reg).policies is reg and q.ToolExecutionController().policies is None


@pytest.mark.parametrize("field, value, match", [
    ("capacity", 0, "capacity must be at least 1"),
    ("max_pending", 0, "max_pending must be at least 1"),
    ("resource_key_template", "", "must not be empty"),
    ("resource_key_template", "tool:{tool", "without its '}'"),
    ("resource_key_template", "tool}", "without a '{'"),
    ("resource_key_template", "{tenant}", "unknown placeholder '{tenant}'"),
])
def test_validate_refuses_what_cannot_work(q, field, value, match):
    p = q.ToolExecutionPolicy()
    setattr(p, field, value)
    with pytest.raises(ValueError, match=match):
        p.validate()
    reg = q.ToolExecutionPolicyRegistry()
    with pytest.raises(ValueError, match=match):
        reg.upsert("t", p)
    with pytest.raises(ValueError, match=match):
        reg.set_default(p)
    q.ToolExecutionPolicy().validate()
    policy(q, "Capacity", 3, template="{tool}/{thread_id}/{args.path}").validate()


@pytest.mark.parametrize("concurrency, capacity, expected", [
    (None, 1, 1),  # no controller: the process-default policy, keyed-exclusive
    ("KeyedExclusive", 1, 1),
    ("Exclusive", 1, 1),
    ("Capacity", 2, 2),
    ("ExternalLimited", 3, 3),
    ("Reentrant", 1, 4),
])
def test_concurrency_of_one_batch(q, slow_agent, concurrency, capacity, expected):
    engine, tool = slow_agent(expected, [{"n": i} for i in range(4)])
    if concurrency is not None:
        reg = q.ToolExecutionPolicyRegistry()
        engine.set_tool_execution_controller(q.ToolExecutionController(reg))
        reg.upsert("slow", policy(q, concurrency, capacity))  # read at each call, also once installed
    result = engine.run(q.RunConfig("t", input=ASK))
    assert tool.peak == expected
    assert sorted(tool_messages(result)) == [f"done {i}" for i in range(4)]


def test_keyed_exclusive_serialises_equal_keys_only(q, slow_agent):
    engine, tool = slow_agent(2, [{"path": "a", "n": 0}, {"path": "a", "n": 1}, {"path": "b", "n": 2},
                                  {"path": "b", "n": 3}])
    reg = q.ToolExecutionPolicyRegistry()
    reg.set_default(policy(q, "KeyedExclusive", template="file:{args.path}"))
    engine.set_tool_execution_controller(q.ToolExecutionController(reg))
    engine.run(q.RunConfig("t", input=ASK))
    assert tool.peak == 2
    # Calls of one key keep their batch order.
    order = [args["n"] for args in tool.executions]
    assert order.index(0) < order.index(1) and order.index(2) < order.index(3)


def test_single_flight_shares_identical_calls(q, slow_agent):
    engine, tool = slow_agent(2, [{"n": 1}, {"n": 1}, {"n": 2}, {"n": 1}], SlowTool(2, 2))
    reg = q.ToolExecutionPolicyRegistry()
    reg.upsert("slow", policy(q, "SingleFlight"))
    engine.set_tool_execution_controller(q.ToolExecutionController(reg))
    result = engine.run(q.RunConfig("t", input=ASK))
    assert sorted(args["n"] for args in tool.executions) == [1, 2]
    assert tool_messages(result) == ["done 1", "done 1", "done 2", "done 1"]


def test_calls_past_max_pending_get_a_tool_error(q, slow_agent):
    engine, tool = slow_agent(1, [{"n": i} for i in range(4)])
    reg = q.ToolExecutionPolicyRegistry()
    reg.upsert("slow", policy(q, "Exclusive", max_pending=1))
    engine.set_tool_execution_controller(q.ToolExecutionController(reg))
    result = engine.run(q.RunConfig("t", input=ASK))
    refused = "Error: tool 'slow' was not run: too many calls are waiting for it (max_pending 1)"
    assert tool_messages(result) == ["done 0", "done 1", refused, refused]
    assert tool.peak == 1


def test_one_registry_limits_calls_across_engines(q, slow_agent):
    reg = q.ToolExecutionPolicyRegistry()
    reg.upsert("slow", policy(q, "Capacity", 2))
    engines = []
    tool = SlowTool(2, 4)
    for _ in range(2):
        engine, _ = slow_agent(2, [{"n": 0}, {"n": 1}], tool)
        engine.set_tool_execution_controller(q.ToolExecutionController(reg))
        engines.append(engine)
    threads = [threading.Thread(target=e.run, args=(q.RunConfig(f"t{i}", input=ASK),)) for i, e in enumerate(engines)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(tool.executions) == 4
    assert tool.peak == 2
