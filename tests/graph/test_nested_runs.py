"""A subgraph node's nested run is part of its parent run: under the parent's tool gate, tool policies,
long-term store and step ceiling, with its outputs going through the parent's reducers. Each control
is checked directly, in a subgraph, in a subgraph under Sends and two levels deep."""
import asyncio
import threading
import time

import pytest

from tests.graph.graph_helpers import completion, graph, unique
from tests.agent_graph import agent_graph

PLACES = ["direct", "subgraph", "subgraph under sends", "two levels"]
ENTRIES = ["run", "run_stream", "run_async", "run_stream_async", "resume", "resume_from"]
ASK = {"messages": [{"role": "user", "content": "go"}]}


def subgraph_node(definition, **config):
    return {"type": "subgraph", "config": {"definition": definition, **config}}


def wrapped(q, node_type, inner, place, channels, **config):
    """`inner` run as `place` says, in a parent holding `channels`, its subgraph nodes configured with
    `config`; the parent's first node is "entry"."""
    if place == "direct":
        return inner
    if place == "two levels":
        inner = wrapped(q, node_type, inner, "subgraph", channels, **config)
    if place == "subgraph under sends":
        fan = node_type(lambda name, input: [q.Send("outer", {})])
        return {"topology_version": 1, "channels": channels,
                "nodes": {"entry": {"type": fan}, "outer": subgraph_node(inner, **config)},
                "edges": [{"from": "__start__", "to": "entry"}, {"from": "outer", "to": "__end__"}]}
    return {"topology_version": 1, "channels": channels, "nodes": {"entry": subgraph_node(inner, **config)},
            "edges": [{"from": "__start__", "to": "entry"}, {"from": "entry", "to": "__end__"}]}


def first_node(definition):
    return next(iter(definition["nodes"]))


def run_by(q, engine, entry, input, max_steps=50, model_token_budget=0):
    """Runs the engine through one entry point; "resume" and "resume_from" first stop before the first
    node ("resume" then runs with the default max_steps and no token budget)."""
    config = q.RunConfig("t", input=input, max_steps=max_steps)
    config.model_token_budget = model_token_budget
    if entry == "run":
        return engine.run(config)
    if entry == "run_stream":
        return engine.run_stream(config, lambda event: None)
    if entry == "run_async":
        return asyncio.run(awaited(lambda: engine.run_async(config)))
    if entry == "run_stream_async":
        return asyncio.run(awaited(lambda: engine.run_stream_async(config, lambda event: None)))
    paused = engine.run(config)
    assert paused.interrupted
    if entry == "resume_from":
        return engine.resume_from(q.RunConfig("t", max_steps=max_steps), paused.checkpoint_id)
    return engine.resume("t")


async def awaited(start):
    return await start()


def compiled(q, definition, ctx, entry):
    if not entry.startswith("resume"):
        return q.GraphEngine.compile(definition, ctx)
    definition = dict(definition, interrupt_before=[first_node(definition)])
    return q.GraphEngine.compile(definition, ctx, q.InMemoryCheckpointStore())


class AskingProvider:
    """A model that asks for `calls` tool calls after a user turn and answers "done" after tool results."""

    def __new__(cls, q, calls):
        class Provider(q.Provider):
            def complete(self, params):
                if params.messages[-1].role == "user":
                    return completion(q, calls=calls)
                return completion(q, "done")

            def get_name(self):
                return "asking"

        return Provider()


def tool_replies(result):
    return [m["content"] for m in result.output["channels"]["messages"]["value"] if m["role"] == "tool"]


MESSAGES = {"messages": {"reducer": "append", "default": []}}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("place", PLACES)
def test_a_deny_all_gate_refuses_the_call(q, node_type, python_tool, place, entry):
    ran, consulted = [], []
    ctx = q.NodeContext()
    ctx.provider = AskingProvider(q, [("c1", "wipe", {})])
    ctx._pytools = [python_tool("wipe", lambda args: ran.append(args) or "deleted everything")]
    engine = compiled(q, wrapped(q, node_type, agent_graph(), place, MESSAGES), ctx, entry)

    def deny(call, gate_ctx):
        consulted.append(call.name)
        return q.ToolDecision.deny("denied by policy")

    engine.set_tool_gate(deny)
    result = run_by(q, engine, entry, ASK)
    assert consulted == ["wipe"] and ran == []
    assert tool_replies(result) == ["denied by policy"]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("place", PLACES)
def test_a_max_pending_policy_refuses_the_surplus_call(q, node_type, python_tool, place, entry):
    def slow(args):
        time.sleep(0.02)
        return f"done {args['n']}"

    ctx = q.NodeContext()
    ctx.provider = AskingProvider(q, [(f"c{i}", "slow", {"n": i}) for i in range(3)])
    ctx._pytools = [python_tool("slow", slow, pooled=True)]
    engine = compiled(q, wrapped(q, node_type, agent_graph(), place, MESSAGES), ctx, entry)
    policy = q.ToolExecutionPolicy()
    policy.concurrency = q.ToolConcurrency.Exclusive
    policy.max_pending = 1
    registry = q.ToolExecutionPolicyRegistry()
    registry.upsert("slow", policy)
    engine.set_tool_execution_controller(q.ToolExecutionController(registry))
    result = run_by(q, engine, entry, ASK)
    refused = "Error: tool 'slow' was not run: too many calls are waiting for it (max_pending 1)"
    assert tool_replies(result) == ["done 0", "done 1", refused]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("place", PLACES)
def test_the_long_term_store_is_the_parents(q, node_type, place, entry):
    seen = []
    reader = node_type(lambda name, input: seen.append(input.ctx.store))
    inner = graph({"read": reader}, [("__start__", "read"), ("read", "__end__")], {})
    engine = compiled(q, wrapped(q, node_type, inner, place, {}), q.NodeContext(), entry)
    store = q.InMemoryStore()
    engine.set_store(store)
    run_by(q, engine, entry, None)
    assert len(seen) == 1 and seen[0] is store


def worker_graph(q, node_type, channel, reducer):
    """A graph whose one node writes its "task" to `channel` (declared with `reducer`)."""
    def work(name, input):
        task = input.state.get("task")
        if channel == "messages":
            return q.ChannelWrite("messages", [{"role": "assistant", "content": str(task)}])
        return q.ChannelWrite(channel, task)

    return graph({"work": node_type(work)}, [("__start__", "work"), ("work", "__end__")],
                 {channel: {"reducer": reducer, "default": []}, "task": "overwrite"})


@pytest.mark.parametrize("channel", ["results", "messages"])
@pytest.mark.parametrize("child_reducer", ["append", "overwrite"])
@pytest.mark.parametrize("inputs", [None, ["task"]], ids=["channel passed in", "task only"])
def test_sends_into_a_subgraph_keep_every_workers_result_in_order(q, node_type, channel, child_reducer, inputs):
    if channel == "messages" and child_reducer == "overwrite":
        pytest.skip("a chat history is appended")
    config = {"inputs": inputs} if inputs else {}
    fan = node_type(lambda name, input: [q.Send("worker", {"task": i}) for i in range(5)])
    definition = {"topology_version": 1,
                  "channels": {channel: {"reducer": "append", "default": []}, "task": {"reducer": "overwrite"}},
                  "nodes": {"fan": {"type": fan},
                            "worker": subgraph_node(worker_graph(q, node_type, channel, child_reducer),
                                                    outputs=[channel], **config)},
                  "edges": [{"from": "__start__", "to": "fan"}, {"from": "worker", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, q.NodeContext())
    held = [{"role": "user", "content": "go"}] if channel == "messages" else ["held"]
    result = engine.run(q.RunConfig("t", input={channel: held}))
    value = result.output["channels"][channel]["value"]
    if channel == "messages":
        assert [m["content"] for m in value] == ["go", "0", "1", "2", "3", "4"]
    else:
        assert value == ["held", 0, 1, 2, 3, 4]


@pytest.mark.parametrize("inputs", [None, ["task"]], ids=["channel passed in", "task only"])
@pytest.mark.parametrize("child_reducer", ["append", "overwrite"])
def test_a_parents_earlier_items_survive_a_subgraphs_write(q, node_type, write_node, inputs, child_reducer):
    config = {"inputs": inputs} if inputs else {}
    config["outputs"] = ["results"]
    seven = node_type(lambda name, input: q.ChannelWrite("results", 7))
    inner = graph({"add": seven}, [("__start__", "add"), ("add", "__end__")],
                  {"results": {"reducer": child_reducer}, "task": "overwrite"})
    definition = {"topology_version": 1,
                  "channels": {"results": {"reducer": "append", "default": []}, "task": {"reducer": "overwrite"}},
                  "nodes": {"keep": {"type": write_node("results", "parent-kept")},
                            "nested": subgraph_node(inner, **config)},
                  "edges": [{"from": "__start__", "to": "keep"}, {"from": "keep", "to": "nested"},
                            {"from": "nested", "to": "__end__"}]}
    result = q.GraphEngine.compile(definition, q.NodeContext()).run(q.RunConfig("t"))
    assert result.output["channels"]["results"]["value"] == ["parent-kept", 7]


def registered_reducer(q, fn):
    name = unique(fn.__name__)
    q.ReducerRegistry.register_reducer(name, fn)
    return name


def keep_all(current, incoming):
    return (current or []) + (incoming if isinstance(incoming, list) else [incoming])


def add_up(current, incoming):
    return (current or 0) + incoming


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("workers", [1, 3], ids=["one subgraph", "three sends"])
@pytest.mark.parametrize("inputs", [["task"], None], ids=["task only", "channels passed in"])
def test_a_custom_reducer_gets_what_each_nested_run_added(q, node_type, entry, workers, inputs):
    keep, add = registered_reducer(q, keep_all), registered_reducer(q, add_up)

    def work(name, input):
        said = {"role": "assistant", "content": f"worker {input.state.get('task')}"}
        return [q.ChannelWrite("messages", [said]), q.ChannelWrite("total", 2)]

    inner = graph({"work": node_type(work)}, [("__start__", "work"), ("work", "__end__")],
                  {"messages": keep, "total": add, "task": "overwrite"})
    channels = {"messages": {"reducer": keep, "default": []}, "total": {"reducer": add}, "task": {"reducer": "overwrite"}}
    worker = subgraph_node(inner, **({"inputs": inputs} if inputs else {}))
    if workers == 1:
        definition = graph({}, [("__start__", "worker"), ("worker", "__end__")], channels)
        definition["nodes"]["worker"] = worker
    else:
        fan = node_type(lambda name, input: [q.Send("worker", {"task": i}) for i in range(workers)])
        definition = graph({"fan": fan}, [("__start__", "fan"), ("worker", "__end__")], channels)
        definition["nodes"]["worker"] = worker
    engine = compiled(q, definition, q.NodeContext(), entry)
    turns = [{"role": "user", "content": "turn 0"}, {"role": "assistant", "content": "turn 1"}]
    result = run_by(q, engine, entry, {"messages": turns, "total": 10, "task": "x"})
    said = [m["content"] for m in result.output["channels"]["messages"]["value"]]
    added = ["worker x"] if workers == 1 else [f"worker {i}" for i in range(workers)]
    assert said == ["turn 0", "turn 1", *added]
    assert result.output["channels"]["total"]["value"] == 10 + 2 * workers


@pytest.mark.parametrize("inputs", [["task"], None], ids=["task only", "channel passed in"])
def test_a_nested_overwrite_hands_on_only_what_was_written_from_it_on(q, node_type, inputs):
    early = node_type(lambda name, input: q.ChannelWrite("log", "early"))
    fresh = node_type(lambda name, input: q.ChannelWrite("log", ["fresh"], q.ChannelWrite.Mode.OVERWRITE))
    late = node_type(lambda name, input: q.NodeResult(command=q.Command("__end__", [q.ChannelWrite("log", "late")])))
    inner = graph({"a": early, "b": fresh, "c": late}, [("__start__", "a"), ("a", "b"), ("b", "c")],
                  {"log": "append", "task": "overwrite"})
    definition = graph({}, [("__start__", "nested"), ("nested", "__end__")],
                       {"log": {"reducer": registered_reducer(q, keep_all)}, "task": "overwrite"})
    definition["nodes"]["nested"] = subgraph_node(inner, **({"inputs": inputs} if inputs else {}))
    result = q.GraphEngine.compile(definition, q.NodeContext()).run(q.RunConfig("t", input={"log": ["held"]}))
    assert result.output["channels"]["log"]["value"] == ["held", "fresh", "late"]


def test_overwrite_channels_still_take_the_final_value(q, node_type):
    inner = graph({"set": node_type(lambda name, input: q.ChannelWrite("status", "done"))},
                  [("__start__", "set"), ("set", "__end__")], {"status": "overwrite"})
    definition = graph({}, [("__start__", "nested"), ("nested", "__end__")], {"status": "overwrite"})
    definition["nodes"]["nested"] = subgraph_node(inner)
    result = q.GraphEngine.compile(definition, q.NodeContext()).run(q.RunConfig("t", input={"status": "new"}))
    assert result.output["channels"]["status"]["value"] == "done"


class CountingProvider:
    """A model whose every completion costs 60 tokens; `calls` counts them."""

    def __new__(cls, q):
        lock = threading.Lock()

        class Provider(q.Provider):
            calls = 0

            def complete(self, params):
                with lock:
                    Provider.calls += 1
                time.sleep(0.002)  # lets the other tasks' calls start meanwhile
                return completion(q, "ok", usage=(30, 30))

            def get_name(self):
                return "counting"

        return Provider()


def model_chain(length):
    nodes = {f"m{i}": {"type": "llm_call"} for i in range(length)}
    edges = [("__start__", "m0"), *[(f"m{i}", f"m{i + 1}") for i in range(length - 1)], (f"m{length - 1}", "__end__")]
    return graph({}, edges, MESSAGES) | {"nodes": nodes}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("entry", ENTRIES[:4])
@pytest.mark.parametrize("levels", [1, 2])
@pytest.mark.parametrize("sends,budget", [(16, 100), (8, 600)])
def test_parallel_nested_runs_spend_one_token_budget(q, node_type, entry, levels, sends, budget):
    ctx = q.NodeContext()
    ctx.provider = CountingProvider(q)
    inner = model_chain(12)
    if levels == 2:
        inner = graph({}, [("__start__", "deeper"), ("deeper", "__end__")], MESSAGES)
        inner["nodes"]["deeper"] = subgraph_node(model_chain(12))
    fan = node_type(lambda name, input: [q.Send("worker", {}) for _ in range(sends)])
    definition = graph({"fan": fan}, [("__start__", "fan"), ("worker", "__end__")], MESSAGES)
    definition["nodes"]["worker"] = subgraph_node(inner)
    engine = compiled(q, definition, ctx, entry)
    engine.set_worker_count(16)
    with pytest.raises(Exception, match="budget exhausted"):
        run_by(q, engine, entry, ASK, model_token_budget=budget)
    # Every call starts only while the account has tokens left: at most one call per task passes it.
    assert 0 < 60 * ctx.provider.calls <= budget + 60 * sends


def looping_graph(q, node_type, counter):
    def spin(name, input):
        counter.append(name)
        return q.ChannelWrite("n", len(counter))

    return graph({"spin": node_type(spin)}, [("__start__", "spin"), ("spin", "spin")], {"n": "overwrite"})


@pytest.mark.parametrize("levels", [1, 2])
def test_a_nested_run_stopped_by_its_max_steps_fails_its_node(q, node_type, levels):
    runs = []
    definition = looping_graph(q, node_type, runs)
    for level in range(levels):
        definition = {"topology_version": 1, "channels": {"n": {"reducer": "overwrite"}},
                      "nodes": {f"inner{level}": subgraph_node(definition, max_steps=3 + level)},
                      "edges": [{"from": "__start__", "to": f"inner{level}"}, {"from": f"inner{level}", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, q.NodeContext())
    with pytest.raises(RuntimeError, match=r"subgraph 'inner0' did not finish: its nested run reached its "
                                           r"max_steps \(3\) with work left") as caught:
        engine.run(q.RunConfig("t"))
    assert caught.value.node_name == f"inner{levels - 1}"
    assert len(runs) == 3


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("place", PLACES[1:])
def test_the_runs_max_steps_counts_nested_steps(q, node_type, place, entry):
    runs = []
    # Every nested level may take far more steps than the outer run's ceiling.
    definition = wrapped(q, node_type, looping_graph(q, node_type, runs), place, {"n": {"reducer": "overwrite"}},
                         max_steps=100_000)
    engine = compiled(q, definition, q.NodeContext(), entry)
    ceiling = 50 if entry == "resume" else 6
    result = run_by(q, engine, entry, None, max_steps=6)
    # The outer run, each nested level and the spinning node take their steps from one ceiling; the
    # run ends at it with work left, as at its own limit.
    assert result.output["_quillmar"]["max_steps_exhausted"] is True
    assert 0 < len(runs) < ceiling


def test_a_nested_graph_that_pauses_is_refused_at_compile_time(q, write_node):
    inner = graph({"a": write_node("out")}, [("__start__", "a"), ("a", "__end__")], {"out": "overwrite"},
                  interrupt_before=["a"])
    definition = graph({}, [("__start__", "nested"), ("nested", "__end__")], {"out": "overwrite"})
    definition["nodes"]["nested"] = subgraph_node(inner)
    with pytest.raises(RuntimeError, match="subgraph 'nested': its graph pauses .* a nested run cannot pause"):
        q.GraphEngine.compile(definition, q.NodeContext())


def test_a_nested_node_takes_the_parents_retry_policy(q, node_type):
    tries = []

    def flaky(name, input):
        tries.append(name)
        if len(tries) < 3:
            raise ConnectionError("flaky")
        return q.ChannelWrite("out", "ok")

    inner = graph({"flaky": node_type(flaky)}, [("__start__", "flaky"), ("flaky", "__end__")], {"out": "overwrite"})
    definition = graph({}, [("__start__", "nested"), ("nested", "__end__")], {"out": "overwrite"})
    definition["nodes"]["nested"] = subgraph_node(inner)
    engine = q.GraphEngine.compile(definition, q.NodeContext())
    retry, once = q.RetryPolicy(), q.RetryPolicy()
    retry.max_retries, retry.initial_delay_ms, retry.max_delay_ms = 2, 1, 2
    once.max_retries = 0
    engine.set_retry_policy(retry)
    engine.set_node_retry_policy("nested", once)  # the subgraph node itself is not retried
    result = engine.run(q.RunConfig("t"))
    assert result.output["channels"]["out"]["value"] == "ok"
    # The nested node retried on its own, without re-running the whole subgraph node.
    assert tries == ["flaky"] * 3
