import gc

import pytest

import quillmar_engine
from quillmar_engine import (ChatCompletion, ChatMessage, ChatTool, CompletionParams, Tool, ToolCall,
                             ToolCallList)


def test_tool_call():
    assert [ToolCall().id, ToolCall().name, ToolCall().arguments] == ["", "", ""]
    call = ToolCall(id="a", name="b", arguments="{}")
    assert repr(call) == "<ToolCall id=a name=b>"
    assert (call.id, call.name, call.arguments) == ("a", "b", "{}")
    assert repr(ToolCall("c1", "search")) == "<ToolCall id=c1 name=search>"


def test_chat_message_defaults_and_repr():
    m = ChatMessage(role="user", content="hi")
    assert (m.tool_call_id, m.tool_name, m.image_urls, len(m.tool_calls)) == ("", "", [], 0)
    assert repr(m) == "<ChatMessage role=user content=hi>"
    assert isinstance(m.tool_calls, ToolCallList)


def test_chat_message_members_by_value_and_live():
    m = ChatMessage()
    m.tool_calls.append(ToolCall(id="1"))
    m.image_urls.append("u")
    assert len(m.tool_calls) == 1 and m.image_urls == []
    m.image_urls = ("a", "b")
    m.image_urls = (u for u in ["c"])
    assert m.image_urls == ["c"]
    calls = [ToolCall(id="1")]
    built = ChatMessage(tool_calls=calls)
    calls.append(ToolCall(id="2"))
    assert len(built.tool_calls) == 1


def test_default_arguments_are_never_shared():
    a, b = ChatMessage(role="a"), ChatMessage(role="b")
    a.tool_calls.append(ToolCall(id="x"))
    assert len(b.tool_calls) == 0 and len(ChatMessage(role="c").tool_calls) == 0
    p = CompletionParams(model="m")
    p.messages.append(ChatMessage())
    assert len(CompletionParams(model="n").messages) == 0


def test_text_members_take_bytes_and_read_strict_utf8():
    m = ChatMessage()
    m.content = b"raw"
    m.role = bytearray(b"user")
    assert (m.content, m.role) == ("raw", "user")
    m.content = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        m.content
    with pytest.raises(UnicodeDecodeError):
        repr(m)


@pytest.mark.parametrize("assign, error", [
    (lambda m: setattr(m, "role", 5), TypeError),
    (lambda m: setattr(m, "image_urls", "abc"), TypeError),
    (lambda m: setattr(m, "image_urls", ["a", 1]), TypeError),
    (lambda m: setattr(m, "tool_calls", None), RuntimeError),
    (lambda m: setattr(m, "tool_calls", (ToolCall(),)), TypeError),
    (lambda m: setattr(m, "extra", 1), AttributeError),
])
def test_chat_message_rejections(assign, error):
    m = ChatMessage(role="r")
    with pytest.raises(error) as info:
        assign(m)
    if error is RuntimeError:
        assert str(info.value) == ""
    assert m.role == "r"


def test_constructor_rejections():
    with pytest.raises(RuntimeError, match="^$"):
        ChatMessage(tool_calls=None)
    with pytest.raises(TypeError):
        ChatMessage(role=1)
    with pytest.raises(TypeError):
        ToolCall(id="a", extra="b")


def test_chat_tool_parameters():
    assert ChatTool().parameters is None
    assert ChatTool(name="t").parameters == {}
    assert ChatTool(parameters=None).parameters is None
    t = ChatTool(parameters={"type": "object", "n": 1})
    t.parameters["n"] = 2
    assert t.parameters == {"type": "object", "n": 1}
    t.parameters = [1, (2, 3)]
    assert t.parameters == [1, [2, 3]]
    assert repr(t).startswith("<quillmar_engine._quillmar.ChatTool object at")


def test_completion_params_defaults_and_widths():
    p = CompletionParams()
    assert (p.model, len(p.messages), len(p.tools)) == ("", 0, 0)
    assert (p.temperature, p.max_tokens, p.timeout_seconds) == (0.699999988079071, -1, -1)
    p.temperature = 0.5
    assert p.temperature == 0.5
    p.temperature = 0.1
    assert p.temperature == 0.10000000149011612
    p.temperature = 1
    assert p.temperature == 1.0
    assert CompletionParams(max_tokens=-1).max_tokens == -1


@pytest.mark.parametrize("kwargs", [{"max_tokens": 2**31}, {"max_tokens": 1.0}, {"max_tokens": 1.5},
                                    {"cancel_token": None}, {"messages": [1]}, {"timeout_seconds": -2**31 - 1}])
def test_completion_params_rejects(kwargs):
    with pytest.raises(TypeError):
        CompletionParams(**kwargs)


def test_completion_params_copies_its_lists():
    msgs = [ChatMessage(role="user")]
    p = CompletionParams(messages=msgs, tools=[ChatTool(name="t")])
    msgs.append(ChatMessage())
    assert len(p.messages) == 1 and p.tools[0].name == "t"
    with pytest.raises(AttributeError):
        p.cancel_token = None
    with pytest.raises(RuntimeError, match="^$"):
        p.tools = None
    with pytest.raises(RuntimeError, match="^$"):
        CompletionParams(messages=None)


def test_chat_completion():
    c = ChatCompletion()
    assert c.stop_reason == "unknown"
    assert (c.usage.prompt_tokens, c.usage.completion_tokens, c.usage.total_tokens) == (0, 0, 0)
    assert (c.message.role, c.message.content) == ("", "")
    c.message.content = "x"
    assert c.message.content == "x"
    u = c.usage
    u.total_tokens = 7
    assert c.usage.total_tokens == 7
    del c
    gc.collect()
    assert u.total_tokens == 7
    c = ChatCompletion()
    c.usage.prompt_tokens = 3
    c.usage = ChatCompletion.Usage()
    assert c.usage.prompt_tokens == 0
    with pytest.raises(RuntimeError, match="^$"):
        c.message = None
    with pytest.raises(TypeError):
        ChatCompletion(stop_reason="stop")
    with pytest.raises(TypeError):
        c.usage.total_tokens = 2**31


def test_registration():
    assert not hasattr(quillmar_engine._quillmar, "Usage")
    docs = {
        ToolCall: "A single tool invocation requested by the LLM.",
        ChatMessage: "A message in the conversation history.",
        ChatTool: "Tool definition metadata sent to the LLM.",
        CompletionParams: "Parameters for a sync LLM completion request.",
        ChatCompletion: "LLM completion response: message + token usage.",
        ChatCompletion.Usage: "Token usage statistics.",
    }
    for cls, doc in docs.items():
        assert cls.__doc__ == doc
    llm = quillmar_engine.llm
    for name in ("ToolCall", "ChatMessage", "ChatTool", "CompletionParams", "ChatCompletion", "Provider", "Tool",
                 "_CallbackThreadProvider", "ChatMessageList", "ToolCallList"):
        assert getattr(llm, name) is getattr(quillmar_engine._quillmar, name)
    assert not hasattr(llm, "ToolDecision") and not hasattr(llm, "ToolGateContext")


def test_records_can_be_subclassed():
    class Note(ChatMessage):
        pass

    p = CompletionParams(messages=[Note(role="user", content="sub")])
    assert type(p.messages[0]) is ChatMessage and p.messages[0].content == "sub"


def test_tool_is_opaque():
    assert Tool.__doc__.startswith("Abstract callable tool.")
    with pytest.raises(TypeError, match="No constructor defined"):
        Tool()

    class Mine(Tool):
        pass

    with pytest.raises(TypeError):
        Mine()
