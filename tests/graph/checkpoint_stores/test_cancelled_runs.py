"""The future of a cancelled asynchronous run is done only once the run has stopped and released its
thread: a run started on that thread right after awaiting it is never refused."""
import asyncio
import itertools
import threading
import time

import pytest

import quillmar_engine as q

ROUNDS = 20
_types = itertools.count()


async def until(event):
    """Awaits a threading.Event set by an engine thread, without blocking the loop."""
    for _ in range(30_000):  # a hang guard, not a time limit on the engine
        if event.is_set():
            return
        await asyncio.sleep(0.001)
    raise AssertionError("the engine thread never got there")


def pausing_engine(store, started, cancelled):
    """A one-node graph whose node, once started, waits until its run's future was cancelled (then
    10 ms more) without looking at its cancel token, and pauses for an answer unless it is resumed
    with one. Its tasks run on a worker pool, so the background thread is free to start the next run
    while a cancelled one is still busy."""

    class Slow(q.GraphNode):
        def run(self, input):
            started.set()
            cancelled.wait(30)  # the future is cancelled while the run is surely in flight
            time.sleep(0.01)
            if input.ctx.resume_value is None:
                raise q.NodeInterrupt("approve?", None)
            return q.ChannelWrite("out", input.ctx.resume_value)

    type_name = f"slow_pausing_{next(_types)}"
    q.NodeFactory.register_type(type_name, lambda name, config, ctx: Slow(name))
    engine = q.GraphEngine.compile({
        "topology_version": 1, "channels": {"out": {}},
        "nodes": {"a": {"type": type_name}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}, q.NodeContext(), store)
    engine.set_worker_count(2)
    return engine


@pytest.mark.parametrize("method", ["run_async", "run_stream_async", "resume_async"])
def test_a_new_run_right_after_awaiting_a_cancelled_one_is_never_refused(store, thread, method):
    started, cancelled = threading.Event(), threading.Event()
    cancelled.set()  # runs that are not cancelled go straight on
    engine = pausing_engine(store, started, cancelled)

    def start():
        if method == "run_async":
            return engine.run_async(q.RunConfig(thread))
        if method == "run_stream_async":
            return engine.run_stream_async(q.RunConfig(thread), lambda event: None)
        return engine.resume_async(thread, "yes")  # has no token: the resumed run goes on to its end

    async def main():
        await engine.run_async(q.RunConfig(thread))  # paused: something for resume_async to answer
        for _ in range(ROUNDS):
            started.clear()
            cancelled.clear()
            future = start()
            await until(started)
            assert future.cancel() and not future.done()
            cancelled.set()
            with pytest.raises(asyncio.CancelledError):
                await future
            paused = await engine.run_async(q.RunConfig(thread))  # refused with RuntimeError before
            assert paused.interrupted

    asyncio.run(main())
