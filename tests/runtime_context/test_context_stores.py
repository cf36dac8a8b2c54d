import hashlib
import json
import os
import sqlite3
import sys
import textwrap
import threading
import time

import pytest

import quillmar_engine as q
from .interposition_helpers import params_of
from .ledger_helpers import artifact, chain, epoch, history

from tests.conftest import ROOT, python_path_with, run_python

A = q.ContextStoreAppendResult
P = q.ContextArtifactPutResult


def fill(store, feed, records):
    for record in records:
        assert store.append_history(feed, record, store.history_head(feed).record_id) == A.Appended


def test_append_follows_the_expected_head(context_store, feed):
    first, second, third = chain(3)
    assert context_store.history_head(feed).record_id is None
    assert context_store.append_history(feed, second, None) == A.Conflict
    assert context_store.append_history(feed, first, first.id) == A.Conflict
    assert context_store.append_history(feed, first, "") == A.Appended
    assert context_store.append_history(feed, first, None) == A.AlreadyPresent
    assert context_store.append_history(feed, second, None) == A.Conflict
    assert context_store.append_history(feed, second, "sha256:" + "0" * 64) == A.Conflict
    assert context_store.append_history(feed, third, second.id) == A.Conflict
    rival = history(sequence=2, predecessor=first.id, content="rival", message_id="rival")
    assert context_store.append_history(feed, rival, first.id) == A.Appended
    assert context_store.append_history(feed, second, first.id) == A.Conflict
    head = context_store.history_head(feed)
    assert (head.sequence, head.record_id) == (2, rival.id)
    other_owner = q.ContextStoreFeed("someone-else", "f")
    assert context_store.history_head(other_owner).sequence == 0


@pytest.mark.parametrize("feed_args", [("", "f"), ("o", "")])
def test_owner_and_feed_must_be_named(context_store, feed_args):
    bad = q.ContextStoreFeed(*feed_args)
    for call in (lambda: context_store.history_head(bad), lambda: context_store.append_history(bad, chain(1)[0], None),
                 lambda: context_store.snapshot_history(bad, 0, 0),
                 lambda: context_store.put_artifact("", artifact()), lambda: context_store.get_artifact("", "x")):
        with pytest.raises(ValueError):
            call()


def test_a_record_of_another_feed_is_refused(context_store, feed):
    with pytest.raises(ValueError):
        context_store.append_history(feed, chain(1, feed="elsewhere")[0], None)


def test_snapshot_and_hydrate(context_store, feed):
    records = chain(4)
    fill(context_store, feed, records)
    window = context_store.snapshot_history(feed, 2, 3)
    assert (window.owner_id, window.feed_id, window.from_sequence, window.through_sequence) == ("owner", "f", 2, 3)
    assert window.artifact_uri == "quillmar-context:owner/f/2-3"
    hydrated = json.loads(context_store.hydrate_history(window))
    assert [r["id"] for r in hydrated] == [records[1].id, records[2].id]
    assert [q.RuntimeHistoryRecord.parse(json.dumps(r, separators=(",", ":"), sort_keys=True,
                                                    ensure_ascii=False)).id for r in hydrated] == [r["id"] for r in hydrated]
    empty = context_store.snapshot_history(feed, 0, 0)
    assert context_store.hydrate_history(empty) == "[]"
    assert empty.digest != window.digest
    for bounds in [(0, 1), (3, 2), (1, 5), (2**64 - 1, 0)]:
        with pytest.raises(IndexError):
            context_store.snapshot_history(feed, *bounds)
    for bad in [-1, 1.0]:
        with pytest.raises(TypeError):
            context_store.snapshot_history(feed, bad, 2)
    with pytest.raises(TypeError):
        context_store.history_head(feed=feed)


def test_hydrate_checks_the_range_against_the_records(context_store, feed, tmp_path):
    fill(context_store, feed, chain(3))
    window = context_store.snapshot_history(feed, 1, 2)
    beyond = context_store.snapshot_history(feed, 1, 3)
    beyond.through_sequence = 7
    with pytest.raises(IndexError):
        context_store.hydrate_history(beyond)
    window.digest = context_store.snapshot_history(feed, 2, 3).digest
    with pytest.raises(RuntimeError):
        context_store.hydrate_history(window)


def test_artifact_uri_is_never_opened(context_store, feed, tmp_path):
    fill(context_store, feed, chain(2))
    window = context_store.snapshot_history(feed, 1, 2)
    expected = context_store.hydrate_history(window)
    secret = tmp_path / "secret.txt"
    secret.write_text("do not read")
    for uri in [str(secret), "file://" + str(secret), "http://127.0.0.1:9/x", "quillmar-context:owner/other/1-2", ""]:
        window.artifact_uri = uri
        assert context_store.hydrate_history(window) == expected


def test_artifacts_are_kept_per_owner(context_store):
    a = artifact(content={"k": 1})
    assert context_store.put_artifact("o", a) == P.Stored
    assert context_store.put_artifact("o", a) == P.AlreadyPresent
    assert context_store.put_artifact("o2", a) == P.Stored
    got = context_store.get_artifact("o", a.id)
    assert got.serialize_canonical() == a.serialize_canonical() and got.content == {"k": 1}
    assert context_store.get_artifact("o3", a.id) is None
    assert context_store.get_artifact("o", "sha256:" + "0" * 64) is None


def test_store_classes():
    assert isinstance(q.SQLiteContextStore(":memory:"), q.DurableContextStore)
    assert not isinstance(q.InMemoryContextStore(), q.DurableContextStore)
    assert q.InMemoryContextStore.__bases__ == (q.ContextStore,)
    for abstract in (q.ContextStore, q.DurableContextStore):
        with pytest.raises(TypeError, match="No constructor defined"):
            abstract()


# ---- SQLite ----

def test_sqlite_ledger_survives_the_process(tmp_path):
    path = str(tmp_path / "ledger.db")
    code = textwrap.dedent(f"""
        import json
        import quillmar_engine as q
        from tests.runtime_context.ledger_helpers import artifact, chain
        store, feed = q.SQLiteContextStore({path!r}), q.ContextStoreFeed("owner", "f")
        for record in chain(5):
            store.append_history(feed, record, store.history_head(feed).record_id)
        a = artifact(content={{"made": "elsewhere"}})
        store.put_artifact("owner", a)
        print(json.dumps([store.history_head(feed).record_id, store.snapshot_history(feed, 2, 5).digest, a.id,
                          a.serialize_canonical()]))
    """)
    done = run_python(code, env={"PYTHONPATH": python_path_with(ROOT)})
    assert done.returncode == 0, done.stderr
    head_id, digest, artifact_id, artifact_text = json.loads(done.stdout)
    store, feed = q.SQLiteContextStore(path), q.ContextStoreFeed("owner", "f")
    head = store.history_head(feed)
    assert (head.sequence, head.record_id) == (5, head_id) and head_id == chain(5)[-1].id
    window = store.snapshot_history(feed, 2, 5)
    assert window.digest == digest
    assert len(json.loads(store.hydrate_history(window))) == 4
    assert store.get_artifact("owner", artifact_id).serialize_canonical() == artifact_text


@pytest.mark.parametrize("kind", ["memory", "sqlite"])
def test_racing_appenders_leave_one_unbroken_chain(tmp_path, kind):
    path = str(tmp_path / "race.db")
    shared = q.InMemoryContextStore()
    feed, wins_each = q.ContextStoreFeed("owner", "f"), 12
    results, start = [], threading.Barrier(8)

    def appender(t):
        store = shared if kind == "memory" else q.SQLiteContextStore(path)
        mine, attempt = [], 0
        start.wait()
        while sum(r == A.Appended for r in mine) < wins_each:
            attempt += 1
            head = store.history_head(feed)
            record = history(sequence=head.sequence + 1, predecessor=head.record_id, message_id="t%d-%d" % (t, attempt))
            time.sleep(0)  # let the others move the head between the read and the append
            mine.append(store.append_history(feed, record, head.record_id))
        results.append(mine)

    threads = [threading.Thread(target=appender, args=(t,)) for t in range(8)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    outcomes = [r for mine in results for r in mine]
    assert set(outcomes) <= {A.Appended, A.Conflict}
    store = shared if kind == "memory" else q.SQLiteContextStore(path)
    total = 8 * wins_each
    assert store.history_head(feed).sequence == total
    hydrated = json.loads(store.hydrate_history(store.snapshot_history(feed, 1, total)))
    assert [r["sequence"] for r in hydrated] == list(range(1, total + 1))
    assert all(r.get("predecessor_id") == (hydrated[i - 1]["id"] if i else None) for i, r in enumerate(hydrated))
    assert len({r["message_id"] for r in hydrated}) == total


@pytest.mark.parametrize("damage", [
    "UPDATE quillmar_rc_history SET canonical = replace(canonical, 'm2', 'mX') WHERE sequence = 2",
    "UPDATE quillmar_rc_history SET canonical = substr(canonical, 1, 40) WHERE sequence = 2",
    "UPDATE quillmar_rc_history SET record_id = 'sha256:' || substr(record_id, 9) || '0' WHERE sequence = 2",
    "DELETE FROM quillmar_rc_history WHERE sequence = 2",
])
def test_sqlite_damaged_history_is_an_error_not_a_record(tmp_path, feed, damage):
    path = str(tmp_path / "ledger.db")
    store = q.SQLiteContextStore(path)
    fill(store, feed, chain(3))
    window = store.snapshot_history(feed, 1, 3)
    with sqlite3.connect(path) as db:
        db.execute(damage)
    with pytest.raises((RuntimeError, IndexError)):
        store.hydrate_history(window)


@pytest.mark.parametrize("damage, flaw", [
    ("sequence = 'abc' WHERE sequence = 3", "history record (no sequence) of feed 'f' of owner 'owner' is damaged: "
                                            "its sequence is not an integer"),
    ("sequence = 9 WHERE sequence = 3", "history record 9 of feed 'f' of owner 'owner' is damaged: it does not match its key"),
    ("canonical = substr(canonical, 1, 40) WHERE sequence = 3", "history record 3 of feed 'f' of owner 'owner' is damaged"),
    ("record_id = 'sha256:' || substr(record_id, 9, 63) || 'f' WHERE sequence = 3",
     "history record 3 of feed 'f' of owner 'owner' is damaged: its id does not match its content"),
])
def test_sqlite_damaged_head_row_is_an_error_on_every_read(tmp_path, feed, damage, flaw):
    path = str(tmp_path / "ledger.db")
    store = q.SQLiteContextStore(path)
    records = chain(4)
    fill(store, feed, records[:3])
    with sqlite3.connect(path) as db:
        db.execute("UPDATE quillmar_rc_history SET " + damage)
    for read in (lambda: store.history_head(feed), lambda: store.snapshot_history(feed, 1, 2),
                 lambda: store.append_history(feed, records[3], records[2].id)):
        with pytest.raises(RuntimeError, match="^SQLite context store: stored " + flaw.replace("(", r"\(").replace(")", r"\)")):
            read()


def test_a_history_row_copied_into_another_owners_feed_reads_as_that_owners(tmp_path, feed):
    # A record names its feed, not its owner: a whole chain copied under another owner is that owner's.
    path = str(tmp_path / "ledger.db")
    store = q.SQLiteContextStore(path)
    fill(store, feed, chain(2))
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO quillmar_rc_history SELECT 'other', feed_id, sequence, record_id, canonical "
                   "FROM quillmar_rc_history")
    other = q.ContextStoreFeed("other", "f")
    assert store.hydrate_history(store.snapshot_history(other, 1, 2)) == store.hydrate_history(
        store.snapshot_history(feed, 1, 2))


def window_digest(frm, through, ids, feed="f"):
    window = {"record": "history_window", "v": 1, "feed_id": feed, "from": frm, "through": through, "record_ids": ids}
    text = json.dumps(window, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return "sha256:" + hashlib.sha256(text.encode()).hexdigest()


@pytest.mark.parametrize("window", [(1, 3), (1, 2), (2, 2), (2, 3)])
def test_sqlite_forged_history_row_is_an_error_not_a_record(tmp_path, feed, window):
    # Row 2 replaced by a well-formed record of the same feed and sequence, keyed by its own id:
    # only the predecessor chain shows that record 3 does not follow it.
    path = str(tmp_path / "ledger.db")
    store = q.SQLiteContextStore(path)
    records = chain(3)
    fill(store, feed, records)
    true_range = store.snapshot_history(feed, *window)
    ids = [r.id for r in records]
    assert true_range.digest == window_digest(*window, ids[window[0] - 1:window[1]])
    forged = history("f", 2, records[0].id, content="forged", message_id="m2")
    with sqlite3.connect(path) as db:
        db.execute("UPDATE quillmar_rc_history SET record_id = ?, canonical = ? WHERE sequence = 2",
                   (forged.id, forged.serialize_canonical()))
    ids[1] = forged.id
    forged_range = true_range
    forged_range.digest = window_digest(*window, ids[window[0] - 1:window[1]])  # as a snapshot taken now would

    with pytest.raises(RuntimeError, match="damaged"):
        store.hydrate_history(forged_range)
    with pytest.raises(RuntimeError, match="damaged"):
        store.snapshot_history(feed, *window)
    assembler = q.RuntimeTurnAssembler(store)
    with pytest.raises(RuntimeError, match="damaged"):
        assembler.assemble("owner", epoch(window=window, digest=forged_range.digest), params_of(("user", "x")))


@pytest.mark.parametrize("damage", ["replace(canonical, '\"k\":1', '\"k\":2')", "substr(canonical, 1, 30)", "''"])
def test_sqlite_damaged_artifact_is_an_error(tmp_path, damage):
    path = str(tmp_path / "ledger.db")
    store = q.SQLiteContextStore(path)
    a = artifact(content={"k": 1})
    store.put_artifact("o", a)
    with sqlite3.connect(path) as db:
        db.execute("UPDATE quillmar_rc_artifacts SET canonical = " + damage)
    with pytest.raises(RuntimeError, match="damaged"):
        store.get_artifact("o", a.id)
    assert store.put_artifact("o", a) == P.Conflict


def test_sqlite_file_is_shared_with_the_other_stores_and_newer_schemas_are_refused(tmp_path, feed):
    path = str(tmp_path / "shared.db")
    checkpoints, context, receipts = (q.SqliteCheckpointStore(path), q.SQLiteContextStore(path),
                                      q.SQLiteProviderDispatchReceiptStore(path))
    fill(context, feed, chain(1))
    with sqlite3.connect(path) as db:
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        assert {"quillmar_migrations", "quillmar_rc_migrations", "quillmar_rc_history", "quillmar_checkpoints"} <= tables
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        db.execute("INSERT INTO quillmar_rc_migrations VALUES (99, 0)")
    with pytest.raises(RuntimeError, match="newer"):
        q.SQLiteContextStore(path)
    with pytest.raises(RuntimeError, match="newer"):
        q.SQLiteProviderDispatchReceiptStore(path)
    q.SqliteCheckpointStore(path)
    assert context.history_head(feed).sequence == 1


def test_sqlite_path_is_a_plain_file_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    q.SQLiteContextStore("file:ledger.db?mode=ro")
    assert os.path.exists(tmp_path / "file:ledger.db?mode=ro")
    with pytest.raises(RuntimeError):
        q.SQLiteContextStore(str(tmp_path / "missing-dir" / "x.db"))
