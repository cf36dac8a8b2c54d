"""Runs a hook's callback starts: their own hooks never wait for the hook threads the attempts they
run inside hold, however many of its owner's threads those hold, and they stop with those attempts."""
import asyncio
import threading
import time

import pytest

from hook_helpers import ASK, hook

OWNER_THREADS = 16  # the hook executor's threads one owner takes at once at one nesting depth
OUTER_RUNS = OWNER_THREADS + 4
HOOK_TIMEOUT_MS = 8000  # an attempt waiting on its own tree's threads would fail here


def nested_run(q, engine, thread):
    return engine.run(q.RunConfig(thread, input=ASK))


def nested_run_stream(q, engine, thread):
    return engine.run_stream(q.RunConfig(thread, input=ASK), lambda event: None)


def nested_run_async(q, engine, thread):
    async def main():
        return await engine.run_async(q.RunConfig(thread, input=ASK))

    return asyncio.run(main())


def nested_resume(q, engine, thread):
    return engine.resume(thread, "go on")


class NestingHook:
    """A MessageAdmitted callback: an outer run's attempt waits until OWNER_THREADS of them hold their
    threads at once, then starts `start(q, engine, "inner-<n>")` and notes how it ended; the inner
    runs' attempts return at once."""

    def __init__(self, q, start):
        self.q, self.start, self.engine = q, start, None
        self.lock, self.arrived, self.all_held = threading.Lock(), 0, threading.Event()
        self.outcomes = []

    def __call__(self, hook_input, event_type, data):
        thread = data["thread_id"]
        if not thread.startswith("outer-"):
            return
        with self.lock:
            self.arrived += 1
            if self.arrived >= OWNER_THREADS:
                self.all_held.set()
        assert self.all_held.wait(30)
        try:
            result = self.start(self.q, self.engine, "inner-" + thread[len("outer-"):])
            outcome = "paused" if result.interrupted else result.output["channels"]["messages"]["value"][-1]["content"]
        except Exception as error:  # noted, asserted by the test
            outcome = f"{type(error).__name__}: {error}"
        with self.lock:
            self.outcomes.append(outcome)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("start, inner_ends", [(nested_run, "paused"), (nested_run_stream, "paused"),
                                               (nested_run_async, "paused"), (nested_resume, "done")])
def test_runs_started_by_an_owners_hooks_past_its_thread_bound_end(q, agent, start, inner_ends):
    engine, _ = agent(interrupt_before=["tools"])
    nesting = NestingHook(q, start)
    nesting.engine = engine
    if start is nested_resume:
        for i in range(OUTER_RUNS):
            assert engine.run(q.RunConfig(f"inner-{i}", input=ASK)).interrupted
    engine.set_hook_runtime(q.create_hook_runtime([hook(q, "nest", "MessageAdmitted")], {"rec": nesting},
                                                  timeout_ms=HOOK_TIMEOUT_MS))
    outer_outcomes = []

    def outer(i):
        try:
            outer_outcomes.append(engine.run(q.RunConfig(f"outer-{i}", input=ASK)).interrupted)
        except Exception as error:
            outer_outcomes.append(f"{type(error).__name__}: {error}")

    runs = [threading.Thread(target=outer, args=(i,)) for i in range(OUTER_RUNS)]
    for run in runs:
        run.start()
    assert nesting.all_held.wait(30)

    # Another owner's hooks are untouched by this owner's threads, held or nested.
    other, _ = agent()
    seen = []
    other.set_hook_runtime(q.create_hook_runtime([hook(q, "other", "MessageAdmitted")],
                                                 {"rec": lambda *args: seen.append(args[1])}, timeout_ms=1000))
    assert other.run(q.RunConfig("other", input=ASK)).output["channels"]["messages"]["value"][-1]["content"] == "done"
    assert seen == ["message_admitted"]

    for run in runs:
        run.join(60)
    assert not any(run.is_alive() for run in runs)
    assert outer_outcomes == [True] * OUTER_RUNS
    assert sorted(nesting.outcomes) == [inner_ends] * OUTER_RUNS


@pytest.mark.timeout(120)
def test_a_stopped_outer_run_ends_at_its_limit_and_stops_the_runs_its_hook_started(q, agent):
    """The outer runs' hooks start runs whose own hooks never return by themselves; the outer runs'
    deadline ends them at their limit, and the runs their hooks started stop with those attempts."""
    engine, _ = agent()
    release = threading.Event()
    inner_started, inner_ended = [], []

    def callback(hook_input, event_type, data):
        if data["thread_id"].startswith("outer-"):
            inner_started.append(data["thread_id"])
            try:
                engine.run(q.RunConfig("inner-" + data["thread_id"], input=ASK))
                inner_ended.append("completed")
            except Exception as error:
                inner_ended.append(str(error))
        else:
            release.wait(60)

    engine.set_hook_runtime(q.create_hook_runtime([hook(q, "nest", "MessageAdmitted")], {"rec": callback},
                                                  timeout_ms=60000))
    limit = 1.0
    outcomes = []

    def outer(i):
        started = time.monotonic()
        try:
            engine.run(q.RunConfig(f"outer-{i}", input=ASK), q.RunMetadata(timeout_ms=int(limit * 1000)))
            outcomes.append(("completed", 0))
        except RuntimeError as error:
            outcomes.append((str(error), time.monotonic() - started))

    runs = [threading.Thread(target=outer, args=(i,)) for i in range(OUTER_RUNS)]
    try:
        for run in runs:
            run.start()
        for run in runs:
            run.join(60)
        assert len(outcomes) == OUTER_RUNS and all(text.startswith("deadline exceeded") for text, _ in outcomes)
        # Each ended at its own limit, far before its hook's 60 s time-out or the inner hooks' release.
        assert max(elapsed for _, elapsed in outcomes) < limit + 20
        # Every run an attempt started stopped with it, its own hook still held. (An attempt that
        # waited for a thread may begin once an earlier run's stop freed one, before its own deadline.)
        deadline = time.monotonic() + 30
        while len(inner_ended) < len(inner_started) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(inner_ended) == len(inner_started)
        assert all(ended.startswith("run cancelled (") for ended in inner_ended)
    finally:
        release.set()
