"""Owners sharing the process's hook executor: one owner's slow hooks never time out another's, since a
hook's time limit counts only its own callback's time, not its wait for an executor thread."""
import asyncio
import threading
import time

import pytest

from hook_helpers import ASK, hook

SLOW_RUNS = 8  # twice the executor's threads: the hooks queue behind one another
SLOW_HOOK = 0.9  # seconds each of B's hooks takes
MAX_THREADS = 64  # the hook executor's threads at most


@pytest.mark.parametrize("entry", ["run", "run_stream", "run_async"])
def test_one_owners_slow_hooks_leave_another_owners_run_unblocked(q, agent, entry):
    slow_engine, _ = agent()
    busy = threading.Semaphore(0)

    def slow(*args):
        busy.release()
        time.sleep(SLOW_HOOK)

    slow_engine.set_hook_runtime(q.create_hook_runtime([hook(q, "b-audit", "MessageAdmitted")], {"rec": slow}))
    slow_runs = [threading.Thread(target=slow_engine.run, args=(q.RunConfig(f"b{i}", input=ASK),))
                 for i in range(SLOW_RUNS)]
    for thread in slow_runs:
        thread.start()
    for _ in range(4):
        assert busy.acquire(timeout=30)  # every executor thread runs one of B's hooks

    engine, tool_calls = agent()
    audited = []
    engine.set_hook_runtime(q.create_hook_runtime([hook(q, "a-audit", "MessageAdmitted")],
                                                  {"rec": lambda *args: audited.append(args[1])}, timeout_ms=1000))
    config = q.RunConfig("a", input=ASK)
    if entry == "run":
        result = engine.run(config)
    elif entry == "run_stream":
        result = engine.run_stream(config, lambda event: None)
    else:
        result = asyncio.run(_awaited(engine.run_async, config))
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"
    assert audited == ["message_admitted"] and tool_calls == [{"q": "cats"}]
    for thread in slow_runs:
        thread.join()


def run_noting(q, engine, thread, outcomes):
    """Runs, noting in `outcomes` whether the run completed or its fail-closed hook timed out."""
    try:
        engine.run(q.RunConfig(thread, input=ASK))
        outcomes.append("completed")
    except q.HookBoundaryBlocked as blocked:
        outcomes.append("timed out" if "timed out after 100 ms" in str(blocked) else str(blocked))


async def _awaited(start, *args):
    return await start(*args)


def test_hooks_that_never_return_take_threads_up_to_the_bound_and_later_ones_wait(q, agent):
    """Each attempt that finds every executor thread taken gets one more, up to 64; later attempts wait
    for a thread without their time limit running, and one whose run stops meanwhile never runs."""
    held_engine, _ = agent()
    busy, release, lock, threads = threading.Semaphore(0), threading.Event(), threading.Lock(), set()

    def held(*args):
        with lock:
            threads.add(threading.get_ident())
        busy.release()
        release.wait(60)

    held_engine.set_hook_runtime(q.create_hook_runtime([hook(q, "b-audit", "MessageAdmitted")], {"rec": held},
                                                       timeout_ms=100))
    outcomes = []
    holders = [threading.Thread(target=run_noting, args=(q, held_engine, f"b{i}", outcomes))
               for i in range(MAX_THREADS + 6)]
    try:
        for thread in holders:
            thread.start()
        for _ in range(MAX_THREADS):
            assert busy.acquire(timeout=30)
        engine, _ = agent()
        calls = []
        engine.set_hook_runtime(q.create_hook_runtime([hook(q, "a-audit", "MessageAdmitted")],
                                                      {"rec": lambda *args: calls.append(args[1])}, timeout_ms=100))
        token = q.CancelToken()
        config = q.RunConfig("a", input=ASK)
        config.cancel_token = token
        threading.Timer(0.5, token.cancel).start()
        with pytest.raises(RuntimeError, match="cancelled .*lifecycle hook 'a-audit'"):
            engine.run(config)
        with lock:
            assert len(threads) == MAX_THREADS
    finally:
        release.set()
        for thread in holders:
            thread.join()
    # The queued ones ran once threads came free, within their own time limits.
    assert sorted(outcomes) == ["completed"] * 6 + ["timed out"] * MAX_THREADS
    assert len(threads) == MAX_THREADS and calls == []
