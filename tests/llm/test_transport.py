"""The HTTP transport under the providers: TLS, loopback-only plain text, redirects, limits."""
import json

import pytest

from .conftest import Reply

KEY = "sk-secret-key-987"
OK = {"choices": [{"message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}]}


def openai(q, url, **kwargs):
    kwargs.setdefault("allow_insecure_loopback", True)
    return q.OpenAIProvider(api_key=KEY, base_url=url, **kwargs)


def test_self_signed_certificate_is_refused(q, self_signed_server):
    with pytest.raises(RuntimeError, match="TLS handshake"):
        openai(q, self_signed_server.url).complete([{"role": "user", "content": "hi"}])
    assert self_signed_server.requests == []


def test_plain_http_needs_the_loopback_opt_in(q, server):
    with pytest.raises(RuntimeError, match="plain http"):
        openai(q, server.url, allow_insecure_loopback=False).complete([{"role": "user", "content": "hi"}])
    assert server.requests == []


def test_cross_origin_redirect_drops_the_key(q, server, second_server):
    target = second_server.url + "/v1/chat/completions"
    server.script(Reply(status=307, headers={"Location": target}, body={}))
    second_server.script(Reply(body=OK))
    completion = openai(q, server.url).complete([{"role": "user", "content": "hi"}])
    assert completion.message.content == "ok"
    assert server.requests[0]["headers"]["Authorization"] == "Bearer " + KEY
    assert "Authorization" not in second_server.requests[0]["headers"]
    assert second_server.requests[0]["body"]["messages"] == [{"role": "user", "content": "hi"}]


@pytest.mark.parametrize("reply, message", [
    (Reply(headers={f"X-Header-{i}": "v" for i in range(10_000)}, body=OK),
     "^HTTP response header section exceeds 65536 bytes$"),
    (Reply(status=307, headers={"Location": "/v1/chat/completions"}, body={}), "^too many HTTP redirects \\(limit 5\\)$"),
], ids=["many headers", "redirect loop"])
def test_transport_limits_name_themselves(q, server, reply, message):
    server.script(reply)
    with pytest.raises(RuntimeError, match=message):
        openai(q, server.url).complete([{"role": "user", "content": "hi"}])


@pytest.mark.parametrize("reply", [
    Reply(status=500, raw=b"x" * 290 + KEY.encode() + b" was refused"),  # the key straddles the 300-byte cut
    Reply(status=500, raw=("unknown key " + KEY[:-3]).encode()),
    Reply(status=401, body={"error": {"message": "Incorrect API key provided: " + KEY[2:] + "."}}),
], ids=["cut", "raw fragment", "message fragment"])
def test_a_key_echoed_by_an_error_reply_is_redacted(q, server, reply):
    server.script(reply)
    with pytest.raises(RuntimeError, match="^HTTP (500|401) from openai: ") as caught:
        openai(q, server.url).complete([{"role": "user", "content": "hi"}])
    text = str(caught.value)
    assert "[redacted]" in text
    assert not any(KEY[at:at + 8] in text for at in range(len(KEY) - 7))


@pytest.mark.parametrize("kwargs", [
    {"base_url_override": "http://127.0.0.1:1/x\r\nX-Injected: 1"},
    {"auth_header_override": "X-Key\r\nX-Injected"},
    {"auth_prefix_override": "Token\n"},
    {"api_key": "abc\r\ndef"},
])
def test_header_injection_is_refused(q, kwargs):
    with pytest.raises(ValueError) as info:
        q.SchemaProvider("openai", **kwargs)
    assert "abc" not in str(info.value)


@pytest.mark.parametrize("reply, limits, message", [
    (Reply(events=[(None, {"choices": [{"delta": {"content": "x" * 5000}}]})]),
     {"max_stream_line_bytes": 1024}, "line"),
    (Reply(events=[(None, {"choices": [{"delta": {"content": "x" * 500}}]})] * 20),
     {"max_stream_response_bytes": 4096}, "exceeds"),
    (Reply(body={"choices": [{"message": {"content": "x" * 10000}}]}),
     {"max_stream_response_bytes": 4096}, "exceeds"),
])
def test_response_limits(q, server, reply, limits, message):
    server.script(reply)
    provider = openai(q, server.url, **limits)
    params = q.CompletionParams(messages=[q.ChatMessage(role="user", content="hi")])
    with pytest.raises(RuntimeError, match=message):
        if reply.events is not None:
            provider.complete_stream(params, None)
        else:
            provider.complete(params)


def test_auth_overrides_and_custom_headers(q, server):
    server.script(Reply(body=OK))
    provider = q.SchemaProvider("openai", api_key=KEY, base_url_override=server.url, allow_insecure_loopback=True,
                                auth_header_override="api-key", auth_prefix_override="Key ")
    provider.complete([{"role": "user", "content": "hi"}])
    headers = server.requests[0]["headers"]
    assert headers["api-key"] == "Key " + KEY and "Authorization" not in headers


def test_custom_schema_file(q, server, tmp_path):
    schema = {
        "name": "acme",
        "endpoint": "/chat/{model}",
        "auth": {"header": "X-Acme-Key", "prefix": ""},
        "headers": {"X-Acme-Version": "7"},
        "request": {
            "messages": {
                "path": "turns",
                "roles": {"user": "human", "assistant": "bot"},
                "system": {"path": "preamble", "value": "$text"},
                "message": {"speaker": "$role", "say": "$text"},
                "tool_call": {"placement": "member", "template": {"call": "$name", "with": "$arguments_json"}},
                "tool_result": {"placement": "message", "template": {"speaker": "tool", "say": "$text"}},
            },
            "tools": {"path": "abilities", "template": {"id": "$name", "schema": "$parameters"}},
            "temperature": "options.heat",
            "max_tokens": {"path": "options.limit", "default": 64},
            "stream": {"live": True},
        },
        "response": {
            "text": "reply.lines.*",
            "tool_calls": {"each": "reply.actions.*", "id": "ref", "name": "do", "arguments": "args"},
            "stop_reason": "why",
            "usage": {"prompt_tokens": "cost.in", "completion_tokens": "cost.out"},
        },
        "stream": {"rules": [
            {"when": {"$event": "say"}, "text": "piece"},
            {"when": {"$event": "end"}, "stop_reason": "why"},
        ]},
        "error_message": ["problem"],
    }
    path = tmp_path / "acme.json"
    path.write_text(json.dumps(schema))
    provider = q.SchemaProvider(str(path), api_key=KEY, base_url_override=server.url, allow_insecure_loopback=True,
                                default_model="rocket")
    assert provider.get_name() == "acme"
    server.script(
        Reply(body={"reply": {"lines": ["a", "b"], "actions": [{"ref": "r1", "do": "jump", "args": {"h": 2}}]},
                    "why": "done", "cost": {"in": 4, "out": 2}}),
        Reply(events=[("say", {"piece": "x"}), ("noise", {"piece": "?"}), ("say", {"piece": "y"}),
                      ("end", {"why": "finished"})]),
        Reply(status=400, body={"problem": "bad turn"}),
    )
    params = q.CompletionParams(messages=[q.ChatMessage(role="system", content="Rules."),
                                          q.ChatMessage(role="user", content="go")],
                                tools=[q.ChatTool(name="jump", parameters={"type": "object"})], temperature=0.25)
    completion = provider.complete(params)
    request = server.requests[0]
    assert request["path"] == "/chat/rocket"
    assert request["headers"]["X-Acme-Key"] == KEY and request["headers"]["X-Acme-Version"] == "7"
    assert request["body"] == {"turns": [{"speaker": "human", "say": "go"}],
                               "abilities": [{"id": "jump", "schema": {"type": "object"}}],
                               "options": {"heat": 0.25, "limit": 64}, "preamble": "Rules."}
    assert completion.message.content == "ab" and completion.stop_reason == "done"
    assert [(c.id, c.name, c.arguments) for c in completion.message.tool_calls] == [("r1", "jump", '{"h":2}')]
    assert (completion.usage.prompt_tokens, completion.usage.completion_tokens, completion.usage.total_tokens) == (
        4, 2, 6)

    chunks = []
    streamed = provider.complete_stream(params, chunks.append)
    assert server.requests[1]["body"]["live"] is True
    assert chunks == ["x", "y"] and streamed.message.content == "xy" and streamed.stop_reason == "finished"

    with pytest.raises(RuntimeError, match="HTTP 400 from acme: bad turn"):
        provider.complete(params)


@pytest.mark.parametrize("content, message", [
    ("{not json", "not valid JSON"),
    ('{"name": "x"}', "endpoint"),
    ('{"endpoint": "/x", "request": {}, "response": {}}', "messages"),
])
def test_malformed_schema_files_are_refused(q, tmp_path, content, message):
    path = tmp_path / "bad.json"
    path.write_text(content)
    with pytest.raises(ValueError, match=message):
        q.SchemaProvider(str(path))
    with pytest.raises(ValueError, match="unknown schema"):
        q.SchemaProvider(str(tmp_path / "missing.json"))


@pytest.mark.parametrize("limits", [{"timeout_seconds": 1}, {"per_call_timeout": 1}])
def test_a_silent_server_times_out(q, server, limits):
    import threading

    hold = threading.Event()
    server.script(Reply(hold=hold))
    provider = openai(q, server.url, timeout_seconds=limits.get("timeout_seconds", 0))
    params = q.CompletionParams(messages=[q.ChatMessage(role="user", content="hi")],
                                timeout_seconds=limits.get("per_call_timeout", -1))
    try:
        with pytest.raises(RuntimeError, match="timed out"):
            provider.complete(params)
        assert not server.answered.is_set()
    finally:
        hold.set()
