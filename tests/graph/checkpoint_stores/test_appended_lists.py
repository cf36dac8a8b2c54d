"""List values that grow by appends are stored by what each checkpoint adds, on every store, and read
back exactly: the state, the history, resume_from and fork give the values computed here for
threads that mix appends, overwrites, update_state, interrupts and forks. Rows of the earlier form
(a list stored whole under one digest) still read unchanged after the schema moves on, and a
damaged or missing segment is an error naming the checkpoint, never a shorter list."""
import json

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import CHECKPOINT_FIELDS, blob_digest, literal, record_dict

OVERWRITE = q.ChannelWrite.Mode.OVERWRITE


class Writer(q.GraphNode):
    """`write` appends its reply to `log` and replaces `note`; `gate` pauses on every third turn."""

    def run(self, input):
        turn = input.state.get("turn")
        if self.get_name() == "write":
            return [q.ChannelWrite("log", [f"r{turn}"]), q.ChannelWrite("note", [turn, turn])]
        answer = input.ctx.resume_value
        if turn % 3 == 0 and answer is None:
            raise q.NodeInterrupt("ask")
        return q.ChannelWrite("log", [f"ok{turn}:{answer}"])


q.NodeFactory.register_type("appended_lists_writer", lambda name, config, ctx: Writer(name))
GRAPH = {"topology_version": 1,
         "channels": {"log": {"reducer": "append", "default": []}, "note": {"default": []}, "turn": {"default": 0}},
         "nodes": {"write": {"type": "appended_lists_writer"}, "gate": {"type": "appended_lists_writer"}},
         "edges": [{"from": "__start__", "to": "write"}, {"from": "write", "to": "gate"},
                   {"from": "gate", "to": "__end__"}]}


class Model:
    """The values a thread of GRAPH should hold, computed alongside it."""

    def __init__(self):
        self.log, self.note, self.turn = [], [], 0

    def values(self):
        return {"log": list(self.log), "note": list(self.note), "turn": self.turn}

    def run(self, turn):
        self.turn = turn
        self.log += [f"u{turn}", f"r{turn}"]
        self.note = [turn, turn]
        if turn % 3:
            self.log.append(f"ok{turn}:None")


def values_of(engine, thread):
    return {name: slot["value"] for name, slot in engine.get_state(thread)["channels"].items()}


def turn(engine, thread, n):
    return engine.run(q.RunConfig(thread, input={"log": [f"u{n}"], "turn": n}, resume_if_exists=True))


def test_a_mixed_thread_reads_back_as_computed(store, thread):
    engine = q.GraphEngine.compile(GRAPH, q.NodeContext(), store)
    model, seen = Model(), {}  # checkpoint id -> the values it held when it was the newest

    def check(on=thread, expected=None):
        expected = expected or model.values()
        assert values_of(engine, on) == expected
        seen[store.load_latest(on).id] = expected

    for n in range(1, 12):  # appends, with a pause on every third turn answered by resume
        turn(engine, thread, n)
        model.run(n)
        check()
        if n % 3 == 0:
            engine.resume(thread, f"yes{n}")
            model.log.append(f"ok{n}:yes{n}")
            check()
    engine.update_state(thread, {"log": ["edit"]})
    model.log.append("edit")
    check()
    engine.update_state(thread, [q.ChannelWrite("log", ["replaced"], OVERWRITE)])
    model.log = ["replaced"]
    check()
    for n in (13, 14):
        turn(engine, thread, n)
        model.run(n)
        check()
    engine.update_state(thread, [q.ChannelWrite("log", model.log[:2], OVERWRITE)])  # a shorter list
    model.log = model.log[:2]
    check()
    turn(engine, thread, 16)
    model.run(16)
    check()

    # A fork from an older checkpoint holds that checkpoint's values and grows apart from its source.
    past_id, past = next((cid, values) for cid, values in seen.items() if len(values["log"]) == 17)
    engine.fork(thread, thread + "-fork", past_id)
    branch = Model()
    branch.log, branch.note, branch.turn = list(past["log"]), list(past["note"]), past["turn"]
    check(thread + "-fork", branch.values())
    turn(engine, thread + "-fork", 20)
    branch.run(20)
    check(thread + "-fork", branch.values())
    check()  # the source is unchanged

    # resume_from an input checkpoint runs its step again from the values it held.
    history = engine.get_state_history(thread, 0)
    start = next(cp for cp in history if cp.metadata["source"] == "input" and cp.channel_values["turn"] == 8)
    engine.resume_from(q.RunConfig(thread), start.id)
    replay = Model()
    replay.log = list(start.channel_values["log"]) + ["r8", "ok8:None"]
    replay.note, replay.turn = [8, 8], 8
    check(expected=replay.values())

    # Every checkpoint read later, one by one or as a history, holds what it held when it was new.
    for cid, values in seen.items():
        assert store.load_by_id(cid).channel_values == values
    listed = {cp.id: cp.channel_values for cp in engine.get_state_history(thread, 0)}
    listed.update({cp.id: cp.channel_values for cp in engine.get_state_history(thread + "-fork", 0)})
    assert {cid: listed[cid] for cid in seen} == seen


def save_lists(store, thread, n, item=lambda i: f"item {i:04d} " + "y" * 80):
    """n checkpoints of `thread`, each with one more item in `log` than the one before."""
    for i in range(n):
        cp = q.Checkpoint()
        cp.thread_id, cp.id, cp.step = thread, f"{thread}-{i}", i
        cp.channel_values = {"log": [item(j) for j in range(i + 1)], "same": "unchanged"}
        store.save(cp)


def test_a_list_grown_one_item_a_checkpoint_is_stored_in_what_the_items_take_times_their_log(durable, thread):
    store, tables = durable
    n = 300
    save_lists(store, thread, n)
    stored = sum(int(size) for [size] in tables.rows("SELECT length(value) FROM quillmar_checkpoint_blobs"))
    items = sum(len(json.dumps(f"item {i:04d} " + "y" * 80)) + 1 for i in range(n))
    assert stored < items * 12  # stored whole at every checkpoint: about n / 2 times the items
    [[channels]] = tables.rows(f"SELECT channels FROM quillmar_checkpoints WHERE checkpoint_id = '{thread}-{n - 1}'")
    assert len(dict(json.loads(channels))["log"]) <= 10
    assert store.load_latest(thread).channel_values["log"] == [f"item {i:04d} " + "y" * 80 for i in range(n)]


def whole_form(tables):
    """Rewrites every checkpoint row as builds before segments wrote it: each list stored whole under
    the digest of its text, no segment left, and the schema at version 2."""
    blobs = dict(tables.rows("SELECT digest, value FROM quillmar_checkpoint_blobs"))
    kept = {}
    statements = []
    for cid, thread, channels in tables.rows("SELECT checkpoint_id, thread_id, channels FROM quillmar_checkpoints"):
        refs = []
        for name, digest in json.loads(channels):
            if isinstance(digest, list):
                parts = [blobs[d][1:-1] for d in digest if blobs[d] != "[]"]
                text = "[" + ",".join(parts) + "]"
                digest = blob_digest(text)
                blobs[digest] = text
            kept[(thread, digest)] = blobs[digest]
            refs.append([name, digest])
        statements.append(f"UPDATE quillmar_checkpoints SET channels = {literal(json.dumps(refs))} "
                          f"WHERE checkpoint_id = {literal(cid)};")
    statements.append("DELETE FROM quillmar_checkpoint_blobs;")
    key = ", sha256(convert_to(t, 'UTF8'))" if tables.kind == "postgres" else ""
    for (thread, digest), text in kept.items():
        columns = "thread_id, digest, value" + (", thread_key" if key else "")
        statements.append(f"INSERT INTO quillmar_checkpoint_blobs ({columns}) SELECT t, {literal(digest)}, "
                          f"{literal(text)}{key} FROM (SELECT {literal(thread)} AS t) AS x;")
    statements.append("DELETE FROM quillmar_migrations WHERE version > 2;")
    tables.execute("\n".join(statements))


def test_a_thread_stored_whole_by_an_earlier_build_reads_unchanged_after_the_upgrade(durable, thread):
    store, tables = durable
    engine = q.GraphEngine.compile(GRAPH, q.NodeContext(), store)
    for n in range(1, 7):
        turn(engine, thread, n)
    engine.resume(thread, "yes")
    engine.update_state(thread, [q.ChannelWrite("log", ["replaced"], OVERWRITE)])
    before = [record_dict(cp, CHECKPOINT_FIELDS) for cp in store.list(thread, 0)]
    del engine, store
    whole_form(tables)
    assert all(isinstance(digest, str) for [channels] in tables.rows("SELECT channels FROM quillmar_checkpoints")
               for _, digest in json.loads(channels))

    store = tables.reopen()
    assert [version for [version] in tables.rows("SELECT version FROM quillmar_migrations ORDER BY 1")] == \
        ["1", "2", "3"]
    assert [record_dict(cp, CHECKPOINT_FIELDS) for cp in store.list(thread, 0)] == before
    engine = q.GraphEngine.compile(GRAPH, q.NodeContext(), store)
    turn(engine, thread, 8)
    assert values_of(engine, thread)["log"] == ["replaced", "u8", "r8", "ok8:None"]
    assert [record_dict(cp, CHECKPOINT_FIELDS) for cp in store.list(thread, 0)][-len(before):] == before


def forged(tables, digest):
    tables.execute(f"UPDATE quillmar_checkpoint_blobs SET value = '[\"forged\"]' WHERE digest = {literal(digest)};")


def removed(tables, digest):
    tables.execute(f"DELETE FROM quillmar_checkpoint_blobs WHERE digest = {literal(digest)};")


def not_a_list(tables, digest):
    # A value that hashes to the digest the row now names, but is no list.
    text = '{"item": 1}'
    new = blob_digest(text)
    key = ", thread_key" if tables.kind == "postgres" else ""
    tables.execute(f"INSERT INTO quillmar_checkpoint_blobs (thread_id, digest, value{key}) SELECT thread_id, "
                   f"{literal(new)}, {literal(text)}{key} FROM quillmar_checkpoint_blobs WHERE digest = {literal(digest)};"
                   f"UPDATE quillmar_checkpoints SET channels = replace(channels, {literal(digest)}, {literal(new)});")


@pytest.mark.parametrize("damage, flaw", [
    (forged, "its segment 1 of {count} of channel 'log' does not hash to its digest"),
    (removed, "its segment 1 of {count} of channel 'log' ({digest}) is missing"),
    (not_a_list, "its segment 1 of {count} of channel 'log' is an object of 1 member, not a list"),
], ids=["forged", "missing", "not a list"])
def test_a_damaged_segment_is_an_error_naming_the_checkpoint(durable, thread, damage, flaw):
    store, tables = durable
    save_lists(store, thread, 6)
    cid = f"{thread}-5"
    [[channels]] = tables.rows(f"SELECT channels FROM quillmar_checkpoints WHERE checkpoint_id = {literal(cid)}")
    segments = dict(json.loads(channels))["log"]
    assert len(segments) >= 2
    damage(tables, segments[0])
    expected = flaw.format(count=len(segments), digest=segments[0])
    reads = {"load_latest": lambda s: s.load_latest(thread), "load_by_id": lambda s: s.load_by_id(cid),
             "list": lambda s: s.list(thread, 0)}
    for name, read in reads.items():
        for reader in (store, tables.reopen()):  # the writer, and a store that never saw the thread
            with pytest.raises(RuntimeError) as error:
                read(reader)
            message = str(error.value)
            assert tables.store_name in message and f"stored checkpoint '{cid}' of thread '{thread}'" in message
            assert expected in message, (name, message)


def test_a_thread_deleted_behind_a_store_is_written_whole_again(durable, thread):
    store, tables = durable
    save_lists(store, thread, 5)
    tables.reopen().delete_thread(thread)  # the segments the store would extend are gone
    cp = q.Checkpoint()
    cp.thread_id, cp.id, cp.step = thread, "again", 0
    cp.channel_values = {"log": [f"item {j:04d} " + "y" * 80 for j in range(6)]}
    store.save(cp)
    assert tables.reopen().load_latest(thread).channel_values == cp.channel_values


def replaced_segment(tables, digest, text):
    """Points every checkpoint naming segment `digest` at a blob holding `text` under its own digest,
    so that the segment hashes as stored but holds `text`."""
    new = blob_digest(text)
    key = ", thread_key" if tables.kind == "postgres" else ""
    tables.execute(f"INSERT INTO quillmar_checkpoint_blobs (thread_id, digest, value{key}) SELECT thread_id, "
                   f"{literal(new)}, {literal(text)}{key} FROM quillmar_checkpoint_blobs WHERE digest = {literal(digest)};"
                   f"UPDATE quillmar_checkpoints SET channels = replace(channels, {literal(digest)}, {literal(new)});")


SECRET_SEGMENTS = {
    "an object holding a password": ('{"password":"hunter2hunter2"}', "is an object of 1 member, not a list"),
    "a bearer token": (json.dumps("Authorization: Bearer sk-live-4eC39HqLyjWDarjtT1zdp7dc"), "is a string, not a list"),
    "nested 5,000 deep": ("[" * 5000 + '"sk-live-4eC39HqLyjWDarjtT1zdp7dc"' + "]" * 5000,
                          "is nested deeper than 2000 levels"),
}
READS = {
    "get_state": lambda engine, thread: engine.get_state(thread),
    "run_stream": lambda engine, thread: engine.run_stream(
        q.RunConfig(thread, input={"log": ["u9"], "turn": 9}, resume_if_exists=True), lambda event: None),
    "get_state_history": lambda engine, thread: engine.get_state_history(thread, 1),
}


@pytest.mark.parametrize("text, flaw", SECRET_SEGMENTS.values(), ids=SECRET_SEGMENTS.keys())
def test_a_damaged_segment_is_named_never_quoted(durable, thread, text, flaw):
    store, tables = durable
    engine = q.GraphEngine.compile(GRAPH, q.NodeContext(), store)
    for n in (1, 2, 4, 5):
        turn(engine, thread, n)
    cid = store.load_latest(thread).id
    [[channels]] = tables.rows(f"SELECT channels FROM quillmar_checkpoints WHERE checkpoint_id = {literal(cid)}")
    segments = dict(json.loads(channels))["log"]
    replaced_segment(tables, segments[0], text)
    for read in READS.values():
        for reader in (engine, q.GraphEngine.compile(GRAPH, q.NodeContext(), tables.reopen())):
            with pytest.raises(RuntimeError) as error:
                read(reader, thread)
            message = str(error.value)
            assert type(error.value) is RuntimeError
            assert message.startswith(f"{tables.store_name}: stored checkpoint '{cid}' of thread '{thread}' is damaged")
            assert f"its segment 1 of {len(segments)} of channel 'log' {flaw}" in message
            for secret in ("hunter2", "password", "sk-live", "Bearer", "Authorization"):
                assert secret not in message
