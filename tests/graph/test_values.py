"""Node context, channel writes, sends, commands, stream modes and graph events."""
import gc
import weakref

import pytest


class EchoProvider:
    pass


@pytest.fixture
def provider(q):
    class Echo(q.Provider):
        def get_name(self):
            return "echo"

    return Echo()


def test_node_context_defaults(q):
    ctx = q.NodeContext()
    assert (ctx.provider, ctx.model, ctx.instructions, ctx.extra_config) == (None, "", "", {})
    assert not hasattr(ctx, "_pyprovider") and not hasattr(ctx, "_pytools")
    with pytest.raises(AttributeError):
        ctx.tools
    ctx.anything = 5
    assert ctx.anything == 5


def test_node_context_provider_property_keeps_the_python_provider(q, provider):
    ctx = q.NodeContext()
    ctx.provider = provider
    assert ctx.provider is provider and ctx._pyprovider is provider
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        ctx.provider = 42
    assert ctx.provider is provider and ctx._pyprovider is provider
    ctx.provider = None
    assert ctx.provider is None and ctx._pyprovider is None


def test_node_context_constructor_and_copies(q, provider):
    ctx = q.NodeContext(provider, [], model=b"m", instructions="be brief", extra_config={1: [1, 2]})
    assert ctx.provider is provider and not hasattr(ctx, "_pyprovider")
    assert (ctx.model, ctx.instructions, ctx.extra_config) == ("m", "be brief", {"1": [1, 2]})
    ctx.extra_config["1"].append(3)
    assert ctx.extra_config == {"1": [1, 2]}
    assert q.NodeContext(extra_config=None).extra_config is None
    with pytest.raises(TypeError):
        q.NodeContext(tools=[object()])
    with pytest.raises(TypeError):
        q.NodeContext(provider=EchoProvider())


def test_node_context_constructor_keeps_a_python_provider_alive(q):
    class Model(q.Provider):
        def complete(self, params):
            reply = q.ChatCompletion()
            reply.message.role, reply.message.content = "assistant", "from python"
            return reply

        def get_name(self):
            return "model"

    model = Model()
    alive = weakref.ref(model)
    ctx = q.NodeContext(provider=model)
    del model
    gc.collect()
    assert not hasattr(ctx, "_pyprovider")
    definition = {"topology_version": 1, "channels": {"messages": {"reducer": "append"}},
                  "nodes": {"agent": {"type": "llm_call"}},
                  "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, ctx)
    del ctx
    gc.collect()
    result = engine.run(q.RunConfig("t", input={"messages": [{"role": "user", "content": "hi"}]}))
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "from python"
    del engine, result
    gc.collect()
    assert alive() is None


def test_channel_write(q):
    write = q.ChannelWrite("messages", {"a": (1, 2)})
    assert write.mode == q.ChannelWrite.Mode.REDUCE and repr(write) == "<ChannelWrite channel=messages>"
    assert write.value == {"a": [1, 2]} and write.value is not write.value
    write.mode = q.ChannelWrite.OVERWRITE
    write.channel = "a 'b'"
    assert repr(write) == "<ChannelWrite channel=a 'b' mode=OVERWRITE>"
    assert q.ChannelWrite.OVERWRITE is q.ChannelWrite.Mode.OVERWRITE
    assert q.ChannelWrite.Mode.REDUCE != 0 and not (q.ChannelWrite.Mode.OVERWRITE == 1)
    assert q.ChannelWrite("c", None).value is None


@pytest.mark.parametrize("make, error", [
    (lambda q: q.ChannelWrite("c"), TypeError),
    (lambda q: q.ChannelWrite("c", 1, 1), TypeError),
    (lambda q: q.ChannelWrite("c", 1, None), RuntimeError),
    (lambda q: q.Command("next", None), RuntimeError),
    (lambda q: q.Command("next", [q.ChannelWrite("c", 1), 5]), TypeError),
    (lambda q: q.Send(3), TypeError),
])
def test_bad_constructor_arguments(q, make, error):
    with pytest.raises(error):
        make(q)


def test_send_and_command(q):
    assert q.Send("worker").input == {}
    send = q.Send("worker", {"items": [1]})
    assert send.input == {"items": [1]} and send.input is not send.input
    updates = [q.ChannelWrite("a", 1)]
    command = q.Command("next", updates)
    updates.append(q.ChannelWrite("b", 2))
    assert len(command.updates) == 1
    live = command.updates
    live.append(q.ChannelWrite("c", 3))
    assert [w.channel for w in command.updates] == ["a", "c"]
    command.updates = [q.ChannelWrite("z", 0)]
    assert [w.channel for w in command.updates] == ["z"]
    assert q.START_NODE == "__start__" and q.END_NODE == "__end__"


def test_stream_mode_operators(q):
    S = q.StreamMode
    both = S.EVENTS | S.TOKENS
    assert isinstance(both, S) and int(both) == 3
    assert S.ALL & S.DEBUG == S.DEBUG and int(S.EVENTS & S.TOKENS) == 0 and int(S.ALL) == 255
    assert S.TOKENS < S.VALUES and S.EVENTS != 1 and int(S.EVENTS) == 1 and not (S.EVENTS == None)  # noqa: E711
    with pytest.raises(TypeError, match="Expected an enumeration of matching type!"):
        S.TOKENS < 4
    with pytest.raises(TypeError):
        S.EVENTS | 2
    with pytest.raises(RuntimeError, match="^$"):
        S.EVENTS | None
    assert S.EVENTS.__or__(other=S.TOKENS) == both and S.ALL.__and__(other=S.DEBUG) == S.DEBUG
    assert not hasattr(q, "EVENTS") and not hasattr(q.GraphEvent, "NODE_START")


def test_graph_event(q):
    event = q.GraphEvent()
    assert (event.type, event.node_name, event.data) == (q.GraphEvent.Type.NODE_START, "", None)
    event.data = (1, {"k": "v"})
    assert event.data == [1, {"k": "v"}] and event.data is not event.data
    event.type = q.GraphEvent.Type.ERROR
    assert event.type == q.GraphEvent.Type.ERROR
    with pytest.raises(TypeError):
        event.type = 5
    with pytest.raises(RuntimeError):
        event.type = None
