"""A program step's work (its Python node, a tool that node's run calls) that starts another program
on the same host and waits for it never waits for the scheduler thread its own step holds: the
nested attempt runs on the waiting thread, and stops with the step."""
import json
import threading
import time

import pytest

GRAPH_STEP = 'program({steps: [run(graph("g").channel("out").node("n", "%s").edge(START, "n").edge("n", END))]});'


def budget(q, wall_time_ms=0, concurrency=0):
    b = q.ProgramRunBudget()
    b.wall_time_ms, b.max_concurrency = wall_time_ms, concurrency
    return b


def wait_started(q, host, version):
    return host.start(version, {}, q.ProgramRunBudget()).wait()


def run_at_once(q, host, version):
    return host.run(version, {}, q.ProgramRunBudget())


class Through:
    """How the outer step reaches the nested program: from its node, or from a tool its node's run calls."""

    @staticmethod
    def node(q, call):
        return call()

    @staticmethod
    def tool(q, call):
        class Nest(q.AsyncTool):  # runs on a tool pool thread
            def get_definition(self):
                return q.ChatTool(name="nest", description="starts a program", parameters={"type": "object"})

            def get_name(self):
                return "nest"

            def execute(self, args):
                return call()

        class Scripted(q.Provider):
            def __init__(self):
                super().__init__()
                self.turn = 0

            def complete(self, params):
                self.turn += 1
                reply = q.ChatCompletion()
                calls = [q.ToolCall(id="c1", name="nest", arguments="{}")] if self.turn == 1 else []
                reply.message = q.ChatMessage(role="assistant", content="done", tool_calls=calls)
                return reply

            def get_name(self):
                return "scripted"

        ctx = q.NodeContext(model="m")
        ctx.provider = Scripted()
        ctx._pytools = [Nest()]
        engine = q.GraphEngine.compile({
            "topology_version": 1, "name": "agent",
            "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
            "edges": [{"from": "__start__", "to": "agent"},
                      {"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}},
                      {"from": "tools", "to": "agent"}],
        }, ctx)
        result = engine.run(q.RunConfig("t", input={"messages": [{"role": "user", "content": "go"}]}))
        return [m["content"] for m in result.output["channels"]["messages"]["value"] if m["role"] == "tool"][0]


@pytest.fixture
def nesting_host(q, register_node, snapshot):
    """nesting_host(threads, through, wait, inner_node) -> (host, outer version): the outer step's node
    reaches `through` a call that runs the inner program (whose one node runs `inner_node`) by `wait`
    and writes the inner result's status and output."""

    def make(threads, through, wait, inner_node=lambda name, config, input: [q.ChannelWrite("out", 7)]):
        box = {}

        def nest(name, config, input):
            def call():
                result = wait(q, box["host"], box["inner"])
                return json.dumps([str(result.status).split(".")[-1], result.output])
            return [q.ChannelWrite("out", getattr(Through, through)(q, call))]

        inner, outer = register_node(inner_node), register_node(nest)
        host = q.LocalProgramHost(snapshot([inner, outer]), "team", q.ProgramRunBudget(), scheduler_threads=threads)
        box["host"] = host
        box["inner"] = host.compile_admit(q.ProgramSource.from_javascript("inner.js", GRAPH_STEP % inner),
                                          q.ProgramRunBudget())
        return host, host.compile_admit(q.ProgramSource.from_javascript("outer.js", GRAPH_STEP % outer),
                                        q.ProgramRunBudget())

    return make


@pytest.mark.timeout(60)
@pytest.mark.parametrize("through", ["node", "tool"])
@pytest.mark.parametrize("wait", [wait_started, run_at_once])
@pytest.mark.parametrize("threads, outers, concurrency", [(0, 2, 0), (1, 1, 0), (1, 3, 0), (2, 1, 2), (2, 5, 0)])
def test_a_nested_program_ends_beside_as_many_outer_programs_as_threads_or_more(
        q, nesting_host, through, wait, threads, outers, concurrency):
    host, outer = nesting_host(threads, through, wait)
    # The outer runs' wall time is only a backstop: each ends as soon as its nested run does.
    handles = [host.start(outer, {}, budget(q, 30_000, concurrency)) for _ in range(outers)]
    for handle in handles:
        result = handle.wait()
        assert result.status == q.ProgramTerminalStatus.Completed, result.failure
        assert json.loads(result.output["out"]) == ["Completed", {"out": 7}]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("through", ["node", "tool"])
@pytest.mark.parametrize("wait", [wait_started, run_at_once])
@pytest.mark.parametrize("stop", ["wall time", "cancel"])
def test_the_outer_programs_stop_ends_the_nested_one_it_waits_for(q, nesting_host, silent_url, through, wait, stop):
    provider = q.OpenAIProvider(api_key="k", base_url=silent_url, allow_insecure_loopback=True)
    entered = threading.Event()

    def ask(name, config, input):  # waits for a model that never answers, as long as its run goes on
        entered.set()
        provider.complete([{"role": "user", "content": "hi"}], model="m")
        return [q.ChannelWrite("out", 1)]

    host, outer = nesting_host(1, through, wait, ask)
    limit_ms = 1000
    began = time.monotonic()
    handle = host.start(outer, {}, budget(q, limit_ms if stop == "wall time" else 0))
    if stop == "cancel":
        assert entered.wait(20)
        began = time.monotonic()
        handle.cancel()
    result = handle.wait()
    took = time.monotonic() - began
    expected = q.ProgramTerminalStatus.TimedOut if stop == "wall time" else q.ProgramTerminalStatus.Cancelled
    assert result.status == expected, result.failure
    # The nested run stops with the outer one: the host's thread is free for the next program.
    assert took < 10 * limit_ms / 1000, took
    assert host.run(host.compile_admit(q.ProgramSource.from_javascript("last.js", "program({steps: [output(1)]});"),
                                       q.ProgramRunBudget()), {}, q.ProgramRunBudget()).output == 1


@pytest.mark.timeout(60)
@pytest.mark.parametrize("threads", [0, 1, 2])
@pytest.mark.parametrize("waiter", ["the step itself", "a program nested in it"])
def test_a_step_waiting_for_its_own_run_is_refused_at_once(q, register_node, snapshot, threads, waiter):
    """Its attempt ends only after the step: the wait is refused instead of lasting until the run's stop."""
    box, refusals, started = {}, [], threading.Event()

    def wait_for_outer(name, config, input):
        started.wait(20)
        try:
            box["outer"].wait()
        except RuntimeError as error:
            refusals.append(str(error))
        return [q.ChannelWrite("out", 1)]

    waits = register_node(wait_for_outer)
    nests = register_node(lambda name, config, input: [
        q.ChannelWrite("out", str(box["host"].run(box["inner"], {}, q.ProgramRunBudget()).status))])
    host = q.LocalProgramHost(snapshot([waits, nests]), "team", q.ProgramRunBudget(), scheduler_threads=threads)
    box["host"] = host
    box["inner"] = host.compile_admit(q.ProgramSource.from_javascript("inner.js", GRAPH_STEP % waits),
                                      q.ProgramRunBudget())
    step = waits if waiter == "the step itself" else nests
    outer = host.compile_admit(q.ProgramSource.from_javascript("outer.js", GRAPH_STEP % step), q.ProgramRunBudget())
    box["outer"] = host.start(outer, {}, budget(q, 30_000))
    started.set()
    result = box["outer"].wait()  # without scheduler threads, this wait runs the attempt
    assert result.status == q.ProgramTerminalStatus.Completed, result.failure
    assert len(refusals) == 1 and "waits for itself" in refusals[0], refusals
