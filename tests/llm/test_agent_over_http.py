"""An llm_call + tool_dispatch agent loop against a local OpenAI-compatible endpoint, streaming tokens."""
import json

from tests.agent_graph import agent_graph
from tests.llm.conftest import Reply

GRAPH = agent_graph("http-agent")


def chunk(delta=None, finish=None, usage=None):
    body = {"choices": [] if delta is None and finish is None else [{"index": 0, "delta": delta or {},
                                                                      "finish_reason": finish}]}
    if usage:
        body["usage"] = {"prompt_tokens": usage[0], "completion_tokens": usage[1], "total_tokens": sum(usage)}
    return (None, body)


class Adder:
    def __init__(self, q):
        self.q = q
        self.calls = []

    def get_definition(self):
        return self.q.ChatTool(name="add", description="adds a and b",
                               parameters={"type": "object", "properties": {"a": {"type": "integer"},
                                                                            "b": {"type": "integer"}}})

    def get_name(self):
        return "add"

    def execute(self, args):
        self.calls.append(args)
        return str(args["a"] + args["b"])


def test_agent_loop_over_http_with_streamed_tokens(q, server):
    call = {"index": 0, "id": "c1", "type": "function", "function": {"name": "add", "arguments": '{"a": 2,'}}
    server.script(
        Reply(events=[chunk({"role": "assistant", "tool_calls": [call]}),
                      chunk({"tool_calls": [{"index": 0, "function": {"arguments": ' "b": 3}'}}]}),
                      chunk(finish="tool_calls"), chunk(usage=(11, 5)), (None, "[DONE]")]),
        Reply(events=[chunk({"role": "assistant", "content": "It is "}), chunk({"content": "5."}),
                      chunk(finish="stop"), chunk(usage=(20, 3)), (None, "[DONE]")]),
    )
    ctx = q.NodeContext(model="gpt-test", instructions="Use the tools.")
    ctx.provider = q.OpenAIProvider(api_key="secret-key", base_url=server.url, allow_insecure_loopback=True)
    adder = Adder(q)
    ctx._pytools = [adder]
    engine = q.GraphEngine.compile(GRAPH, ctx)
    events = []

    result = engine.run_stream(q.RunConfig("t", input={"messages": [{"role": "user", "content": "2+3?"}]},
                                           stream_mode=q.StreamMode.TOKENS), events.append)

    assert adder.calls == [{"a": 2, "b": 3}]
    messages = result.output["channels"]["messages"]["value"]
    assert [(m["role"], m["content"]) for m in messages] == [
        ("user", "2+3?"), ("assistant", ""), ("tool", "5"), ("assistant", "It is 5.")]
    assert messages[1]["tool_calls"][0]["function"] == {"name": "add", "arguments": '{"a": 2, "b": 3}'}
    assert [e.data["token"] for e in events if e.type == q.GraphEvent.Type.LLM_TOKEN] == ["It is ", "5."]
    assert (result.usage.prompt_tokens, result.usage.completion_tokens) == (31, 8)

    first, second = (r["body"] for r in server.requests)
    assert all(r["path"] == "/v1/chat/completions" for r in server.requests)
    assert server.requests[0]["headers"]["Authorization"] == "Bearer secret-key"
    assert first["stream"] is True and first["model"] == "gpt-test"
    assert first["messages"][0] == {"role": "system", "content": "Use the tools."}
    assert first["tools"][0]["function"]["name"] == "add"
    tool_reply = second["messages"][-1]
    assert tool_reply["role"] == "tool" and tool_reply["tool_call_id"] == "c1" and tool_reply["content"] == "5"
    assert json.loads(second["messages"][-2]["tool_calls"][0]["function"]["arguments"]) == {"a": 2, "b": 3}


def test_cancelling_the_run_aborts_the_in_flight_request(q, server):
    import threading

    hold = threading.Event()
    server.script(Reply(hold=hold))
    ctx = q.NodeContext(model="m")
    ctx.provider = q.OpenAIProvider(api_key="k", base_url=server.url, allow_insecure_loopback=True)
    engine = q.GraphEngine.compile(GRAPH, ctx)
    token = q.CancelToken()
    config = q.RunConfig("t", input={"messages": [{"role": "user", "content": "hi"}]})
    config.cancel_token = token
    outcome = {}

    def run():
        try:
            engine.run(config)
        except Exception as error:  # noqa: BLE001 - the test inspects it
            outcome["error"] = error

    runner = threading.Thread(target=run)
    runner.start()
    try:
        for _ in range(200):
            if server.requests:
                break
            threading.Event().wait(0.02)
        assert server.requests, "the request never reached the server"
        token.cancel()
        runner.join(10)
        assert not runner.is_alive()
    finally:
        hold.set()
    assert isinstance(outcome.get("error"), RuntimeError) and "cancel" in str(outcome["error"]).lower()
