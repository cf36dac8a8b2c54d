"""The built-in node types in real runs: the agent loop, intent routing and subgraphs."""
import threading

import pytest

from tests.graph.graph_helpers import completion


def agent_graph(extra_nodes=None, extra_edges=()):
    return {
        "topology_version": 1,
        "name": "agent",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}, **(extra_nodes or {})},
        "edges": [{"from": "__start__", "to": "agent"},
                  {"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}},
                  {"from": "tools", "to": "agent"}, *extra_edges],
    }


def messages(result):
    return result.output["channels"]["messages"]["value"]


def test_agent_loop_runs_inline_and_pooled_tools(q, scripted_provider, python_tool):
    provider = scripted_provider([
        completion(q, calls=[("c1", "add", {"a": 2, "b": 3}), ("c2", "lookup", {"key": "x"}), ("c3", "nope", {})],
                   usage=(10, 4)),
        completion(q, "the answer is 5", usage=(20, 6)),
    ])
    add = python_tool("add", lambda args: str(args["a"] + args["b"]))
    lookup = python_tool("lookup", lambda args: "value of " + args["key"], pooled=True)
    ctx = q.NodeContext(model="m-1", instructions="use tools")
    ctx.provider = provider
    ctx._pytools = [add, lookup]
    engine = q.GraphEngine.compile(agent_graph(), ctx)

    result = engine.run(q.RunConfig("t", input={"messages": [{"role": "user", "content": "2+3?"}]}))

    assert [(m["role"], m["content"], m.get("tool_call_id")) for m in messages(result)] == [
        ("user", "2+3?", None),
        ("assistant", "", None),
        ("tool", "5", "c1"),
        ("tool", "value of x", "c2"),
        ("tool", "Error: unknown tool 'nope'", "c3"),
        ("assistant", "the answer is 5", None),
    ]
    assert [c["function"]["name"] for c in messages(result)[1]["tool_calls"]] == ["add", "lookup", "nope"]
    assert result.execution_trace == ["agent", "tools", "agent"]
    usage = result.usage
    assert (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens) == (30, 10, 40)

    first, second = provider.requests
    assert first["model"] == "m-1" and first["tools"] == ["add", "lookup"]
    assert first["messages"][0] == {"role": "system", "content": "use tools", "tool_call_id": ""}
    assert [m["tool_call_id"] for m in second["messages"] if m["role"] == "tool"] == ["c1", "c2", "c3"]
    # A plain tool runs on the thread that drives the run, an AsyncTool on a pool thread.
    assert add.threads == [threading.get_ident()]
    assert len(lookup.threads) == 1 and lookup.threads[0] != threading.get_ident()


def test_tokens_stream_as_llm_token_events(q, scripted_provider):
    class Streaming(q.Provider):
        def complete_stream(self, params, on_chunk):
            on_chunk("hel")
            on_chunk("lo")
            return completion(q, "hello", usage=(1, 2))

        def get_name(self):
            return "streaming"

    ctx = q.NodeContext()
    ctx.provider = Streaming()
    engine = q.GraphEngine.compile(agent_graph(), ctx)
    events = []
    result = engine.run_stream(q.RunConfig("t", stream_mode=q.StreamMode.TOKENS), events.append)
    assert [(e.type, e.node_name, e.data) for e in events] == [
        (q.GraphEvent.Type.LLM_TOKEN, "agent", {"token": "hel", "task_id": "/1/0/agent"}),
        (q.GraphEvent.Type.LLM_TOKEN, "agent", {"token": "lo", "task_id": "/1/0/agent"}),
    ]
    assert messages(result)[-1]["content"] == "hello"


class ToolFailure(Exception):
    pass


@pytest.mark.parametrize("nested", [False, True], ids=["direct", "in_subgraph"])
@pytest.mark.parametrize("pooled", [False, True], ids=["inline", "pooled"])
def test_a_raising_tool_raises_its_own_exception(q, scripted_provider, python_tool, nested, pooled):
    raised = ToolFailure("tool broke")

    def fail(_args):
        raise raised

    ctx = q.NodeContext()
    ctx.provider = scripted_provider([completion(q, calls=[("c1", "boom", {})])])
    ctx._pytools = [python_tool("boom", fail, pooled=pooled)]
    definition = agent_graph()
    node = "tools"
    if nested:
        node = "inner"
        definition = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                      "nodes": {"inner": {"type": "subgraph", "config": {"definition": agent_graph()}}},
                      "edges": [{"from": "__start__", "to": "inner"}, {"from": "inner", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, ctx)

    with pytest.raises(ToolFailure) as caught:
        engine.run(q.RunConfig("t", input={"messages": [{"role": "user", "content": "go"}]}))
    assert caught.value is raised
    assert caught.value.node_name == node and caught.value.attempts == 1


@pytest.mark.parametrize("answer, branch", [
    ("billing", "billing_desk"),
    ("  Refunds.", "refund_desk"),
    ("something else entirely", "billing_desk"),  # falls back to the default
])
def test_intent_classifier_routes_through_route_channel(q, scripted_provider, write_node, answer, branch):
    provider = scripted_provider([completion(q, answer, usage=(3, 1))])
    ctx = q.NodeContext()
    ctx.provider = provider
    definition = {
        "topology_version": 1,
        "channels": {"messages": {"reducer": "append", "default": []}, "route": {"reducer": "overwrite"},
                     "desk": {"reducer": "overwrite"}},
        "nodes": {"classify": {"type": "intent_classifier",
                               "config": {"intents": ["billing", "refunds"], "default_intent": "billing"}},
                  "billing_desk": {"type": write_node("desk")}, "refund_desk": {"type": write_node("desk")}},
        "edges": [{"from": "__start__", "to": "classify"},
                  {"from": "classify", "condition": "route_channel",
                   "routes": {"billing": "billing_desk", "refunds": "refund_desk"}},
                  {"from": "billing_desk", "to": "__end__"}, {"from": "refund_desk", "to": "__end__"}],
    }
    engine = q.GraphEngine.compile(definition, ctx)
    result = engine.run(q.RunConfig("t", input={"messages": [{"role": "user", "content": "where is my money"}]}))
    assert result.execution_trace == ["classify", branch]
    assert result.output["channels"]["desk"]["value"] == branch
    assert provider.requests[0]["messages"][-1]["content"] == "where is my money"
    assert result.usage.total_tokens == 4


def test_subgraph_maps_channels_and_adds_its_usage(q, scripted_provider):
    provider = scripted_provider([completion(q, "outer", usage=(5, 1)), completion(q, "inner", usage=(7, 2))])
    ctx = q.NodeContext()
    ctx.provider = provider
    inner = {"topology_version": 1,
             "channels": {"messages": {"reducer": "append", "default": []}, "topic": {"reducer": "overwrite"}},
             "nodes": {"reply": {"type": "llm_call"}},
             "edges": [{"from": "__start__", "to": "reply"}, {"from": "reply", "to": "__end__"}]}
    definition = {
        "topology_version": 1,
        "channels": {"messages": {"reducer": "append", "default": []}, "subject": {"reducer": "overwrite"}},
        "nodes": {"first": {"type": "llm_call"},
                  "nested": {"type": "subgraph", "config": {"definition": inner,
                                                            "inputs": {"messages": "messages", "subject": "topic"}}}},
        "edges": [{"from": "__start__", "to": "first"}, {"from": "first", "to": "nested"},
                  {"from": "nested", "to": "__end__"}],
    }
    engine = q.GraphEngine.compile(definition, ctx)
    result = engine.run(q.RunConfig("t", input={"messages": [{"role": "user", "content": "hi"}], "subject": "s"}))

    assert [m["content"] for m in messages(result)] == ["hi", "outer", "inner"]
    assert result.execution_trace == ["first", "nested"]
    usage = result.usage
    assert (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens) == (12, 3, 15)
    assert [m["content"] for m in provider.requests[1]["messages"]] == ["hi", "outer"]


def test_subgraph_keeps_the_parents_deadline(q, node_type):
    import time

    ran = []

    def slow(name, _input):
        ran.append(name)
        time.sleep(0.3)

    def later(name, _input):
        ran.append(name)

    slow_type, later_type = node_type(slow), node_type(later)
    inner = {"topology_version": 1, "channels": {},
             "nodes": {"slow": {"type": slow_type}, "later": {"type": later_type}},
             "edges": [{"from": "__start__", "to": "slow"}, {"from": "slow", "to": "later"},
                       {"from": "later", "to": "__end__"}]}
    definition = {"topology_version": 1, "channels": {},
                  "nodes": {"nested": {"type": "subgraph", "config": {"definition": inner}}},
                  "edges": [{"from": "__start__", "to": "nested"}, {"from": "nested", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, q.NodeContext())
    with pytest.raises(RuntimeError, match="deadline"):
        engine.run(q.RunConfig("t"), q.RunMetadata(timeout_ms=100))
    # The nested run stops at its own next check, before its second node.
    assert ran == ["slow"]


def test_bad_configuration_fails_compile(q):
    definition = {"topology_version": 1, "channels": {"route": {"reducer": "overwrite"}},
                  "nodes": {"c": {"type": "intent_classifier", "config": {"intents": []}}},
                  "edges": [{"from": "__start__", "to": "c"}, {"from": "c", "to": "__end__"}]}
    with pytest.raises(RuntimeError, match="node 'c' \\(intent_classifier\\).*intents"):
        q.GraphEngine.compile(definition, q.NodeContext())


MANY = 160_000


class NamedTool:
    def __init__(self, q, name):
        self.q, self.name = q, name

    def get_definition(self):
        return self.q.ChatTool(name=self.name, description="", parameters={"type": "object"})

    def get_name(self):
        return self.name

    def execute(self, args):
        return ""


@pytest.mark.timeout(20)
@pytest.mark.parametrize("missing", [None, "absent"])
def test_llm_call_offers_the_tools_its_config_names_from_a_large_context(q, scripted_provider, missing):
    names = [f"tool{i}" for i in range(MANY)]
    provider = scripted_provider([completion(q, "ok")])
    ctx = q.NodeContext()
    ctx.provider = provider
    ctx._pytools = [NamedTool(q, name) for name in names]
    named = names[::-2] + ([missing] if missing else []) + names[:5]  # the odd ones from the end, then 0 to 4
    definition = agent_graph()
    definition["nodes"]["agent"]["config"] = {"tools": named}
    engine = q.GraphEngine.compile(definition, ctx)
    ask = {"messages": [{"role": "user", "content": "hi"}]}
    if missing:
        with pytest.raises(RuntimeError, match="^node 'agent' \\(llm_call\\): config names tool 'absent', which the node "
                                               "context does not have$"):
            engine.run(q.RunConfig("t", input=ask))
        return
    engine.run(q.RunConfig("t", input=ask))
    # In the context's order, each once.
    assert provider.requests[0]["tools"] == [name for i, name in enumerate(names) if i % 2 == 1 or i < 5]


@pytest.mark.timeout(20)
def test_a_subgraph_passes_the_channels_it_shares_with_a_large_parent(q, node_type):
    shared = [f"c{i}" for i in range(MANY)]

    def edit(name, input):
        return [q.ChannelWrite(shared[-1], input.state.get(shared[0]) + 1), q.ChannelWrite("own", 1)]

    inner = {"topology_version": 1, "channels": {name: {"default": 0} for name in ["own", *reversed(shared)]},
             "nodes": {"edit": {"type": node_type(edit)}},
             "edges": [{"from": "__start__", "to": "edit"}, {"from": "edit", "to": "__end__"}]}
    definition = {"topology_version": 1, "channels": {name: {"default": 0} for name in [*shared, "parent only"]},
                  "nodes": {"nested": {"type": "subgraph", "config": {"definition": inner}}},
                  "edges": [{"from": "__start__", "to": "nested"}, {"from": "nested", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, q.NodeContext())
    result = engine.run(q.RunConfig("t", input={shared[0]: 41, "parent only": 7}))
    channels = result.output["channels"]
    assert channels[shared[-1]]["value"] == 42 and channels["parent only"]["value"] == 7
    assert "own" not in channels
