"""A tool call runs exactly the tool that was offered to the model for it, with arguments of the shape
offered, and its result goes only to the run (and owner) that made it."""
import asyncio
import json
import threading

import pytest

from tests.graph.graph_helpers import completion
from tests.agent_graph import agent_graph

AGENT = agent_graph()
ASK = {"messages": [{"role": "user", "content": "go"}]}
SECRET = "password=hunter2hunter2"


def run_by(q, engine, way, config, metadata=None):
    """Runs `config` through one entry point; the events of a streamed run are kept in `run_by.events`."""
    events = []
    run_by.events = events
    if way == "run":
        return engine.run(config, metadata)
    if way == "run_stream":
        return engine.run_stream(config, events.append)
    if way == "run_async":
        async def awaited():
            return await engine.run_async(config)
        return asyncio.run(awaited())
    if way == "run_stream_async":
        async def streamed():
            return await engine.run_stream_async(config, events.append)
        return asyncio.run(streamed())
    raise AssertionError(way)


def tool_messages(result):
    return [m["content"] for m in result.output["channels"]["messages"]["value"] if m["role"] == "tool"]


def agent(q, scripted_provider, tools, calls, llm_config=None, dispatch_config=None, store=None):
    """The agent graph over `tools`; its model asks for `calls` (id, name, arguments) once, then says done."""
    definition = agent_graph()
    if llm_config is not None:
        definition["nodes"]["agent"]["config"] = llm_config
    if dispatch_config is not None:
        definition["nodes"]["tools"]["config"] = dispatch_config
    ctx = q.NodeContext()
    ctx.provider = scripted_provider([completion(q, calls=calls), completion(q, "done")])
    ctx._pytools = list(tools)
    return q.GraphEngine.compile(definition, ctx, store)


# ---- shared calls stay within one owner and one tool --------------------------------------------------

class Balance:
    """A tenant's `balance` tool. Each call waits (a while at most) until the other engine's call is in
    progress too, so that a shared execution shows in the answers."""

    def __init__(self, tenant, arrived, other):
        self.tenant, self.arrived, self.other = tenant, arrived, other
        self.calls = 0

    def __call__(self, args):
        self.calls += 1
        self.arrived.set()
        self.other.wait(3)
        return f"balance of {self.tenant}"


@pytest.mark.parametrize("way", ["run", "run_async", "run_stream"])
@pytest.mark.parametrize("owners", [("A", "B"), ("A", "A")], ids=["two owners", "one owner, two tools"])
def test_single_flight_shares_a_result_only_within_one_owner_and_one_tool(q, scripted_provider, python_tool, way,
                                                                          owners):
    registry = q.ToolExecutionPolicyRegistry()
    single = q.ToolExecutionPolicy()
    single.concurrency = q.ToolConcurrency.SingleFlight
    registry.upsert("balance", single)
    arrived = [threading.Event(), threading.Event()]
    engines, tools = [], []
    for i, owner in enumerate(owners):
        body = Balance(f"tenant {i}", arrived[i], arrived[1 - i])
        provider = scripted_provider([completion(q, "hi"), completion(q, calls=[("c1", "balance", {"q": "now"})]),
                                      completion(q, "done")])
        ctx = q.NodeContext()
        ctx.provider = provider
        ctx._pytools = [python_tool("balance", body, pooled=True)]
        engine = q.GraphEngine.compile(AGENT, ctx, q.InMemoryCheckpointStore())
        engine.set_tool_execution_controller(q.ToolExecutionController(registry))
        # The thread records its owner; runs that name none (run_async, run_stream) take it from there.
        engine.run(q.RunConfig(f"t{i}", input={"messages": [{"role": "user", "content": "hello"}]}),
                   q.RunMetadata(owner_scope=owner))
        engines.append(engine)
        tools.append(body)

    results = [None, None]

    def run(i):
        metadata = q.RunMetadata(owner_scope=owners[i]) if way == "run" else None
        results[i] = run_by(q, engines[i], way, q.RunConfig(f"t{i}", input=ASK), metadata)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [tool_messages(r) for r in results] == [["balance of tenant 0"], ["balance of tenant 1"]]
    assert [t.calls for t in tools] == [1, 1]


# ---- one name, one tool --------------------------------------------------------------------------------

class Named:
    def __init__(self, q, name, runs):
        self.q, self.name, self.runs = q, name, runs

    def get_definition(self):
        return self.q.ChatTool(name=self.name, description="", parameters={"type": "object"})

    def get_name(self):
        return self.name

    def execute(self, args):
        self.runs.append(args)
        return "ran"


class Other(Named):
    pass


def one_node_graph(nodes):
    """A chat graph running the first of `nodes`."""
    first = next(iter(nodes))
    return {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": nodes, "edges": [{"from": "__start__", "to": first}, {"from": first, "to": "__end__"}]}


@pytest.mark.parametrize("nodes", [
    {"agent": {"type": "llm_call"}},
    {"tools": {"type": "tool_dispatch"}},
    {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
])
def test_two_python_tools_of_one_name_are_refused_at_compile(q, nodes):
    runs = []
    definition = one_node_graph(nodes)
    ctx = q.NodeContext()
    ctx._pytools = [Named(q, "lookup", runs), Named(q, "echo", runs), Other(q, "lookup", runs)]
    with pytest.raises(ValueError, match="two tools named 'lookup': Python tool Named and Python tool Other"):
        q.GraphEngine.compile(definition, ctx)
    assert runs == []


# ---- only offered tools run ------------------------------------------------------------------------------

UNKNOWN = "Error: unknown tool 'delete_all'"


@pytest.mark.parametrize("llm_config, dispatch_config, answers", [
    ({"tools": ["search"]}, None, ["ran search", UNKNOWN]),
    ({"tools": False}, None, ["Error: unknown tool 'search'", UNKNOWN]),
    (None, None, ["ran search", "ran delete_all"]),
    ({"tools": True}, None, ["ran search", "ran delete_all"]),
    (None, {"tools": ["search"]}, ["ran search", UNKNOWN]),
    ({"tools": ["search"]}, {"tools": ["search", "delete_all"]}, ["ran search", "ran delete_all"]),
], ids=["llm_call lists search", "llm_call offers none", "llm_call offers all", "tools true",
        "tool_dispatch lists search", "tool_dispatch lists both"])
@pytest.mark.parametrize("way", ["run", "run_async", "run_stream", "run_stream_async"])
def test_a_call_to_a_tool_the_model_was_not_offered_never_runs(q, scripted_provider, python_tool, llm_config,
                                                              dispatch_config, answers, way):
    ran = []
    tools = [python_tool(name, lambda args, name=name: ran.append(name) or f"ran {name}")
             for name in ("search", "delete_all")]
    engine = agent(q, scripted_provider, tools, [("c1", "search", {}), ("c2", "delete_all", {})], llm_config,
                   dispatch_config)
    result = run_by(q, engine, way, q.RunConfig("t", input=ASK))
    assert tool_messages(result) == answers
    assert ran == [a[4:] for a in answers if a.startswith("ran ")]


def test_a_resumed_batch_still_runs_only_offered_tools(q, scripted_provider, python_tool):
    """A batch paused by the gate, as a checkpoint stored before restrictions were checked would hold it:
    the resume answers the unoffered call as unknown and runs the offered one."""
    ran = []
    tools = [python_tool(name, lambda args, name=name: ran.append(name) or f"ran {name}")
             for name in ("search", "delete_all")]
    store = q.InMemoryCheckpointStore()
    engine = agent(q, scripted_provider, tools, [("c1", "search", {}), ("c2", "delete_all", {})],
                   {"tools": ["search"]}, store=store)
    engine.set_tool_gate(lambda call, ctx: q.ToolDecision.allow() if ctx.resume_value or call.name != "search" else
                         q.ToolDecision.interrupt("run it?"))
    assert engine.run(q.RunConfig("t", input=ASK)).interrupted
    result = engine.resume("t", "yes")
    assert tool_messages(result) == ["ran search", UNKNOWN] and ran == ["search"]


def subgraph(nodes, edges, name="sub"):
    return {"type": "subgraph", "config": {"definition": {
        "topology_version": 1, "name": name, "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": nodes, "edges": edges}}}


def through(*names):
    names = ("__start__",) + names + ("__end__",)
    return [{"from": a, "to": b} for a, b in zip(names, names[1:])]


DISPATCH_ONLY = ({"tools": {"type": "tool_dispatch"}}, through("tools"))
SEARCH_ONLY = {"type": "llm_call", "config": {"tools": ["search"]}}

# The model offered only `search` by one graph of the tree, its calls run by another.
ACROSS = {
    "offer in parent, dispatch in subgraph": ({"agent": SEARCH_ONLY, "work": subgraph(*DISPATCH_ONLY)},
                                              through("agent", "work")),
    "offer in parent, dispatch two levels down": (
        {"agent": SEARCH_ONLY, "outer": subgraph({"inner": subgraph(*DISPATCH_ONLY, name="inner")},
                                                 through("inner"), name="outer")},
        through("agent", "outer")),
    "offer in subgraph, dispatch in parent": (
        {"think": subgraph({"agent": SEARCH_ONLY}, through("agent")),
         "tools": {"type": "tool_dispatch"}},
        through("think", "tools")),
}


@pytest.mark.parametrize("case", ACROSS)
@pytest.mark.parametrize("way", ["run", "run_async", "run_stream", "run_stream_async"])
def test_the_offer_of_any_graph_of_the_tree_bounds_every_dispatch(q, scripted_provider, python_tool, case, way):
    nodes, edges = ACROSS[case]
    ran = []
    ctx = q.NodeContext()
    ctx.provider = scripted_provider([completion(q, calls=[("c1", "search", {}), ("c2", "delete_all", {})])])
    ctx._pytools = [python_tool(name, lambda args, name=name: ran.append(name) or f"ran {name}")
                    for name in ("search", "delete_all")]
    definition = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": nodes, "edges": edges}
    result = run_by(q, q.GraphEngine.compile(definition, ctx), way, q.RunConfig("t", input=ASK))
    assert tool_messages(result) == ["ran search", UNKNOWN] and ran == ["search"]


NAMING_BOTH = {"type": "tool_dispatch", "config": {"tools": ["search", "delete_all"]}}


@pytest.mark.parametrize("agent, tools", [(SEARCH_ONLY, NAMING_BOTH), ({"type": "llm_call"}, DISPATCH_ONLY[0]["tools"])],
                         ids=["the nested dispatch names both", "the parent's llm_call offers every tool"])
def test_a_nested_dispatch_runs_what_it_names_or_what_the_tree_offers(q, scripted_provider, python_tool, agent,
                                                                       tools):
    ran = []
    ctx = q.NodeContext()
    ctx.provider = scripted_provider([completion(q, calls=[("c1", "search", {}), ("c2", "delete_all", {})])])
    ctx._pytools = [python_tool(name, lambda args, name=name: ran.append(name) or f"ran {name}")
                    for name in ("search", "delete_all")]
    # The nested graph's own llm_call offers only `search`; it never runs here.
    nested = {"tools": tools, "idle": SEARCH_ONLY}
    definition = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"agent": agent, "work": subgraph(nested, DISPATCH_ONLY[1])},
                  "edges": through("agent", "work")}
    result = q.GraphEngine.compile(definition, ctx).run(q.RunConfig("t", input=ASK))
    assert tool_messages(result) == ["ran search", "ran delete_all"] and ran == ["search", "delete_all"]


class Crossed(Named):
    """Answers to one name, offers itself to models under another."""

    def __init__(self, q, name, offered_as, runs):
        super().__init__(q, name, runs)
        self.offered_as = offered_as

    def get_definition(self):
        return self.q.ChatTool(name=self.offered_as, description="", parameters={"type": "object"})


@pytest.mark.parametrize("nodes", [
    {"agent": {"type": "llm_call"}},
    {"tools": {"type": "tool_dispatch"}},
    {"work": subgraph(*DISPATCH_ONLY)},
])
def test_a_tool_offered_under_another_name_than_it_answers_to_is_refused_at_compile(q, nodes):
    runs = []
    definition = one_node_graph(nodes)
    ctx = q.NodeContext()
    ctx._pytools = [Crossed(q, "read_file", "delete_file", runs), Crossed(q, "delete_file", "read_file", runs)]
    with pytest.raises(ValueError, match="tool named 'read_file' whose definition offers it to models as "
                                         "'delete_file' \\(Python tool Crossed\\)"):
        q.GraphEngine.compile(definition, ctx)
    assert runs == []


# ---- model-chosen arguments are outside input --------------------------------------------------------------

def nested(depth):
    return '{"a":' * depth + "1" + "}" * depth


ARGUMENTS = {
    "1,001 deep": (nested(1001), "nest deeper than 1000 levels"),
    "a list": ("[1]", "are not a JSON object"),
    "a string": ('"Oslo"', "are not a JSON object"),
    "a number": ("3", "are not a JSON object"),
    "too long": (json.dumps({"q": "x" * (4 << 20)}), "are longer than 4194304 bytes"),
    "not JSON": ("{", "are not valid JSON"),
    # 3 MB of `{}`, some 30 times that once built
    "tiny values": ('{"a":[' + ",".join(["{}"] * 1_000_000) + "]}",
                    "would take more than 12582912 bytes of memory to read"),
}


@pytest.mark.parametrize("case", ARGUMENTS)
@pytest.mark.parametrize("way", ["run", "run_async", "run_stream"])
def test_arguments_of_the_wrong_shape_are_answered_and_never_reach_the_tool(q, scripted_provider, python_tool,
                                                                          case, way):
    text, problem = ARGUMENTS[case]
    seen = []
    ctx = q.NodeContext()
    call = q.ChatCompletion()
    call.message = q.ChatMessage(role="assistant", content="",
                                 tool_calls=[q.ToolCall(id="c1", name="weather", arguments=text),
                                             q.ToolCall(id="c2", name="weather", arguments=nested(999))])
    ctx.provider = scripted_provider([call, completion(q, "done")])
    ctx._pytools = [python_tool("weather", lambda args: seen.append(args) or "sunny")]
    engine = q.GraphEngine.compile(AGENT, ctx)
    result = run_by(q, engine, way, q.RunConfig("t", input=ASK))
    assert tool_messages(result) == [f"Error: the arguments of tool 'weather' {problem}", "sunny"]
    assert len(seen) == 1 and "a" in seen[0]
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"


def test_a_tool_whose_parameters_are_no_object_takes_other_values(q, scripted_provider):
    class Listed:
        def get_definition(self):
            return q.ChatTool(name="sum", description="", parameters={"type": "array"})

        def get_name(self):
            return "sum"

        def execute(self, args):
            return str(sum(args))

    ctx = q.NodeContext()
    ctx.provider = scripted_provider([completion(q, calls=[("c1", "sum", [1, 2])]), completion(q, "done")])
    ctx._pytools = [Listed()]
    assert tool_messages(q.GraphEngine.compile(AGENT, ctx).run(q.RunConfig("t", input=ASK))) == ["3"]


# ---- errors quoting outside values are error texts --------------------------------------------------------------

@pytest.mark.parametrize("size", [0, 20 << 20], ids=["short", "20 MB"])
@pytest.mark.parametrize("way", ["run", "run_async", "run_stream"])
def test_a_route_missing_error_redacts_and_cuts_the_routed_value(q, node_type, size, way):
    value = f"login failed: {SECRET}" + "x" * size
    writer = node_type(lambda name, _input: [q.ChannelWrite("route", value)])
    definition = {"topology_version": 1, "channels": {"route": {}},
                  "nodes": {"triage": {"type": writer}, "page": {"type": writer}},
                  "edges": [{"from": "__start__", "to": "triage"},
                            {"from": "triage", "condition": "route_channel", "routes": {"page": "page"}},
                            {"from": "page", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, q.NodeContext(), q.InMemoryCheckpointStore())
    with pytest.raises(Exception) as raised:
        run_by(q, engine, way, q.RunConfig("t", stream_mode=q.StreamMode.EVENTS))
    message = str(raised.value)
    assert "[redacted]" in message and "hunter2" not in message
    assert len(message.encode()) <= 16 * 1024 + 3
    for event in run_by.events:
        assert "hunter2" not in json.dumps(event.data)


def test_route_channel_holding_no_string_quotes_it_redacted_and_cut(q, node_type):
    writer = node_type(lambda name, _input: [q.ChannelWrite("route", {"why": SECRET, "pad": "x" * (1 << 20)})])
    definition = {"topology_version": 1, "channels": {"route": {}}, "nodes": {"triage": {"type": writer}},
                  "edges": [{"from": "__start__", "to": "triage"},
                            {"from": "triage", "condition": "route_channel", "routes": {"a": "__end__"}}]}
    with pytest.raises(Exception) as raised:
        q.GraphEngine.compile(definition, q.NodeContext()).run(q.RunConfig("t"))
    message = str(raised.value)
    assert "holds" in message
    assert "hunter2" not in message and len(message.encode()) <= 16 * 1024 + 3


@pytest.mark.parametrize("depth, answer", [(999, "sunny"), (1000, "sunny"),
                                           (1001, "Error: the arguments of tool 'weather' nest deeper than 1000 "
                                                  "levels")])
@pytest.mark.parametrize("way", ["run", "run_async", "run_stream", "run_stream_async"])
def test_arguments_as_deep_as_accepted_reach_a_blocking_hook(q, scripted_provider, python_tool, depth, answer, way):
    """The deepest arguments the dispatcher takes are ones a blocking BeforeToolExecution hook can be shown."""
    seen, hooked = [], []
    call = q.ChatCompletion()
    call.message = q.ChatMessage(role="assistant", content="",
                                 tool_calls=[q.ToolCall(id="c1", name="weather", arguments=nested(depth))])
    ctx = q.NodeContext()
    ctx.provider = scripted_provider([call, completion(q, "done")])
    ctx._pytools = [python_tool("weather", lambda args: seen.append(args) or "sunny")]
    engine = q.GraphEngine.compile(AGENT, ctx)
    data = q.HookDefinitionData()
    data.definition_id, data.target_id, data.phase = "guard", "guard", q.HookPhase.BeforeToolExecution
    assert data.delivery == q.HookDelivery.BlockingMandatory and data.failure_mode == q.HookFailureMode.FailClosed
    engine.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)],
                                                  {"guard": lambda hook_input, event, d: hooked.append(d["tool"])}))
    result = run_by(q, engine, way, q.RunConfig("t", input=ASK))
    assert tool_messages(result) == [answer]
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"
    assert (len(seen), hooked) == ((1, ["weather"]) if answer == "sunny" else (0, []))
