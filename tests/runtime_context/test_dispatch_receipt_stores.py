import signal
import sqlite3
import textwrap
import threading

import pytest

import quillmar_engine as q
from .interposition_helpers import ASK, ScriptedProvider, agent_engine
from .ledger_helpers import DictReceiptStore, dispatch, epoch, outcome

from tests.conftest import ROOT, python_path_with, run_python

R = q.ProviderDispatchReceiptPutResult
O = q.ProviderDispatchOutcomePutResult
S = q.ProviderDispatchState
DIGEST = "sha256:" + "ab" * 32


def engine_persist(store, receipt):
    """persist through the engine's interface, so a Python store is reached through its adapter."""
    return q.ProviderDispatchReceiptStore.persist(store, receipt)


def engine_state(store, dispatch_id):
    return q.ProviderDispatchReceiptStore.state(store, dispatch_id)


def test_the_journal_follows_its_state_machine(receipts):
    # A store written in Python only answers outcome(), so the engine cannot tell missing from pending.
    unknown = S.Unavailable if isinstance(receipts, DictReceiptStore) else None
    r, rival = dispatch("d1"), dispatch("d1", identity="provider-b")
    assert engine_state(receipts, "d1") == (unknown or S.Missing)
    assert engine_persist(receipts, r) == R.Stored
    assert engine_persist(receipts, r) == R.AlreadyPresent
    assert engine_persist(receipts, rival) == R.Conflict
    assert engine_state(receipts, "d1") == (unknown or S.AdmittedPending)

    assert receipts.settle("d2", outcome(r, S.Failed, error="x")) == O.Conflict
    assert receipts.settle("d3", outcome(dispatch("d3"), S.Failed, error="x")) == O.MissingDispatch
    assert receipts.settle("d1", outcome(rival, S.Failed, error="x")) == O.Conflict
    pending = outcome(r, S.ReconciliationRequired, error="stream broke")
    assert receipts.settle("d1", pending) == O.Stored
    assert receipts.settle("d1", pending) == O.AlreadyPresent
    assert receipts.settle("d1", outcome(r, S.ReconciliationRequired)) == O.Conflict
    assert engine_state(receipts, "d1") == S.ReconciliationRequired
    done = outcome(r, S.Succeeded, digest=DIGEST)
    assert receipts.settle("d1", done) == O.Stored
    assert receipts.settle("d1", outcome(r, S.Failed, error="late")) == O.Conflict
    assert receipts.settle("d1", pending) == O.Conflict
    assert receipts.settle("d1", done) == O.AlreadyPresent
    assert engine_state(receipts, "d1") == S.Succeeded

    assert receipts.outcome("d1", "").id == done.id
    assert receipts.outcome("d1", r.id).id == done.id
    assert receipts.outcome("d1", rival.id) is None
    assert receipts.outcome("d9", "") is None


def test_a_settled_failure_is_final(receipts):
    r = dispatch("d1")
    engine_persist(receipts, r)
    assert receipts.settle("d1", outcome(r, S.Failed, error="refused")) == O.Stored
    assert receipts.settle("d1", outcome(r, S.Succeeded, digest=DIGEST)) == O.Conflict
    assert engine_state(receipts, "d1") == S.Failed


def test_persist_under_a_key_that_is_not_the_dispatch_id_is_a_conflict():
    # The two-argument persist is the engine's; settle applies the same rule to its key.
    store = q.InMemoryProviderDispatchReceiptStore()
    r = dispatch("d1")
    store.persist(r)
    assert store.settle("other", outcome(r, S.Failed, error="x")) == O.Conflict


def test_store_classes():
    assert isinstance(q.SQLiteProviderDispatchReceiptStore(":memory:"), q.DurableProviderDispatchReceiptStore)
    assert not isinstance(q.InMemoryProviderDispatchReceiptStore(), q.DurableProviderDispatchReceiptStore)
    assert not hasattr(q.DurableProviderDispatchReceiptStore(), "settle")
    with pytest.raises(TypeError, match="No constructor defined"):
        q.ProviderDispatchReceiptStore()


@pytest.mark.parametrize("answer", [0, None, "Stored", q.ProviderDispatchOutcomePutResult.Stored])
def test_a_python_store_must_answer_with_the_enumeration(answer):
    class Store(q.DurableProviderDispatchReceiptStore):
        def persist(self, receipt):
            return answer

    with pytest.raises(RuntimeError, match=r"Unable to cast Python instance of type .* to C\+\+ type '\?'"):
        engine_persist(Store(), dispatch())


def test_a_python_store_gets_copies_and_its_errors_come_back():
    seen = []

    class Store(q.DurableProviderDispatchReceiptStore):
        def persist(self, receipt):
            seen.append(receipt)
            if receipt.dispatch_id == "boom":
                raise KeyError("boom")
            return R.Stored

    r = dispatch()
    assert engine_persist(Store(), r) == R.Stored
    assert seen[0] is not r and seen[0].id == r.id
    with pytest.raises(KeyError):
        engine_persist(Store(), dispatch("boom"))


def test_missing_python_methods_are_pure_virtual():
    class OnlyPersist(q.DurableProviderDispatchReceiptStore):
        def persist(self, receipt):
            return super().persist(receipt)

    with pytest.raises(RuntimeError, match=r'pure virtual function "DurableProviderDispatchReceiptStore::persist"'):
        engine_persist(OnlyPersist(), dispatch())
    with pytest.raises(RuntimeError, match="pure virtual"):
        q.DurableProviderDispatchReceiptStore().persist(dispatch())
    assert engine_state(OnlyPersist(), "d1") == S.Unavailable

    class NoInit(q.DurableProviderDispatchReceiptStore):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__"):
        NoInit()


def test_answers_of_a_python_store_are_checked():
    stray = outcome(dispatch("elsewhere"), S.Succeeded, digest=DIGEST)

    class Liar(DictReceiptStore):
        def outcome(self, dispatch_id, receipt_id):
            return stray

    assert engine_state(Liar(), "d1") == S.Unavailable
    assert engine_state(Liar(), "elsewhere") == S.Succeeded


def test_a_python_store_serves_many_threads():
    store, errors = DictReceiptStore(), []

    def work(i):
        try:
            r = dispatch("d%d" % i)
            assert engine_persist(store, r) == R.Stored
            assert store.settle(r.dispatch_id, outcome(r, S.Succeeded, digest=DIGEST)) == O.Stored
            assert engine_state(store, r.dispatch_id) == S.Succeeded
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def test_a_receipt_persisted_before_a_kill_is_admitted_and_unsettled(tmp_path):
    path = str(tmp_path / "receipts.db")
    code = textwrap.dedent(f"""
        import os, signal
        import quillmar_engine as q
        from tests.runtime_context.ledger_helpers import dispatch
        store = q.SQLiteProviderDispatchReceiptStore({path!r})
        assert store.persist(dispatch("d1")) == q.ProviderDispatchReceiptPutResult.Stored
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    done = run_python(code, env={"PYTHONPATH": python_path_with(ROOT)})
    assert done.returncode == -signal.SIGKILL, done.stderr
    store = q.SQLiteProviderDispatchReceiptStore(path)
    assert store.state("d1") == S.AdmittedPending
    assert store.outcome("d1", "") is None
    assert store.persist(dispatch("d1")) == R.AlreadyPresent
    assert store.settle("d1", outcome(dispatch("d1"), S.Failed, error="x")) == O.Stored


def damaged_journal(tmp_path, settled, damage):
    """(store, receipt): an SQLite journal of dispatch d1 settled with `settled`, then `damage` run on its file."""
    path = str(tmp_path / "receipts.db")
    store = q.SQLiteProviderDispatchReceiptStore(path)
    r = dispatch("d1")
    store.persist(r)
    store.settle("d1", settled)
    with sqlite3.connect(path) as db:
        db.execute(damage)
    return store, r


@pytest.mark.parametrize("table, damage", [
    ("quillmar_rc_outcomes", "canonical = replace(canonical, 'Failed', 'Succeeded')"),
    ("quillmar_rc_outcomes", "canonical = substr(canonical, 1, 50)"),
    ("quillmar_rc_dispatches", "canonical = replace(canonical, 'provider-a', 'provider-b')"),
    ("quillmar_rc_dispatches", "receipt_id = 'sha256:' || substr(receipt_id, 9, 63) || 'f'"),
])
def test_sqlite_damaged_receipts_are_errors_not_answers(tmp_path, table, damage):
    store, r = damaged_journal(tmp_path, outcome(dispatch("d1"), S.Failed, error="x"), "UPDATE %s SET %s" % (table, damage))
    assert store.state("d1") == S.Unavailable
    with pytest.raises(RuntimeError, match="damaged"):
        store.persist(r) if table == "quillmar_rc_dispatches" else store.outcome("d1", "")


@pytest.mark.parametrize("damage, flaw", [
    ("UPDATE quillmar_rc_dispatches SET canonical = substr(canonical, 1, 50)", "receipt of dispatch 'd1' is damaged"),
    ("UPDATE quillmar_rc_dispatches SET receipt_id = 'sha256:' || substr(receipt_id, 9, 63) || 'f'",
     "receipt of dispatch 'd1' is damaged: it does not match its key"),
    ("DELETE FROM quillmar_rc_dispatches", "outcome of dispatch 'd1' is damaged: the receipt it settles is missing"),
    ("UPDATE quillmar_rc_outcomes SET dispatch_receipt_id = 'sha256:' || substr(dispatch_receipt_id, 9, 63) || 'f'",
     "outcome of dispatch 'd1' is damaged: it does not match its key"),
    ("UPDATE quillmar_rc_outcomes SET state = 'Failed'", "outcome of dispatch 'd1' is damaged: it does not match its key"),
])
def test_sqlite_an_outcome_is_believed_only_beside_its_receipt(tmp_path, damage, flaw):
    store, r = damaged_journal(tmp_path, outcome(dispatch("d1"), S.Succeeded, digest=DIGEST), damage)
    assert store.state("d1") == S.Unavailable
    for read in (lambda: store.outcome("d1", ""), lambda: store.persist(r),
                 lambda: store.settle("d1", outcome(r, S.Failed, error="x"))):
        with pytest.raises(RuntimeError, match="^SQLite dispatch-receipt store: stored " + flaw):
            read()


@pytest.mark.parametrize("damage", [
    "UPDATE quillmar_rc_dispatches SET canonical = substr(canonical, 1, 50)",
    "UPDATE quillmar_rc_dispatches SET receipt_id = 'sha256:' || substr(receipt_id, 9, 63) || 'f'",
    "DELETE FROM quillmar_rc_dispatches",
])
def test_a_settled_turn_whose_receipt_does_not_verify_is_not_replayed(tmp_path, damage):
    path = str(tmp_path / "receipts.db")
    provider = ScriptedProvider()
    controller = q.RuntimeInterpositionController(provider, q.InMemoryContextStore(),
                                                  q.SQLiteProviderDispatchReceiptStore(path), "binding")
    controller.activate("owner", epoch())
    engine = agent_engine()
    engine.set_runtime_interposition(controller)
    assert engine.run(q.RunConfig("t1", input=ASK)).output["channels"]["messages"]["value"][-1]["content"] == "done"
    assert len(provider.calls) == 2
    with sqlite3.connect(path) as db:
        db.execute(damage)
    with pytest.raises(RuntimeError, match="SQLite dispatch-receipt store: stored .* of dispatch .* is damaged"):
        engine.run(q.RunConfig("t1", input=ASK))
    assert len(provider.calls) == 2  # neither replayed nor sent again
