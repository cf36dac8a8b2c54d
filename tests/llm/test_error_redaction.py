"""The shared redaction table through Python: a server's error message becomes an OpenAIProvider error
and the outcome receipt of a controlled dispatch, and a provider's exception the ERROR event of a
stream, with every credential hidden and the rest kept. A long hostile error text costs no more than a
plain one."""
import asyncio
import uuid

import pytest

from tests.agent_graph import agent_graph
from tests.runtime_context.ledger_helpers import epoch
from tests.secret_shapes import CASE_IDS, CASES, IDS, KEYLESS_CASE_IDS, KEYLESS_CASES, SHAPES
from .conftest import Reply

ASK = {"messages": [{"role": "user", "content": "hi"}]}


@pytest.mark.parametrize("key, text, redacted", [case[1:] for case in CASES], ids=CASE_IDS)
def test_a_server_error_is_raised_and_kept_as_the_table_says(q, server, tmp_path, key, text, redacted):
    server.script(Reply(status=400, body={"error": {"message": text}}))
    provider = q.OpenAIProvider(api_key=key, base_url=server.url, allow_insecure_loopback=True)
    receipts = q.SQLiteProviderDispatchReceiptStore(str(tmp_path / "receipts.db"))
    request = q.CompletionParams(model="m", messages=[q.ChatMessage(role="user", content="hi")])
    params, assembly = q.RuntimeTurnAssembler(q.InMemoryContextStore()).assemble("owner", epoch(), request)
    with pytest.raises(RuntimeError) as raised:
        q.ControlledProvider(provider, receipts, "binding").dispatch("d1", assembly, params)
    expected = "HTTP 400 from openai: " + redacted
    assert str(raised.value) == expected
    assert receipts.outcome("d1", "").error == expected


def stream_failure(q, engine, config, entry):
    """Runs `config` through the stream entry `entry`, which must fail: (exception, ERROR events' data)."""
    events = []
    with pytest.raises(Exception) as raised:
        if entry == "run_stream":
            engine.run_stream(config, events.append)
        else:
            async def main():
                return await engine.run_stream_async(config, events.append)

            asyncio.run(main())
    return raised.value, [event.data for event in events if event.type == q.GraphEvent.Type.ERROR]


@pytest.mark.parametrize("entry", ["run_stream", "run_stream_async"])
@pytest.mark.parametrize("text, redacted", [case[2:] for case in KEYLESS_CASES], ids=KEYLESS_CASE_IDS)
def test_a_node_failure_reaches_the_stream_as_the_table_says(q, entry, text, redacted):
    class Failing(q.Provider):
        def complete(self, params):
            raise RuntimeError(text)

        def get_name(self):
            return "failing"

    ctx = q.NodeContext()
    ctx.provider = Failing()
    engine = q.GraphEngine.compile(agent_graph(), ctx)
    config = q.RunConfig("t", input=ASK, stream_mode=q.StreamMode.EVENTS)
    raised, errors = stream_failure(q, engine, config, entry)
    assert type(raised) is RuntimeError and str(raised) == text  # the caller's own exception, unchanged
    # Redacted, and without the traceback's "At:" frames.
    assert errors == [{"error": "node 'agent' failed after 1 attempt: RuntimeError: " + redacted, "attempts": 1,
                       "task_id": "/1/0/agent"}]


@pytest.mark.parametrize("entry", ["run_stream", "run_stream_async"])
@pytest.mark.parametrize("text, secret", [shape[1:] for shape in SHAPES], ids=IDS)
def test_a_run_failure_reaches_the_stream_redacted(q, entry, text, secret):
    def failing(current, incoming):
        raise LookupError(text)

    reducer = f"failing_{uuid.uuid4().hex}"
    q.ReducerRegistry.register_reducer(reducer, failing)
    definition = agent_graph()
    definition["channels"]["x"] = {"reducer": reducer}
    engine = q.GraphEngine.compile(definition, q.NodeContext())
    config = q.RunConfig("t", input={"x": 1}, stream_mode=q.StreamMode.EVENTS)
    raised, errors = stream_failure(q, engine, config, entry)
    assert type(raised) is LookupError and str(raised) == text
    assert len(errors) == 1 and "[redacted]" in errors[0]["error"] and secret not in errors[0]["error"]
    assert "At:" not in errors[0]["error"]


@pytest.mark.parametrize("unit", ["=", ":", '"', "'", " "], ids=["equals", "colons", "quotes", "apostrophes",
                                                                 "spaces"])
def test_a_megabyte_separator_run_fails_the_call_long_before_a_one_second_deadline(q, server, unit):
    server.script(Reply(status=400, raw=(unit * (1 << 20)).encode()))
    ctx = q.NodeContext()
    ctx.provider = q.OpenAIProvider(api_key="sk-test-key-0123456789", base_url=server.url,
                                    allow_insecure_loopback=True)
    engine = q.GraphEngine.compile(agent_graph(), ctx)
    # Quadratic redaction took minutes here, past the test's time limit; the run's deadline does not
    # bound it. bench/error_redaction.py measures it.
    with pytest.raises(RuntimeError, match="^HTTP 400 from openai") as raised:
        engine.run(q.RunConfig("t", input=ASK), q.RunMetadata(timeout_ms=1000))
    assert len(str(raised.value)) <= len("HTTP 400 from openai: ") + 303
