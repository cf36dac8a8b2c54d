"""A run stops at its deadline whatever it waits for inside: a huge retry back-off, a Python node or a
plain Python tool that cannot be interrupted. The caller gets "deadline exceeded" within half a second
of the deadline; what the abandoned Python code returns later is dropped."""
import time

import pytest

DEADLINE_MS = 500
LATE = 0.5  # the run has raised at most this long after its deadline


def within_deadline(started):
    return time.monotonic() - started < DEADLINE_MS / 1000 + LATE


def one_node_engine(q, node, **definition_extra):
    definition = {"topology_version": 1, "channels": {"out": {}}, "nodes": {"n": node},
                  "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}], **definition_extra}
    return q.GraphEngine.compile(definition, q.NodeContext(), q.InMemoryCheckpointStore())


def run_until_deadline(q, engine, entry, events=None):
    """Runs thread "t" through `entry` with the deadline; a resume_from answers a pause before "n"."""
    metadata = q.RunMetadata(timeout_ms=DEADLINE_MS)
    if entry == "run":
        return engine.run(q.RunConfig("t"), metadata)
    if entry == "run_stream":
        return engine.run_stream(q.RunConfig("t", stream_mode=q.StreamMode.EVENTS), (events or []).append)
    paused = engine.run(q.RunConfig("t"))
    assert paused.interrupted
    return engine.resume_from(q.RunConfig("t"), paused.checkpoint_id, None, metadata)


@pytest.mark.parametrize("delay", [9223372036854775, 10**16, 2**63 - 1, 2**31 - 1])
@pytest.mark.parametrize("entry", ["run", "resume_from"])
def test_a_huge_back_off_waits_until_the_deadline(q, node_type, delay, entry):
    calls = []

    def failing(name, _input):
        calls.append(time.monotonic())
        raise ValueError("try again")

    policy = {"max_retries": 3, "initial_delay_ms": delay, "max_delay_ms": delay}
    engine = one_node_engine(q, {"type": node_type(failing), "retry_policy": policy},
                             **({"interrupt_before": ["n"]} if entry == "resume_from" else {}))
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^deadline exceeded \(retry wait of node 'n'\)"):
        run_until_deadline(q, engine, entry)
    assert within_deadline(started)
    assert len(calls) == 1  # the first retry waits; no call is made without its delay
