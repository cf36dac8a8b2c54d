"""A thread's state and history, hand-written state updates, and forks."""
import pytest

from tests.graph.graph_helpers import graph


def values(result_or_state):
    return {name: slot["value"] for name, slot in result_or_state["channels"].items()}


@pytest.fixture
def chain(q, node_type, compile_graph):
    """a -> b -> c, each appending its name and what it saw in `note`; pauses before b."""

    def step(name, input):
        return [q.ChannelWrite("log", [name, input.state.get("note")])]

    def make(store=None, **extra):
        node = node_type(step)
        definition = graph({"a": node, "b": node, "c": node}, [("__start__", "a"), ("a", "b"), ("b", "c"),
                                                                ("c", "__end__")],
                           {"log": {"reducer": "append", "default": []}, "note": "overwrite"}, **extra)
        return compile_graph(definition, q.InMemoryCheckpointStore() if store is None else store)

    return make


def test_history_lists_checkpoints_newest_first_with_parent_links(q, chain):
    engine = chain()
    result = engine.run(q.RunConfig("t"))
    history = engine.get_state_history("t")
    assert [cp.step for cp in history] == [3, 2, 1, 0]
    assert [cp.metadata["source"] for cp in history] == ["loop", "loop", "loop", "input"]
    assert history[0].id == result.checkpoint_id and history[-1].parent_id == ""
    assert all(newer.parent_id == older.id for newer, older in zip(history, history[1:]))
    assert [cp.current_node for cp in history[:3]] == ["c", "b", "a"]
    assert [cp.id for cp in engine.get_state_history("t", 2)] == [cp.id for cp in history[:2]]
    assert len(engine.get_state_history("t", limit=0)) == 4
    assert engine.get_state_history("other") == []

    state = engine.get_state("t")
    assert state == {k: v for k, v in result.output.items() if k != "_quillmar"}
    assert values(state)["log"] == ["a", None, "b", None, "c", None]
    assert engine.get_state("other") is None
    with pytest.raises(ValueError, match="^get_state_history: limit must be non-negative$"):
        engine.get_state_history("t", -1)
    with pytest.raises(TypeError):
        engine.get_state_history("t", 2**31)


def test_without_a_checkpoint_store(q, chain):
    engine = chain()
    engine.set_checkpoint_store(None)
    engine.run(q.RunConfig("t"))
    assert engine.get_state("t") is None and engine.get_state_history("t") == []
    with pytest.raises(RuntimeError, match="update_state: the engine has no checkpoint store"):
        engine.update_state("t", {"note": 1})
    with pytest.raises(RuntimeError, match="fork: the engine has no checkpoint store"):
        engine.fork("t", "t2")
    with pytest.raises(ValueError, match="get_state_history: limit must be non-negative"):
        engine.get_state_history("t", -1)


def test_update_state_changes_what_the_resume_sees(q, chain):
    engine = chain(interrupt_before=["b"])
    paused = engine.run(q.RunConfig("t"))
    assert paused.interrupted and paused.interrupt_node == "b"
    engine.update_state("t", {"note": "edited"})
    latest = engine.get_state_history("t", 1)[0]
    assert latest.interrupt_phase == q.CheckpointPhase.Updated and latest.metadata["source"] == "update"
    assert latest.parent_id == paused.checkpoint_id and latest.next_nodes == ["b"]
    done = engine.resume("t")
    assert values(done.output)["log"] == ["a", None, "b", "edited", "c", "edited"]
    assert done.execution_trace == ["b", "c"]


class Write:
    def __init__(self, channel, value):
        self.channel, self.value = channel, value


@pytest.mark.parametrize("writes, expected", [
    (lambda q: [q.ChannelWrite("log", ["x"], q.ChannelWrite.Mode.OVERWRITE)], ["x"]),
    (lambda q: (q.ChannelWrite("log", ["x"], q.ChannelWrite.Mode.OVERWRITE), q.ChannelWrite("log", "y")), ["x", "y"]),
    (lambda q: [Write("log", "y")], ["a", None, "b", None, "c", None, "y"]),  # no mode: reduced
    (lambda q: [], ["a", None, "b", None, "c", None]),
    (lambda q: {"log": "y"}, ["a", None, "b", None, "c", None, "y"]),
])
def test_update_state_shapes(q, chain, writes, expected):
    engine = chain()
    engine.run(q.RunConfig("t"))
    engine.update_state("t", writes(q))
    assert values(engine.get_state("t"))["log"] == expected
    assert len(engine.get_state_history("t")) == 5


class Mode:
    def __init__(self, mode):
        self.channel, self.value, self.mode = "log", 1, mode


@pytest.mark.parametrize("writes, error, message", [
    ("log", TypeError, "update_state: channel_writes must be a dict {channel_name: value} or a list of "
                       "ChannelWrite; got str"),
    ({"log"}, TypeError, "update_state: channel_writes must be a dict {channel_name: value} or a list of "
                         "ChannelWrite; got set"),
    ([None], TypeError, "update_state: list items must be ChannelWrite (or expose .channel / .value "
                                   "attributes); got NoneType"),
    ([Write("log", 1), object()], TypeError, "update_state: list items must be ChannelWrite (or expose .channel / "
                                             ".value attributes); got object"),
    ([Write(5, 1)], RuntimeError, "Unable to cast Python instance of type <class 'int'> to C++ type '?'"),
    ([Mode(1)], RuntimeError, "Unable to cast Python instance of type <class 'int'> to C++ type '?'"),
    ([Mode(None)], RuntimeError, ""),
])
def test_update_state_refuses_other_shapes_and_applies_nothing(q, chain, writes, error, message):
    engine = chain()
    engine.run(q.RunConfig("t"))
    with pytest.raises(error) as caught:
        engine.update_state("t", writes)
    assert str(caught.value).startswith(message) and (message or str(caught.value) == "")
    assert len(engine.get_state_history("t")) == 4


def test_update_state_refuses_a_channel_write_list(q, chain):
    engine = chain()
    with pytest.raises(TypeError, match="list of ChannelWrite; got ChannelWriteList$"):
        engine.update_state("t", q.NodeResult().writes)


def test_update_state_as_a_node_continues_along_its_edges(q, chain):
    engine = chain(interrupt_before=["b"])
    engine.run(q.RunConfig("t"))
    engine.update_state("t", {"note": "skip b"}, as_node="b")
    assert engine.get_state_history("t", 1)[0].next_nodes == ["c"]
    assert engine.resume("t").execution_trace == ["c"]
    with pytest.raises(ValueError, match="not a node"):
        engine.update_state("t", {"note": 1}, as_node="nobody")
    with pytest.raises(ValueError, match="'undeclared' is not declared"):
        engine.update_state("t", {"undeclared": 1})


def test_a_fork_runs_on_independently_of_its_source(q, chain):
    engine = chain(interrupt_before=["b"])
    paused = engine.run(q.RunConfig("t"))
    copy_id = engine.fork("t", "t2")
    copy = engine.get_state_history("t2")
    assert [cp.id for cp in copy] == [copy_id] and copy[0].parent_id == ""
    assert copy[0].metadata["source"] == "fork" and copy[0].metadata["forked_from"] == paused.checkpoint_id
    assert copy[0].next_nodes == ["b"] and engine.get_state("t2") == engine.get_state("t")

    engine.update_state("t2", {"note": "branch"})
    branch = engine.resume("t2")
    assert values(branch.output)["log"] == ["a", None, "b", "branch", "c", "branch"]
    assert engine.get_state_history("t", 1)[0].id == paused.checkpoint_id  # the source did not move
    source = engine.resume("t")
    assert values(source.output)["log"] == ["a", None, "b", None, "c", None]


def test_fork_of_a_named_checkpoint_into_a_thread_with_history(q, chain):
    engine = chain()
    engine.run(q.RunConfig("t", input={"note": "first"}))
    engine.run(q.RunConfig("other"))
    first_step = engine.get_state_history("t")[-2]  # after a, before b
    before = engine.get_state_history("other", 1)[0]
    copy_id = engine.fork("t", "other", first_step.id)
    latest = engine.get_state_history("other", 1)[0]
    assert latest.id == copy_id and latest.parent_id == before.id
    assert values(engine.get_state("other"))["log"] == ["a", "first"]
    assert latest.next_nodes == ["b"]
    assert engine.resume("other").execution_trace == ["b", "c"]
    with pytest.raises(RuntimeError, match="belongs to thread 't'"):
        engine.fork("other", "t3", first_step.id)
    with pytest.raises(RuntimeError, match="no checkpoint to fork from"):
        engine.fork("missing", "t3")
    with pytest.raises(RuntimeError, match="^fork: checkpoint 'no-such-id' does not exist$"):
        engine.fork("t", "t3", "no-such-id")


def test_state_view_shows_channels_as_attributes_or_a_typed_model(q, chain):
    engine = chain()
    engine.run(q.RunConfig("t"))
    view = engine.get_state_view("t")
    assert view.log == ["a", None, "b", None, "c", None] and view.note is None
    with pytest.raises(AttributeError):
        view.missing
    with pytest.raises(AttributeError):
        view.log = []

    class Typed:
        def __init__(self, log, note):
            self.log, self.note = log, note

    assert engine.get_state_view("t", Typed).log == view.log
    assert engine.get_state_view("other") is None


BUSY = "already has a run or state update in progress; wait for it to end"


def test_a_second_run_or_update_of_a_busy_thread_is_refused(q, node_type, compile_graph):
    import threading

    inside, release = threading.Event(), threading.Event()

    def hold(name, input):
        inside.set()
        release.wait(30)
        return [q.ChannelWrite("log", [name])]

    store = q.InMemoryCheckpointStore()
    definition = graph({"a": node_type(hold)}, [("__start__", "a"), ("a", "__end__")],
                       {"log": {"reducer": "append", "default": []}})
    engine, twin = compile_graph(definition, store), compile_graph(definition, store)
    release.set()
    engine.run(q.RunConfig("src"))
    inside.clear()
    release.clear()
    runner = threading.Thread(target=lambda: engine.run(q.RunConfig("t")))
    runner.start()
    try:
        assert inside.wait(30)
        for label, call in [("run", lambda: twin.run(q.RunConfig("t"))), ("resume", lambda: engine.resume("t")),
                            ("update_state", lambda: engine.update_state("t", {"log": ["x"]})),
                            ("fork", lambda: engine.fork("src", "t"))]:
            with pytest.raises(RuntimeError, match=f"^{label}: thread 't' {BUSY}$"):
                call()
        engine.update_state("other", {"log": ["x"]})  # other threads are free
    finally:
        release.set()
        runner.join()
    engine.update_state("t", {"log": ["after"]})
    assert values(engine.get_state("t"))["log"] == ["a", "after"]


def test_concurrent_runs_updates_and_forks_keep_a_thread_a_chain(q, node_type, compile_graph):
    import asyncio
    import threading
    import time

    def slow(name, input):
        time.sleep(0.002)
        return [q.ChannelWrite("log", [name])]

    node = node_type(slow)
    engine = compile_graph(graph({"a": node, "b": node}, [("__start__", "a"), ("a", "b"), ("b", "__end__")],
                                 {"log": {"reducer": "append", "default": []}}), q.InMemoryCheckpointStore())
    engine.run(q.RunConfig("src"))

    async def cancelled_run():
        future = engine.run_async(q.RunConfig("t"))
        await asyncio.sleep(0.001)
        future.cancel()
        await asyncio.gather(future, return_exceptions=True)

    operations = [lambda: engine.run(q.RunConfig("t", resume_if_exists=True)),
                  lambda: asyncio.run(cancelled_run()),
                  lambda: engine.update_state("t", {"log": ["u"]}),
                  lambda: engine.fork("src", "t")]
    unexpected = []

    def worker(index):
        for turn in range(8):
            try:
                operations[(index + turn) % len(operations)]()
            except RuntimeError as error:
                if BUSY not in str(error) and "cancelled" not in str(error):
                    unexpected.append(error)

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert unexpected == []
    history = engine.get_state_history("t", 0)
    assert len(history) > 1
    assert [newer.parent_id for newer in history] == [older.id for older in history[1:]] + [""]
