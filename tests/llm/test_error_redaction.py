"""The shared redaction table through Python: a server's error message becomes an OpenAIProvider error
and the outcome receipt of a controlled dispatch, with every credential hidden and the rest kept."""
import pytest

from tests.runtime_context.ledger_helpers import epoch
from tests.secret_shapes import CASE_IDS, CASES, CONFIGURED_KEY
from .conftest import Reply


@pytest.mark.parametrize("text, redacted", [case[1:] for case in CASES], ids=CASE_IDS)
def test_a_server_error_is_raised_and_kept_as_the_table_says(q, server, tmp_path, text, redacted):
    server.script(Reply(status=400, body={"error": {"message": text}}))
    provider = q.OpenAIProvider(api_key=CONFIGURED_KEY, base_url=server.url, allow_insecure_loopback=True)
    receipts = q.SQLiteProviderDispatchReceiptStore(str(tmp_path / "receipts.db"))
    request = q.CompletionParams(model="m", messages=[q.ChatMessage(role="user", content="hi")])
    params, assembly = q.RuntimeTurnAssembler(q.InMemoryContextStore()).assemble("owner", epoch(), request)
    with pytest.raises(RuntimeError) as raised:
        q.ControlledProvider(provider, receipts, "binding").dispatch("d1", assembly, params)
    expected = "HTTP 400 from openai: " + redacted
    assert str(raised.value) == expected
    assert receipts.outcome("d1", "").error == expected
