"""Each built-in wire format against a local server: the request it sends and the replies it reads."""
import json
import re

import pytest

from .conftest import Reply

KEY = "sk-test-0123456789"
IMAGE = "https://img.example/cat.png"


def conversation(q):
    return q.CompletionParams(
        model="m1",
        messages=[
            q.ChatMessage(role="system", content="Be brief."),
            q.ChatMessage(role="user", content="Look it up", image_urls=[IMAGE]),
            q.ChatMessage(role="assistant", content="", tool_calls=[q.ToolCall("c0", "lookup", '{"q": 0}')]),
            q.ChatMessage(role="tool", content="42", tool_call_id="c0"),
        ],
        tools=[q.ChatTool(name="lookup", description="Find a value",
                          parameters={"type": "object", "properties": {"q": {"type": "integer"}}})],
        temperature=0.5,
        max_tokens=100,
    )


def check_openai(request, stream):
    assert request["path"] == "/v1/chat/completions"
    assert request["headers"]["Authorization"] == "Bearer " + KEY
    body = request["body"]
    assert body["model"] == "m1" and body["temperature"] == 0.5 and body["max_tokens"] == 100
    assert body["messages"][0] == {"role": "system", "content": "Be brief."}
    assert body["messages"][1]["content"] == [{"type": "text", "text": "Look it up"},
                                              {"type": "image_url", "image_url": {"url": IMAGE}}]
    assert body["messages"][2]["tool_calls"] == [
        {"id": "c0", "type": "function", "function": {"name": "lookup", "arguments": '{"q": 0}'}}]
    assert body["messages"][3] == {"role": "tool", "tool_call_id": "c0", "content": "42"}
    assert body["tools"][0]["type"] == "function" and body["tools"][0]["function"]["name"] == "lookup"
    assert body["tools"][0]["function"]["parameters"]["properties"] == {"q": {"type": "integer"}}
    assert body.get("stream", False) is stream


def check_responses(request, stream):
    assert request["path"] == "/v1/responses"
    assert request["headers"]["Authorization"] == "Bearer " + KEY
    body = request["body"]
    assert body["instructions"] == "Be brief." and body["max_output_tokens"] == 100
    assert body["input"] == [
        {"role": "user", "content": [{"type": "input_text", "text": "Look it up"},
                                     {"type": "input_image", "image_url": IMAGE}]},
        {"type": "function_call", "call_id": "c0", "name": "lookup", "arguments": '{"q": 0}'},
        {"type": "function_call_output", "call_id": "c0", "output": "42"},
    ]
    assert body["tools"][0]["name"] == "lookup" and body["tools"][0]["type"] == "function"
    assert body.get("stream", False) is stream


def check_claude(request, stream):
    assert request["path"] == "/v1/messages"
    headers = request["headers"]
    assert headers["x-api-key"] == KEY and headers["anthropic-version"] and "Authorization" not in headers
    body = request["body"]
    assert body["system"] == "Be brief." and body["max_tokens"] == 100 and body["temperature"] == 0.5
    assert body["messages"] == [
        {"role": "user", "content": [{"type": "text", "text": "Look it up"},
                                     {"type": "image", "source": {"type": "url", "url": IMAGE}}]},
        {"role": "assistant", "content": [{"type": "tool_use", "id": "c0", "name": "lookup", "input": {"q": 0}}]},
        {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c0", "content": "42",
                                      "is_error": False}]},
    ]
    assert body["tools"][0]["name"] == "lookup" and "input_schema" in body["tools"][0]
    assert body.get("stream", False) is stream


def check_gemini(request, stream):
    expected = "/v1beta/models/m1:streamGenerateContent?alt=sse" if stream else "/v1beta/models/m1:generateContent"
    assert request["path"] == expected
    assert request["headers"]["x-goog-api-key"] == KEY and "Authorization" not in request["headers"]
    body = request["body"]
    assert body["systemInstruction"] == {"parts": [{"text": "Be brief."}]}
    assert body["contents"] == [
        {"role": "user", "parts": [{"text": "Look it up"},
                                   {"file_data": {"mime_type": "image/png", "file_uri": IMAGE}}]},
        {"role": "model", "parts": [{"functionCall": {"name": "lookup", "args": {"q": 0}}}]},
        {"role": "user", "parts": [{"functionResponse": {"name": "lookup", "response": {"output": "42"}}}]},
    ]
    assert body["tools"] == [{"functionDeclarations": [
        {"name": "lookup", "description": "Find a value",
         "parameters": {"type": "object", "properties": {"q": {"type": "integer"}}}}]}]
    assert body["generationConfig"] == {"temperature": 0.5, "maxOutputTokens": 100}
    assert "model" not in body


OPENAI_REPLY = {
    "choices": [{"message": {"role": "assistant", "content": "Hi", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "lookup", "arguments": '{"q": 1}'}}]},
        "finish_reason": "tool_calls"}],
    "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8},
}
OPENAI_EVENTS = [
    (None, {"choices": [{"delta": {"role": "assistant", "content": "H"}}]}),
    (None, {"choices": [{"delta": {"content": "i"}}]}),
    (None, {"choices": [{"delta": {"tool_calls": [
        {"index": 0, "id": "c1", "type": "function", "function": {"name": "lookup", "arguments": '{"q"'}}]}}]}),
    (None, {"choices": [{"delta": {"tool_calls": [{"index": 0, "function": {"arguments": ": 1}"}}]},
                         "finish_reason": "tool_calls"}]}),
    (None, {"choices": [], "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}}),
    (None, "[DONE]"),
]
RESPONSES_REPLY = {
    "status": "completed",
    "output": [{"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Hi"}]},
               {"type": "function_call", "call_id": "c1", "name": "lookup", "arguments": '{"q": 1}'}],
    "usage": {"input_tokens": 5, "output_tokens": 3, "total_tokens": 8},
}
RESPONSES_EVENTS = [
    (kind, dict(data, type=kind)) for kind, data in [
        ("response.created", {"response": {"status": "in_progress"}}),
        ("response.output_text.delta", {"output_index": 0, "delta": "H"}),
        ("response.output_text.delta", {"output_index": 0, "delta": "i"}),
        ("response.output_item.added", {"output_index": 1, "item": {
            "type": "function_call", "call_id": "c1", "name": "lookup", "arguments": ""}}),
        ("response.function_call_arguments.delta", {"output_index": 1, "delta": '{"q"'}),
        ("response.function_call_arguments.delta", {"output_index": 1, "delta": ": 1}"}),
        ("response.completed", {"response": {"status": "completed", "usage": {
            "input_tokens": 5, "output_tokens": 3, "total_tokens": 8}}}),
    ]
]
CLAUDE_REPLY = {
    "content": [{"type": "text", "text": "Hi"}, {"type": "tool_use", "id": "c1", "name": "lookup", "input": {"q": 1}}],
    "stop_reason": "tool_use",
    "usage": {"input_tokens": 5, "output_tokens": 3},
}
CLAUDE_EVENTS = [
    (kind, dict(data, type=kind)) for kind, data in [
        ("message_start", {"message": {"usage": {"input_tokens": 5, "output_tokens": 1}}}),
        ("content_block_start", {"index": 0, "content_block": {"type": "text", "text": ""}}),
        ("ping", {}),
        ("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": "H"}}),
        ("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": "i"}}),
        ("content_block_stop", {"index": 0}),
        ("content_block_start", {"index": 1, "content_block": {"type": "tool_use", "id": "c1", "name": "lookup",
                                                               "input": {}}}),
        ("content_block_delta", {"index": 1, "delta": {"type": "input_json_delta", "partial_json": '{"q"'}}),
        ("content_block_delta", {"index": 1, "delta": {"type": "input_json_delta", "partial_json": ": 1}"}}),
        ("content_block_stop", {"index": 1}),
        ("message_delta", {"delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 3}}),
        ("message_stop", {}),
    ]
]
GEMINI_USAGE = {"promptTokenCount": 5, "candidatesTokenCount": 3, "totalTokenCount": 8}
GEMINI_REPLY = {
    "candidates": [{"content": {"role": "model", "parts": [
        {"text": "Hi"}, {"functionCall": {"name": "lookup", "args": {"q": 1}}}]}, "finishReason": "STOP"}],
    "usageMetadata": GEMINI_USAGE,
}
GEMINI_EVENTS = [
    (None, {"candidates": [{"content": {"role": "model", "parts": [{"text": "H"}]}}]}),
    (None, {"candidates": [{"content": {"role": "model", "parts": [{"text": "i"}]}}]}),
    (None, {"candidates": [{"content": {"role": "model", "parts": [
        {"functionCall": {"name": "lookup", "args": {"q": 1}}}]}, "finishReason": "STOP"}],
        "usageMetadata": GEMINI_USAGE}),
]

MADE_UP_ID = re.compile(r"call_[0-9a-f]{32}")  # the id of a call the reply gives none

VENDORS = {
    # name: (provider factory, request check, JSON reply, stream events, stop reason, tool call id)
    "OpenAIProvider": (lambda q, url: q.OpenAIProvider(api_key=KEY, base_url=url, allow_insecure_loopback=True),
                       check_openai, OPENAI_REPLY, OPENAI_EVENTS, "tool_calls", "c1"),
    "openai": (lambda q, url: q.SchemaProvider("openai", api_key=KEY, base_url_override=url,
                                               allow_insecure_loopback=True),
               check_openai, OPENAI_REPLY, OPENAI_EVENTS, "tool_calls", "c1"),
    "openai-responses": (lambda q, url: q.SchemaProvider("openai-responses", api_key=KEY, base_url_override=url,
                                                         allow_insecure_loopback=True),
                         check_responses, RESPONSES_REPLY, RESPONSES_EVENTS, "completed", "c1"),
    "claude": (lambda q, url: q.SchemaProvider("claude", api_key=KEY, base_url_override=url,
                                               allow_insecure_loopback=True),
               check_claude, CLAUDE_REPLY, CLAUDE_EVENTS, "tool_use", "c1"),
    "gemini": (lambda q, url: q.SchemaProvider("gemini", api_key=KEY, base_url_override=url,
                                               allow_insecure_loopback=True),
               check_gemini, GEMINI_REPLY, GEMINI_EVENTS, "STOP", MADE_UP_ID),
}


def check_completion(completion, stop_reason, call_id):
    assert completion.message.role == "assistant"
    assert completion.message.content == "Hi"
    [call] = completion.message.tool_calls
    assert (call.name, json.loads(call.arguments)) == ("lookup", {"q": 1})
    assert re.fullmatch(call_id, call.id) if isinstance(call_id, re.Pattern) else call.id == call_id
    assert completion.stop_reason == stop_reason
    usage = completion.usage
    assert (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens) == (5, 3, 8)


@pytest.mark.parametrize("vendor", list(VENDORS))
def test_json_reply(q, server, vendor):
    make, check, reply, _, stop_reason, call_id = VENDORS[vendor]
    server.script(Reply(body=reply))
    completion = make(q, server.url).complete(conversation(q))
    check(server.requests[0], stream=False)
    check_completion(completion, stop_reason, call_id)


@pytest.mark.parametrize("vendor", list(VENDORS))
def test_streamed_reply(q, server, vendor):
    make, check, _, events, stop_reason, call_id = VENDORS[vendor]
    server.script(Reply(events=events))
    chunks = []
    completion = make(q, server.url).complete_stream(conversation(q), chunks.append)
    check(server.requests[0], stream=True)
    assert chunks == ["H", "i"]
    check_completion(completion, stop_reason, call_id)


@pytest.mark.parametrize("vendor", list(VENDORS))
def test_http_error_carries_status_and_message_but_not_the_key(q, server, vendor):
    make = VENDORS[vendor][0]
    server.script(Reply(status=401, body={"error": {"message": f"Incorrect API key provided: {KEY}"}}))
    with pytest.raises(RuntimeError) as info:
        make(q, server.url).complete(conversation(q))
    text = str(info.value)
    assert "401" in text and "Incorrect API key provided" in text
    assert KEY not in text


def test_max_tokens_and_routing(q, server):
    server.script(Reply(body=OPENAI_REPLY))
    provider = q.OpenAIProvider(api_key=KEY, base_url=server.url, allow_insecure_loopback=True,
                                provider_routing={"order": ["x"]})
    provider.complete([{"role": "user", "content": "hi"}])
    body = server.requests[0]["body"]
    assert "max_tokens" not in body and body["provider"] == {"order": ["x"]}
    assert body["model"] == "gpt-4o-mini"
    q.SchemaProvider("claude", base_url_override=server.url, allow_insecure_loopback=True).complete(
        [{"role": "user", "content": "hi"}])
    assert server.requests[1]["body"]["max_tokens"] > 0  # the vendor requires one


def test_data_url_images_become_inline_parts(q, server):
    server.script(Reply(body=CLAUDE_REPLY))
    message = q.ChatMessage(role="user", content="see", image_urls=["data:image/png;base64,AAAA"])
    q.SchemaProvider("claude", base_url_override=server.url, allow_insecure_loopback=True).complete([message])
    assert server.requests[0]["body"]["messages"][0]["content"][1] == {
        "type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "AAAA"}}


def test_websocket_transport(q, ws_server):
    ws_server.messages = [data for _, data in RESPONSES_EVENTS]
    provider = q.SchemaProvider("openai-responses", api_key=KEY, base_url_override=ws_server.url,
                                allow_insecure_loopback=True, use_websocket=True)
    chunks = []
    completion = provider.complete_stream(conversation(q), chunks.append)
    assert chunks == ["H", "i"]
    check_completion(completion, "completed", "c1")
    request = ws_server.requests[0]
    assert request["path"] == "/v1/responses" and request["masked"]
    assert request["headers"]["authorization"] == "Bearer " + KEY
    body = request["body"]
    assert body["type"] == "response.create" and "stream" not in body
    check_responses({"path": request["path"], "headers": {"Authorization": "Bearer " + KEY},
                     "body": dict(body, stream=True)}, stream=True)
    assert ws_server.closed_cleanly.wait(5)
    # A plain complete() over the socket reads the same events.
    assert provider.complete(conversation(q)).message.content == "Hi"


@pytest.mark.parametrize("setup, error, message", [
    ({"refuse": (429, {"error": {"message": "later"}})}, RuntimeError, "HTTP 429 from openai-responses: later"),
    ({"messages": [{"type": "response.output_text.delta", "delta": "x" * 3000}]}, RuntimeError, "exceeds 1024"),
    ({"messages": [{"type": "error", "message": "boom"}]}, RuntimeError, "openai-responses stream error: boom"),
])
def test_websocket_failures(q, ws_server, setup, error, message):
    for name, value in setup.items():
        setattr(ws_server, name, value)
    provider = q.SchemaProvider("openai-responses", base_url_override=ws_server.url, allow_insecure_loopback=True,
                                use_websocket=True, ws_max_frame_payload_bytes=1024,
                                ws_max_message_payload_bytes=2048)
    with pytest.raises(error, match=message):
        provider.complete([{"role": "user", "content": "hi"}])


@pytest.mark.parametrize("sent", [[None, None], ["call_2", None], [None, "call_1"]],
                         ids=["no ids", "an earlier call has one", "a later call has one"])
@pytest.mark.parametrize("stream", [False, True], ids=["json", "stream"])
def test_a_call_without_an_id_gets_a_random_one(q, server, sent, stream):
    """Ids made up for the calls of one reply and of the next never repeat."""
    calls = [dict({"index": i, "type": "function", "function": {"name": f"f{i}", "arguments": "{}"}},
                  **({"id": call_id} if call_id else {})) for i, call_id in enumerate(sent)]
    made_up = set()
    for _ in range(2):
        if stream:
            server.script(Reply(events=[(None, {"choices": [{"delta": {"tool_calls": [call]}}]}) for call in calls]))
        else:
            server.script(Reply(body={"choices": [{"message": {"tool_calls": calls}, "finish_reason": "tool_calls"}]}))
        provider = q.SchemaProvider("openai", base_url_override=server.url, allow_insecure_loopback=True)
        params = q.CompletionParams(model="m", messages=[q.ChatMessage(role="user", content="hi")])
        completion = provider.complete_stream(params, None) if stream else provider.complete(params)
        got = completion.message.tool_calls
        assert [c.name for c in got] == [f"f{i}" for i in range(len(sent))]
        for call, given in zip(got, sent):
            if given:
                assert call.id == given
            else:
                assert MADE_UP_ID.fullmatch(call.id) and call.id not in made_up
                made_up.add(call.id)
    assert len(made_up) == 2 * sent.count(None)


@pytest.mark.parametrize("schema, reply, path, opened", [
    ("claude", CLAUDE_REPLY, "messages", {"role": "user", "content": [{"type": "text", "text": "(continued)"}]}),
    ("gemini", GEMINI_REPLY, "contents", {"role": "user", "parts": [{"text": "(continued)"}]}),
    ("openai", OPENAI_REPLY, "messages", None)])
def test_a_vendor_that_needs_a_user_message_first_gets_one(q, server, schema, reply, path, opened):
    """Claude and Gemini refuse a conversation that opens with the assistant (a history window cut after
    a user message, a greeting the host wrote): it opens with "(continued)"; others take it as it is."""
    server.script(Reply(body=reply), Reply(body=reply))
    provider = q.SchemaProvider(schema, base_url_override=server.url, allow_insecure_loopback=True)
    provider.complete([{"role": "system", "content": "Be brief."}, {"role": "assistant", "content": "Hello!"},
                       {"role": "user", "content": "hi"}])
    provider.complete([{"role": "system", "content": "Be brief."}, {"role": "user", "content": "hi"}])
    first, second = ([m["role"] for m in request["body"][path]] for request in server.requests)
    if opened is None:
        assert (first, second) == (["system", "assistant", "user"], ["system", "user"])
    else:
        assert (first, second) == (["user", first[1], "user"], ["user"]) and first[1] in ("assistant", "model")
        assert server.requests[0]["body"][path][0] == opened
