"""A process exits with its own status while engine threads still run Python that their run stopped
waiting for: once the exit begins no engine thread enters Python again, and a thread the finalising
interpreter ends while it runs Python stops where it entered, never unwinding through the engine."""
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

ROUNDS = 20

COMMON = textwrap.dedent("""
    import sys, time
    import quillmar_engine as q

    DISPATCH = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                "nodes": {"tools": {"type": "tool_dispatch"}},
                "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}]}
    CALLS = {"messages": [{"role": "assistant", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "poll", "arguments": "{}"}}]}]}

    def poll(interval):
        while True:
            time.sleep(interval)
""")

# Each leaves Python code polling on an engine thread after a deadline stopped the run, then ends.
LEFT_RUNNING = {
    "an AsyncTool": """
        class Poll(q.AsyncTool):
            def get_definition(self):
                return q.ChatTool(name="poll")
            def get_name(self):
                return "poll"
            def execute(self, args):
                poll(0.05)

        ctx = q.NodeContext()
        ctx._pytools = [Poll()]
        engine = q.GraphEngine.compile(DISPATCH, ctx)
        try:
            engine.run(q.RunConfig("t", input=CALLS), q.RunMetadata(timeout_ms=100))
        except RuntimeError as error:
            print(error)
    """,
    "a blocking lifecycle hook": """
        data = q.HookDefinitionData()
        data.definition_id, data.target_id = "guard", "poll"
        data.phase, data.delivery = q.HookPhase.MessageAdmitted, q.HookDelivery.BlockingMandatory
        engine = q.GraphEngine.compile(DISPATCH, q.NodeContext())
        engine.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)],
                                                      {"poll": lambda *args: poll(0.001)}, 600000))
        try:
            engine.run(q.RunConfig("t", input={}), q.RunMetadata(timeout_ms=100))
        except RuntimeError as error:
            print(error)
    """,
    "a node of a program attempt": """
        class Poll(q.GraphNode):
            def run(self, input):
                poll(0.05)

        q.NodeFactory.register_type("poll", lambda name, config, ctx: Poll(name))
        registry = q.ProgramRegistryBuilder().add_registered_node("poll", "1.0.0", "sha256:poll").build()
        host = q.LocalProgramHost(registry, "team", q.ProgramRunBudget())
        source = q.ProgramSource.from_javascript("poll.js", '''
            const g = graph("g").channel("out").node("n", "poll").edge(START, "n").edge("n", END);
            program({steps: [run(g, {}, {id: "spin"}), output(1)]});
        ''')
        version = host.compile_admit(source, q.ProgramRunBudget())
        budget = q.ProgramRunBudget()
        budget.wall_time_ms = 100
        handle = host.start(version, {}, budget)
        time.sleep(0.3)
        result = handle.try_result()
        print(result and result.status == q.ProgramTerminalStatus.TimedOut)
    """,
}

EXPECTED = {
    "an AsyncTool": "deadline exceeded (while an AsyncTool ran)",
    "a blocking lifecycle hook": "deadline exceeded (while lifecycle hook 'guard' ran)",
    "a node of a program attempt": "True",  # the attempt ended at its wall time; its node still runs
}


def exit_of(program):
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.strip().splitlines()[-1:], done.stderr[-2000:]


@pytest.mark.parametrize("case", list(LEFT_RUNNING))
def test_the_process_exits_with_its_status_while_python_still_runs(case):
    program = COMMON + textwrap.dedent(LEFT_RUNNING[case]) + "print('end')\n"
    with ThreadPoolExecutor(5) as pool:
        exits = list(pool.map(lambda _: exit_of(program), range(ROUNDS)))
    assert [code for code, _, _ in exits] == [0] * ROUNDS, [err for code, _, err in exits if code][:1]
    assert all(lines == ["end"] for _, lines, _ in exits)


@pytest.mark.parametrize("case", list(LEFT_RUNNING))
def test_the_run_ends_at_its_deadline(case):
    program = COMMON + textwrap.dedent(LEFT_RUNNING[case])
    code, lines, err = exit_of(program)
    assert (code, lines) == (0, [EXPECTED[case]]), err
