"""Runs awaited from asyncio: results, stream events, failures, cancellation, closed loops and exit."""
import asyncio
import gc
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from tests.graph.graph_helpers import graph


def one_node(node_type, channels=None, **extra):
    return graph({"a": node_type}, [("__start__", "a"), ("a", "__end__")], channels or {"out": "append"}, **extra)


def values(result):
    return {name: slot["value"] for name, slot in result.output["channels"].items()}


def run_loop(coro):
    """Runs `coro` on a fresh loop whose unhandled callback errors are collected and returned too."""
    loop = asyncio.new_event_loop()
    errors = []
    loop.set_exception_handler(lambda _loop, context: errors.append(context))
    try:
        return loop.run_until_complete(coro), errors
    finally:
        loop.close()


async def wait_for_thread_event(event):
    """Awaits a threading.Event set by an engine thread, without blocking the loop."""
    for _ in range(30_000):  # a hang guard, not a time limit on the engine
        if event.wait(0.001):
            return
        await asyncio.sleep(0)
    raise AssertionError("the engine thread never got there")


@pytest.fixture
def cancel_aware(q, node_type):
    """A node that waits on its run's cancel token; `started`/`finished` tell where it is."""
    state = {"started": threading.Event(), "finished": threading.Event(), "saw_cancel": []}

    def wait(name, input):
        state["started"].set()
        token = input.ctx.cancel_token
        while token is not None and not token.is_cancelled() and not state.get("release"):
            time.sleep(0.002)
        state["saw_cancel"].append(token is not None and token.is_cancelled())
        state["finished"].set()
        return q.ChannelWrite("out", "waited")

    state["type"] = node_type(wait)
    return state


def test_gathered_runs_complete_with_their_own_results(q, node_type, compile_graph):
    threads = set()

    def double(name, input):
        threads.add(threading.get_ident())
        return q.ChannelWrite("out", input.state.get("n") * 2)

    engine = compile_graph(one_node(node_type(double), {"n": "overwrite", "out": "overwrite"}))

    async def main():
        return await asyncio.gather(*[engine.run_async(q.RunConfig(f"t{i}", {"n": i})) for i in range(200)])

    results, errors = run_loop(main())
    assert [values(r)["out"] for r in results] == [2 * i for i in range(200)]
    assert all(isinstance(r, q.RunResult) and r.execution_trace == ["a"] for r in results)
    assert len(threads) == 1 and threading.get_ident() not in threads and not errors


def test_outside_a_running_loop_nothing_starts(q, node_type, compile_graph):
    calls = []
    engine = compile_graph(one_node(node_type(lambda name, input: calls.append(name))))
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.run_async(q.RunConfig("t"))
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.resume_async("t")
    assert calls == []


def test_the_callers_config_is_not_changed_and_its_token_is_used(q, node_type, compile_graph):
    tokens = []
    engine = compile_graph(one_node(node_type(lambda name, input: tokens.append(input.ctx.cancel_token))))
    plain, own = q.RunConfig("a"), q.RunConfig("b")
    own.cancel_token = q.CancelToken()

    async def main():
        await engine.run_async(plain)
        await engine.run_async(own)

    run_loop(main())
    assert plain.cancel_token is None and tokens[0] is not None and tokens[1] is own.cancel_token
    assert not own.cancel_token.is_cancelled()


@pytest.mark.parametrize("method", ["run_async", "run_stream_async"])
def test_cancelling_the_future_stops_the_run(q, cancel_aware, node_type, compile_graph, method):
    after, events = [], []
    engine = compile_graph(graph({"a": cancel_aware["type"], "b": node_type(lambda name, input: after.append(name))},
                                 [("__start__", "a"), ("a", "b"), ("b", "__end__")], {"out": "append"}))
    config = q.RunConfig("t")
    config.cancel_token = q.CancelToken()
    args = (config,) if method == "run_async" else (config, events.append)

    async def main():
        future = getattr(engine, method)(*args)
        await wait_for_thread_event(cancel_aware["started"])
        future.cancel()
        await wait_for_thread_event(cancel_aware["finished"])
        # Outcomes reach a loop in completion order: once a later run is seen, the cancelled
        # run's outcome has been handed over (and found its future done).
        cancel_aware["release"] = True
        await engine.run_async(q.RunConfig("other"))
        return future

    future, errors = run_loop(main())
    assert future.cancelled() and config.cancel_token.is_cancelled()
    assert cancel_aware["saw_cancel"] == [True, False]
    assert after == ["b"] and not errors  # only the later run reached "b"


@pytest.mark.parametrize("cancel", ["future", "awaiting task", "wait_for time-out"])
def test_a_cancelled_run_ends_at_once_and_lets_go_of_its_thread(q, node_type, compile_graph, cancel):
    """The future of a cancelled run is cancelled once the run has stopped, without waiting for its
    Python node to wind down; the thread is free again at once, and what the node returns later is
    dropped."""
    started, stopped = threading.Event(), threading.Event()

    def slow_to_stop(name, input):
        if input.state.get("out"):
            return None  # the next run on the thread
        started.set()
        while not input.ctx.cancel_token.is_cancelled():
            time.sleep(0.002)
        time.sleep(0.3)  # winding down after the cancellation
        stopped.set()
        return q.ChannelWrite("out", "stopped")

    engine = compile_graph(one_node(node_type(slow_to_stop), {"out": "overwrite"}), q.InMemoryCheckpointStore())

    async def wait_on(future):
        return await future

    async def main():
        future = engine.run_async(q.RunConfig("t"))
        await wait_for_thread_event(started)
        if cancel == "wait_for time-out":
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(future, 0.01)
        else:
            awaited = future if cancel == "future" else asyncio.get_running_loop().create_task(wait_on(future))
            await asyncio.sleep(0)
            awaited.cancel()
            with pytest.raises(asyncio.CancelledError):
                await awaited
        winding_down = not stopped.is_set()
        again = await engine.run_async(q.RunConfig("t", {"out": "next"}))  # never refused
        return winding_down, future.cancelled(), again

    (winding_down, cancelled, again), errors = run_loop(main())
    assert winding_down and cancelled and not errors
    assert values(again)["out"] == "next"
    assert stopped.wait(5)
    assert engine.get_state("t")["channels"]["out"]["value"] == "next"


def test_cancelling_a_resumed_run_leaves_it_running(q, node_type, compile_graph):
    resumed, release, finished, answers = threading.Event(), threading.Event(), threading.Event(), []

    def ask(name, input):
        if input.ctx.resume_value is None:
            raise q.NodeInterrupt("approve?", None)
        resumed.set()
        release.wait(30)
        answers.append(input.ctx.resume_value)
        finished.set()
        return q.ChannelWrite("out", input.ctx.resume_value)

    engine = compile_graph(one_node(node_type(ask), {"out": "overwrite"}), q.InMemoryCheckpointStore())

    async def main():
        paused = await engine.run_async(q.RunConfig("t"))
        future = engine.resume_async("t", "yes")
        await wait_for_thread_event(resumed)  # started: a resumed run has no stop
        future.cancel()
        release.set()
        await wait_for_thread_event(finished)
        await engine.run_async(q.RunConfig("other"))
        return paused, future

    (paused, future), errors = run_loop(main())
    assert paused.interrupted and future.cancelled() and answers == ["yes"] and not errors


def test_resume_async_completes_an_interrupted_run(q, node_type, compile_graph):
    def ask(name, input):
        if input.ctx.resume_value is None:
            raise q.NodeInterrupt("amount?", {"max": 10})
        return q.ChannelWrite("out", input.ctx.resume_value)

    engine = compile_graph(one_node(node_type(ask), {"out": "overwrite"}), q.InMemoryCheckpointStore())

    async def main():
        paused = await engine.run_async(q.RunConfig("t"))
        done = await engine.resume_async("t", {"amount": 7})
        return paused, done

    (paused, done), _ = run_loop(main())
    assert paused.interrupted and paused.interrupt_value == {"reason": "amount?", "value": {"max": 10}}
    assert not done.interrupted and values(done)["out"] == {"amount": 7}


def test_a_failing_node_raises_its_own_exception_at_await(q, node_type, compile_graph):
    error = KeyError("missing")

    def fail(name, input):
        raise error

    definition = one_node(node_type(fail))
    definition["nodes"]["a"]["retry_policy"] = {"max_retries": 1, "initial_delay_ms": 1, "max_delay_ms": 1}
    engine = compile_graph(definition)

    async def main():
        with pytest.raises(KeyError) as caught:
            await engine.run_async(q.RunConfig("t"))
        return caught

    caught, _ = run_loop(main())
    assert caught.value is error and (error.node_name, error.attempts) == ("a", 2)
    assert any(frame.name == "fail" for frame in caught.traceback)


def test_stream_callbacks_run_on_the_loop_thread_before_the_result(q, write_node, compile_graph):
    engine = compile_graph(graph({"a": write_node("out"), "b": write_node("out")},
                                 [("__start__", "a"), ("a", "b"), ("b", "__end__")], {"out": "append"}))
    mode = q.StreamMode.EVENTS | q.StreamMode.UPDATES | q.StreamMode.VALUES  # no timings
    expected = []
    engine.run_stream(q.RunConfig("sync", stream_mode=mode), lambda e: expected.append((e.type, e.node_name, e.data)))
    seen, threads, done_before, futures = [], set(), [], []

    def callback(event):
        threads.add(threading.get_ident())
        done_before.append(futures[0].done())
        seen.append((event.type, event.node_name, event.data))

    async def main():
        futures.append(engine.run_stream_async(q.RunConfig("async", stream_mode=mode), callback))
        return await futures[0]

    result, errors = run_loop(main())
    assert values(result)["out"] == ["a", "b"] and seen == expected and len(expected) > 4
    assert threads == {threading.get_ident()} and not any(done_before) and not errors


def test_a_raising_stream_callback_goes_to_the_loop_not_the_run(q, write_node, compile_graph):
    engine = compile_graph(one_node(write_node("out")))

    def callback(event):
        raise ValueError("callback failed")

    async def main():
        return await engine.run_stream_async(q.RunConfig("t", stream_mode=q.StreamMode.EVENTS), callback)

    result, errors = run_loop(main())
    assert values(result)["out"] == ["a"]
    assert [type(e["exception"]) for e in errors] == [ValueError, ValueError]  # NODE_START, NODE_END


@pytest.mark.parametrize("cancel_first", [True, False])
def test_safe_future_setters(q, cancel_first):
    async def main():
        loop = asyncio.get_running_loop()
        futures = [loop.create_future(), loop.create_future()]
        if cancel_first:
            for future in futures:
                future.cancel()
        error = ValueError("x")
        assert q._safe_set_future_result(futures[0], 5) is None
        assert q._safe_set_future_exception(futures[1], error) is None
        return futures, error

    (futures, error), _ = run_loop(main())
    if cancel_first:
        assert futures[0].cancelled() and futures[1].cancelled()
    else:
        assert futures[0].result() == 5 and futures[1].exception() is error


@pytest.mark.parametrize("break_module", ["unimportable", "setter_missing"])
def test_an_undeliverable_outcome_still_ends_the_future(q, monkeypatch, write_node, compile_graph, break_module):
    engine = compile_graph(one_node(write_node("out")))
    if break_module == "unimportable":
        monkeypatch.setitem(sys.modules, "quillmar_engine._quillmar", None)
    else:
        monkeypatch.delattr(q._quillmar, "_safe_set_future_result")

    async def main():
        with pytest.raises(RuntimeError, match="could not be delivered") as caught:
            await engine.run_async(q.RunConfig("t"))
        return caught.value

    error, _ = run_loop(main())
    assert isinstance(error.__cause__, (ImportError, AttributeError))


def test_a_closed_loop_receives_nothing_and_later_runs_still_work(q, cancel_aware, compile_graph):
    engine = compile_graph(one_node(cancel_aware["type"]))
    events = []

    def on_event(event):
        events.append(event)

    released = threading.Event()
    weakref.finalize(on_event, released.set)
    loop = asyncio.new_event_loop()

    async def start():
        return engine.run_stream_async(q.RunConfig("b"), on_event), engine.run_async(q.RunConfig("a"))

    futures = loop.run_until_complete(start())
    assert cancel_aware["started"].wait(30)
    loop.close()  # drops the delivery of the stream's first events, still queued on the loop
    cancel_aware["release"] = True
    assert cancel_aware["finished"].wait(30)

    async def later():
        return await engine.run_async(q.RunConfig("c"))

    assert values(run_loop(later())[0])["out"] == ["waited"]
    assert not any(f.done() for f in futures) and events == []
    # What the stream run kept for its closed loop is let go once it ends.
    del on_event
    for _ in range(3000):  # a hang guard, not a time limit
        gc.collect()
        if released.wait(0.01):
            break
    assert released.is_set()


def run_script(code):
    """Runs `code` in a fresh interpreter; the timeout guards against a hang at exit."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


SCRIPT_PRELUDE = """
    import asyncio, sys, threading, time
    import quillmar_engine as q

    started = threading.Event()

    class Wait(q.GraphNode):
        def run(self, input):
            started.set()
            token = input.ctx.cancel_token
            while token is None or not token.is_cancelled():
                time.sleep(0.005)
            return [q.ChannelWrite("out", 1)]

    q.NodeFactory.register_type("wait", lambda name, config, ctx: Wait(name))
    engine = q.GraphEngine.compile({
        "topology_version": 1, "name": "w", "channels": {"out": {"reducer": "append"}},
        "nodes": {"a": {"type": "wait"}, "b": {"type": "wait"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "__end__"}]},
        q.NodeContext())

    async def start_runs():
        futures = [engine.run_async(q.RunConfig(f"t{i}")) for i in range(20)]
        futures.append(engine.run_stream_async(q.RunConfig("s"), print))
        while not started.is_set():
            await asyncio.sleep(0.001)
        return futures
"""


@pytest.mark.parametrize("ending", [
    # the loop stays open and the interpreter exits with the runs in flight
    "loop = asyncio.new_event_loop()\nloop.run_until_complete(start_runs())\nprint('exiting', flush=True)\nsys.exit(0)",
    # asyncio.run closes its loop while the runs go on
    "asyncio.run(start_runs())\nprint('exiting', flush=True)",
    # the loop is closed mid-run; the outcomes and events then reach only a closed loop
    "loop = asyncio.new_event_loop()\nloop.run_until_complete(start_runs())\nloop.close()\nprint('exiting', flush=True)",
], ids=["loop-left-open", "asyncio-run", "loop-closed-mid-run"])
def test_exit_with_runs_in_flight(ending):
    done = run_script(SCRIPT_PRELUDE + textwrap.indent(ending, "    "))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n" and done.stderr == ""


def test_blocking_node_leaves_other_runs_to_the_worker_pool(q, node_type, write_node, compile_graph):
    release = threading.Event()

    def block(name, input):
        release.wait(60)

    blocking = compile_graph(one_node(node_type(block)))
    quick = compile_graph(one_node(write_node("out")))
    if not hasattr(blocking, "set_worker_count"):
        pytest.skip("the engine has no worker pool binding")
    blocking.set_worker_count(4)

    async def main():
        stuck = blocking.run_async(q.RunConfig("stuck"))
        try:
            return await asyncio.wait_for(quick.run_async(q.RunConfig("quick")), 10)  # a hang guard
        finally:
            release.set()
            await stuck

    assert values(run_loop(main())[0])["out"] == ["a"]
