"""Runs that outlive their process, and the engine's use of the durable stores from its threads."""
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import quillmar_engine as q
from .checkpoint_store_helpers import APPROVAL_GRAPH, SEQ_GRAPH, channel_values, register_node_types

HELPERS = os.path.dirname(os.path.abspath(__file__))


def run_in_new_process(store_expr, body):
    """Runs `body` in a fresh interpreter with `store` opened by `store_expr`; returns its JSON output."""
    code = textwrap.dedent(f"""
        import json, sys
        sys.path.insert(0, {HELPERS!r})
        import quillmar_engine as q
        from checkpoint_store_helpers import APPROVAL_GRAPH, channel_values, register_node_types
        register_node_types()
        store = {store_expr}
        engine = q.GraphEngine.compile(APPROVAL_GRAPH, q.NodeContext(), store)
    """) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(params=["sqlite", "postgres"])
def durable_store_expr(request, tmp_path):
    if request.param == "sqlite":
        return f"q.SqliteCheckpointStore({str(tmp_path / 'runs.db')!r})"
    return f"q.PostgresCheckpointStore({request.getfixturevalue('pg_dsn')!r}, pool_size=2)"


def test_a_run_interrupted_in_one_process_is_resumed_by_another(durable_store_expr, thread):
    first = run_in_new_process(durable_store_expr, f"""
        result = engine.run(q.RunConfig(thread_id={thread!r}))
        print(json.dumps({{"interrupted": result.interrupted, "node": result.interrupt_node,
                          "value": result.interrupt_value, "trace": list(result.execution_trace)}}))
    """)
    assert first["interrupted"] and first["node"] == "approve"
    assert first["value"] == {"reason": "approve?", "value": {"asked": True}}

    second = run_in_new_process(durable_store_expr, f"""
        result = engine.resume({thread!r}, "yes")
        history = [cp.step for cp in store.list({thread!r}, 0)]
        print(json.dumps({{"interrupted": result.interrupted, "values": channel_values(result),
                          "trace": list(result.execution_trace), "steps": history}}))
    """)
    assert not second["interrupted"]
    assert second["values"] == {"a": 1, "c": 1, "answer": "yes"}  # "before" did not run again
    assert "before" not in second["trace"] and second["trace"][-1] == "after"
    assert second["steps"] == sorted(second["steps"], reverse=True)


def test_the_engine_keeps_its_checkpoints_in_the_store(store, thread):
    register_node_types()
    engine = q.GraphEngine.compile(SEQ_GRAPH, q.NodeContext(), store)
    result = engine.run(q.RunConfig(thread_id=thread))
    assert channel_values(result) == {"a": 1, "b": 1, "c": 1}
    history = store.list(thread)
    assert [cp.step for cp in history] == [3, 2, 1, 0]
    assert [cp.channel_values for cp in history][:2] == [{"a": 1, "b": 1, "c": 1}, {"a": 1, "b": 1, "c": 0}]
    assert store.load_latest(thread).id == history[0].id


PARALLEL_GRAPH = {
    "topology_version": 1,
    "name": "fan",
    "channels": {c: {"reducer": "overwrite", "default": 0} for c in ("a", "b", "c", "d")},
    "nodes": {**{n: {"type": "counter", "config": {"channel": n}} for n in ("a", "b", "c")},
              "d": {"type": "counter", "config": {"channel": "d"}}},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}, {"from": "__start__", "to": "c"},
              {"from": ["a", "b", "c"], "to": "d"}, {"from": "d", "to": "__end__"}],
}


def test_worker_threads_and_a_python_caller_share_one_connection(pg_dsn, thread):
    # Python nodes run on the worker threads under the interpreter lock, while this test's second
    # thread keeps calling the store with the lock held: with one pooled connection, neither may
    # wait for the other.
    register_node_types()
    store = q.PostgresCheckpointStore(pg_dsn, pool_size=1)
    engine = q.GraphEngine.compile(PARALLEL_GRAPH, q.NodeContext(), store)
    if not hasattr(engine, "set_worker_count"):
        pytest.skip("GraphEngine.set_worker_count is not bound yet")
    engine.set_worker_count(4)
    stop = threading.Event()
    errors = []

    def read_while_running():
        try:
            while not stop.is_set():
                store.list(thread + "-0", 5)
                store.load_latest(thread + "-0")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    reader = threading.Thread(target=read_while_running)
    reader.start()
    try:
        results = [engine.run(q.RunConfig(thread_id=f"{thread}-{i % 3}")) for i in range(15)]
    finally:
        stop.set()
        reader.join(60)
    assert not errors and not reader.is_alive()
    assert all(channel_values(r) == {"a": 1, "b": 1, "c": 1, "d": 1} for r in results)
    for i in range(3):
        assert store.load_latest(f"{thread}-{i}").channel_values == {"a": 1, "b": 1, "c": 1, "d": 1}


CRASHING_FAN = textwrap.dedent("""
    import os
    import quillmar_engine as q

    class Node(q.GraphNode):
        def __init__(self, name, crash_at):
            super().__init__(name)
            self.crash_at = crash_at

        def run(self, input):
            if self.get_name() == "fan":
                return [q.Send("work", {"item": i}) for i in range(3)]
            item = input.state.get("item")
            if item == self.crash_at:
                os._exit(3)  # the process dies with the step half done
            return q.ChannelWrite("results", [item])

    def fan_engine(store, crash_at=None):
        type_name = "crashing_fan_node"
        q.NodeFactory.register_type(type_name, lambda name, config, ctx: Node(name, crash_at))
        return q.GraphEngine.compile({
            "topology_version": 1, "channels": {"item": {}, "results": {"reducer": "append", "default": []}},
            "nodes": {"fan": {"type": type_name}, "work": {"type": type_name}},
            "edges": [{"from": "__start__", "to": "fan"}, {"from": "work", "to": "__end__"}]}, q.NodeContext(), store)
""")


@pytest.mark.parametrize("continue_with", ["resume", "resume_if_exists"])
def test_a_crashed_fan_out_continued_leaves_no_pending_writes(durable_store_expr, thread, continue_with):
    crash = CRASHING_FAN + f"fan_engine({durable_store_expr}, crash_at=2).run(q.RunConfig({thread!r}))\n"
    assert subprocess.run([sys.executable, "-c", crash], capture_output=True, timeout=120).returncode == 3

    namespace = {}
    exec(CRASHING_FAN, namespace)
    store = eval(durable_store_expr, {"q": q})
    engine = namespace["fan_engine"](store)
    assert sum(len(store.get_writes(thread, cp.id)) for cp in store.list(thread, 0)) == 2  # items 0 and 1
    if continue_with == "resume":
        result = engine.resume(thread)
        assert list(result.execution_trace) == ["work"]  # only the task that had not finished
        assert result.output["channels"]["results"]["value"] == [0, 1, 2]
    else:
        engine.run(q.RunConfig(thread, resume_if_exists=True))
    assert [store.get_writes(thread, cp.id) for cp in store.list(thread, 0)] == [[]] * len(store.list(thread, 0))


def test_finished_tasks_of_a_paused_step_are_kept_only_under_the_latest_checkpoint(thread):
    def work(input):
        if input.state.get("item") == 1 and input.ctx.resume_value is None:
            raise q.NodeInterrupt("ask")
        return q.ChannelWrite("results", [input.state.get("item")])

    class Node(q.GraphNode):
        def run(self, input):
            if self.get_name() == "fan":
                return [q.Send("work", {"item": i}) for i in range(3)]
            return work(input)

    q.NodeFactory.register_type("pausing_fan_node", lambda name, config, ctx: Node(name))
    store = q.InMemoryCheckpointStore()
    engine = q.GraphEngine.compile({
        "topology_version": 1, "channels": {"item": {}, "results": {"reducer": "append", "default": []}},
        "nodes": {"fan": {"type": "pausing_fan_node"}, "work": {"type": "pausing_fan_node"}},
        "edges": [{"from": "__start__", "to": "fan"}, {"from": "work", "to": "__end__"}]}, q.NodeContext(), store)
    def filed():
        counts = {cp.id: len(store.get_writes(thread, cp.id)) for cp in store.list(thread, 0)}
        return {checkpoint: n for checkpoint, n in counts.items() if n}

    paused = engine.run(q.RunConfig(thread))
    assert paused.interrupted and filed() == {paused.checkpoint_id: 2}
    engine.update_state(thread, {"item": None})  # the update continues the step: the results move along
    assert filed() == {store.load_latest(thread).id: 2}
    result = engine.resume(thread, "yes")
    assert sorted(result.output["channels"]["results"]["value"]) == [0, 1, 2]
    assert all(store.get_writes(thread, cp.id) == [] for cp in store.list(thread, 0))
