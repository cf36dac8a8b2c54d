"""Python nodes: what run(input) receives and returns, interrupts, and the node-type factory."""
import re

import pytest

from tests.graph.graph_helpers import graph, unique


def one_node(node_type, channels=None, **extra):
    return graph({"a": node_type}, [("__start__", "a"), ("a", "__end__")],
                 channels or {"out": {"reducer": "append", "default": []}}, **extra)


def values(result):
    return {name: slot["value"] for name, slot in result.output["channels"].items()}


def test_node_sees_state_context_and_run_metadata(q, node_type, compile_graph):
    seen = {}
    token = q.CancelToken()

    def run(name, input):
        state, ctx = input.state, input.ctx
        seen.update(
            get=state.get("seed"), missing=state.get("nope"), names=state.channel_names(),
            version=state.channel_version("seed"), global_version=state.global_version(),
            serialized=state.serialize(), messages=[(m.role, m.content) for m in state.get_messages()],
            token=ctx.cancel_token, step=ctx.step, thread=ctx.thread_id, run_id=ctx.run_id, trace=ctx.trace_id,
            has_deadline=ctx.has_deadline, remaining=ctx.deadline_remaining_ms, mode=ctx.stream_mode,
            resume=ctx.resume_value, store=ctx.store, budget=ctx.model_token_budget, stream_cb=input.stream_cb)
        return None

    engine = compile_graph(one_node(node_type(run), {"seed": "overwrite", "messages": "append", "out": "append"}))
    config = q.RunConfig("t1", {"seed": 7, "messages": [{"role": "user", "content": "hi"}]})
    config.cancel_token = token
    config.model_token_budget = 2**40
    engine.run(config, q.RunMetadata(timeout_ms=60_000, trace_id="tr", run_id="r-1"))
    assert seen["token"] is token
    assert (seen["get"], seen["missing"], seen["names"], seen["version"]) == (7, None, ["seed", "messages", "out"], 1)
    assert seen["global_version"] == 2 and seen["serialized"]["channels"]["seed"] == {"value": 7, "version": 1}
    assert seen["messages"] == [("user", "hi")]
    assert (seen["thread"], seen["run_id"], seen["trace"], seen["mode"]) == ("t1", "r-1", "tr", 255)
    assert seen["has_deadline"] and 0 < seen["remaining"] <= 60_000
    assert (seen["resume"], seen["store"], seen["stream_cb"], seen["budget"]) == (None, None, None, 2**40)
    assert isinstance(seen["step"], int)


def test_objects_kept_after_the_call_refuse_to_be_used(q, node_type, compile_graph):
    kept = {}

    def run(name, input):
        kept.update(input=input, state=input.state, ctx=input.ctx, cb=input.stream_cb)
        assert kept["state"].get("out") == []  # usable during the call
        return None

    engine = compile_graph(one_node(node_type(run)))
    engine.run_stream(q.RunConfig("t"), lambda event: None)
    uses = [lambda: kept["input"].state, lambda: kept["state"].get("out"), lambda: kept["state"].serialize(),
            lambda: kept["ctx"].thread_id, lambda: kept["ctx"].resume_value, lambda: kept["cb"](q.GraphEvent())]
    for use in uses:
        with pytest.raises(RuntimeError, match="only valid during the call that received it"):
            use()


@pytest.mark.parametrize("returned, expected", [
    (lambda q: None, []),
    (lambda q: (), []),
    (lambda q: "", []),
    (lambda q: q.ChannelWrite("out", 1), [1]),
    (lambda q: [q.ChannelWrite("out", 1), q.ChannelWrite("out", 2)], [1, 2]),
    (lambda q: (q.ChannelWrite("out", n) for n in (3, 4)), [3, 4]),
    (lambda q: q.NodeResult([q.ChannelWrite("out", 5)]), [5]),
])
def test_writes_returned_in_every_shape(q, node_type, compile_graph, returned, expected):
    engine = compile_graph(one_node(node_type(lambda name, input: returned(q))))
    assert values(engine.run(q.RunConfig("t")))["out"] == expected


@pytest.mark.parametrize("returned, message, advice", [
    (lambda q: 42, "run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or None; "
                   "got <class 'int'>", ".run returned int; return None, a ChannelWrite, a Send, a Command, a NodeResult,"
                                        " or a list of ChannelWrite / Send / Command"),
    (lambda q: [q.Command("a"), q.Command("a")],
     "run(input) returned multiple Command instances; only one is allowed per node.", None),
    (lambda q: [q.ChannelWrite("out", 1), q.NodeResult()],
     "run(input) result list must contain ChannelWrite / Send / Command instances; got "
     "<class 'quillmar_engine._quillmar.NodeResult'>", ".run returned list containing NodeResult; return None"),
    (lambda q: "ab", "run(input) result list must contain ChannelWrite / Send / Command instances; got <class 'str'>",
     ".run returned str; return None"),
    (lambda q: {"out": 1}, "result list must contain ChannelWrite / Send / Command instances; got <class 'str'>",
     ".run returned dict; return a ChannelWrite per channel instead, for example "
     "[ChannelWrite(channel, value) for channel, value in result.items()]"),
])
def test_bad_return_values(q, node_type, compile_graph, returned, message, advice):
    engine = compile_graph(one_node(node_type(lambda name, input: returned(q))))
    with pytest.raises(TypeError, match=re.escape(message)) as caught:
        engine.run(q.RunConfig("t"))
    assert caught.value.node_name == "a"
    cause = caught.value.__cause__
    assert (cause is None) if advice is None else (advice in str(cause) and str(cause).startswith("node_type."))


def test_async_run_is_refused(q, compile_graph):
    type_name = unique("asyncnode")

    class Async(q.GraphNode):
        async def run(self, input):
            return None

    q.NodeFactory.register_type(type_name, lambda name, config, ctx: Async(name))
    engine = compile_graph(one_node(type_name))
    with pytest.raises(TypeError, match="got <class 'coroutine'>") as caught:
        engine.run(q.RunConfig("t"))
    assert str(caught.value.__cause__).endswith(
        "Async.run returned a coroutine (define it with def, not async def: the engine does not await it)")


def test_node_result_values(q):
    result = q.NodeResult()
    assert len(result.writes) == 0 and len(result.sends) == 0 and result.command is None
    writes = result.writes
    writes.append(q.ChannelWrite("a", 1))
    assert len(result.writes) == 1
    result.command = q.Command("next")
    command = result.command
    command.updates.append(q.ChannelWrite("b", 2))
    assert len(result.command.updates) == 0
    result.command = command
    assert len(result.command.updates) == 1
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        result.command = 3
    result.command = None
    assert result.command is None
    del result
    assert len(writes) == 1  # the list keeps its result alive
    with pytest.raises(TypeError):
        q.GraphState()
    with pytest.raises(TypeError):
        q.NodeInput()
    with pytest.raises(TypeError):
        q.RunContext()


def test_cancel_token(q):
    token = q.CancelToken()
    assert not token.is_cancelled()
    token.cancel()
    token.cancel()
    assert token.is_cancelled()


def test_factory_receives_name_config_and_a_context_copy(q, compile_graph):
    type_name = unique("factory")
    calls = []

    class Node(q.GraphNode):
        def run(self, input):
            return None

    def factory(name, config, ctx):
        calls.append((name, config, ctx))
        return Node(name)

    q.NodeFactory.register_type(type_name, factory)
    assert q._python_factories[type_name] is factory
    ctx = q.NodeContext(model="m")
    ctx._pytools = None
    definition = one_node(type_name)
    definition["nodes"]["a"]["config"] = {"k": [1]}
    compile_graph(definition, ctx=ctx)
    (name, config, got), = calls
    assert (name, config, got.model) == ("a", {"k": [1]}, "m")
    assert got is not ctx and not hasattr(got, "_pytools")


def test_factory_registry_is_read_at_every_compile(q, compile_graph):
    type_name = unique("factory")
    made = []

    class Node(q.GraphNode):
        def run(self, input):
            return None

    q.NodeFactory.register_type(type_name, lambda name, config, ctx: made.append(1) or Node(name))
    q._python_factories[type_name] = lambda name, config, ctx: made.append(2) or Node(name)
    compile_graph(one_node(type_name))
    assert made == [2]
    del q._python_factories[type_name]
    with pytest.raises(RuntimeError, match=re.escape(
            f"quillmar: node type '{type_name}' is registered with the C++ NodeFactory but missing from the Python "
            "factory registry \u2014 did you call register_type from a different interpreter?")):
        compile_graph(one_node(type_name))


@pytest.mark.parametrize("made, returned", [(None, "None"), (42, "int"), (object, "type")])
def test_a_factory_result_that_is_no_node_fails_the_compile(q, compile_graph, made, returned):
    type_name = unique("factory")
    factory = lambda name, config, ctx: made  # noqa: E731
    q.NodeFactory.register_type(type_name, factory)
    with pytest.raises(TypeError, match=re.escape(
            f"node 'a' (type '{type_name}'): the factory {factory.__qualname__} returned {returned}; "
            "it must return a node")):
        compile_graph(one_node(type_name))


def test_a_factory_that_does_not_take_name_config_ctx_fails_the_compile(q, compile_graph):
    class Node(q.GraphNode):
        def run(self, input):
            return None

    type_name = unique("factory")
    q.NodeFactory.register_type(type_name, Node)
    with pytest.raises(TypeError, match=re.escape(
            f"node 'a' (type '{type_name}'): the factory {Node.__qualname__} cannot be called as "
            "factory(name, config, ctx)")) as caught:
        compile_graph(one_node(type_name))
    assert "positional arguments" in str(caught.value.__cause__)

    own = TypeError("raised inside the factory")

    def factory(name, config, ctx):
        raise own

    q.NodeFactory.register_type(type_name, factory)
    with pytest.raises(TypeError) as caught:
        compile_graph(one_node(type_name))
    assert caught.value is own


def test_node_factory_class(q):
    assert q.NodeFactory.instance() is q.NodeFactory.instance()
    with pytest.raises(TypeError):
        q.NodeFactory()
    with pytest.raises(TypeError):
        q.NodeFactory.register_type("x", 3)
