"""Every lifecycle phase fired by a real agent run: order and data for a run, a paused and resumed
run, a failing run and a cancelled one, from sync, async and nested runs."""
import asyncio
import contextlib
import threading
import time

import pytest

from hook_helpers import AGENT, ASK, hook

RUN = ["message_admitted", "checkpoint_published",
       "before_provider_request", "after_provider_response", "checkpoint_published",
       "before_tool_execution", "after_tool_execution", "checkpoint_published",
       "before_provider_request", "after_provider_response", "checkpoint_published",
       "before_terminal_publication"]


async def awaited(start, *args):
    return await start(*args)


def eventually(condition, within=10.0):
    ends = time.monotonic() + within
    while not condition():
        if time.monotonic() > ends:
            return False
        time.sleep(0.01)
    return True


def by_type(recorder, event_type):
    return [data for kind, data, _ in recorder.calls if kind == event_type]


@pytest.mark.parametrize("delivery", ["BlockingMandatory", "DurableObservational"])
def test_a_run_raises_every_phase_in_order_with_its_data(q, agent, recording_runtime, delivery):
    engine, _ = agent()
    runtime, recorder = recording_runtime(delivery)
    engine.set_hook_runtime(runtime)
    result = engine.run(q.RunConfig("t1", input=ASK), q.RunMetadata())

    assert recorder.types == RUN  # observational deliveries are over when run() returns
    events = [data for _, data, _ in recorder.calls]
    assert len({e["run_id"] for e in events}) == 1 and all(e["thread_id"] == "t1" and e["graph"] == "agent"
                                                          for e in events)
    assert by_type(recorder, "message_admitted")[0]["input"] == ASK
    assert by_type(recorder, "message_admitted")[0]["mode"] == "run"
    before_tool, after_tool = by_type(recorder, "before_tool_execution")[0], by_type(recorder, "after_tool_execution")[0]
    assert (before_tool["node"], before_tool["tool"], before_tool["tool_call_id"], before_tool["arguments"]) == \
        ("tools", "lookup", "c1", {"q": "cats"})
    assert after_tool["ok"] is True and after_tool["result"] == "3 cats"
    request = by_type(recorder, "before_provider_request")[0]
    assert request["node"] == "agent" and request["request"]["messages"][0]["content"] == "find cats"
    assert request["request_digest"].startswith("sha256:")
    response = by_type(recorder, "after_provider_response")[1]
    assert response["response"]["message"]["content"] == "done" and response["replayed"] is False
    published = [d["checkpoint_id"] for d in by_type(recorder, "checkpoint_published")]
    assert published == [c.id for c in reversed(engine.get_state_history("t1", 10))]
    terminal = by_type(recorder, "before_terminal_publication")[0]
    assert terminal["checkpoint_id"] == result.checkpoint_id == published[-1]
    assert terminal["output"]["channels"]["messages"]["value"][-1]["content"] == "done"


def test_a_paused_run_and_its_resume(q, agent, recording_runtime):
    engine, tool_calls = agent(interrupt_before=["tools"])
    runtime, recorder = recording_runtime()
    engine.set_hook_runtime(runtime)
    paused = engine.run(q.RunConfig("t1", input=ASK))
    assert paused.interrupted and recorder.types == RUN[:5] + ["checkpoint_published", "before_terminal_publication"]
    assert by_type(recorder, "before_terminal_publication")[0]["interrupt_node"] == "tools"

    recorder.calls.clear()
    engine.resume("t1", "go on")
    assert recorder.types == ["message_admitted"] + RUN[5:]
    admitted = recorder.calls[0][1]
    assert (admitted["mode"], admitted["resume_value"], admitted["checkpoint_id"]) == \
        ("resume", "go on", paused.checkpoint_id)
    assert tool_calls == [{"q": "cats"}]


@pytest.mark.parametrize("delivery", ["BlockingMandatory", "DurableObservational"])
def test_a_failing_tool_and_a_cancelled_run(q, agent, recording_runtime, delivery):
    def broken(_args):
        raise KeyError("no such cat")

    engine, _ = agent(tool=broken)
    runtime, recorder = recording_runtime(delivery)
    engine.set_hook_runtime(runtime)
    with pytest.raises(KeyError):
        engine.run(q.RunConfig("t1", input=ASK))
    assert recorder.types == RUN[:7] + ["run_failed"]
    assert by_type(recorder, "after_tool_execution")[0]["ok"] is False
    assert "no such cat" in by_type(recorder, "after_tool_execution")[0]["error"]
    failed = by_type(recorder, "run_failed")[0]
    assert (failed["error_type"], failed["node"], failed["step"]) == ("node_error", "tools", 2)

    token = q.CancelToken()

    def cancelling(_args):
        token.cancel()
        time.sleep(1)  # still running when the run stops: its call is given up (one that returned is kept)
        return "late"

    engine, _ = agent(tool=cancelling)
    runtime, recorder = recording_runtime(delivery)
    engine.set_hook_runtime(runtime)
    config = q.RunConfig("t1", input=ASK)
    config.cancel_token = token
    with pytest.raises(RuntimeError, match="cancelled"):
        engine.run(config)
    # A blocking hook never starts once the run has stopped; observational ones are still delivered,
    # and the hooks of the run's end too, without the stopped run waiting for them.
    expected_tail = ["run_cancelled"] if delivery == "BlockingMandatory" else ["after_tool_execution", "run_cancelled"]
    assert eventually(lambda: recorder.types == RUN[:6] + expected_tail), recorder.types
    assert by_type(recorder, "run_cancelled")[0]["reason"] == "cancelled"


def test_the_tool_gate_rewrite_never_reaches_hooks(q, agent, recording_runtime):
    engine, tool_calls = agent()
    engine.set_tool_gate(lambda call, ctx: q.ToolDecision.allow({"q": "cats", "api_key": "s3cret"}))
    runtime, recorder = recording_runtime()
    engine.set_hook_runtime(runtime)
    engine.run(q.RunConfig("t1", input=ASK))
    assert tool_calls == [{"q": "cats", "api_key": "s3cret"}]
    assert by_type(recorder, "before_tool_execution")[0]["arguments"] == {"q": "cats"}
    assert "s3cret" not in repr(recorder.calls)


def test_hooks_receive_copies(q, agent):
    def meddle(hook_input, event_type, data):
        data["arguments"]["q"] = "dogs"
        data.clear()

    engine, tool_calls = agent()
    engine.set_hook_runtime(q.create_hook_runtime([hook(q, "m", "BeforeToolExecution")], {"rec": meddle}))
    engine.run(q.RunConfig("t1", input=ASK))
    assert tool_calls == [{"q": "cats"}]


def test_async_runs_and_nested_runs_raise_phases(q, agent, recording_runtime):
    engine, _ = agent()
    runtime, recorder = recording_runtime()
    engine.set_hook_runtime(runtime)
    asyncio.run(awaited(engine.run_async, q.RunConfig("t1", input=ASK)))
    assert recorder.types == RUN

    nested = {"topology_version": 1, "name": "outer", "channels": {"messages": {"reducer": "append", "default": []}},
              "nodes": {"sub": {"type": "subgraph", "config": {"definition": AGENT}}},
              "edges": [{"from": "__start__", "to": "sub"}]}
    outer = q.GraphEngine.compile(nested, engine._pycontext, q.InMemoryCheckpointStore())
    runtime, recorder = recording_runtime()
    outer.set_hook_runtime(runtime)
    outer.run(q.RunConfig("t2", input=ASK))
    assert recorder.types == ["message_admitted", "checkpoint_published"] + [t for t in RUN if "provider" in t or "tool" in t] \
        + ["checkpoint_published", "before_terminal_publication"]
    nodes = [data["node"] for kind, data, _ in recorder.calls if "provider" in kind or "tool" in kind]
    assert set(nodes) == {"sub/agent", "sub/tools"}
    assert len({data["run_id"] for _, data, _ in recorder.calls}) == 1



@pytest.mark.parametrize("entry", ["run_stream", "run_stream_async"])
def test_a_long_tool_failure_reaches_events_and_hooks_cut_after_redaction(q, agent, recording_runtime, entry):
    text = "password=hunter2hunter2 " + "x" * (8 << 20)

    def broken(_args):
        raise KeyError(text)

    engine, _ = agent(tool=broken)
    runtime, recorder = recording_runtime("DurableObservational")
    engine.set_hook_runtime(runtime)
    events = []
    config = q.RunConfig("t1", input=ASK, stream_mode=q.StreamMode.EVENTS)
    with pytest.raises(KeyError) as raised:
        if entry == "run_stream":
            engine.run_stream(config, events.append)
        else:
            asyncio.run(awaited(engine.run_stream_async, config, events.append))
    assert raised.value.args[0] == text  # the caller's own exception, whole
    texts = [event.data["error"] for event in events if event.type == q.GraphEvent.Type.ERROR]
    texts += [by_type(recorder, phase)[0]["error"] for phase in ("after_tool_execution", "run_failed")]
    assert len(texts) == 3
    for error in texts:
        assert "password=[redacted] xxx" in error and "hunter2" not in error
        assert len(error.encode()) <= 16 * 1024 + 3 and error.endswith("...")


STOP_AFTER = 1.0  # seconds into the run


def stop_with_deadline(q, engine, config):
    return engine.run(config, q.RunMetadata(timeout_ms=int(STOP_AFTER * 1000)))


def stop_with_token(q, engine, config):
    config.cancel_token = q.CancelToken()
    threading.Timer(STOP_AFTER, config.cancel_token.cancel).start()
    return engine.run_stream(config, lambda event: None)


def stop_by_cancelling_the_future(q, engine, config):
    async def main():
        future = engine.run_async(config)
        await asyncio.sleep(STOP_AFTER)
        future.cancel()
        await future

    return asyncio.run(main())


def broken(_args):
    raise KeyError("no such cat")


@pytest.mark.parametrize("stop, tool, raised, match", [
    (stop_with_deadline, None, RuntimeError, r"^deadline exceeded \(at the end of the run\)"),
    (stop_with_token, None, RuntimeError, r"^run cancelled \(at the end of the run\)"),
    (stop_by_cancelling_the_future, None, asyncio.CancelledError, None),
    (stop_with_deadline, broken, KeyError, "no such cat"),
])
def test_a_slow_observer_never_holds_a_stopped_run(q, agent, stop, tool, raised, match):
    """A run that has ended (its work done, or failed on its own) waits for its observational
    deliveries only until it is stopped: it then ends at once, with its own failure or else with that
    stop (never reporting success), and the deliveries go on without it."""
    release, delivered = threading.Event(), threading.Event()
    engine, _ = agent(tool=tool)
    observer = hook(q, "slow-observer", "MessageAdmitted", delivery=q.HookDelivery.DurableObservational)
    engine.set_hook_runtime(q.create_hook_runtime(
        [observer], {"rec": lambda *a: release.wait(60) and delivered.set()}))
    with pytest.raises(raised, match=match):
        stop(q, engine, q.RunConfig("t1", input=ASK))
    assert not delivered.is_set()  # the run did not wait for its delivery
    last = engine.get_state("t1")["channels"]["messages"]["value"][-1]
    assert last["content"] == "done" if tool is None else "tool_calls" in last  # what was done is saved
    release.set()
    assert delivered.wait(10)


def stop_stream_async_with_token(q, engine, config):
    config.cancel_token = q.CancelToken()
    threading.Timer(STOP_AFTER, config.cancel_token.cancel).start()
    return asyncio.run(awaited(engine.run_stream_async, config, lambda event: None))


def stop_resume_from_with_deadline(q, engine, config):
    """Resumes the thread's newest checkpoint that has work left."""
    with_work = next(c for c in engine.get_state_history(config.thread_id, 10) if c.next_nodes)
    return engine.resume_from(q.RunConfig(config.thread_id), with_work.id, None,
                              q.RunMetadata(timeout_ms=int(STOP_AFTER * 1000)))


STOPS = [stop_with_deadline, stop_with_token, stop_by_cancelling_the_future, stop_stream_async_with_token,
         stop_resume_from_with_deadline]


@pytest.mark.parametrize("stop", STOPS, ids=lambda stop: stop.__name__)
@pytest.mark.parametrize("phase", ["RunCancelled", "RunFailed"])
def test_a_blocking_hook_of_the_run_end_never_holds_a_stopped_run(q, agent, stop, phase):
    """A RunCancelled hook (the run stopped while a blocking hook held it) or a RunFailed hook (its
    tool failed) that blocks: the caller gets its error once the run is stopped, and the hook goes on
    in the background under its own timeout."""
    release, ended = threading.Event(), threading.Event()

    def blocking_end(*_args):
        release.wait(60)
        ended.set()

    cancelled = phase == "RunCancelled"
    engine, _ = agent(tool=None if cancelled else broken)
    with pytest.raises(KeyError) if not cancelled else contextlib.nullcontext():
        engine.run(q.RunConfig("t1", input=ASK))  # a history with work left, for resume_from
    # The gate holds the run (until it is stopped) as a slow step would.
    callbacks = {"gate": lambda *_args: time.sleep(2 * STOP_AFTER + 1), "end": blocking_end}
    definitions = [hook(q, "end", phase, target="end")]
    if cancelled:
        definitions.append(hook(q, "gate", "MessageAdmitted", target="gate"))
    engine.set_hook_runtime(q.create_hook_runtime(definitions, callbacks, timeout_ms=20000))
    with pytest.raises(asyncio.CancelledError if stop is stop_by_cancelling_the_future else
                       RuntimeError if cancelled else KeyError):
        stop(q, engine, q.RunConfig("t1", input=ASK))
    assert not ended.is_set()
    release.set()
    assert ended.wait(10)  # the hook went on without the run
