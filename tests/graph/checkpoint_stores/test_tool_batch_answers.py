"""Large tool batches: the answers tool_dispatch finds after an assistant message, the gate's stored
answers a resume hands back, and the check a node resume makes for unanswered calls. Each costs time
linear in the batch, so batches of tens of thousands of calls stay well inside the timeout."""
import pytest

import quillmar_engine as q

pytestmark = pytest.mark.timeout(20)

LARGE = 80_000


def tool_batch(n, name="missing", id_of="c{}".format):
    calls = [{"id": id_of(i), "type": "function", "function": {"name": name, "arguments": "{}"}} for i in range(n)]
    return [{"role": "assistant", "content": "", "tool_calls": calls}]


def answers(ids):
    return [{"role": "tool", "content": f"done {i}", "tool_call_id": i} for i in ids]


def one_node(node_type):
    return {"topology_version": 1, "name": "batch", "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {"node": {"type": node_type}},
            "edges": [{"from": "__start__", "to": "node"}, {"from": "node", "to": "__end__"}]}


def messages(result):
    return result.output["channels"]["messages"]["value"]


# Which answers follow the batch: None marks the calls left to run.
ANSWER_SHAPES = {
    "in order": lambda n: (list(range(n)), []),
    "reversed": lambda n: (list(reversed(range(n))), []),
    "other ids": lambda n: ([f"x{i}" for i in range(n)], list(range(n))),
    "every other": lambda n: (list(range(0, n, 2)), list(range(1, n, 2))),
}


@pytest.mark.parametrize("shape", ANSWER_SHAPES)
def test_tool_dispatch_runs_only_the_calls_no_answer_follows(shape):
    answered, pending = ANSWER_SHAPES[shape](LARGE)
    ids = [i if isinstance(i, str) else f"c{i}" for i in answered]
    engine = q.GraphEngine.compile(one_node("tool_dispatch"), q.NodeContext())
    result = engine.run(q.RunConfig(input={"messages": tool_batch(LARGE) + answers(ids)}))
    added = messages(result)[1 + len(ids):]
    assert [m["tool_call_id"] for m in added] == [f"c{i}" for i in pending]
    assert all(m["content"] == "Error: unknown tool 'missing'" for m in added)


def resumed_with_a_user_turn(node_type, calls, answer_ids):
    """Whether a node resume after `calls` and tool answers naming `answer_ids` adds the answer as a
    user turn (it does only when no call waits for its result)."""
    def ask(name, input):
        if input.ctx.resume_value is None:
            raise q.NodeInterrupt("go on?")

    engine = q.GraphEngine.compile(one_node(node_type(ask)), q.NodeContext(), q.InMemoryCheckpointStore())
    history = calls + answers(answer_ids)
    assert engine.run(q.RunConfig("t", input={"messages": history})).interrupted
    done = messages(engine.resume("t", "yes"))
    assert len(done) - len(history) == (done[-1] == {"role": "user", "content": "yes"})
    return len(done) > len(history)


@pytest.mark.parametrize("id_of, n", [("c{}".format, LARGE), (int, 2 * LARGE)], ids=["text ids", "number ids"])
@pytest.mark.parametrize("unanswered, user_turn_added", [(None, True), (-1, False), (0, False)])
def test_a_node_resume_adds_the_answer_as_a_user_turn_only_when_no_call_waits(node_type, unanswered,
                                                                              user_turn_added, id_of, n):
    ids = [id_of(i) for i in reversed(range(n)) if unanswered is None or i != unanswered % n]
    assert resumed_with_a_user_turn(node_type, tool_batch(n, id_of=id_of), ids) == user_turn_added


@pytest.mark.parametrize("after", [[{"role": "user", "content": "later"}],
                                   [{"role": "user", "content": "later"}, {"role": "assistant", "content": "ok"}],
                                   [{"role": "assistant", "content": "ok"}]], ids=["user", "user, reply", "reply"])
@pytest.mark.parametrize("answer_ids", [[], ["c1"]], ids=["none answered", "some answered"])
def test_calls_a_later_message_follows_wait_no_more(node_type, after, answer_ids):
    # Their turn ended without their answers (requests answer them): a user turn may follow.
    calls = tool_batch(3) + answers(answer_ids) + after
    assert resumed_with_a_user_turn(node_type, calls, [])


@pytest.mark.parametrize("call_id, answer_id, answered", [
    (1, 1.0, True), (-0.0, 0, True), (2.5, 2.5, True), (1, "1", False), ("1", 1, False), (1, True, False),
    (None, None, True), (None, "None", False), ([1, {"a": 2}], [1.0, {"a": 2}], True), ([1, 2], [2, 1], False),
    ({"a": 1, "b": 2}, {"b": 2, "a": 1}, False), (float("nan"), float("nan"), False), (2 ** 64 - 1, 2 ** 64 - 1, True),
])
def test_ids_that_are_not_text_are_answered_by_equal_values(node_type, call_id, answer_id, answered):
    calls = [{"role": "assistant", "content": "", "tool_calls": [{"id": "c0"}, {"id": call_id}]}]
    assert resumed_with_a_user_turn(node_type, calls, ["c0", answer_id]) == answered


def asking_gate(seen):
    """Asks about every call until it has an answer for it."""

    def gate(call, ctx):
        seen.append((call.id, ctx.resume_value))
        return q.ToolDecision.allow() if ctx.resume_value is not None else q.ToolDecision.interrupt("run it?")

    return gate


def paused_on_the_last_call(engine, store, n, stored):
    """Runs a batch of n calls until the gate asks about the first, then turns that pause into the one
    n - 1 answers later: asking about call n - 1, carrying `stored` answers."""
    assert engine.run(q.RunConfig("t", input={"messages": tool_batch(n)})).interrupted
    paused = store.load_latest("t")
    metadata = paused.metadata
    assert metadata["interrupt"]["detail"] == {"call": {"index": 0, "id": "c0"}, "answers": []}
    metadata["interrupt"]["detail"] = {"call": {"index": n - 1, "id": f"c{n - 1}"}, "answers": stored}
    paused.metadata = metadata
    paused.parent_id, paused.id = paused.id, q.Checkpoint.generate_id()
    store.save(paused)


def answer(index, value, call_id=None):
    return {"index": index, "id": f"c{index}" if call_id is None else call_id, "value": value}


# The stored answers of calls 0 .. n - 2, and what the gate then sees for each call (the resume
# answers call n - 1 with "last").
GATE_ANSWERS = {
    "in order": (lambda n: [answer(i, i) for i in range(n - 1)],
                 lambda n: [(f"c{i}", i) for i in range(n - 1)] + [(f"c{n - 1}", "last")]),
    "reversed": (lambda n: [answer(i, i) for i in reversed(range(n - 1))],
                 lambda n: [(f"c{i}", i) for i in range(n - 1)] + [(f"c{n - 1}", "last")]),
    "the later of two counts": (lambda n: [answer(i, "old") for i in range(n - 1)] + [answer(i, i) for i in range(n - 1)],
                                lambda n: [(f"c{i}", i) for i in range(n - 1)] + [(f"c{n - 1}", "last")]),
    "another call's id": (lambda n: [answer(i, i, "c0" if i else "c1") for i in range(n - 1)],
                          lambda n: [("c0", None)]),
    "a null answer is none": (lambda n: [answer(0, None)] + [answer(i, i) for i in range(1, n - 1)],
                              lambda n: [("c0", None)]),
}


@pytest.mark.parametrize("case", GATE_ANSWERS)
def test_a_gate_resume_hands_each_call_its_own_stored_answer(store, case):
    n = 40
    stored, expected = GATE_ANSWERS[case]
    engine = q.GraphEngine.compile(one_node("tool_dispatch"), q.NodeContext(), store)
    seen = []
    engine.set_tool_gate(asking_gate(seen))
    paused_on_the_last_call(engine, store, n, stored(n))
    del seen[:]
    result = engine.resume("t", "last")
    assert seen == expected(n)
    assert result.interrupted == (expected(n)[-1][1] is None)


def test_a_gate_resume_over_a_large_batch_consults_each_call_once():
    store = q.InMemoryCheckpointStore()
    engine = q.GraphEngine.compile(one_node("tool_dispatch"), q.NodeContext(), store)
    seen = []
    engine.set_tool_gate(asking_gate(seen))
    paused_on_the_last_call(engine, store, LARGE, [answer(i, "yes") for i in reversed(range(LARGE - 1))])
    del seen[:]
    result = engine.resume("t", "yes")
    assert not result.interrupted and len(seen) == LARGE and all(value == "yes" for _, value in seen)
    assert len(messages(result)) == 1 + LARGE
