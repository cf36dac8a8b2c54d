import threading

import pytest

from quillmar_engine import ChatMessage, CompletionParams, Provider, _CallbackThreadProvider


def test_streams_from_its_own_thread_without_the_interpreter_lock(params):
    provider = _CallbackThreadProvider()
    assert (provider.worker_started_without_gil, provider.worker_finished_without_gil) == (False, False)
    assert provider.complete(params).message.content == "one-two"
    assert (provider.worker_started_without_gil, provider.worker_finished_without_gil) == (False, False)
    chunks, threads = [], set()

    def on_chunk(chunk):
        chunks.append(chunk)
        threads.add(threading.get_ident())

    result = provider.complete_stream(params, on_chunk)
    assert (result.message.role, result.message.content, result.stop_reason) == ("assistant", "one-two", "unknown")
    assert chunks == ["one", "-", "two"]
    assert threading.get_ident() not in threads and len(threads) == 1
    assert provider.worker_started_without_gil is True and provider.worker_finished_without_gil is True
    assert provider.get_name() == "callback-thread-test"
    assert isinstance(provider, Provider)


def test_a_raising_callback_is_raised_after_the_join(params):
    provider = _CallbackThreadProvider()
    error = ZeroDivisionError("in callback")
    calls = []

    def fail(chunk):
        calls.append(chunk)
        raise error

    with pytest.raises(ZeroDivisionError) as info:
        provider.complete_stream(params, fail)
    assert info.value is error and calls == ["one"]
    assert provider.worker_finished_without_gil is True
    assert provider.complete_stream(params, lambda chunk: None).message.content == "one-two"


def test_a_missing_callback_is_an_error_not_a_crash(params):
    with pytest.raises(ValueError, match="chunk callback"):
        _CallbackThreadProvider().complete_stream(params, None)


def test_concurrent_streams(params):
    provider = _CallbackThreadProvider()
    results = []

    def stream():
        got = []
        provider.complete_stream(params, got.append)
        results.append(got)

    threads = [threading.Thread(target=stream) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [["one", "-", "two"]] * 6


def test_a_python_provider_called_from_the_worker_thread(params, echo):
    provider = _CallbackThreadProvider()
    answers = []

    def on_chunk(chunk):
        request = CompletionParams(messages=[ChatMessage(content=chunk)])
        answers.append((threading.get_ident(), Provider.complete(echo, request).message.content))

    provider.complete_stream(params, on_chunk)
    assert [a for _, a in answers] == ["echo:one", "echo:-", "echo:two"]
    assert len({t for t, _ in answers}) == 1 and answers[0][0] != threading.get_ident()
    assert provider.worker_finished_without_gil is True
