"""Rows changed behind a durable store's back, as an operator with sqlite3 or psql would change them,
or records a Python store hands back out of shape: every read of such a record is a RuntimeError that
names the store, the thread, the record and what is wrong. Nothing is defaulted, skipped or reported
as success with less than was stored."""
import json

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import (CHECKPOINT_FIELDS, WRITE_FIELDS, DictCheckpointStore, blob_digest, copy_record,
                                      durable_store, literal)

OWNER = q.RunMetadata(owner_scope="alice")


class FanNode(q.GraphNode):
    """`fan` sends three items to `work`; item 1 pauses until resumed, the others are done at once."""

    def run(self, input):
        if self.get_name() == "fan":
            return [q.Send("work", {"item": i}) for i in range(3)]
        item = input.state.get("item")
        if item == 1 and input.ctx.resume_value is None:
            raise q.NodeInterrupt("ask")
        return q.ChannelWrite("results", [item])


q.NodeFactory.register_type("damaged_rows_fan", lambda name, config, ctx: FanNode(name))
FAN = {"topology_version": 1, "channels": {"item": {}, "results": {"reducer": "append", "default": []}},
       "nodes": {"fan": {"type": "damaged_rows_fan"}, "work": {"type": "damaged_rows_fan"}},
       "edges": [{"from": "__start__", "to": "fan"}, {"from": "work", "to": "__end__"}]}


def paused_fan(store, thread):
    """alice's run of FAN on `thread`, paused at item 1 with items 0 and 2 filed as pending writes."""
    engine = q.GraphEngine.compile(FAN, q.NodeContext(), store)
    assert engine.run(q.RunConfig(thread), OWNER).interrupted
    latest = store.load_latest(thread)
    assert len(store.get_writes(thread, latest.id)) == 2
    return engine, latest


# ---- damages: each takes (rows, thread, latest checkpoint id, the id of one pending write) ----------

def body_edit(**members):
    def damage(rows, thread, cp, task):
        body = json.loads(rows.get("quillmar_checkpoints", "body", f"checkpoint_id = {literal(cp)}"))
        for name, value in members.items():
            if name == "owner_scope":
                body["metadata"][name] = value
            else:
                body[name] = value
        rows.set("quillmar_checkpoints", "body", literal(json.dumps(body)), f"checkpoint_id = {literal(cp)}")
    return damage


def column(name, sql_value, table="quillmar_checkpoints"):
    def damage(rows, thread, cp, task):
        where = f"checkpoint_id = {literal(cp)}" if table == "quillmar_checkpoints" else f"task_id = {literal(task)}"
        rows.set(table, name, sql_value, where)
    return damage


def channel_list(change):
    def damage(rows, thread, cp, task):
        refs = json.loads(rows.get("quillmar_checkpoints", "channels", f"checkpoint_id = {literal(cp)}"))
        rows.set("quillmar_checkpoints", "channels", literal(json.dumps(change(refs))), f"checkpoint_id = {literal(cp)}")
    return damage


def forged_value(rows, thread, cp, task):
    refs = json.loads(rows.get("quillmar_checkpoints", "channels", f"checkpoint_id = {literal(cp)}"))
    digest = dict(refs)["item"]
    rows.set("quillmar_checkpoint_blobs", "value", literal("[7, 7, 7]"), f"digest = {literal(digest)}")


def missing_value(rows, thread, cp, task):
    refs = json.loads(rows.get("quillmar_checkpoints", "channels", f"checkpoint_id = {literal(cp)}"))
    rows.execute(f"DELETE FROM quillmar_checkpoint_blobs WHERE digest = {literal(dict(refs)['item'])}")


def unreadable_value(rows, thread, cp, task):
    # Hashes to the digest the list now names, but is no JSON.
    text = "[0, 2"
    rows.execute(f"INSERT INTO quillmar_checkpoint_blobs (thread_id, digest, value{'' if rows.kind == 'sqlite' else ', thread_key'}) "
                 f"SELECT thread_id, {literal(blob_digest(text))}, {literal(text)}{'' if rows.kind == 'sqlite' else ', thread_key'} "
                 f"FROM quillmar_checkpoints WHERE checkpoint_id = {literal(cp)}")
    channel_list(lambda refs: [[name, blob_digest(text) if name == "results" else digest] for name, digest in refs])(
        rows, thread, cp, task)


def write_body(**members):
    def damage(rows, thread, cp, task):
        body = json.loads(rows.get("quillmar_checkpoint_writes", "body", f"task_id = {literal(task)}"))
        body.update(members)
        rows.set("quillmar_checkpoint_writes", "body", literal(json.dumps(body)), f"task_id = {literal(task)}")
    return damage


def same_task_path(rows, thread, cp, task):
    paths = rows.column(f"SELECT body FROM quillmar_checkpoint_writes WHERE parent_checkpoint_id = {literal(cp)} "
                         f"AND task_id <> {literal(task)}")
    write_body(task_path=json.loads(paths[0])["task_path"])(rows, thread, cp, task)


def ghost_frontier(rows, thread, cp, task):
    body = json.loads(rows.get("quillmar_checkpoints", "body", f"checkpoint_id = {literal(cp)}"))
    body["next_nodes"] = ["ghost"] * len(body["next_nodes"])
    for entry in body["metadata"]["frontier"]:
        entry["node"] = "ghost"
    rows.set("quillmar_checkpoints", "body", literal(json.dumps(body)), f"checkpoint_id = {literal(cp)}")


# (damage, what the error says is wrong); None as the record: the latest checkpoint is named.
CHECKPOINT_DAMAGE = {
    "body 42": (column("body", "'42'"), "its body is 42, not an object"),
    "body {}": (column("body", "'{}'"), "its body has no channel_versions"),
    "body not JSON": (column("body", "'{\"channel_versions\": '"), "its body is not valid JSON"),
    "channel_versions oops": (body_edit(channel_versions="oops"), 'its channel_versions are a string, not an object'),
    "version negative": (body_edit(channel_versions={"item": -1, "results": 2}), "version of channel 'item' is -1"),
    "schema_version -1": (body_edit(schema_version=-1), "its schema_version is -1, not a version this build reads"),
    "schema_version 99": (body_edit(schema_version=99), "its schema_version is 99, not a version this build reads"),
    "interrupt_phase 99": (body_edit(interrupt_phase=99), "its interrupt_phase is 99, not a checkpoint phase"),
    "interrupt_phase 1.0": (body_edit(interrupt_phase=1.0), "its interrupt_phase is 1.0, not a checkpoint phase"),
    "timestamp text": (body_edit(timestamp="noon"), 'its timestamp is a string, not an integer'),
    "next_nodes 5": (body_edit(next_nodes=5), "its next_nodes are 5, not a list of names"),
    "unknown member": (body_edit(extra=1), "its body has a member 'extra'"),
    "metadata 42": (body_edit(metadata=42), "its metadata is 42, not an object"),
    "owner_scope 7": (body_edit(owner_scope=7), "its metadata's owner_scope is 7, not a string"),
    "channel list []": (column("channels", "'[]'"), "its channel_versions name channel 'item', but it holds no value"),
    "channel list inline": (column("channels", "'{\"inline\": null}'"), "its channel_versions name channel 'item'"),
    "channel list not JSON": (column("channels", "'[[\"item\", '"), "its channel list is not valid JSON"),
    "channel named twice": (channel_list(lambda refs: refs + refs[:1]), "its channel list names channel 'item' twice"),
    "digest not SHA-256": (channel_list(lambda refs: [[n, "sha256:x"] for n, _ in refs]), "not a [channel, digest] pair"),
    "value forged, digest kept": (forged_value, "its value of channel 'item' does not hash to its digest"),
    "value missing": (missing_value, "its value of channel 'item' (sha256:"),
    "value not JSON": (unreadable_value, "its value of channel 'results' is not valid JSON"),
    "step negative": (column("step", "-5"), "its step is -5, not a count"),
}
SQLITE_ONLY_DAMAGE = {
    "step text": (column("step", "'abc'"), "its step is not an integer"),
    "step 1e300": (column("step", "1e300"), "its step is not an integer"),
    "parent_id not UTF-8": (column("parent_id", "CAST(X'FF' AS TEXT)"), "its parent_id is not valid UTF-8"),
}


def checkpoint_reads(engine, store, thread, cp):
    """Every way the engine and the store read a thread's latest checkpoint."""
    return {
        "load_latest": lambda: store.load_latest(thread),
        "load_by_id": lambda: store.load_by_id(cp),
        "list": lambda: store.list(thread),
        "get_state": lambda: engine.get_state(thread),
        "get_state_view": lambda: engine.get_state_view(thread),
        "get_state_history": lambda: engine.get_state_history(thread, 0),
        "resume": lambda: engine.resume(thread, "yes"),
        "resume_from": lambda: engine.resume_from(q.RunConfig(thread), cp, "yes"),
        "run resume_if_exists": lambda: engine.run(q.RunConfig(thread, resume_if_exists=True), OWNER),
        "fresh run": lambda: engine.run(q.RunConfig(thread), OWNER),
        "update_state": lambda: engine.update_state(thread, {"item": 5}),
        "fork": lambda: engine.fork(thread, thread + "-fork"),
    }


@pytest.fixture(params=["sqlite", "postgres"])
def durable(request, tmp_path):
    """(store, rows) of a durable store kind, on the shared PostgreSQL database."""
    return durable_store(request, tmp_path, "pg_dsn")


def assert_names(error, *parts):
    message = str(error.value)
    for part in parts:
        assert part in message, (part, message)


@pytest.mark.parametrize("case", list(CHECKPOINT_DAMAGE) + list(SQLITE_ONLY_DAMAGE))
def test_a_damaged_checkpoint_row_is_an_error_on_every_read(durable, thread, case):
    store, rows = durable
    if case in SQLITE_ONLY_DAMAGE and rows.kind != "sqlite":
        pytest.skip("a PostgreSQL bigint column holds integers only")
    engine, latest = paused_fan(store, thread)
    damage, flaw = {**CHECKPOINT_DAMAGE, **SQLITE_ONLY_DAMAGE}[case]
    damage(rows, thread, latest.id, store.get_writes(thread, latest.id)[0].task_id)
    for name, read in checkpoint_reads(engine, store, thread, latest.id).items():
        with pytest.raises(RuntimeError) as error:
            read()
        assert_names(error, rows.store_name, f"stored checkpoint '{latest.id}' of thread '{thread}' is damaged", flaw)
    assert rows.get("quillmar_checkpoints", "count(*)", f"thread_id = {literal(thread)}") == "3"  # nothing was added


PENDING_DAMAGE = {
    "writes a string": (write_body(writes="x"), 'its writes are a string, not a list'),
    "writes an object": (write_body(writes={"channel": "results"}), 'its writes are an object of 1 member, not a list'),
    "writes a number": (write_body(writes=5), "its writes are 5, not a list"),
    "writes null": (write_body(writes=None), "its writes are null, not a list"),
    "write without a channel": (write_body(writes=[{"value": [0], "mode": "REDUCE"}]),
                                'its writes[0] is an object of 2 members, not a channel write'),
    "write of an unknown mode": (write_body(writes=[{"channel": "results", "value": [0], "mode": "x"}]),
                                 "its writes[0] is"),
    "write to an undeclared channel": (write_body(writes=[{"channel": "gone", "value": 1, "mode": "REDUCE"}]),
                                       "wrote to undeclared channel 'gone'"),
    "sends a string": (write_body(sends="x"), 'its sends are a string, not a list'),
    "command a list": (write_body(command=[1]), "its command is a list of 1 item, not a command"),
    "step text": (write_body(step="1"), 'its step is a string, not a count'),
    "body not JSON": (column("body", "'{\"writes\": '", table="quillmar_checkpoint_writes"), "its body is not valid JSON"),
    "body without writes": (column("body", "'{}'", table="quillmar_checkpoint_writes"), "its body has no task_path"),
    "two writes for one task": (same_task_path, "another write is filed for its task"),
    "task of no next task": (write_body(task_path="2/5/work"), "its task '2/5/work' is none of the checkpoint's next"),
    "node of another task": (write_body(node_name="fan"), "its node 'fan' is not its task's node 'work'"),
    "node the graph lacks": (write_body(node_name="ghost"), "its node 'ghost' is not its task's node 'work'"),
}


@pytest.mark.parametrize("case", PENDING_DAMAGE)
def test_a_damaged_pending_write_fails_the_resume_instead_of_losing_its_result(durable, thread, case):
    store, rows = durable
    engine, latest = paused_fan(store, thread)
    task = store.get_writes(thread, latest.id)[0].task_id
    damage, flaw = PENDING_DAMAGE[case]
    damage(rows, thread, latest.id, task)
    with pytest.raises(RuntimeError) as error:
        engine.resume(thread, "yes")
    assert_names(error, rows.store_name, f"under checkpoint '{latest.id}' of thread '{thread}' is damaged", flaw)
    assert f"stored pending write '{task}'" in str(error.value) or case == "two writes for one task"
    assert store.load_latest(thread).id == latest.id  # the run went no further
    assert rows.get("quillmar_checkpoint_writes", "count(*)", f"parent_checkpoint_id = {literal(latest.id)}") == "2"


@pytest.mark.parametrize("damage, flaw", [(ghost_frontier, "names node 'ghost' in its frontier"),
                                           (body_edit(current_node="ghost"), "is paused at node 'ghost'")],
                         ids=["frontier", "paused node"])
def test_a_checkpoint_naming_a_node_the_graph_lacks_is_an_error(durable, thread, damage, flaw):
    store, rows = durable
    engine, latest = paused_fan(store, thread)
    damage(rows, thread, latest.id, None)
    for resume in (lambda: engine.resume(thread, "yes"), lambda: engine.resume_from(q.RunConfig(thread), latest.id)):
        with pytest.raises(RuntimeError) as error:
            resume()
        assert_names(error, rows.store_name, f"checkpoint '{latest.id}' of thread '{thread}' {flaw}, which the graph "
                                             "does not have")
    assert store.load_latest(thread).id == latest.id  # the pause stays to be answered


def test_rows_moved_to_another_thread_are_errors(durable, thread):
    store, rows = durable
    engine, latest = paused_fan(store, thread)
    other = thread + "-other"
    task = store.get_writes(thread, latest.id)[0].task_id
    # The checkpoint row re-keyed into another thread, its channel values left behind.
    rows.execute(f"UPDATE quillmar_checkpoints SET thread_id = {literal(other)}{rows.thread_key(other)} "
                 f"WHERE checkpoint_id = {literal(latest.id)}")
    with pytest.raises(RuntimeError) as error:
        store.load_latest(other)
    assert_names(error, rows.store_name, f"checkpoint '{latest.id}' of thread '{other}' is damaged", "is missing")
    if rows.kind == "postgres":
        # Rows whose thread_id and thread_key disagree; a pending write filed under another thread.
        rows.execute(f"UPDATE quillmar_checkpoints SET thread_id = {literal(thread)} WHERE checkpoint_id = {literal(latest.id)}")
        for read in (lambda: store.load_latest(other), lambda: store.load_by_id(latest.id), lambda: store.list(other)):
            with pytest.raises(RuntimeError) as error:
                read()
            assert_names(error, rows.store_name, f"checkpoint '{latest.id}' of thread '{thread}'",
                         "its thread_key is not the key of its thread_id")
        rows.execute(f"UPDATE quillmar_checkpoint_writes SET thread_id = {literal(other)} WHERE task_id = {literal(task)}")
        with pytest.raises(RuntimeError) as error:
            store.get_writes(thread, latest.id)
        assert_names(error, rows.store_name, f"pending write '{task}'", f"it is filed under thread '{other}'")


# ---- damages of what a Python store holds: each takes (store, thread) ---------------------------

def checkpoint_member(**members):
    def damage(store, thread):
        latest = store.threads[thread][-1]
        for name, value in members.items():
            setattr(latest, name, value)
    return damage


def metadata_member(**members):
    def damage(store, thread):
        latest = store.threads[thread][-1]
        latest.metadata = {**latest.metadata, **members}
    return damage


def answers_for(thread_of=None, id_of=None):
    """load_latest answers with another thread's checkpoint, load_by_id with another one's."""
    def damage(store, thread):
        stranger = copy_record(store.threads[thread][-1], q.Checkpoint, CHECKPOINT_FIELDS)
        stranger.thread_id, stranger.id = thread_of or stranger.thread_id, id_of or stranger.id
        store.load_latest = lambda thread_id: stranger
        store.load_by_id = lambda checkpoint_id: stranger
        store.list = lambda thread_id, limit=100: [stranger]
    return damage


def pending_member(**members):
    def damage(store, thread):
        [filed] = [writes for (t, _), writes in store.writes.items() if t == thread]
        for name, value in members.items():
            setattr(filed[0], name, value)
    return damage


def twice_filed(store, thread):
    [filed] = [writes for (t, _), writes in store.writes.items() if t == thread]
    filed.append(copy_record(filed[0], q.PendingWrite, WRITE_FIELDS))


CHECKPOINT_READS = ("load_latest", "load_by_id", "list", "resume")
WRITE_READS = ("get_writes", "resume")
PYTHON_DAMAGE = {
    "another thread's checkpoint": (answers_for(thread_of="someone-else"), ("load_latest", "list", "resume"),
                                    "thread 'someone-else' was read for thread"),
    "another id's checkpoint": (answers_for(id_of="cp-other"), ("load_by_id", "resume_from"),
                                "checkpoint 'cp-other' of thread"),
    "interrupt_phase 99": (checkpoint_member(interrupt_phase=q.CheckpointPhase(99)), CHECKPOINT_READS,
                           "its interrupt_phase is 99"),
    "schema_version 99": (checkpoint_member(schema_version=99), CHECKPOINT_READS, "its schema_version is 99"),
    "step -1": (checkpoint_member(step=-1), CHECKPOINT_READS, "its step is -1, not a count"),
    "channel_versions oops": (checkpoint_member(channel_versions="oops"), CHECKPOINT_READS,
                              'its channel_versions are a string, not an object'),
    "channel values lost": (checkpoint_member(channel_values={}), CHECKPOINT_READS,
                            "its channel_versions name channel 'item'"),
    "metadata a list": (checkpoint_member(metadata=[1]), CHECKPOINT_READS, "its metadata is a list of 1 item, not an object"),
    "owner_scope 7": (metadata_member(owner_scope=7), CHECKPOINT_READS, "its metadata's owner_scope is 7, not a string"),
    "frontier of other nodes": (checkpoint_member(next_nodes=["work"]), CHECKPOINT_READS, "its metadata's frontier"),
    "writes a string": (pending_member(writes="x"), WRITE_READS, 'its writes are a string, not a list'),
    "sends a number": (pending_member(sends=5), WRITE_READS, "its sends are 5, not a list"),
    "task filed twice": (twice_filed, WRITE_READS, "its task is filed twice"),
    "task of no next task": (pending_member(task_path="2/5/work"), ("resume",), "its task '2/5/work' is none of"),
    "paused at a node the graph lacks": (checkpoint_member(current_node="ghost"), ("resume", "resume_from"),
                                         "is paused at node 'ghost', which the graph does not have"),
    # A new PendingWrite holds null writes, so the store hands it back; a resume cannot take it.
    "writes null": (pending_member(writes=None), ("resume",), "its writes are null, not a list"),
}


@pytest.mark.parametrize("case", PYTHON_DAMAGE)
def test_what_a_python_store_returns_is_checked(thread, case):
    store = DictCheckpointStore()
    engine, latest = paused_fan(store, thread)
    damage, failing, flaw = PYTHON_DAMAGE[case]
    damage(store, thread)
    engine_side = q.CheckpointStore  # the store as the engine calls it
    reads = {"load_latest": lambda: engine_side.load_latest(store, thread),
             "load_by_id": lambda: engine_side.load_by_id(store, latest.id),
             "list": lambda: engine_side.list(store, thread),
             "get_writes": lambda: engine_side.get_writes(store, thread, latest.id),
             "resume": lambda: engine.resume(thread, "yes"),
             "resume_from": lambda: engine.resume_from(q.RunConfig(thread), latest.id, "yes")}
    for name in failing:
        with pytest.raises(RuntimeError) as error:
            reads[name]()
        assert_names(error, "Python checkpoint store DictCheckpointStore", flaw)
    assert len(store.threads[thread]) == 3  # nothing was saved


@pytest.mark.parametrize("field, value", [("interrupt_phase", q.CheckpointPhase(99)), ("schema_version", 0),
                                          ("step", -1), ("metadata", {"owner_scope": 7}),
                                          ("channel_versions", {"gone": 1})])
def test_no_store_takes_a_checkpoint_it_would_refuse_to_read(store, thread, field, value):
    cp = q.Checkpoint()
    cp.thread_id, cp.id, cp.channel_values = thread, "cp-1", {"a": 1}
    setattr(cp, field, value)
    with pytest.raises(ValueError, match=f"checkpoint 'cp-1' of thread '{thread}' cannot be stored: its"):
        q.CheckpointStore.save(store, cp)  # as the engine saves, also to a Python store
    write = q.PendingWrite()
    write.task_id, write.writes = "task", "x"
    with pytest.raises(ValueError, match="pending write 'task' cannot be stored: its writes are"):
        q.CheckpointStore.put_writes(store, thread, "cp-1", write)
    assert store.load_latest(thread) is None and store.get_writes(thread, "cp-1") == []


def test_a_channel_the_graph_no_longer_declares_is_ignored(store, thread):
    # A graph may drop a channel between runs: the stored value is no damage, it is left out.
    before = {**FAN, "channels": {**FAN["channels"], "dropped": {"default": "kept?"}}}
    q.GraphEngine.compile(before, q.NodeContext(), store).run(q.RunConfig(thread), OWNER)
    assert "dropped" in store.load_latest(thread).channel_values
    engine = q.GraphEngine.compile(FAN, q.NodeContext(), store)
    assert "dropped" not in engine.get_state(thread)["channels"]
    result = engine.resume(thread, "yes")
    assert sorted(result.output["channels"]["results"]["value"]) == [0, 1, 2]
    assert "dropped" not in store.load_latest(thread).channel_values
