"""Controlled dispatch: journaled before the provider is called and settled after, replayed instead of
resent, failures settled by what the provider may have billed, chunks on the calling thread."""
import gc
import sqlite3
import threading
import weakref

import pytest

import quillmar_engine as q
from tests.secret_shapes import IDS, SHAPES
from .interposition_helpers import answer, params_of
from .ledger_helpers import DictReceiptStore, epoch

S = q.ProviderDispatchState


class Counting(q.Provider):
    def __init__(self, reply=None, error=None):
        super().__init__()
        self.calls = 0
        self.reply = reply or answer("hello")
        self.error = error

    def complete(self, params):
        self.calls += 1
        if self.error:
            raise self.error
        return self.reply

    def get_name(self):
        return "counting"


def turn(params=None):
    """An assembled turn over an empty epoch: (params, assembly receipt)."""
    return q.RuntimeTurnAssembler(q.InMemoryContextStore()).assemble("owner", epoch(), params or params_of(("user", "x")))


def test_a_dispatch_is_journaled_and_sent_once(receipts):
    provider = Counting()
    controlled = q.ControlledProvider(provider, receipts, "binding")
    params, assembly = turn()
    assert controlled.dispatch("d1", assembly, params).message.content == "hello"
    settled = receipts.outcome("d1", "")
    assert settled.state == S.Succeeded and provider.calls == 1

    if isinstance(receipts, DictReceiptStore):  # a Python store keeps no response to replay
        with pytest.raises(RuntimeError, match="kept no response"):
            controlled.dispatch("d1", assembly, params)
    else:
        assert controlled.dispatch("d1", assembly, params).message.content == "hello"
        chunks = []
        for _ in range(2):
            streamed = controlled.dispatch("d2", assembly, params, stream=True, on_chunk=chunks.append)
            assert streamed.message.content == "hello"
        assert chunks == ["hello", "hello"]  # the replay arrives as one chunk
        with pytest.raises(RuntimeError, match="another receipt"):  # streaming is part of the receipt
            controlled.dispatch("d2", assembly, params)
    assert provider.calls == (1 if isinstance(receipts, DictReceiptStore) else 2)


def test_a_failure_is_settled_redacted_and_raised_unchanged(receipts):
    error = ValueError("refused: Authorization: Bearer sk-abcdefghijklmnopqrstuvwx\napi_key=hunter2hunter2 " + "x" * 5000)
    provider = Counting(error=error)
    controlled = q.ControlledProvider(provider, receipts, "binding")
    params, assembly = turn()
    with pytest.raises(ValueError) as raised:
        controlled.dispatch("d1", assembly, params)
    assert raised.value is error
    settled = receipts.outcome("d1", "")
    assert settled.state == S.Failed
    assert "sk-abc" not in settled.error and "hunter2" not in settled.error
    assert "Authorization: [redacted]" in settled.error and "api_key=[redacted]" in settled.error
    assert len(settled.error.encode()) <= 1024
    with pytest.raises(RuntimeError, match="already settled as Failed"):
        controlled.dispatch("d1", assembly, params)
    assert provider.calls == 1


@pytest.mark.parametrize("text, secret", [shape[1:] for shape in SHAPES], ids=IDS)
def test_a_stored_failure_keeps_type_and_message_without_credentials_or_traceback(tmp_path, text, secret):
    receipts = q.SQLiteProviderDispatchReceiptStore(str(tmp_path / "receipts.db"))
    controlled = q.ControlledProvider(Counting(error=ValueError(text)), receipts, "binding")
    params, assembly = turn()
    with pytest.raises(ValueError):
        controlled.dispatch("d1", assembly, params)
    with sqlite3.connect(str(tmp_path / "receipts.db")) as db:
        (stored,) = db.execute("SELECT canonical FROM quillmar_rc_outcomes").fetchone()
    error = receipts.outcome("d1", "").error
    assert secret not in stored and secret not in error and "[redacted]" in error
    assert error.startswith("ValueError: ") and "At:" not in error and ".py" not in error


def test_a_dispatch_admitted_but_unsettled_is_never_resent():
    store, provider = q.InMemoryProviderDispatchReceiptStore(), Counting()
    params, assembly = turn()
    d = q.ProviderDispatchReceiptData()
    d.dispatch_id, d.provider_binding_identity, d.model = "d1", "binding", params.model
    d.assembly_receipt_id, d.normalized_request_digest = assembly.id, assembly.normalized_request_digest
    store.persist(q.ProviderDispatchReceipt.create(d))  # as a process killed during the call left it
    controlled = q.ControlledProvider(provider, store, "binding")
    with pytest.raises(RuntimeError, match="admitted and is unsettled; settle it before retrying"):
        controlled.dispatch("d1", assembly, params)
    with pytest.raises(RuntimeError, match="another receipt"):
        q.ControlledProvider(provider, store, "other-binding").dispatch("d1", assembly, params)
    assert provider.calls == 0


def test_requests_that_are_not_the_assembled_one_are_refused():
    controlled = q.ControlledProvider(Counting(), q.InMemoryProviderDispatchReceiptStore(), "binding")
    params, assembly = turn()
    with pytest.raises(ValueError, match="not the one assembly receipt"):
        controlled.dispatch("d1", assembly, params_of(("user", "changed")))
    with pytest.raises(ValueError, match="dispatch_id"):
        controlled.dispatch("", assembly, params)
    with pytest.raises(TypeError):
        controlled.dispatch("d1", None, params)
    for args in [(None, q.InMemoryProviderDispatchReceiptStore(), "b"), (Counting(), None, "b"),
                 (Counting(), q.InMemoryProviderDispatchReceiptStore(), "")]:
        with pytest.raises(ValueError):
            q.ControlledProvider(*args)


def test_chunks_from_a_provider_thread_reach_on_chunk_on_the_calling_thread():
    controlled = q.ControlledProvider(q._CallbackThreadProvider(), q.InMemoryProviderDispatchReceiptStore(), "b")
    params, assembly = turn()
    seen = []
    result = controlled.dispatch("d1", assembly, params, True, lambda c: seen.append((c, threading.get_ident())))
    assert result.message.content == "one-two"
    assert seen == [(c, threading.get_ident()) for c in ("one", "-", "two")]
    assert controlled.dispatch("d2", assembly, params, stream=True).message.content == "one-two"
    never = []
    controlled.dispatch("d3", assembly, params, stream=False, on_chunk=never.append)
    assert never == []


def test_a_failing_chunk_callback_settles_for_reconciliation():
    store = q.InMemoryProviderDispatchReceiptStore()
    controlled = q.ControlledProvider(q._CallbackThreadProvider(), store, "b")
    params, assembly = turn()
    error = ZeroDivisionError("in callback")

    def fail(chunk):
        raise error

    with pytest.raises(ZeroDivisionError) as raised:
        controlled.dispatch("d1", assembly, params, True, fail)
    assert raised.value is error
    assert store.outcome("d1", "").state == S.ReconciliationRequired  # the provider may have billed it


def test_a_kept_response_that_does_not_match_its_digest_is_not_replayed(tmp_path):
    path = str(tmp_path / "receipts.db")
    provider = Counting()
    controlled = q.ControlledProvider(provider, q.SQLiteProviderDispatchReceiptStore(path), "binding")
    params, assembly = turn()
    controlled.dispatch("d1", assembly, params)
    with sqlite3.connect(path) as db:
        db.execute("UPDATE quillmar_rc_outcomes SET response = replace(response, 'hello', 'HELLO')")
    with pytest.raises(RuntimeError, match="does not match its recorded response digest"):
        controlled.dispatch("d1", assembly, params)
    assert provider.calls == 1


def test_the_provider_and_the_store_live_as_long_as_the_controlled_provider():
    provider, store = Counting(), DictReceiptStore()
    refs = [weakref.ref(provider), weakref.ref(store)]
    controlled = q.ControlledProvider(provider, store, "binding")
    del provider, store
    gc.collect()
    params, assembly = turn()
    assert controlled.dispatch("d1", assembly, params).message.content == "hello"
    del controlled
    gc.collect()
    assert [r() for r in refs] == [None, None]
