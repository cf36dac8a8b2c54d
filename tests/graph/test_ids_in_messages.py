"""Messages that name an id from outside (a thread, checkpoint, node or tool) show a NUL in it as \\0
and keep what follows it: a message is read up to its first NUL."""
import pytest

from tests.graph.graph_helpers import completion, graph, unique
from tests.agent_graph import agent_graph
from tests.graph.checkpoint_stores.checkpoint_store_helpers import DictCheckpointStore

# PostgreSQL refuses text with a NUL before any message names it ("PostgreSQL text cannot contain a
# NUL byte").
STORES = {
    "in_memory": lambda q, tmp_path: q.InMemoryCheckpointStore(),
    "sqlite": lambda q, tmp_path: q.SqliteCheckpointStore(str(tmp_path / "checkpoints.db")),
    "python": lambda q, tmp_path: DictCheckpointStore(),
}

CALLS = [
    ("fork checkpoint", lambda q, e: e.fork("t", "u", "x\0y"), "fork: checkpoint 'x\\0y' does not exist"),
    ("fork thread", lambda q, e: e.fork("n\0o", "u"), "fork: no checkpoint to fork from in thread 'n\\0o'"),
    ("resume thread", lambda q, e: e.resume("r\0s"), "resume: thread 'r\\0s' has no checkpoint"),
    ("resume_from checkpoint", lambda q, e: e.resume_from(q.RunConfig("t"), "x\0y"),
     "resume_from: checkpoint 'x\\0y' does not exist"),
    ("resume_from another thread",
     lambda q, e: e.resume_from(q.RunConfig("o\0p"), e.get_state_history("t", 1)[0].id),
     "belongs to thread 't', not 'o\\0p'"),
    ("update_state as_node", lambda q, e: e.update_state("t", {"x": 2}, as_node="a\0b"),
     "update_state: as_node 'a\\0b' is not a node of the graph"),
    ("retry policy of a node", lambda q, e: e.set_node_retry_policy("z\0y", q.RetryPolicy()),
     "set_node_retry_policy: 'z\\0y' is not a node of the graph"),
]


@pytest.mark.parametrize("call, shown", [call[1:] for call in CALLS], ids=[call[0] for call in CALLS])
@pytest.mark.parametrize("kind", STORES)
def test_a_nul_in_a_thread_checkpoint_or_node_id_is_shown_escaped(q, write_node, tmp_path, kind, call, shown):
    engine = q.GraphEngine.compile(graph({"a": write_node("x")}, [("__start__", "a"), ("a", "__end__")],
                                         {"x": "overwrite"}), q.NodeContext(), STORES[kind](q, tmp_path))
    engine.run(q.RunConfig("t"))
    with pytest.raises((RuntimeError, ValueError)) as raised:
        call(q, engine)
    assert shown in str(raised.value)


def test_a_nul_in_a_node_name_is_shown_escaped_in_the_definition_errors_and_the_stream(q, node_type):
    def failing(name, _input):
        raise ValueError("boom")

    with pytest.raises(RuntimeError) as refused:
        q.GraphEngine.compile(graph({"a": unique("none")}, [("__start__", "a"), ("a", "b\0c")], {}), q.NodeContext())
    assert "edge 1 leads to 'b\\0c' is not a node of the graph" in str(refused.value)

    engine = q.GraphEngine.compile(graph({"a\0b": node_type(failing)}, [("__start__", "a\0b"), ("a\0b", "__end__")],
                                         {}), q.NodeContext())
    events = []
    with pytest.raises(ValueError):
        engine.run_stream(q.RunConfig("t", stream_mode=q.StreamMode.EVENTS), events.append)
    assert events[-1].data == {"error": "node 'a\\0b' failed after 1 attempt: ValueError: boom", "attempts": 1,
                               "task_id": "/1/0/a\0b"}


def test_a_nul_in_a_tool_name_from_the_model_is_shown_escaped(q, scripted_provider):
    ctx = q.NodeContext()
    ctx.provider = scripted_provider([completion(q, calls=[("c1", "lo\0ok", {})]), completion(q, "done")])
    engine = q.GraphEngine.compile(agent_graph(), ctx)
    result = engine.run(q.RunConfig("t", input={"messages": [{"role": "user", "content": "go"}]}))
    replies = [m["content"] for m in result.output["channels"]["messages"]["value"] if m["role"] == "tool"]
    assert replies == ["Error: unknown tool 'lo\\0ok'"]
