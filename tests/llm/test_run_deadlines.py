"""A run's deadline ends its in-flight model call as its cancel token would: the run fails with
"deadline exceeded" while the call is still held (bench/stop_latency.py measures how soon), whether the peer is silent or trickles a valid reply, through each entry
point that takes a deadline. A run never reports success after its deadline has passed."""
import threading

import pytest

from tests.agent_graph import agent_graph
from tests.llm.conftest import Reply
from tests.llm.test_vendor_wire import RESPONSES_EVENTS

ASK = {"messages": [{"role": "user", "content": "hi"}]}
DEADLINE_MS = 1500


@pytest.fixture
def held(server):
    """The HTTP peer holds its reply until the test ends."""
    release = threading.Event()
    server.script(Reply(hold=release))
    yield server
    release.set()


def silent_http(q, held, ws_server):
    return q.OpenAIProvider(api_key="k", base_url=held.url, allow_insecure_loopback=True)


def trickling_websocket(q, held, ws_server):
    ws_server.messages = [data for _, data in RESPONSES_EVENTS]
    ws_server.pause = 1.0  # the whole reply takes several seconds, each message well within any read limit
    return q.SchemaProvider("openai-responses", api_key="k", base_url_override=ws_server.url,
                            allow_insecure_loopback=True, use_websocket=True)


def run(q, engine, metadata):
    return engine.run(q.RunConfig("t", input=ASK), metadata)


def resume_from(q, engine, metadata):
    engine.set_checkpoint_store(q.InMemoryCheckpointStore())
    paused = engine.run(q.RunConfig("t", input=ASK))
    assert paused.interrupted
    return engine.resume_from(q.RunConfig("t"), paused.checkpoint_id, None, metadata)


@pytest.mark.parametrize("entry", [run, resume_from])
@pytest.mark.parametrize("peer", [silent_http, trickling_websocket])
def test_the_deadline_ends_the_in_flight_model_call(q, held, ws_server, peer, entry):
    ctx = q.NodeContext(model="m")
    ctx.provider = peer(q, held, ws_server)
    definition = agent_graph("deadline")
    if entry is resume_from:
        definition["interrupt_before"] = ["agent"]
    engine = q.GraphEngine.compile(definition, ctx)
    metadata = q.RunMetadata(timeout_ms=DEADLINE_MS)
    with pytest.raises(RuntimeError, match=r"^deadline exceeded \(while node 'agent' ran\)"):
        entry(q, engine, metadata)


def test_a_run_whose_last_step_ends_past_its_deadline_fails(q):
    """A node that ignores the run's stop does not hold it: the run fails at its deadline, and what
    the node returns later is dropped."""
    returned, release = threading.Event(), threading.Event()

    class Late(q.GraphNode):
        def run(self, input):
            release.wait(60)  # ignores the run's stop, as code that never looks at it does
            returned.set()
            return [q.ChannelWrite("out", "late")]

    q.NodeFactory.register_type("late_past_deadline", lambda name, config, ctx: Late(name))
    definition = {"topology_version": 1, "channels": {"out": {}}, "nodes": {"n": {"type": "late_past_deadline"}},
                  "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, q.NodeContext())
    engine.set_checkpoint_store(q.InMemoryCheckpointStore())
    with pytest.raises(RuntimeError, match=r"^deadline exceeded \(while node 'n' ran\)"):
        engine.run(q.RunConfig("t"), q.RunMetadata(timeout_ms=200))
    assert not returned.is_set()
    release.set()
    assert returned.wait(30)
    assert engine.get_state("t")["channels"]["out"]["value"] is None  # the late result was dropped
