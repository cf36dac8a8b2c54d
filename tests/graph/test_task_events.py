"""Every event of a nested or parallel run says which task it belongs to, and a stop names a nested node
as its events do ("s/c")."""
import asyncio

import pytest

from tests.graph.graph_helpers import completion, unique

MESSAGES = {"messages": {"reducer": "append", "default": []}}
TOPICS = ["a", "b", "c"]


def researcher():
    return {"topology_version": 1, "channels": MESSAGES, "nodes": {"agent": {"type": "llm_call"}},
            "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]}


class Streaming:
    def __new__(cls, q):
        class Provider(q.Provider):
            def complete_stream(self, params, on_chunk):
                topic = params.messages[-1].content
                on_chunk(topic + "1")
                on_chunk(topic + "2")
                return completion(q, topic + " done")

            def get_name(self):
                return "streaming"

        return Provider()


def fanned_engine(q, node_type, workers, store):
    fan = node_type(lambda name, input: [q.Send("research", {"messages": [{"role": "user", "content": t}]})
                                         for t in TOPICS])
    definition = {"topology_version": 1, "channels": dict(MESSAGES, notes={"reducer": "append", "default": []}),
                  "nodes": {"plan": {"type": fan},
                            "research": {"type": "subgraph", "config": {"definition": researcher(),
                                                                        "outputs": {"messages": "notes"}}}},
                  "edges": [{"from": "__start__", "to": "plan"}, {"from": "research", "to": "__end__"}]}
    ctx = q.NodeContext()
    ctx.provider = Streaming(q)
    engine = q.GraphEngine.compile(definition, ctx, q.InMemoryCheckpointStore() if store else None)
    engine.set_worker_count(workers)
    return engine


@pytest.mark.parametrize("entry", ["run_stream", "run_stream_async"])
@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("store", [False, True], ids=["no store", "store"])
def test_each_send_into_a_subgraph_has_its_own_task_id_on_every_event(q, node_type, entry, workers, store):
    engine = fanned_engine(q, node_type, workers, store)
    config = q.RunConfig(unique("t"), stream_mode=q.StreamMode.EVENTS | q.StreamMode.TOKENS | q.StreamMode.UPDATES)
    events = []
    if entry == "run_stream":
        engine.run_stream(config, events.append)
    else:
        async def go():
            return await engine.run_stream_async(config, events.append)
        asyncio.run(go())

    starts = [e for e in events if e.type == q.GraphEvent.Type.NODE_START and e.node_name == "research"]
    sends = [e.data["task_id"] for e in starts]
    assert len(set(sends)) == 3 and all(task.endswith("/research") for task in sends)
    assert len({task.split("/")[-2] for task in sends}) == 3  # the index of each Send in the step
    by_send = {}
    for event in events:
        if event.node_name.startswith("research/"):
            owner = [task for task in sends if event.data["task_id"].startswith(task + "/")]
            assert len(owner) == 1, event.data
            by_send.setdefault(owner[0], []).append(event)
    assert set(by_send) == set(sends)
    for task, nested in by_send.items():
        tokens = [e.data["token"] for e in nested if e.type == q.GraphEvent.Type.LLM_TOKEN]
        topic = tokens[0][0]
        assert tokens == [topic + "1", topic + "2"]
        assert {e.data["task_id"] for e in nested} == {task + "/1/0/agent"}
    updates = [e.data["task_id"] for e in events
               if e.type == q.GraphEvent.Type.CHANNEL_WRITE and e.node_name == "research"]
    assert sorted(updates) == sorted(sends)
    for end in (e for e in events if e.type == q.GraphEvent.Type.NODE_END):
        assert end.data["task_id"].endswith("/" + end.node_name.split("/")[-1])


def failing_after_cancel(q, node_type, token):
    def run(name, input):
        token.cancel()
        raise ValueError("gave up")
    return node_type(run)


def nest(definition, levels):
    for _ in range(levels):
        definition = {"topology_version": 1, "channels": {"x": {}},
                      "nodes": {"s": {"type": "subgraph", "config": {"definition": definition}}},
                      "edges": [{"from": "__start__", "to": "s"}, {"from": "s", "to": "__end__"}]}
    return definition


@pytest.mark.parametrize("levels, shown", [(0, "c"), (1, "s/c"), (2, "s/s/c")])
def test_a_stop_names_the_nested_node_as_its_events_do(q, node_type, levels, shown):
    token = q.CancelToken()
    inner = {"topology_version": 1, "channels": {"x": {}},
             "nodes": {"c": {"type": failing_after_cancel(q, node_type, token)}},
             "edges": [{"from": "__start__", "to": "c"}, {"from": "c", "to": "__end__"}]}
    engine = q.GraphEngine.compile(nest(inner, levels), q.NodeContext())
    config = q.RunConfig("t", stream_mode=q.StreamMode.EVENTS)
    config.cancel_token = token
    events = []
    with pytest.raises(RuntimeError) as raised:
        engine.run_stream(config, events.append)
    assert str(raised.value) == f"run cancelled (while node '{shown}' ran)"
    assert shown in [e.node_name for e in events if e.type == q.GraphEvent.Type.NODE_START]
