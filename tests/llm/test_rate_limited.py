"""RateLimitedProvider: retries after 429 for engine and Python providers alike."""
import gc
import threading

import pytest

from .conftest import Reply

OK = {"choices": [{"message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}]}
HI = [{"role": "user", "content": "hi"}]


def openai(q, url):
    return q.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True)


def test_429_becomes_rate_limit_error_with_the_delay(q, server):
    server.script(Reply(status=429, headers={"Retry-After": "7"}, body={"error": {"message": "slow down"}}))
    with pytest.raises(RuntimeError, match="HTTP 429 from openai: slow down"):
        openai(q, server.url).complete(HI)


@pytest.mark.parametrize("stream", [False, True])
def test_retry_after_one_second_then_success(q, server, stream):
    server.script(Reply(status=429, headers={"Retry-After": "1"}, body={"error": {"message": "slow down"}}),
                  Reply(body=OK) if not stream else
                  Reply(events=[(None, {"choices": [{"delta": {"content": "ok"}, "finish_reason": "stop"}]})]))
    provider = q.RateLimitedProvider(openai(q, server.url), max_retries=2, default_wait_seconds=60)
    params = q.CompletionParams(messages=[q.ChatMessage(role="user", content="hi")])
    chunks = []
    completion = provider.complete_stream(params, chunks.append) if stream else provider.complete(params)
    assert completion.message.content == "ok"
    assert len(server.requests) == 2
    assert chunks == (["ok"] if stream else [])


@pytest.mark.parametrize("config, attempts", [
    ({"max_total_wait_seconds": 5}, 1),  # the asked-for 30 s would pass the total cap: give up at once
    ({"max_retries": 0}, 1),
    ({"max_retries": 2, "max_wait_seconds": 0}, 3),  # sleeps capped to nothing, retries used up
])
def test_giving_up(q, server, config, attempts):
    server.script(Reply(status=429, headers={"Retry-After": "30"}, body={"error": {"message": "busy"}}))
    provider = q.RateLimitedProvider(openai(q, server.url), **config)
    with pytest.raises(RuntimeError, match="429"):
        provider.complete(HI)
    assert len(server.requests) == attempts


def test_python_provider_is_retried_and_kept_alive(q):
    calls = []

    class Flaky(q.Provider):
        def complete(self, params):
            calls.append(threading.get_ident())
            if len(calls) < 3:
                raise q.RateLimitError("busy", retry_after_seconds=0)
            c = q.ChatCompletion()
            c.message.content = "done"
            return c

        def get_name(self):
            return "flaky"

    provider = q.RateLimitedProvider(Flaky(), max_retries=3)
    gc.collect()
    assert provider.get_name() == "flaky"
    assert provider.complete(HI).message.content == "done"
    assert len(calls) == 3


def test_other_errors_are_not_retried(q):
    calls = []

    class Broken(q.Provider):
        def complete(self, params):
            calls.append(1)
            raise KeyError("nope")

        def get_name(self):
            return "broken"

    with pytest.raises(KeyError):
        q.RateLimitedProvider(Broken(), default_wait_seconds=0).complete(HI)
    assert calls == [1]


def test_constructor_surface(q):
    assert isinstance(q.OpenAIProvider(), q.Provider)
    assert q.OpenAIProvider().get_name() == "openai"
    assert q.SchemaProvider("gemini").get_name() == "gemini"
    assert q.SchemaProvider("openai", prefer_libcurl=True).get_name() == "openai"
    for bad in ({"max_stream_line_bytes": -1}, {"timeout_seconds": 2 ** 31}):
        with pytest.raises(TypeError):
            q.OpenAIProvider(**bad)
    with pytest.raises(TypeError):
        q.SchemaProvider()
    with pytest.raises(ValueError, match="WebSocket"):
        q.SchemaProvider("claude", use_websocket=True)
    assert q.RateLimitedProvider.__doc__.startswith("Wrap a provider so a 429 backs off")
    assert q.SchemaProvider.__doc__ == (
        'Schema-driven multi-vendor provider. Built-in schemas: "openai", "openai-responses", "claude", '
        '"gemini". Pass a file path to use a custom schema.')
