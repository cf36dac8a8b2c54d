"""The local program host: durable runs that pause, resume and stop without redoing completed work."""
import threading
import time

import pytest

from tests.program.program_helpers import js, run_python, unique
from tests.forking import fork_safe_allocator, in_children


def budget(q, **fields):
    b = q.ProgramRunBudget()
    for name, value in fields.items():
        setattr(b, name, value)
    return b


@pytest.fixture
def counted(q, register_node):
    """counted(body=None, **registry kwargs) -> (type name, calls): nodes write body(...) (default: their
    config's "value", else the input channel "x" + 1) to "out"; `calls` counts runs per node name."""
    calls = {}

    def make(body=None):
        def run(name, config, input):
            calls[name] = calls.get(name, 0) + 1
            if body is not None:
                return body(name, config, input)
            if "value" in config:
                return [q.ChannelWrite("out", config["value"])]
            return [q.ChannelWrite("out", (input.state.get("x") or 0) + 1)]

        return register_node(run)

    return make, calls


@pytest.fixture
def host_for(q):
    """host_for(nodes, ceiling=None, threads=1, scope="team", conditions=()) -> a host whose snapshot names
    the node types (a name, or (name, add_registered_node kwargs))."""
    def make(nodes, ceiling=None, threads=1, scope="team", conditions=()):
        builder = q.ProgramRegistryBuilder()
        for node in nodes:
            name, kwargs = (node, {}) if isinstance(node, str) else node
            builder.add_registered_node(name, "1.0.0", "sha256:" + name, **kwargs)
        for name in conditions:
            builder.add_registered_condition(name, "1.0.0", "sha256:" + name)
        return q.LocalProgramHost(builder.build(), scope, ceiling or q.ProgramRunBudget(), scheduler_threads=threads)

    return make


def admit(q, host, text):
    return host.compile_admit(js(q, text), q.ProgramRunBudget())


def chain(graph, *nodes):
    """A JS graph builder named `graph` running node(name, type[, config]) entries in a line."""
    spec = f'graph("{graph}").channel("x").channel("out")'
    names = []
    for name, node_type, *config in nodes:
        spec += f'.node("{name}", "{node_type}"' + (f", {config[0]}" if config else "") + ")"
        names.append(f'"{name}"')
    for a, b in zip(["START"] + names, names + ["END"]):
        spec += f".edge({a}, {b})"
    return spec


def test_interrupt_then_resume_runs_every_step_once(q, counted, host_for):
    make, calls = counted
    node = make()
    host = host_for([node])
    version = admit(q, host, f"""
const first = {chain("first", ("a", node))}, second = {chain("second", ("b", node))};
program({{name: "review", steps: [
  run(first, {{x: ref("/input/start")}}, {{id: "draft"}}),
  interrupt("approve", {{draft: ref("/steps/draft/output/out")}}),
  run(second, {{x: ref("/steps/approve/value")}}, {{id: "final"}}),
  output({{result: ref("/steps/final/output/out")}})]}});
""")
    paused = host.run(version, {"start": 1}, q.ProgramRunBudget())
    assert paused.status == q.ProgramTerminalStatus.Interrupted and paused.failure is None
    assert paused.output == {"pending_id": "approve#1", "operation_id": "approve", "node": "",
                             "reason": "program_interrupt", "value": {"draft": 2}}
    with pytest.raises(ValueError):
        host.resume(paused.run_id, 41, pending_id="approve#2")
    handle = host.resume(paused.run_id, 41, pending_id="approve#1")
    assert (handle.run_id, handle.attempt, handle.program_version_id) == (paused.run_id, 2, version.id)
    done = handle.wait()
    assert done.status == q.ProgramTerminalStatus.Completed and done.output == {"result": 42}
    assert done.execution_trace == ["replay:draft", "interrupt:approve", "run:final", "node:final/b", "output:output"]
    assert calls == {"a": 1, "b": 1}
    assert (done.usage.program_operations, done.usage.core_steps) == (4, 2)
    assert q.ProgramResult.parse(done.serialize_canonical()).id == done.id
    with pytest.raises(RuntimeError, match="ended completed"):
        host.resume(paused.run_id, None)
    for run_id in ("no-such-run", paused.run_id.encode()):
        other = host_for([node], scope="other")
        with pytest.raises(ValueError, match="unknown program run"):
            (other if isinstance(run_id, bytes) else host).resume(run_id, None)


def test_node_interrupt_pauses_the_graph_and_resumes_from_its_checkpoint(q, counted, host_for):
    make, calls = counted

    def ask(name, config, input):
        if input.ctx.resume_value is None:
            raise q.NodeInterrupt("need a number", {"question": "how many?"})
        return [q.ChannelWrite("out", input.ctx.resume_value)]

    plain, asking = make(), make(ask)
    host = host_for([plain, asking])
    version = admit(q, host, f"""
program({{steps: [run({chain("g", ("a", plain), ("b", asking), ("c", plain))}, {{x: 5}}, {{id: "work"}})]}});
""")
    paused = host.run(version, None, q.ProgramRunBudget())
    assert paused.status == q.ProgramTerminalStatus.Interrupted
    assert paused.output == {"pending_id": "work#1", "operation_id": "work", "node": "b", "reason": "need a number",
                             "value": {"question": "how many?"}}
    done = host.resume(paused.run_id, 7).wait()
    assert done.status == q.ProgramTerminalStatus.Completed and done.output == {"x": 5, "out": 6}
    assert calls == {"a": 1, "b": 2, "c": 1}


def test_cancel_while_a_step_runs_then_resume_continues(q, counted, host_for):
    make, calls = counted
    entered, release = threading.Event(), threading.Event()

    def slow(name, config, input):
        entered.set()
        release.wait(10)
        return [q.ChannelWrite("out", 1)]

    plain, blocking = make(), make(slow)
    host = host_for([plain, blocking])
    version = admit(q, host, f"program({{steps: [run({chain('g', ('a', blocking), ('b', plain))})]}});")
    handle = host.start(version, {}, q.ProgramRunBudget())
    assert entered.wait(10)
    assert handle.try_result() is None and handle.cancel() is True
    cancelled = handle.wait()  # the blocked node does not hold the cancelled step
    release.set()
    assert cancelled.status == q.ProgramTerminalStatus.Cancelled and handle.cancel() is False
    assert cancelled.failure["code"] == "CANCELLED" and cancelled.failure["message"] == "cancelled"
    done = host.resume(cancelled.run_id, None).wait()
    # The cancelled step did not wait for its node: what that call returned was dropped, so the resume
    # runs the node again.
    assert done.status == q.ProgramTerminalStatus.Completed and calls == {"a": 2, "b": 1}


@pytest.mark.parametrize("guarantee,status,calls_after", [
    ("Unmanaged", "AmbiguousEffect", 1),
    ("Strict", "Completed", 2),
])
def test_an_effect_cut_off_mid_call_is_never_repeated_silently(q, counted, host_for, guarantee, status, calls_after):
    make, calls = counted

    def charge(name, config, input):
        if calls[name] == 1:
            raise ConnectionError("connection reset while charging")
        return [q.ChannelWrite("out", "charged")]

    payer = make(charge)
    host = host_for([(payer, {"declared_effects": ["payments.charge"],
                              "execution_guarantee": getattr(q.ExecutionGuarantee, guarantee)})])
    version = admit(q, host, f"program({{steps: [run({chain('g', ('pay', payer))}, {{}}, {{id: 'charge'}})]}});")
    assert version.execution_guarantee == getattr(q.ExecutionGuarantee, guarantee)
    failed = host.run(version, {}, q.ProgramRunBudget())
    assert failed.status == q.ProgramTerminalStatus.Failed
    assert failed.failure == {"code": "NODE_FAILED", "message": failed.failure["message"], "operation_id": "charge",
                              "core_node": "pay", "attempts": 1,
                              "witness": {"exception": "ConnectionError",
                                          "message": failed.failure["witness"]["message"], "graph": "g"}}
    again = host.resume(failed.run_id, None).wait()
    assert again.status == getattr(q.ProgramTerminalStatus, status) and calls["pay"] == calls_after
    if status == "AmbiguousEffect":
        assert again.failure["code"] == "AMBIGUOUS_EFFECT" and again.failure["core_node"] == "pay"
        assert again.failure["witness"] == {"node": "pay", "effects": ["payments.charge"]}


LOOP = """
const g = graph("loop").channel("x").channel("out").channel("route", {default: "again"})
  .node("n", NODE).edge(START, "n").branch("n", "route_channel", {again: "n", done: END});
program({steps: [run(g, {}, {id: "spin", maxSteps: 20}), output(1), output2]});
"""


@pytest.mark.parametrize("field,value,status,code", [
    ("max_program_operations", 2, "BudgetExhausted", "BUDGET_OPERATIONS"),
    ("max_core_steps", 3, "BudgetExhausted", "BUDGET_CORE_STEPS"),
    ("wall_time_ms", 150, "TimedOut", "DEADLINE"),
])
def test_budgets_end_a_run_with_their_status(q, counted, host_for, field, value, status, code):
    make, calls = counted

    def spin(name, config, input):
        time.sleep(0.05)
        count = (input.state.get("out") or 0) + 1
        if not config.get("loop"):
            return [q.ChannelWrite("out", count)]
        # The loop finishes after five rounds, well within its own step limit.
        return [q.ChannelWrite("out", count), q.ChannelWrite("route", "done" if count == 5 else "again")]

    node = make(spin)
    host = host_for([node])
    text = (f'const g = {chain("g", ("n", node))};\n'
            'const loop = graph("loop").channel("x").channel("out").channel("route", {default: "again"})\n'
            f'  .node("n", "{node}", {{loop: true}}).edge(START, "n")\n'
            '  .branch("n", "route_channel", {again: "n", done: END});\n'
            'program({steps: [run(g, {}, {id: "one"}), run(loop, {}, {id: "spin", maxSteps: 40}), output(1)]});\n')
    version = admit(q, host, text)
    result = host.run(version, {}, budget(q, **{field: value}))
    assert result.status == getattr(q.ProgramTerminalStatus, status) and result.failure["code"] == code
    remaining = result.remaining_budget
    assert getattr(remaining, field) == 0
    untouched = "model_tokens"
    assert getattr(remaining, untouched) == 2**64 - 1
    if field == "max_core_steps":
        assert result.usage.core_steps == 3


UNFINISHED = {
    # A looping graph whose own step limit runs out: the steps after it must not run on its partial state.
    "own max steps": ("loop", 'run(loop, {}, {id: "spin", maxSteps: 4}), output(1)', {}, 0,
                      "Failed", "MAX_STEPS", ["run:spin"] + ["node:spin/n"] * 4),
    # A node that sleeps past the run's wall time in the last step, and in a step followed by another:
    # the graph run itself fails at its deadline, so none of its nodes reach the trace.
    "wall time in the last step": ("sleep", 'run(g, {}, {id: "nap"})', {"wall_time_ms": 150}, 0.3,
                                   "TimedOut", "DEADLINE", ["run:nap"]),
    "wall time before another step": ("sleep", 'run(g, {}, {id: "nap"}), output(1)', {"wall_time_ms": 150}, 0.3,
                                      "TimedOut", "DEADLINE", ["run:nap"]),
}


@pytest.mark.parametrize("case", list(UNFINISHED))
def test_runs_that_did_not_finish_do_not_read_completed(q, counted, host_for, case):
    graph, steps, limits, sleep, status, code, trace = UNFINISHED[case]
    make, calls = counted

    def body(name, config, input):
        time.sleep(sleep)
        return [q.ChannelWrite("out", 1)]

    node = make(body)
    host = host_for([node])
    text = (f'const g = {chain("g", ("n", node))};\n'
            'const loop = graph("loop").channel("x").channel("out").channel("route", {default: "again"})\n'
            f'  .node("n", "{node}").edge(START, "n").branch("n", "route_channel", {{again: "n", done: END}});\n'
            f"program({{steps: [{steps}]}});\n")
    result = host.run(admit(q, host, text), {}, budget(q, **limits))
    assert (result.status, result.failure["code"]) == (getattr(q.ProgramTerminalStatus, status), code)
    assert result.execution_trace == trace and result.output is None
    assert result.failure["operation_id"] == trace[0].split(":")[1]
    if code == "MAX_STEPS":
        assert result.failure["witness"] == {"max_steps": 4, "graph": "loop"} and result.usage.core_steps == 4


def test_zero_inherits_the_ceiling_and_a_budget_above_it_is_refused(q, counted, host_for):
    make, _ = counted
    node = make()
    host = host_for([node], ceiling=budget(q, max_program_operations=1))
    version = admit(q, host, f"program({{steps: [run({chain('g', ('n', node))}), output(1)]}});")
    inherited = host.run(version, {}, q.ProgramRunBudget())
    assert inherited.status == q.ProgramTerminalStatus.BudgetExhausted
    assert inherited.failure["code"] == "BUDGET_OPERATIONS" and inherited.usage.program_operations == 1
    with pytest.raises(ValueError, match="above the host's ceiling"):
        host.run(version, {}, budget(q, max_program_operations=2))
    # A concurrency no pool may have is refused before any thread starts.
    with pytest.raises(ValueError, match="max_concurrency must be at most 1024"):
        host.start(version, {}, budget(q, max_concurrency=10**6))


@pytest.mark.parametrize("threads", [0, 4])
def test_hosts_run_fifty_started_programs_to_completion(q, counted, host_for, threads):
    make, calls = counted
    node = make()
    host = host_for([node], threads=threads)
    version = admit(q, host, f"program({{steps: [run({chain('g', ('a', node), ('b', node))}, {{x: ref('/input/x')}})]}});")
    handles = [host.start(version, {"x": i}, q.ProgramRunBudget()) for i in range(50)]
    results = [h.wait() for h in handles]
    assert [r.output["out"] for r in results] == [i + 1 for i in range(50)]
    assert {r.status for r in results} == {q.ProgramTerminalStatus.Completed} and calls == {"a": 50, "b": 50}
    assert len({h.run_id for h in handles}) == 50


def test_admission_checks_every_bundle_and_version(q, counted, host_for):
    make, _ = counted
    node = make()
    host = host_for([node])
    text = f"program({{steps: [run({chain('g', ('n', node))})]}});"
    bundle = host.compile(js(q, text), q.ProgramRunBudget())
    version = host.admit(bundle)
    assert host.admit(q.ProgramBundle.parse(bundle.serialize_canonical())).id == version.id
    assert version.owner_scope == "team" and version.bundle_id == bundle.id
    other = host_for([node, make()], scope="team")
    with pytest.raises(ValueError, match="another registry snapshot"):
        other.admit(bundle)
    with pytest.raises(ValueError, match="not admitted"):
        other.run(version, {}, q.ProgramRunBudget())
    elsewhere = host_for([node], scope="elsewhere")
    with pytest.raises(ValueError, match="not admitted"):
        elsewhere.start(q.ProgramVersion.parse(version.serialize_canonical()), {}, q.ProgramRunBudget())
    parsed = q.ProgramVersion.parse(version.serialize_canonical())
    assert host.run(parsed, {}, q.ProgramRunBudget()).status == q.ProgramTerminalStatus.Completed
    with pytest.raises(TypeError):
        host.compile(source=js(q, text), budget=q.ProgramRunBudget())
    with pytest.raises(TypeError):
        host.run(None, {"x": 1}, q.ProgramRunBudget())


def test_host_construction(q, host_for, snapshot):
    snap = snapshot()
    host = q.LocalProgramHost(snap, b"scope", budget(q, max_dynamic_compiles=4294967295))
    assert host.owner_scope == "scope"
    with pytest.raises(ValueError, match="^max_dynamic_compiles exceeds uint32 range$"):
        q.LocalProgramHost(snap, "s", budget(q, max_dynamic_compiles=4294967296))
    with pytest.raises(TypeError):
        q.LocalProgramHost(snap, "s", q.ProgramRunBudget(), scheduler_threads=-1)
    with pytest.raises(ValueError, match="scheduler_threads"):
        q.LocalProgramHost(snap, "s", q.ProgramRunBudget(), scheduler_threads=10_000)
    with pytest.raises(TypeError):
        q.ProgramHandle()


def test_run_releases_the_interpreter_lock(q, counted, host_for):
    make, _ = counted
    node = make(lambda name, config, input: (time.sleep(0.5), [q.ChannelWrite("out", 1)])[1])
    host = host_for([node], threads=0)
    version = admit(q, host, f"program({{steps: [run({chain('g', ('n', node))})]}});")
    ticks = []
    stop = threading.Event()
    ticker = threading.Thread(target=lambda: [ticks.append(1) or time.sleep(0.01) for _ in iter(stop.is_set, True)])
    ticker.start()
    host.run(version, {}, q.ProgramRunBudget())
    stop.set()
    ticker.join()
    assert len(ticks) > 10


TEARDOWN = """
import threading, time, quillmar_engine as q
entered = threading.Event()
class Slow(q.GraphNode):
    def run(self, input):
        entered.set()
        while not input.ctx.cancel_token.is_cancelled():
            time.sleep(0.01)
        return [q.ChannelWrite("out", 1)]
q.NodeFactory.register_type("slow", lambda name, config, ctx: Slow(name))
snap = q.ProgramRegistryBuilder().add_registered_node("slow", "1", "d").build()
host = q.LocalProgramHost(snap, "s", q.ProgramRunBudget(), scheduler_threads=THREADS)
version = host.compile_admit(q.ProgramSource.from_javascript("t.js",
    'program({steps: [run(graph("g").channel("out").node("n", "slow").node("m", "slow")'
    '.edge(START, "n").edge("n", "m").edge("m", END))]})'),
    q.ProgramRunBudget())
handles = [host.start(version, {}, q.ProgramRunBudget()) for _ in range(3)]
entered.wait(10)
ENDING
"""


@pytest.mark.parametrize("ending", ["del host\nprint([h.wait().failure['message'] for h in handles])",
                                    "print('exiting')"], ids=["drop host", "exit interpreter"])
def test_teardown_with_runs_in_flight_ends_promptly(ending):
    done = run_python(TEARDOWN.replace("THREADS", "2").replace("ENDING", ending), timeout=30)  # a hang fails
    assert done.returncode == 0, done.stderr
    if ending.startswith("del"):
        assert done.stdout.strip() == "['host shut down', 'host shut down', 'host shut down']"


def test_a_host_dropped_by_its_own_program_shuts_down_without_deadlock():
    code = """
import gc, threading, quillmar_engine as q
holder, dropped = {}, threading.Event()
class Dropper(q.GraphNode):
    def run(self, input):
        dropped.wait(10)  # until the holder has the last reference
        holder.pop("host", None)
        gc.collect()
        return [q.ChannelWrite("out", 1)]
q.NodeFactory.register_type("dropper", lambda name, config, ctx: Dropper(name))
snap = q.ProgramRegistryBuilder().add_registered_node("dropper", "1", "d").build()
host = q.LocalProgramHost(snap, "s", q.ProgramRunBudget(), scheduler_threads=2)
version = host.compile_admit(q.ProgramSource.from_javascript("t.js", 'program({steps: [run(graph("g")'
    '.channel("out").node("n", "dropper").node("m", "dropper").edge(START, "n").edge("n", "m").edge("m", END))]})'),
    q.ProgramRunBudget())
handle = host.start(version, {}, q.ProgramRunBudget())
holder["host"] = host
del host
dropped.set()
print(handle.wait().failure["message"])
"""
    done = run_python(code, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "host shut down"


@fork_safe_allocator
def test_a_forked_child_neither_runs_on_nor_waits_for_the_parents_scheduler_threads(q, counted, host_for):
    make, _ = counted
    node = make()
    host = host_for([node], threads=2)
    version = admit(q, host, f"program({{steps: [run({chain('g', ('a', node))}, {{x: ref('/input/x')}})]}});")
    assert host.start(version, {"x": 1}, q.ProgramRunBudget()).wait().output["out"] == 2

    def child(_):
        nonlocal host
        with pytest.raises(RuntimeError, match="forked child; make a new host in the child"):
            host.start(version, {"x": 1}, q.ProgramRunBudget())
        del host  # shuts the runtime down without joining the parent's threads
        own = host_for([node], threads=2)
        mine = admit(q, own, f"program({{steps: [run({chain('g', ('a', node))}, {{x: ref('/input/x')}})]}});")
        assert own.start(mine, {"x": 2}, q.ProgramRunBudget()).wait().output["out"] == 3

    in_children(child)
    assert host.start(version, {"x": 3}, q.ProgramRunBudget()).wait().output["out"] == 4


SECRET_TEXT = "password=hunter2hunter2\n\nAt:\n  /srv/private/x.py(1): f"


@pytest.mark.parametrize("failure", ["route key", "long node failure"])
def test_a_failed_programs_texts_are_redacted_and_cut(q, counted, host_for, failure):
    condition = unique("cond")
    q.ConditionRegistry.register_condition(condition, lambda state: SECRET_TEXT)

    def fail(name, config, input):
        raise ValueError(SECRET_TEXT.replace("\n", " " + "x" * (1 << 20) + "\n", 1))

    make, _ = counted
    kind = make() if failure == "route key" else make(fail)
    host = host_for([kind], conditions=[condition])
    graph = (f'graph("g").channel("x").channel("out").node("a", "{kind}").edge(START, "a")'
             f'.branch("a", "{condition}", {{x: END}})')
    version = admit(q, host, f'const g = {graph};\nprogram({{name: "p", steps: [run(g, {{}}, {{id: "s"}})]}});')
    result = host.run(version, {}, q.ProgramRunBudget())
    texts = [result.failure["message"], str(result.failure["witness"])]
    assert result.failure["code"] == ("ROUTE_MISSING" if failure == "route key" else "NODE_FAILED")
    for text in texts:
        assert "hunter2" not in text and "/srv/private" not in text and "password=[redacted]" in text
        assert len(text.encode()) <= 16 * 1024 + 64
