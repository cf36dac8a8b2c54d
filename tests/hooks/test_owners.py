"""Owners sharing the process's hook executor: each owner's hooks take at most their own share of its
threads, so one owner's slow or stuck hooks never hold up, time out or block another owner's."""
import asyncio
import threading
import time

import pytest

from hook_helpers import ASK, hook

SLOW_RUNS = 8  # twice the executor's first threads
SLOW_HOOK = 0.9  # seconds each of B's hooks takes
OWNER_THREADS = 16  # the hook executor's threads one owner takes at most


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
    """Runs, noting in `outcomes` whether the run completed or why its fail-closed hook blocked it."""
    try:
        engine.run(q.RunConfig(thread, input=ASK))
        outcomes.append("completed")
    except q.HookBoundaryBlocked as blocked:
        message = str(blocked)
        outcomes.append("never began" if "it never began" in message else
                        "timed out" if "timed out after 100 ms" in message else message)


async def _awaited(start, *args):
    return await start(*args)


def test_an_owners_stuck_hooks_take_only_its_own_share_of_threads(q, agent):
    """Hooks that never return keep their threads; an owner's take at most its share, its later attempts
    wait for one of its own within their time limit and fail saying they never began, and another
    owner's hook runs at once, on a thread of its own share."""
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
               for i in range(OWNER_THREADS + 6)]
    try:
        for thread in holders:
            thread.start()
        for _ in range(OWNER_THREADS):
            assert busy.acquire(timeout=30)
        for thread in holders:
            thread.join()
        # The owner's later attempts never began: its own stuck hooks held its share.
        assert sorted(outcomes) == ["never began"] * 6 + ["timed out"] * OWNER_THREADS
        later = []
        run_noting(q, held_engine, "later", later)
        assert later == ["never began"]

        engine, tool_calls = agent()
        calls = []
        engine.set_hook_runtime(q.create_hook_runtime([hook(q, "a-audit", "MessageAdmitted")],
                                                      {"rec": lambda *args: calls.append(args[1])}, timeout_ms=100))
        result = engine.run(q.RunConfig("a", input=ASK))
        assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"
        assert calls == ["message_admitted"] and tool_calls == [{"q": "cats"}]
        with lock:
            assert len(threads) == OWNER_THREADS
    finally:
        release.set()
        for thread in holders:
            thread.join()
    # Once its hooks returned, the owner's share is whole again.
    again = []
    held_engine.set_hook_runtime(q.create_hook_runtime([hook(q, "b-audit", "MessageAdmitted")],
                                                       {"rec": lambda *args: None}, timeout_ms=1000))
    run_noting(q, held_engine, "again", again)
    assert again == ["completed"]
