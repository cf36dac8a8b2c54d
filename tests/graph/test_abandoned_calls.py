"""A run stopped while Python code it called cannot be interrupted leaves that call running on a thread
of its own; each owner (here the owner scope 'tenant') keeps at most max_abandoned_calls() of them.
Past the limit a call that would need another thread fails at once, saying how many of the owner's
run and where, and never with the system's "Resource temporarily unavailable"; another owner's runs,
and runs without a stop, go on meanwhile; once they end, calls get threads again. Where no thread can
be started at all, a run that can be stopped fails at once instead of calling past its stop. Each
trial runs in a child process, whose abandoned calls end with it."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(r'''
    import json, os, sys, threading, time
    import quillmar_engine as q

    def threads():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))

    limit, attempts = int(sys.argv[1]), int(sys.argv[2])
    release = threading.Event()

    class Held(q.GraphNode):
        def run(self, input):
            release.wait(3600)

    class Quick(q.GraphNode):
        def run(self, input):
            return [q.ChannelWrite("out", "done")]

    def engine(kind, node):
        q.NodeFactory.register_type(kind, lambda name, config, ctx: node(name))
        return q.GraphEngine.compile({"topology_version": 1, "channels": {"out": {}}, "nodes": {"n": {"type": kind}},
                                      "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]},
                                     q.NodeContext())

    held, quick = engine("held", Held), engine("quick", Quick)
    q.set_max_abandoned_calls(limit)

    def timed(owner="tenant", timeout_ms=20):
        return q.RunMetadata(timeout_ms=timeout_ms, owner_scope=owner)

    def roomy(owner="tenant"):  # a quick run that can be stopped, given all the time it needs
        return timed(owner, 60000)

    base = threads()
    stopped, unstarted, refused = 0, 0, []
    for i in range(attempts):
        try:
            held.run(q.RunConfig(f"t{i}"), timed())
        except RuntimeError as error:
            if str(error) == "deadline exceeded (while node 'n' ran)":
                stopped += 1
            elif str(error).startswith("deadline exceeded"):
                unstarted += 1  # the deadline came before the call could start: nothing was left behind
            else:
                refused.append(str(error))
    report = {"stopped": stopped, "unstarted": unstarted, "refused": len(refused), "message": refused[0] if refused else "",
              "grown": threads() - base, "limit": q.max_abandoned_calls()}
    # Without a stop the run calls the code itself: nothing to abandon, no thread needed.
    report["in_place"] = quick.run(q.RunConfig("in_place")).output["channels"]["out"]["value"]
    try:
        quick.run(q.RunConfig("refused"), roomy())
        report["while_full"] = "ran"
    except RuntimeError as error:
        report["while_full"] = str(error)
    # Another owner's places are its own.
    report["other_owner"] = quick.run(q.RunConfig("other"), roomy("other")).output["channels"]["out"]["value"]
    report["own_engine"] = quick.run(q.RunConfig("own"), q.RunMetadata(timeout_ms=60000)).output["channels"]["out"]["value"]
    q.set_max_abandoned_calls(limit + 1)  # room for one more thread
    report["raised"] = quick.run(q.RunConfig("raised"), roomy()).output["channels"]["out"]["value"]
    release.set()
    for _ in range(500):  # the abandoned calls end, and their threads with them
        if threads() <= base + 2:
            break
        time.sleep(0.02)
    report["after_release"] = threads() - base
    q.set_max_abandoned_calls(1)
    for i in range(3):  # every abandoned call was counted out again
        report[f"later{i}"] = quick.run(q.RunConfig(f"later{i}"), roomy()).output["channels"]["out"]["value"]
    print(json.dumps(report), flush=True)
    os._exit(0)
''')


def trial(limit, attempts):
    done = subprocess.run([sys.executable, "-c", CHILD, str(limit), str(attempts)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("limit, attempts", [(4, 1000), (32, 200)])
def test_abandoned_calls_stay_within_the_limit(limit, attempts):
    report = trial(limit, attempts)
    assert report["limit"] == limit
    assert report["stopped"] == limit and report["refused"] == attempts - limit - report["unstarted"]
    assert report["grown"] <= limit + 3  # the abandoned calls' threads, and the engine's own few
    message = report["message"]
    assert (f"{limit} calls that stopped runs of owner scope 'tenant' walked away from are still running "
            f"({limit} in node 'n')") in message
    assert "set_max_abandoned_calls" in message and "temporarily unavailable" not in message
    assert report["in_place"] == "done"
    assert report["while_full"].startswith(f"{limit} calls that stopped runs of owner scope 'tenant' walked away")
    assert report["other_owner"] == report["own_engine"] == "done"
    assert report["raised"] == "done"
    assert report["after_release"] <= 3
    assert [report[f"later{i}"] for i in range(3)] == ["done"] * 3


@pytest.mark.parametrize("limit", [0, 1025])
def test_the_limit_is_checked(q, limit):
    with pytest.raises(ValueError, match="limit of abandoned calls"):
        q.set_max_abandoned_calls(limit)


NO_THREAD_CHILD = textwrap.dedent(r'''
    import asyncio, json, os, resource, sys, threading
    import quillmar_engine as q

    entry = sys.argv[1]
    hold = threading.Event()
    started = []

    class Held(q.GraphNode):
        def run(self, input):
            if input.state.get("hold"):
                started.append(input.ctx.thread_id)
                hold.wait(60)
            return [q.ChannelWrite("out", "done")]

    q.NodeFactory.register_type("held", lambda name, config, ctx: Held(name))
    definition = {"topology_version": 1, "channels": {"out": {}, "hold": {}}, "nodes": {"n": {"type": "held"}},
                  "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}
    if entry == "resume_from":
        definition["interrupt_before"] = ["n"]
    engine = q.GraphEngine.compile(definition, q.NodeContext(), q.InMemoryCheckpointStore())

    async def awaited(start, *args):
        return await start(*args)

    def start(thread, hold_it, timeout_ms, once_started=False):
        """A run of `entry` stopped `timeout_ms` in (by its deadline, or by cancelling its token), or
        (`once_started`) by cancelling its token once its node has started."""
        config = q.RunConfig(thread, input={"hold": hold_it})
        config.cancel_token = q.CancelToken()
        if once_started:
            def cancel_once_started(token=config.cancel_token):
                while not started and not hold.is_set():
                    hold.wait(0.002)
                token.cancel()
                hold.wait(60)

            threading.Thread(target=cancel_once_started, daemon=True).start()
        elif timeout_ms < 60000 and entry in ("run_stream", "run_async"):
            # A canceller that stays: a thread that ended would leave its stack for the next to reuse.
            def cancel_and_stay(token=config.cancel_token):
                hold.wait(timeout_ms / 1000)
                token.cancel()
                hold.wait(60)

            threading.Thread(target=cancel_and_stay, daemon=True).start()
        metadata = q.RunMetadata(timeout_ms=timeout_ms)
        if entry == "resume_from":
            paused = engine.run(q.RunConfig(thread, input={"hold": hold_it}), q.RunMetadata(timeout_ms=60000))
            return engine.resume_from(config, paused.checkpoint_id, None, metadata)
        if entry == "run_async":
            return asyncio.run(awaited(engine.run_async, config))
        if entry == "run_stream":
            return engine.run_stream(config, lambda event: None)
        return engine.run(config, metadata)

    def mapped_bytes():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024

    report = {}
    try:  # the calling thread's helper is left with an abandoned call: its next call needs a new one
        start("abandoned", True, 60000, once_started=True)
    except RuntimeError as error:
        report["abandoned"] = str(error)
    started.clear()
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + 4 * 2**20, resource.RLIM_INFINITY))
    try:  # no thread's stack fits in what is left
        start("refused", True, 60000)
        report["refused"] = "finished"
    except MemoryError as error:
        report["refused"] = str(error)
    report["started"] = list(started)
    in_place = engine.run(q.RunConfig("in_place"))  # no stop: no thread needed
    report["in_place"] = in_place.interrupted or in_place.output["channels"]["out"]["value"] == "done"
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    report["later"] = start("later", False, 60000).output["channels"]["out"]["value"]
    print(json.dumps(report), flush=True)
    os._exit(0)
''')


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="an address-space limit defeats the sanitizer")
@pytest.mark.parametrize("entry", ["run", "run_stream", "run_async", "resume_from"])
def test_a_run_that_can_be_stopped_fails_at_once_where_no_thread_can_be_started(entry):
    """Its Python call needs a helper, and none can be started: the run fails at once with a MemoryError
    saying so, never making the call on its own thread past its stop; the node never started."""
    done = subprocess.run([sys.executable, "-c", NO_THREAD_CHILD, entry], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["abandoned"] == "run cancelled (while node 'n' ran)"
    assert report["refused"] == ("node 'n' was not called: its run can be stopped, so the call needs a thread to run "
                                 "on while the run waits, and none could be started (the process's memory or threads "
                                 "are exhausted)")
    assert report["started"] == []
    assert report["in_place"] is True
    assert report["later"] == "done"
