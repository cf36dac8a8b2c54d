import inspect
import sys
import threading

import pytest

from quillmar_engine import (ChatCompletion, ChatMessage, ChatTool, CompletionParams, Provider, RateLimitError,
                             _CallbackThreadProvider)


def test_python_provider_through_the_engine(echo, params):
    result = Provider.complete(echo, params)
    assert isinstance(result, ChatCompletion)
    assert (result.message.role, result.message.content, result.stop_reason) == ("assistant", "echo:hi", "unknown")
    received = echo.seen[0]
    assert received is not params and received.model == "m"
    received.messages[0].content = "changed"
    assert params.messages[0].content == "hi"
    assert Provider.get_name(echo) == "echo"


def test_stream_falls_back_to_complete_as_one_chunk(echo, params, make_completion):
    chunks = []
    result = Provider.complete_stream(echo, params, chunks.append)
    assert chunks == ["echo:hi"] and result.message.content == "echo:hi"
    assert Provider.complete_stream(echo, params, None).message.content == "echo:hi"

    class Silent(Provider):
        def complete(self, params):
            return make_completion("")

        def get_name(self):
            return "silent"

    Provider.complete_stream(Silent(), params, chunks.append)
    assert chunks == ["echo:hi"]


def test_providers_run_from_several_python_threads(echo):
    results = {}

    def call(i):
        p = CompletionParams(messages=[ChatMessage(content=str(i))])
        results[i] = Provider.complete(echo, p).message.content

    threads = [threading.Thread(target=call, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: f"echo:{i}" for i in range(8)}


def test_complete_from_messages_and_tools(echo):
    Provider.complete(echo, [{"role": "user", "content": "hi"}, ChatMessage(role="tool", tool_name="t"), {"x": 1}])
    sent = echo.seen[-1]
    assert [(m.role, m.content, m.tool_call_id, m.tool_name) for m in sent.messages] == [
        ("user", "hi", "", ""), ("tool", "", "", "t"), ("", "", "", "")]
    assert (sent.max_tokens, sent.temperature, sent.model, len(sent.tools)) == (-1, 0.699999988079071, "", 0)
    Provider.complete(echo, [[("role", b"user")]], model="gpt", temperature=0.25, max_tokens=9,
                      tools=[{"name": "a"}, {"name": "b", "parameters": {"type": "object"}}, ChatTool(name="c")])
    sent = echo.seen[-1]
    assert sent.messages[0].role == "user" and (sent.model, sent.temperature, sent.max_tokens) == ("gpt", 0.25, 9)
    assert [(t.name, t.parameters) for t in sent.tools] == [("a", None), ("b", {"type": "object"}), ("c", {})]


@pytest.mark.parametrize("messages, error", [
    ([5], TypeError),
    (["ab"], ValueError),
    ([{"role": 5}], RuntimeError),
    (None, TypeError),
    ({"role": "user"}, TypeError),
])
def test_complete_rejects_bad_messages(echo, messages, error):
    with pytest.raises(error):
        Provider.complete(echo, messages)
    assert echo.seen == []


def test_complete_rejects_bad_tools(echo):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        Provider.complete(echo, [], tools=[{"name": 1}])
    with pytest.raises(RuntimeError, match="Unable to cast"):
        Provider.complete(echo, [], tools=[{"parameters": 10**400}])
    assert echo.seen == []


def test_bare_provider(params):
    with pytest.raises(RuntimeError, match='^Tried to call pure virtual function "quillmar::Provider::get_name"$'):
        Provider().get_name()
    with pytest.raises(RuntimeError):
        Provider().complete(params)


def test_base_complete_does_not_recurse(params):
    class CallsBase(Provider):
        calls = 0

        def complete(self, params):
            CallsBase.calls += 1
            return Provider.complete(self, params)

        def get_name(self):
            return "base"

    with pytest.raises(RuntimeError):
        Provider.complete(CallsBase(), params)
    assert CallsBase.calls == 1


def test_subclass_must_call_base_init():
    class NoInit(Provider):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__"):
        NoInit()


@pytest.mark.parametrize("result, returned", [(None, "NoneType"), ("text", "str"), (ChatMessage(), "ChatMessage"),
                                              ({"content": "hi"}, "dict")])
def test_override_returning_the_wrong_type(params, result, returned):
    class Wrong(Provider):
        def complete(self, params):
            return result

        def complete_stream(self, params, on_chunk):
            return result

        def get_name(self):
            return 5

    for call, method in [(lambda: Provider.complete(Wrong(), params), "complete"),
                         (lambda: Provider.complete_stream(Wrong(), params, None), "complete_stream")]:
        with pytest.raises(RuntimeError, match="Unable to cast Python instance of type") as caught:
            call()
        assert str(caught.value.__cause__) == (
            f"provider {Wrong.__qualname__}.{method} returned {returned}; it must return a ChatCompletion")
    with pytest.raises(RuntimeError, match="Unable to cast"):
        Provider.get_name(Wrong())


def test_async_complete_is_refused_and_closed(params):
    made = []

    class Async(Provider):
        async def complete(self, params):
            return ChatCompletion()

    class Recording(Async):
        def complete(self, params):
            made.append(Async.complete(self, params))
            return made[-1]

    for provider in (Async(), Recording()):
        with pytest.raises(RuntimeError, match="<class 'coroutine'>") as caught:
            Provider.complete(provider, params)
        assert "must return a ChatCompletion (define it with def, not async def" in str(caught.value.__cause__)
    assert inspect.getcoroutinestate(made[0]) == inspect.CORO_CLOSED


def raising(exc):
    class Raises(Provider):
        def complete(self, params):
            raise exc

        def complete_stream(self, params, on_chunk):
            raise exc

        def get_name(self):
            return "raises"

    return Raises()


def test_other_errors_come_back_as_the_same_object(params):
    error = KeyError("boom")
    with pytest.raises(KeyError) as info:
        Provider.complete(raising(error), params)
    assert info.value is error


class DeniedRateLimit(RateLimitError):
    def __init__(self, message):
        Exception.__init__(self, message)


class DelayProperty(RateLimitError):
    reads = []

    def __init__(self, delay):
        super().__init__("slow")
        self._delay = delay

    @property
    def retry_after_seconds(self):
        DelayProperty.reads.append(self._delay)
        if isinstance(self._delay, Exception):
            raise self._delay
        return self._delay

    @retry_after_seconds.setter
    def retry_after_seconds(self, value):
        pass


@pytest.mark.parametrize("error, expected", [
    (RateLimitError("slow down", retry_after_seconds=5), (RuntimeError, "^slow down$")),
    (RateLimitError("slow down"), (RuntimeError, "^slow down$")),
    (DeniedRateLimit("no delay attribute"), (RuntimeError, "^no delay attribute$")),
    (RateLimitError("half", retry_after_seconds=2.5), (RuntimeError, "^Unable to cast Python instance of type")),
    (RateLimitError("huge", retry_after_seconds=2**40), (RuntimeError, "^Unable to cast Python instance of type")),
    (DelayProperty(7), (RuntimeError, "^slow$")),
    (DelayProperty(ValueError("unreadable")), (ValueError, "^unreadable$")),
])
def test_rate_limit_errors_become_the_engines(params, error, expected):
    kind, message = expected
    with pytest.raises(kind, match=message) as info:
        Provider.complete(raising(error), params)
    assert info.value is not error
    assert not isinstance(info.value, RateLimitError)


def test_rate_limit_delay_is_read_from_the_exception(params):
    DelayProperty.reads.clear()
    with pytest.raises(RuntimeError):
        Provider.complete(raising(DelayProperty(3)), params)
    assert DelayProperty.reads == [3]


def test_rate_limit_error_from_stream_override_is_not_translated(params):
    error = RateLimitError("stream", retry_after_seconds=1)
    with pytest.raises(RateLimitError) as info:
        Provider.complete_stream(raising(error), params, None)
    assert info.value is error


def test_without_the_package_class_nothing_is_translated(params, monkeypatch):
    error = RateLimitError("plain", retry_after_seconds=1)
    monkeypatch.delattr(sys.modules["quillmar_engine"], "RateLimitError")
    with pytest.raises(RateLimitError) as info:
        Provider.complete(raising(error), params)
    assert info.value is error


class Streams(Provider):
    def __init__(self, chunks):
        super().__init__()
        self.chunks = chunks
        self.forward = None

    def complete_stream(self, params, on_chunk):
        self.forward = on_chunk
        for chunk in self.chunks:
            on_chunk(chunk)
        result = ChatCompletion()
        result.message.content = "streamed"
        return result

    def get_name(self):
        return "streams"


def test_stream_override_forwards_chunks(params):
    provider = Streams(["a", b"b", bytearray(b"c")])
    got = []
    assert Provider.complete_stream(provider, params, got.append).message.content == "streamed"
    assert got == ["a", "b", "c"]
    with pytest.raises(RuntimeError, match="after complete_stream returned"):
        provider.forward("late")
    assert got == ["a", "b", "c"]


@pytest.mark.parametrize("chunks, on_chunk, error", [
    ([5], lambda chunk: None, TypeError),
    (["a"], None, RuntimeError),
])
def test_stream_override_chunk_errors(params, chunks, on_chunk, error):
    with pytest.raises(error):
        Provider.complete_stream(Streams(chunks), params, on_chunk)


def test_chunk_callback_errors_come_back_unchanged(params, echo):
    error = LookupError("callback failed")

    def fail(chunk):
        raise error

    for provider in (Streams(["a"]), echo):
        with pytest.raises(LookupError) as info:
            Provider.complete_stream(provider, params, fail)
        assert info.value is error


def test_chunks_from_another_python_thread_are_delivered_before_return(params):
    class Threaded(Provider):
        def complete_stream(self, params, on_chunk):
            worker = threading.Thread(target=lambda: [on_chunk(str(i)) for i in range(50)])
            worker.start()
            worker.join()
            return ChatCompletion()

        def get_name(self):
            return "threaded"

    got = []
    Provider.complete_stream(Threaded(), params, got.append)
    assert got == [str(i) for i in range(50)]


def test_docstring_and_inheritance():
    assert Provider.__doc__.startswith("Abstract LLM provider.")
    assert len(Provider.__doc__) == 358
    assert issubclass(_CallbackThreadProvider, Provider)
