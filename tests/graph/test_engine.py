"""Compiling and running graphs of Python nodes: routing, fan-out, barriers, interrupts, resumes, errors."""
import pytest

from tests.graph.graph_helpers import graph, unique


def values(result):
    return {name: slot["value"] for name, slot in result.output["channels"].items()}


def appends(name):
    return {name: {"reducer": "append", "default": []}}


@pytest.fixture
def counting_loop(q, node_type):
    """A node that adds 1 to `total` (a Python sum reducer) until a Python condition says "big"."""
    reducer_calls = []

    def sum_reducer(current, incoming):
        reducer_calls.append((current, incoming))
        return (current or 0) + incoming

    def is_big(state):
        return "big" if state.get("total") >= 3 else "small"

    reducer, condition = unique("sum"), unique("is_big")
    q.ReducerRegistry.register_reducer(reducer, sum_reducer)
    q.ConditionRegistry.register_condition(condition, is_big)
    definition = graph({"a": node_type(lambda name, input: q.ChannelWrite("total", 1))},
                       [("__start__", "a"), {"from": "a", "condition": condition,
                                             "routes": {"small": "a", "big": "__end__"}}],
                       {"total": reducer})
    return definition, reducer_calls


def test_python_nodes_reducer_and_condition(q, counting_loop, compile_graph):
    definition, reducer_calls = counting_loop
    engine = compile_graph(definition)
    result = engine.run(q.RunConfig("t"))
    assert values(result) == {"total": 3} and result.execution_trace == ["a", "a", "a"]
    assert reducer_calls == [(None, 1), (1, 1), (2, 1)]
    assert result.output["_quillmar"]["max_steps_exhausted"] is False and not result.max_steps_exhausted
    assert not result.interrupted and result.interrupt_value is None


def test_run_stream_delivers_admitted_events_in_order(q, counting_loop, compile_graph):
    engine = compile_graph(counting_loop[0])
    T = q.GraphEvent.Type

    def stream(mode):
        events = []
        result = engine.run_stream(q.RunConfig("t", stream_mode=mode), lambda e: events.append(e))
        assert values(result) == {"total": 3}
        return events

    events = stream(q.StreamMode.EVENTS)
    assert [(e.type, e.node_name) for e in events] == [(T.NODE_START, "a"), (T.NODE_END, "a")] * 3
    updates = stream(q.StreamMode.UPDATES)
    assert [(e.type, e.node_name, e.data["channel"], e.data["value"], e.data["version"]) for e in updates] == [
        (T.CHANNEL_WRITE, "a", "total", 1, n) for n in (1, 2, 3)]
    snapshots = stream(q.StreamMode.VALUES)
    assert [e.data["channels"]["total"]["value"] for e in snapshots][-3:] == [1, 2, 3]
    assert {e.node_name for e in snapshots} == {""}
    everything = stream(q.StreamMode.ALL)
    assert len(everything) == len(events) + len(updates) + len(snapshots)


def test_stream_callback_errors_are_printed_and_the_run_goes_on(q, counting_loop, compile_graph, capfd):
    engine = compile_graph(counting_loop[0])

    def callback(event):
        raise ValueError("callback broke")

    result = engine.run_stream(q.RunConfig("t", stream_mode=q.StreamMode.EVENTS), callback)
    assert values(result) == {"total": 3}
    assert capfd.readouterr().err.count("ValueError: callback broke") == 6


def test_nodes_emit_through_their_stream_sink(q, node_type, compile_graph):
    callables = []

    def run(name, input):
        if input.stream_cb is None:
            return None
        callables.extend([input.stream_cb, input.stream_cb])
        token = q.GraphEvent()
        token.type, token.node_name, token.data = q.GraphEvent.Type.LLM_TOKEN, name, {"text": "hi"}
        input.stream_cb(token)
        return None

    engine = compile_graph(graph({"a": node_type(run)}, [("__start__", "a"), ("a", "__end__")], appends("out")))
    engine.run(q.RunConfig("t"))
    events = []
    engine.run_stream(q.RunConfig("t", stream_mode=q.StreamMode.TOKENS), events.append)
    assert [(e.type, e.node_name, e.data) for e in events] == [(q.GraphEvent.Type.LLM_TOKEN, "a", {"text": "hi"})]
    assert callables[0] is not callables[1]


def test_send_fan_out_merges_in_send_order(q, node_type, compile_graph):
    fan = node_type(lambda name, input: [q.Send("worker", {"item": i}) for i in (4, 3, 2, 1, 0)])
    worker = node_type(lambda name, input: q.ChannelWrite("results", input.state.get("item") * 10))
    summarize = node_type(lambda name, input: q.ChannelWrite("total", sum(input.state.get("results"))))
    engine = compile_graph(graph({"fan": fan, "worker": worker, "summarize": summarize},
                                 [("__start__", "fan"), ("worker", "summarize"), ("summarize", "__end__")],
                                 {**appends("results"), "item": "overwrite", "total": "overwrite"}))
    for _ in range(3):
        result = engine.run(q.RunConfig("t"))
        assert values(result)["results"] == [40, 30, 20, 10, 0] and values(result)["total"] == 100
        assert result.execution_trace == ["fan"] + ["worker"] * 5 + ["summarize"]


def test_command_reroutes(q, node_type, write_node, compile_graph):
    router = node_type(lambda name, input: q.Command("c", [q.ChannelWrite("log", "routed")]))
    engine = compile_graph(graph({"a": router, "b": write_node("log"), "c": write_node("log")},
                                 [("__start__", "a"), ("a", "b"), ("b", "__end__"), ("c", "__end__")], appends("log")))
    result = engine.run(q.RunConfig("t"))
    assert result.execution_trace == ["a", "c"] and values(result)["log"] == ["routed", "c"]


def test_barrier_waits_for_both_branches(q, node_type, write_node, compile_graph):
    join = node_type(lambda name, input: q.ChannelWrite("log", "join saw " + ",".join(input.state.get("log"))))
    engine = compile_graph(graph(
        {"left": write_node("log"), "r1": write_node("log"), "r2": write_node("log"), "join": join},
        [("__start__", "left"), ("__start__", "r1"), ("r1", "r2"), {"from": ["left", "r2"], "to": "join"},
         ("join", "__end__")], appends("log")))
    result = engine.run(q.RunConfig("t"))
    assert result.execution_trace == ["left", "r1", "r2", "join"]
    assert values(result)["log"][-1] == "join saw left,r1,r2"


def test_node_interrupt_pauses_and_resume_answers(q, node_type, compile_graph):
    seen = []

    class NeedsApproval(q.NodeInterrupt):
        pass

    def ask(name, input):
        seen.append(input.ctx.resume_value)
        if input.ctx.resume_value is None:
            raise NeedsApproval("need approval", {"amount": 5})
        return q.ChannelWrite("answer", input.ctx.resume_value)

    engine = compile_graph(graph({"ask": node_type(ask)}, [("__start__", "ask"), ("ask", "__end__")],
                                 {"answer": "overwrite"}), q.InMemoryCheckpointStore())
    paused = engine.run(q.RunConfig("t"))
    assert paused.interrupted and paused.interrupt_node == "ask"
    assert paused.interrupt_value == {"reason": "need approval", "value": {"amount": 5}}
    done = engine.resume("t", {"ok": False})
    assert not done.interrupted and values(done)["answer"] == {"ok": False}
    assert seen == [None, {"ok": False}]


def test_resume_of_a_finished_thread_fails_clearly(q, write_node, compile_graph):
    nodes, edges = {"a": write_node("log"), "b": write_node("log")}, [("__start__", "a"), ("a", "b"), ("b", "__end__")]
    engine = compile_graph(graph(nodes, edges, appends("log")), q.InMemoryCheckpointStore())
    engine.run(q.RunConfig("t"))
    with pytest.raises(RuntimeError, match="resume: thread 't' has finished"):
        engine.resume("t")
    engine.update_state("t", {"log": ["edited"]})
    with pytest.raises(RuntimeError, match="has finished"):
        engine.resume("t")
    assert values(engine.run(q.RunConfig("t")))["log"] == ["a", "b"]

    paused_after_the_last = compile_graph(graph(nodes, edges, appends("log"), interrupt_after=["b"]),
                                          q.InMemoryCheckpointStore())
    assert paused_after_the_last.run(q.RunConfig("t")).interrupt_node == "b"
    assert not paused_after_the_last.resume("t").interrupted  # that pause still takes its answer


def test_interrupt_without_reason_or_value(q, node_type, compile_graph):
    class Bare(q.NodeInterrupt):
        def __init__(self):
            Exception.__init__(self)

    def run(name, input):
        yield q.ChannelWrite("out", 1)
        raise Bare()  # raised while the result is being iterated

    engine = compile_graph(graph({"a": node_type(run)}, [("__start__", "a"), ("a", "__end__")], appends("out")),
                           q.InMemoryCheckpointStore())
    result = engine.run(q.RunConfig("t"))
    assert result.interrupted and result.interrupt_value == {"reason": "", "value": None}


def test_interrupt_before_pauses_before_the_node(q, write_node, compile_graph):
    engine = compile_graph(graph({"a": write_node("log"), "b": write_node("log")},
                                 [("__start__", "a"), ("a", "b"), ("b", "__end__")], appends("log"),
                                 interrupt_before=["b"]), q.InMemoryCheckpointStore())
    paused = engine.run(q.RunConfig("t"))
    assert paused.interrupted and paused.interrupt_node == "b" and paused.execution_trace == ["a"]
    assert paused.interrupt_value == {"reason": "interrupt_before", "value": None}
    done = engine.resume("t")
    assert done.execution_trace == ["b"] and values(done)["log"] == ["a", "b"]


def test_resume_from_replays_an_older_checkpoint(q, write_node, compile_graph):
    store = q.InMemoryCheckpointStore()
    engine = compile_graph(graph({"a": write_node("log"), "b": write_node("log"), "c": write_node("log")},
                                 [("__start__", "a"), ("a", "b"), ("b", "c"), ("c", "__end__")], appends("log")),
                           store)
    assert values(engine.run(q.RunConfig("t")))["log"] == ["a", "b", "c"]
    after_a = next(cp for cp in store.list("t") if cp.channel_values["log"] == ["a"])
    replay = engine.resume_from(q.RunConfig("t"), after_a.id)
    assert replay.execution_trace == ["b", "c"] and values(replay)["log"] == ["a", "b", "c"]
    with pytest.raises(RuntimeError):
        engine.resume_from(q.RunConfig("t"), "no-such-checkpoint")


def test_max_steps_sets_max_steps_exhausted(q, write_node, compile_graph):
    engine = compile_graph(graph({"a": write_node("log")}, [("__start__", "a"), ("a", "a")], appends("log")))
    result = engine.run(q.RunConfig("t", max_steps=3))
    assert result.max_steps_exhausted and result.execution_trace == ["a"] * 3


class Marked(Exception):
    node_name = "mine"


@pytest.mark.parametrize("error, names", [
    (ValueError("bad input"), ("node_name", "attempts")),
    (Marked("marked"), ("_quillmar_node_name", "attempts")),
])
def test_failing_node_raises_its_own_exception(q, node_type, compile_graph, error, names):
    calls = []

    def fail(name, input):
        calls.append(1)
        raise error

    definition = graph({"bad": node_type(fail)}, [("__start__", "bad"), ("bad", "__end__")], appends("out"))
    definition["nodes"]["bad"]["retry_policy"] = {"max_retries": 2, "initial_delay_ms": 1, "max_delay_ms": 1}
    engine = compile_graph(definition)
    with pytest.raises(type(error)) as caught:
        engine.run(q.RunConfig("t"))
    assert caught.value is error and len(calls) == 3
    assert (getattr(error, names[0]), getattr(error, names[1])) == ("bad", 3)
    assert any(frame.name == "fail" for frame in caught.traceback)


def test_python_reducer_and_condition_failures(q, node_type, compile_graph):
    reducer, condition = unique("r"), unique("c")
    error = LookupError("reducer failed")
    q.ReducerRegistry.register_reducer(reducer, lambda current, incoming: (_ for _ in ()).throw(error))
    q.ConditionRegistry.register_condition(condition, lambda state: 42)
    writer = node_type(lambda name, input: q.ChannelWrite("x", 1))
    reduces = compile_graph(graph({"a": writer}, [("__start__", "a"), ("a", "__end__")], {"x": reducer}))
    with pytest.raises(LookupError) as caught:
        reduces.run(q.RunConfig("t"))
    assert caught.value is error
    routed = {"from": "a", "condition": condition, "routes": {"42": "__end__"}}
    routes = compile_graph(graph({"a": writer}, [("__start__", "a"), routed], {"x": "overwrite"}))
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        routes.run(q.RunConfig("t"))
    del q._python_reducers[reducer]
    with pytest.raises(RuntimeError, match=f"quillmar: reducer '{reducer}' is registered with the C\\+\\+ "
                                           "ReducerRegistry but missing from the Python reducer registry"):
        reduces.run(q.RunConfig("t"))
    with pytest.raises(TypeError):
        q.ReducerRegistry.register_reducer("x", 3)
    assert q.ReducerRegistry.instance() is q.ReducerRegistry.instance()


def test_compile_arguments(q, write_node, compile_graph):
    definition = graph({"a": write_node("c")}, [("__start__", "a"), ("a", "__end__")], {"c": "overwrite"})
    ctx = q.NodeContext()
    engine = q.GraphEngine.compile(definition, ctx)
    assert engine._pycontext is ctx and engine._pycheckpointstore is None and engine.name == "test"
    for bad_ctx, message in ((5, "Unable to cast Python instance of type <class 'int'>"), (None, "^$")):
        with pytest.raises(RuntimeError, match=message):
            q.GraphEngine.compile(definition, bad_ctx)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        q.GraphEngine.compile(definition, ctx, 5)
    with pytest.raises(RuntimeError, match="E11"):
        q.GraphEngine.compile({"topology_version": 1, "nodes": {}, "edges": []}, ctx)
    with pytest.raises(TypeError, match="No constructor defined"):
        q.GraphEngine()
    with pytest.raises(RuntimeError, match="^$"):
        engine.run(None)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'str'>"):
        engine.run(q.RunConfig("t"), "metadata")
    assert isinstance(q.export_schema(), dict)


def test_a_run_uses_its_own_copy_of_the_configuration(q, node_type, compile_graph):
    config = q.RunConfig("t", {"x": 1})

    def meddle(name, input):
        config.thread_id, config.input, config.max_steps = "changed", {"x": 99}, 0
        return q.ChannelWrite("seen", [input.ctx.thread_id, input.state.get("x")])

    store = q.InMemoryCheckpointStore()
    engine = compile_graph(graph({"a": node_type(meddle), "b": node_type(meddle)},
                                 [("__start__", "a"), ("a", "b"), ("b", "__end__")], {"seen": "overwrite",
                                                                                      "x": "overwrite"}), store)
    result = engine.run(config)
    assert values(result)["seen"] == ["t", 1] and result.execution_trace == ["a", "b"]
    assert store.load_latest("changed") is None and store.load_latest("t").id == result.checkpoint_id


def test_runs_on_several_python_threads(q, write_node, compile_graph):
    from concurrent.futures import ThreadPoolExecutor

    engine = compile_graph(graph({"a": write_node("log"), "b": write_node("log")},
                                 [("__start__", "a"), ("a", "b"), ("b", "__end__")], appends("log")),
                           q.InMemoryCheckpointStore())
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda i: engine.run(q.RunConfig(f"t{i}")), range(40)))
    assert all(values(r)["log"] == ["a", "b"] for r in results)
