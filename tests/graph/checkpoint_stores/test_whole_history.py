"""The whole history of a long thread is read within memory that grows with the thread's items, not
with their square: its checkpoints share their lists until a value is read."""
import os
import subprocess
import sys
import textwrap

import pytest

import quillmar_engine as q

# The child builds a thread of TURNS steps, one message of about 230 bytes each, then reads its whole
# history under an address-space limit of what it has mapped plus 1 GiB. A history holding a copy of
# the list for each checkpoint would take some 3 GB.
SCRIPT = textwrap.dedent("""
    import hashlib, resource, sys
    import quillmar_engine as q

    kind, target, turns = sys.argv[1], sys.argv[2], int(sys.argv[3])
    store = {"in_memory": lambda: q.InMemoryCheckpointStore(), "sqlite": lambda: q.SqliteCheckpointStore(target),
             "postgres": lambda: q.PostgresCheckpointStore(target, pool_size=1)}[kind]()

    def message(turn):
        content = "".join(hashlib.sha256(f"{turn} {i}".encode()).hexdigest() for i in range(3))[:180]
        return {"role": "assistant", "content": content}

    class Reply(q.GraphNode):
        def run(self, input):
            return q.ChannelWrite("messages", [message(input.ctx.step)])

    q.NodeFactory.register_type("history_reply", lambda name, config, ctx: Reply(name))
    CHAT = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {"reply": {"type": "history_reply"}},
            "edges": [{"from": "__start__", "to": "reply"}, {"from": "reply", "to": "reply"}]}
    engine = q.GraphEngine.compile(CHAT, q.NodeContext(), store)
    engine.run(q.RunConfig("chat", max_steps=turns))
    expected = engine.get_state("chat")["channels"]["messages"]["value"]
    assert len(expected) == turns

    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + 2**30, resource.RLIM_INFINITY))
    history = engine.get_state_history("chat", 0)
    assert len(history) == turns + 1, len(history)
    for back in (0, 1, turns // 2, turns):
        assert history[back].channel_values["messages"] == expected[:turns - back], back
    assert [cp.step for cp in history[:3]] == [turns, turns - 1, turns - 2]
    print("read", flush=True)
""")


@pytest.mark.timeout(900)
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="an address-space limit defeats the sanitizer")
@pytest.mark.parametrize("kind", ["in_memory", "sqlite", "postgres"])
def test_the_whole_history_of_a_five_thousand_turn_thread_is_read_within_a_gigabyte(kind, tmp_path, request):
    target = request.getfixturevalue("fresh_pg_dsn") if kind == "postgres" else str(tmp_path / "history.db")
    child = subprocess.run([sys.executable, "-c", SCRIPT, kind, target, "5000"], capture_output=True, text=True,
                           timeout=840)
    assert child.returncode == 0 and child.stdout.strip() == "read", child.stderr[-3000:]


class HistoryHead(q.CheckpointStore):
    """A Python store that hands the engine the checkpoints of another store's history."""

    def __init__(self, inner):
        q.CheckpointStore.__init__(self)
        self.inner = inner

    def load_latest(self, thread_id):
        history = self.inner.list(thread_id, 1)
        return history[0] if history else None

    def list(self, thread_id, limit=100):
        return self.inner.list(thread_id, limit)

    def save(self, checkpoint):
        self.inner.save(checkpoint)

    def load_by_id(self, checkpoint_id):
        return self.inner.load_by_id(checkpoint_id)

    def delete_thread(self, thread_id):
        self.inner.delete_thread(thread_id)


class Idle(q.GraphNode):
    def run(self, input):
        return []


q.NodeFactory.register_type("whole_history_idle", lambda name, config, ctx: Idle(name))
LOG = {"topology_version": 1, "channels": {"log": {"reducer": "append", "default": []}, "note": {"default": 0}},
       "nodes": {"idle": {"type": "whole_history_idle"}},
       "edges": [{"from": "__start__", "to": "idle"}, {"from": "idle", "to": "__end__"}]}


def test_a_checkpoint_of_a_history_is_whole_to_every_reader(store, thread):
    """Its values, a save of it to this store or another, a Python store handing it to the engine,
    and a replacement of its values."""
    cp = q.Checkpoint()
    cp.thread_id = thread
    for i in range(6):
        cp.parent_id, cp.id, cp.step = cp.id, f"{thread}-{i}", i
        cp.channel_values = {"log": [f"item {j}" for j in range(i + 1)], "note": i}
        store.save(cp)
    values = [{"log": [f"item {j}" for j in range(i + 1)], "note": i} for i in reversed(range(6))]
    history = store.list(thread, 0)
    assert [h.channel_values for h in history] == values

    other = q.SqliteCheckpointStore(":memory:")
    other.save(history[2])
    assert other.load_latest(thread).channel_values == values[2]
    engine = q.GraphEngine.compile(LOG, q.NodeContext(), HistoryHead(store))
    assert {name: slot["value"] for name, slot in engine.get_state(thread)["channels"].items()} == values[0]
    assert [h.channel_values for h in engine.get_state_history(thread, 0)] == values

    history[1].channel_values = {"log": ["replaced"], "note": -1}
    assert history[1].channel_values == {"log": ["replaced"], "note": -1}
    store.save(history[1])
    assert store.load_by_id(history[1].id).channel_values == {"log": ["replaced"], "note": -1}
