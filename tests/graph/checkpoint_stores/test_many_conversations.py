"""A thread's lists are stored by what each checkpoint adds however many other conversations one
store object serves between two of its saves: what a save extends travels with the run (and with the
Checkpoint object a caller saves again), not with the store's memory of recently used threads."""
import asyncio
import hashlib
import json

import pytest

import quillmar_engine as q

CROWD = 300  # more conversations than a store remembers recent threads of


def message(turn, role):
    """About 230 bytes stored, text that does not compress away."""
    content = "".join(hashlib.sha256(f"{role} {turn} {i}".encode()).hexdigest() for i in range(3))[:180]
    return {"role": role, "content": content}


def stored_bytes(tables):
    return sum(int(size) for [size] in tables.rows("SELECT length(value) FROM quillmar_checkpoint_blobs"))


def crowd(store, size):
    """Threads of one small checkpoint each, and a call that reads them all, as that many other
    conversations in flight on the store would."""
    threads = [f"other-{i}" for i in range(size)]
    for thread in threads:
        cp = q.Checkpoint()
        cp.thread_id, cp.id = thread, thread + "-0"
        cp.channel_values = {"messages": [message(0, thread)]}
        store.save(cp)
    return lambda: [store.load_latest(thread) for thread in threads]


@pytest.mark.parametrize("fresh", [False, True], ids=["saved object", "new object"])
def test_direct_saves_store_what_each_turn_adds(durable, fresh):
    """Saving again the Checkpoint object saved last (which carries its lists), or a new one each
    turn (whose lists are compared with the thread's newest checkpoint)."""
    store, tables = durable
    conversations = []
    for i in range(CROWD):
        cp = q.Checkpoint()
        cp.thread_id, cp.id = f"chat-{i}", f"chat-{i}-0"
        cp.channel_values = {"messages": [message(t, f"c{i}") for t in range(40)], "turn": 0}
        store.save(cp)
        conversations.append(cp)
    before, rounds = stored_bytes(tables), 4
    for turn in range(1, rounds + 1):
        for i, cp in enumerate(conversations):  # CROWD - 1 other threads saved between two saves of one
            values = cp.channel_values
            values["messages"].append(message(40 + turn, f"c{i}"))
            values["turn"] = turn
            if fresh:
                cp = conversations[i] = q.Checkpoint()
                cp.thread_id, cp.id = f"chat-{i}", f"chat-{i}-{turn - 1}"
            cp.parent_id, cp.id, cp.step = cp.id, f"chat-{i}-{turn}", turn
            cp.channel_values = values
            store.save(cp)
    per_turn = (stored_bytes(tables) - before) / (rounds * CROWD)
    assert per_turn < 2000  # the whole list again would take over 9,000
    for i in (0, CROWD - 1):
        fresh = tables.reopen().load_latest(f"chat-{i}")
        assert fresh.channel_values == conversations[i].channel_values


class Reply(q.GraphNode):
    """Appends one assistant message after reading the other conversations (`reply`), or pauses
    once when `ask` is set (`gate`)."""
    others = staticmethod(lambda: None)

    def run(self, input):
        Reply.others()
        if self.get_name() == "gate":
            if input.state.get("ask") and input.ctx.resume_value is None:
                raise q.NodeInterrupt("ask")
            return []
        turn = len(input.state.get("messages"))
        return q.ChannelWrite("messages", [message(turn, "assistant")])


q.NodeFactory.register_type("many_conversations_reply", lambda name, config, ctx: Reply(name))
CHAT = {"topology_version": 1,
        "channels": {"messages": {"reducer": "append", "default": []}, "ask": {"default": False}},
        "nodes": {"reply": {"type": "many_conversations_reply"}, "gate": {"type": "many_conversations_reply"}},
        "edges": [{"from": "__start__", "to": "reply"}, {"from": "reply", "to": "gate"},
                  {"from": "gate", "to": "__end__"}]}


def turn_config(thread, ask=False):
    """A turn of the conversation: the node adds one message."""
    return q.RunConfig(thread, input={"ask": ask}, resume_if_exists=True)


def run(engine, thread):
    return engine.run(turn_config(thread))


def run_stream(engine, thread):
    return engine.run_stream(turn_config(thread), lambda event: None)


def run_async(engine, thread):
    async def main():
        return await engine.run_async(turn_config(thread))
    return asyncio.run(main())


def run_stream_async(engine, thread):
    async def main():
        return await engine.run_stream_async(turn_config(thread), lambda event: None)
    return asyncio.run(main())


def resume(engine, thread):
    assert engine.run(turn_config(thread, ask=True)).interrupted
    return engine.resume(thread, "yes")


def resume_from(engine, thread):
    paused = engine.run(turn_config(thread, ask=True))
    return engine.resume_from(q.RunConfig(thread), paused.checkpoint_id, "yes")


@pytest.mark.parametrize("turn", [run, run_stream, run_async, run_stream_async, resume, resume_from])
def test_a_run_extends_the_lists_it_read_while_other_conversations_use_the_store(durable, turn):
    store, tables = durable
    engine = q.GraphEngine.compile(CHAT, q.NodeContext(), store)
    thread = "chat"
    for _ in range(64):  # 64 messages, about 15 kB, held as one segment
        run(engine, thread)
    Reply.others = staticmethod(crowd(store, CROWD))
    try:
        before, turns = stored_bytes(tables), 8
        for _ in range(turns):
            assert not turn(engine, thread).interrupted
    finally:
        Reply.others = staticmethod(lambda: None)
    assert (stored_bytes(tables) - before) / turns < 2000  # the whole list again: over 15,000 a save
    messages = engine.get_state(thread)["channels"]["messages"]["value"]
    assert len(messages) >= 64 + turns
    assert tables.reopen().load_latest(thread).channel_values["messages"] == messages


def rewrites_per_item(store, tables, in_flight, turns=48):
    """Bytes stored for one conversation's list over its turns, per byte of its items, while
    `in_flight` - 1 other conversations are read between two of its saves."""
    others = crowd(store, in_flight - 1)
    before = stored_bytes(tables)
    cp = q.Checkpoint()
    cp.thread_id = f"probe-{in_flight}"
    items = []
    for turn in range(turns):
        items.append(message(turn, "probe"))
        cp.parent_id, cp.id, cp.step = cp.id, f"probe-{in_flight}-{turn}", turn
        cp.channel_values = {"messages": items}
        store.save(cp)
        others()
    item_bytes = sum(len(json.dumps(item, separators=(",", ":"))) + 1 for item in items)
    return (stored_bytes(tables) - before) / item_bytes


def test_a_thousand_conversations_in_flight_store_each_item_as_often_as_ten_do(durable):
    store, tables = durable
    few = rewrites_per_item(store, tables, 10)
    many = rewrites_per_item(store, tables, 1000)
    assert few < 8 and many < 8  # log2 of 48 turns; stored whole each time: 24
    assert many < few * 1.25
