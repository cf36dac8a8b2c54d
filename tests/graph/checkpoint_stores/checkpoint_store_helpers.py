"""Helpers shared by the checkpoint store tests."""
import glob
import hashlib
import os
import shutil
import sqlite3
import subprocess
import urllib.parse

import quillmar_engine as q

CHECKPOINT_FIELDS = ["id", "thread_id", "channel_values", "channel_versions", "parent_id", "current_node",
                     "next_nodes", "interrupt_phase", "barrier_state", "metadata", "step", "timestamp",
                     "schema_version"]
WRITE_FIELDS = ["task_id", "task_path", "node_name", "writes", "command", "sends", "step", "timestamp"]


def copy_record(record, cls, fields):
    out = cls()
    for name in fields:
        setattr(out, name, getattr(record, name))
    return out


def record_dict(record, fields):
    return {name: getattr(record, name) for name in fields}


class DictCheckpointStore(q.CheckpointStore):
    """A checkpoint store written in Python, with the same semantics as the engine's stores."""

    def __init__(self):
        q.CheckpointStore.__init__(self)
        self.threads = {}  # thread -> [checkpoint] in save order
        self.writes = {}  # (thread, parent) -> [write] in filing order

    def save(self, checkpoint):
        checkpoint = copy_record(checkpoint, q.Checkpoint, CHECKPOINT_FIELDS)
        for thread, saved in self.threads.items():
            for i, old in enumerate(saved):
                if old.id == checkpoint.id:
                    if thread == checkpoint.thread_id:
                        saved[i] = checkpoint
                        return
                    del saved[i]
                    break
        self.threads.setdefault(checkpoint.thread_id, []).append(checkpoint)

    def load_latest(self, thread_id):
        saved = self.threads.get(thread_id)
        return copy_record(saved[-1], q.Checkpoint, CHECKPOINT_FIELDS) if saved else None

    def load_by_id(self, checkpoint_id):
        for saved in self.threads.values():
            for checkpoint in saved:
                if checkpoint.id == checkpoint_id:
                    return copy_record(checkpoint, q.Checkpoint, CHECKPOINT_FIELDS)
        return None

    def list(self, thread_id, limit=100):
        newest_first = list(reversed(self.threads.get(thread_id, [])))
        if limit > 0:
            newest_first = newest_first[:limit]
        return [copy_record(c, q.Checkpoint, CHECKPOINT_FIELDS) for c in newest_first]

    def delete_thread(self, thread_id):
        self.threads.pop(thread_id, None)
        for key in [k for k in self.writes if k[0] == thread_id]:
            del self.writes[key]

    def put_writes(self, thread_id, parent_checkpoint_id, write):
        write = copy_record(write, q.PendingWrite, WRITE_FIELDS)
        filed = self.writes.setdefault((thread_id, parent_checkpoint_id), [])
        for i, old in enumerate(filed):
            if old.task_id == write.task_id:
                filed[i] = write
                return
        filed.append(write)

    def get_writes(self, thread_id, parent_checkpoint_id):
        return [copy_record(w, q.PendingWrite, WRITE_FIELDS)
                for w in self.writes.get((thread_id, parent_checkpoint_id), [])]

    def clear_writes(self, thread_id, parent_checkpoint_id):
        self.writes.pop((thread_id, parent_checkpoint_id), None)


def tool_env():
    """The environment for PostgreSQL's own programs: without a preloaded sanitizer runtime."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def psql_path():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/psql"))
    return found[-1] if found else shutil.which("psql")


def pg_sql(dsn, sql):
    """Runs SQL through psql and returns the unaligned output rows."""
    done = subprocess.run([psql_path(), "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-d", dsn, "-c", sql],
                          capture_output=True, text=True, timeout=60, env=tool_env())
    assert done.returncode == 0, done.stderr
    return [line for line in done.stdout.splitlines() if line]


def literal(text):
    """`text` as an SQL string literal."""
    return "'" + text.replace("'", "''") + "'"


def blob_digest(text):
    return "sha256:" + hashlib.sha256(text.encode()).hexdigest()


class StoreTables:
    """A durable store's tables, read and changed directly."""

    def __init__(self, kind, target):
        self.kind, self.target = kind, target
        self.store_name = {"sqlite": "SQLite checkpoint store", "postgres": "PostgreSQL checkpoint store"}[kind]

    def column(self, sql):
        """The first column of each row, as text."""
        if self.kind == "postgres":
            return pg_sql(self.target, sql)
        with sqlite3.connect(self.target) as db:
            return [str(row[0]) for row in db.execute(sql).fetchall()]

    def rows(self, sql):
        if self.kind == "postgres":
            return [line.split("|") for line in pg_sql(self.target, sql)]  # callers select no value holding "|"
        with sqlite3.connect(self.target) as db:
            return [[str(v) for v in row] for row in db.execute(sql).fetchall()]

    def execute(self, sql):
        if self.kind == "postgres":
            pg_sql(self.target, sql)
            return
        with sqlite3.connect(self.target) as db:
            db.executescript(sql)

    def get(self, table, column, where):
        [value] = self.column(f"SELECT {column} FROM {table} WHERE {where}")
        return value

    def set(self, table, column, sql_value, where):
        self.execute(f"UPDATE {table} SET {column} = {sql_value} WHERE {where}")

    def thread_key(self, thread):
        return "" if self.kind == "sqlite" else f", thread_key = sha256(convert_to({literal(thread)}, 'UTF8'))"

    def reopen(self):
        if self.kind == "sqlite":
            return q.SqliteCheckpointStore(self.target)
        return q.PostgresCheckpointStore(self.target, pool_size=1)


def with_database(dsn, database, **query):
    parts = urllib.parse.urlsplit(dsn)
    params = dict(urllib.parse.parse_qsl(parts.query))
    params.update(query)
    return urllib.parse.urlunsplit(parts._replace(path="/" + database, query=urllib.parse.urlencode(params)))


class Counter(q.GraphNode):
    """Adds one to its channel."""

    def __init__(self, name, channel):
        super().__init__(name)
        self.channel = channel

    def run(self, input):
        return q.ChannelWrite(self.channel, (input.state.get(self.channel) or 0) + 1)


class Approval(q.GraphNode):
    """Pauses for a human until resumed, then records the answer."""

    def run(self, input):
        answer = input.ctx.resume_value
        if answer is None:
            raise q.NodeInterrupt("approve?", {"asked": True})
        return q.ChannelWrite("answer", answer)


def register_node_types():
    q.NodeFactory.register_type("counter", lambda name, config, ctx: Counter(name, config["channel"]))
    q.NodeFactory.register_type("approval", lambda name, config, ctx: Approval(name))


def chain(*nodes):
    edges = [{"from": a, "to": b} for a, b in zip(("__start__",) + nodes, nodes + ("__end__",))]
    return edges


# Three Python nodes in a chain, each adding one to its own counter channel.
SEQ_GRAPH = {
    "topology_version": 1,
    "name": "seq",
    "channels": {c: {"reducer": "overwrite", "default": 0} for c in ("a", "b", "c")},
    "nodes": {"n1": {"type": "counter", "config": {"channel": "a"}},
              "n2": {"type": "counter", "config": {"channel": "b"}},
              "n3": {"type": "counter", "config": {"channel": "c"}}},
    "edges": chain("n1", "n2", "n3"),
}

# A counter, a human approval, another counter.
APPROVAL_GRAPH = {
    "topology_version": 1,
    "name": "approval",
    "channels": {"a": {"reducer": "overwrite", "default": 0}, "c": {"reducer": "overwrite", "default": 0},
                 "answer": {"reducer": "overwrite", "default": None}},
    "nodes": {"before": {"type": "counter", "config": {"channel": "a"}},
              "approve": {"type": "approval"},
              "after": {"type": "counter", "config": {"channel": "c"}}},
    "edges": chain("before", "approve", "after"),
}


def channel_values(result):
    return {name: slot["value"] for name, slot in result.output["channels"].items()}


class Reply(q.GraphNode):
    """Answers the user's turn; on a thread named in `holds` it first calls that thread's function."""

    holds = {}

    def run(self, input):
        hold = self.holds.get(input.ctx.thread_id)
        if hold is not None:
            hold()
        return q.ChannelWrite("replies", ["reply"])


def register_reply_type():
    q.NodeFactory.register_type("reply", lambda name, config, ctx: Reply(name))


# Each run adds its input's user turn and one reply to the thread.
TURNS_GRAPH = {
    "topology_version": 1,
    "name": "turns",
    "channels": {"turns": {"reducer": "append", "default": []}, "replies": {"reducer": "append", "default": []}},
    "nodes": {"reply": {"type": "reply"}},
    "edges": chain("reply"),
}


def in_loop(start):
    """Runs start() inside an event loop and awaits what it returns."""
    import asyncio

    async def run():
        return await start()

    return asyncio.run(run())


def _turn(thread, turn):
    return q.RunConfig(thread, input={"turns": [turn]}, resume_if_exists=True)


# Each appends `turn` to a thread of TURNS_GRAPH through one of the engine's writing entry points.
TURN_WRITERS = {
    "run": lambda e, t, turn: e.run(_turn(t, turn)),
    "run_stream": lambda e, t, turn: e.run_stream(_turn(t, turn), lambda event: None),
    "run_async": lambda e, t, turn: in_loop(lambda: e.run_async(_turn(t, turn))),
    "run_stream_async": lambda e, t, turn: in_loop(lambda: e.run_stream_async(_turn(t, turn), lambda event: None)),
    "update_state": lambda e, t, turn: e.update_state(t, {"turns": [turn]}),
    # runs the reply again from the newest input checkpoint: a branch, as resume_from grows one
    "resume_from": lambda e, t, turn: e.resume_from(
        q.RunConfig(t), next(cp.id for cp in e.get_state_history(t, 0) if cp.metadata["source"] == "input")),
}


def is_chain(history):
    """Whether checkpoints listed newest first each continue the one listed after them."""
    return [newer.parent_id for newer in history] == [older.id for older in history[1:]] + [""]


def durable_store(request, tmp_path, pg_fixture):
    """(store, tables) of the durable store kind `request.param`: a SQLite file in `tmp_path`, or
    PostgreSQL at the DSN of the fixture `pg_fixture`."""
    if request.param == "sqlite":
        path = str(tmp_path / "durable.db")
        return q.SqliteCheckpointStore(path), StoreTables("sqlite", path)
    dsn = request.getfixturevalue(pg_fixture)
    return q.PostgresCheckpointStore(dsn, pool_size=2), StoreTables("postgres", dsn)
