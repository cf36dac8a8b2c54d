"""Blocking hooks guarding a run: fail-closed blocks before the tool or model call, Continue goes on,
timeouts, asynchronous callbacks, predicates and input mappers choosing what fires and with what."""
import asyncio
import threading

import pytest

from hook_helpers import ASK, Recorder, hook, predicate


def raising(message="policy says no"):
    def callback(hook_input, event_type, data):
        raise ValueError(message)

    return callback


async def awaited(start, *args):
    return await start(*args)


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_a_fail_closed_hook_blocks_the_tool_and_the_thread_resumes_later(q, agent, mode):
    engine, tool_calls = agent()
    guard = hook(q, "no-tools", "BeforeToolExecution", idempotency=q.HookIdempotency.NonIdempotent)
    engine.set_hook_runtime(q.create_hook_runtime([guard], {"rec": raising()}))
    config = q.RunConfig("t1", input=ASK)
    with pytest.raises(q.HookBoundaryBlocked) as blocked:
        if mode == "sync":
            engine.run(config)
        else:
            asyncio.run(awaited(engine.run_async, config))
    assert str(blocked.value) == "lifecycle hook 'no-tools' blocked before_tool_execution: ValueError: policy says no"
    assert blocked.value.node_name == "tools" and blocked.value.attempts == 1
    assert tool_calls == []
    latest = engine.get_state_history("t1", 1)[0]
    assert latest.next_nodes == ["tools"]  # the last consistent checkpoint stays

    engine.set_hook_runtime(q.create_hook_runtime([guard], {"rec": Recorder()}))
    result = engine.resume("t1")
    assert tool_calls == [{"q": "cats"}]
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"


@pytest.mark.parametrize("definition_id, shown", [("no\0tools", "no\\0tools"), ("\0", "\\0")])
def test_a_nul_in_a_definition_id_is_shown_escaped(q, agent, definition_id, shown):
    engine, tool_calls = agent()
    guard = hook(q, definition_id, "BeforeToolExecution", idempotency=q.HookIdempotency.NonIdempotent)
    engine.set_hook_runtime(q.create_hook_runtime([guard], {"rec": raising()}))
    with pytest.raises(q.HookBoundaryBlocked) as blocked:
        engine.run(q.RunConfig("t1", input=ASK))
    assert str(blocked.value) == f"lifecycle hook '{shown}' blocked before_tool_execution: ValueError: policy says no"
    assert tool_calls == []
    with pytest.raises(ValueError) as refused:
        hook(q, definition_id, "BeforeToolExecution", predicate=predicate(q, "Exists", pointer="bad"))
    assert str(refused.value).startswith(f"hook definition '{shown}': ")


@pytest.mark.parametrize("unit", ["=", ":"])
def test_a_fail_closed_hook_keeps_the_reason_of_a_megabyte_exception(q, agent, unit):
    engine, tool_calls = agent()
    guard = hook(q, "guard", "BeforeToolExecution", idempotency=q.HookIdempotency.NonIdempotent)
    engine.set_hook_runtime(q.create_hook_runtime([guard], {"rec": raising(unit * (1 << 20))}))
    with pytest.raises(q.HookBoundaryBlocked) as blocked:
        engine.run(q.RunConfig("t1", input=ASK))
    # Redacting the reason once took longer than the hook's 5 s timeout, which then replaced it.
    reason = "lifecycle hook 'guard' blocked before_tool_execution: ValueError: "
    assert str(blocked.value).startswith(reason + unit * 8)
    assert tool_calls == []


def test_a_continue_hook_that_fails_lets_the_run_finish(q, agent):
    engine, tool_calls = agent()
    attempts = []

    def failing(*args):
        attempts.append(args[1])
        raise ValueError("logged only")

    going_on = hook(q, "soft", "BeforeToolExecution", failure_mode=q.HookFailureMode.Continue)
    engine.set_hook_runtime(q.create_hook_runtime([going_on], {"rec": failing}))
    engine.run(q.RunConfig("t1", input=ASK))
    assert tool_calls == [{"q": "cats"}]
    assert attempts == ["before_tool_execution"] * 3  # idempotent, read-only: retried


@pytest.mark.parametrize("phase, blocked_call", [
    ("BeforeProviderRequest", "provider"),
    ("AfterProviderResponse", "tool"),
    ("MessageAdmitted", "provider"),
])
def test_fail_closed_hooks_at_other_phases(q, agent, phase, blocked_call):
    engine, tool_calls = agent()
    guard = hook(q, "guard", phase, effect=q.ToolEffectClass.Unknown)
    engine.set_hook_runtime(q.create_hook_runtime([guard], {"rec": raising()}))
    with pytest.raises(q.HookBoundaryBlocked, match="lifecycle hook 'guard' blocked"):
        engine.run(q.RunConfig("t1", input=ASK))
    assert tool_calls == []
    if phase == "MessageAdmitted":
        assert engine.get_state_history("t1", 10) == []  # nothing was written


def test_a_hanging_hook_blocks_within_its_timeout(q, agent):
    release = threading.Event()
    engine, tool_calls = agent()
    guard = hook(q, "slow", "BeforeToolExecution")
    returned = threading.Event()
    engine.set_hook_runtime(q.create_hook_runtime([guard], {"rec": lambda *a: release.wait(60) and returned.set()},
                                                  timeout_ms=200))
    with pytest.raises(q.HookBoundaryBlocked, match="timed out after 200 ms"):
        engine.run(q.RunConfig("t1", input=ASK))
    assert not returned.is_set()  # the run did not wait for the callback
    release.set()
    assert tool_calls == []


def test_the_runs_cancellation_ends_the_wait_for_a_hook(q, agent):
    release = threading.Event()
    token = q.CancelToken()
    engine, _ = agent()
    guard = hook(q, "slow", "BeforeToolExecution")
    returned = threading.Event()
    engine.set_hook_runtime(q.create_hook_runtime(
        [guard], {"rec": lambda *a: token.cancel() or (release.wait(60) and returned.set())}))
    config = q.RunConfig("t1", input=ASK)
    config.cancel_token = token
    with pytest.raises(RuntimeError, match="cancelled .*lifecycle hook 'slow'"):
        engine.run(config)
    assert not returned.is_set()
    release.set()


def test_an_async_callback_fails_instead_of_passing_unrun(q, agent):
    ran = []

    async def callback(hook_input, event_type, data):
        ran.append(event_type)

    engine, tool_calls = agent()
    guard = hook(q, "async", "BeforeToolExecution", idempotency=q.HookIdempotency.NonIdempotent)
    engine.set_hook_runtime(q.create_hook_runtime([guard], {"rec": callback}))
    with pytest.raises(q.HookBoundaryBlocked, match="hook callbacks must be synchronous"):
        engine.run(q.RunConfig("t1", input=ASK))
    assert ran == [] and tool_calls == []


def test_waiting_for_a_hook_never_holds_the_thread_that_drives_async_runs(q, agent):
    """Run A's blocking hook waits for run B's hook: both share the I/O thread."""
    b_reached = threading.Event()

    def callback(hook_input, event_type, data):
        if data["thread_id"] == "a":
            assert b_reached.wait(10), "run b never got to its hook"
        else:
            b_reached.set()

    engine, _ = agent()
    engine.set_hook_runtime(q.create_hook_runtime([hook(q, "h", "BeforeProviderRequest")], {"rec": callback}))

    async def both():
        first = asyncio.ensure_future(engine.run_async(q.RunConfig("a", input=ASK)))
        await asyncio.sleep(0.05)
        second = asyncio.ensure_future(engine.run_async(q.RunConfig("b", input=ASK)))
        return await asyncio.gather(first, second)

    results = asyncio.run(both())
    assert all(not r.interrupted for r in results)


@pytest.mark.parametrize("make, fires", [
    (lambda q: predicate(q, "Equals", "/tool", "lookup"), True),
    (lambda q: predicate(q, "Equals", "/arguments", {"q": "cats"}), True),
    (lambda q: predicate(q, "Equals", "/step", 2.0), True),
    (lambda q: predicate(q, "Equals", "/tool", "delete"), False),
    (lambda q: predicate(q, "Exists", "/arguments/q"), True),
    (lambda q: predicate(q, "Exists", "/arguments/missing"), False),
    (lambda q: predicate(q, "Not", children=[predicate(q, "Exists", "/arguments/q")]), False),
    (lambda q: predicate(q, "All", children=[predicate(q, "Exists", "/tool"),
                                              predicate(q, "Equals", "/tool", "delete")]), False),
    (lambda q: predicate(q, "Any", children=[predicate(q, "Equals", "/tool", "delete"),
                                              predicate(q, "Equals", "/thread_id", "t1")]), True),
    (lambda q: predicate(q, "Equals", value="before_tool_execution", field="Type"), True),
    (lambda q: predicate(q, "Exists", field="OwnerScope"), False),
])
def test_predicates_choose_which_hooks_fire(q, agent, make, fires):
    recorder = Recorder()
    engine, _ = agent()
    engine.set_hook_runtime(q.create_hook_runtime([hook(q, "p", "BeforeToolExecution", predicate=make(q))],
                                                  {"rec": recorder}))
    engine.run(q.RunConfig("t1", input=ASK))
    assert recorder.types == (["before_tool_execution"] if fires else [])


def test_mappers_build_the_callback_input(q, agent):
    recorder = Recorder()
    template = q.HookInputMapper()
    template.kind = q.HookInputMapperKind.Template
    template.value_template = {"who": "{{/tool}}", "args": "{{/arguments}}", "line": "{{/tool}}({{/arguments/q}}) in {{/thread_id}}",
                               "code": "{{__import__('os').system('x')}}"}
    pointer = q.HookInputMapper()
    pointer.json_pointer = "/arguments/q"
    engine, _ = agent()
    engine.set_hook_runtime(q.create_hook_runtime(
        [hook(q, "a", "BeforeToolExecution", input_mapper=template),
         hook(q, "b", "BeforeToolExecution", input_mapper=pointer)], {"rec": recorder}))
    engine.run(q.RunConfig("t1", input=ASK))
    assert [call[2] for call in recorder.calls] == [
        {"who": "lookup", "args": {"q": "cats"}, "line": "lookup(cats) in t1", "code": "{{__import__('os').system('x')}}"},
        "cats"]
