"""Program values: every value a run takes in or makes is one its records can hold and read back, and no
value grows past its size limit; a value that would break that is refused where it enters."""
import os
import textwrap

import pytest

from tests.program.program_helpers import js, run_python, unique

MAX_VALUE_BYTES = 16 << 20


def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


# Each kind of value a result record could not hold or read back, with the failure code of a run that
# meets it inside, and what a refusal at entry says.
BAD_VALUES = {
    "nested 600 deep": (lambda: nested(600), "VALUE_TOO_DEEP", "is nested deeper than 500 levels"),
    "NaN": (lambda: float("nan"), "VALUE_NOT_JSON", "holds NaN or an infinity"),
    "infinity": (lambda: float("-inf"), "VALUE_NOT_JSON", "holds NaN or an infinity"),
    "larger than the value limit": (lambda: "a" * MAX_VALUE_BYTES, "VALUE_TOO_LARGE",
                                    f"is larger than {MAX_VALUE_BYTES} bytes"),
}


@pytest.fixture
def values_host(q):
    """values_host(node_body) -> (host, version) of a program that asks for a value, gives it to a graph
    whose node runs node_body(input), and outputs what the node wrote."""

    def make(body):
        node_type = unique("value_node")

        class Node(q.GraphNode):
            def run(self, input):
                return body(input)

        q.NodeFactory.register_type(node_type, lambda name, config, ctx: Node(name))
        registry = q.ProgramRegistryBuilder().add_registered_node(node_type, "1.0.0", "sha256:v").build()
        host = q.LocalProgramHost(registry, "team", q.ProgramRunBudget())
        version = host.compile_admit(js(q, f"""
const g = graph("g").channel("x").channel("out").node("n", "{node_type}").edge(START, "n").edge("n", END);
program({{steps: [interrupt("ask"), run(g, {{x: ref("/steps/ask/value")}}, {{id: "work"}}),
                  output(ref("/steps/work/output/out"))]}});
"""), q.ProgramRunBudget())
        return host, version

    return make


def reads_back(q, result):
    """The host's result parses back to the same record."""
    assert q.ProgramResult.parse(result.serialize_canonical()).id == result.id
    return result


def passes_x(q):
    return lambda input: [q.ChannelWrite("out", input.state.get("x"))]


def asks_then_passes(q):
    def body(input):
        if input.ctx.resume_value is None:
            raise q.NodeInterrupt("again", "the value?")
        return [q.ChannelWrite("out", input.ctx.resume_value)]
    return body


def enter_run(q, make, bad):
    host, version = make(passes_x(q))
    host.run(version, {"v": bad}, q.ProgramRunBudget())


def enter_start(q, make, bad):
    host, version = make(passes_x(q))
    host.start(version, {"v": bad}, q.ProgramRunBudget()).wait()


def enter_resume_of_interrupt_step(q, make, bad):
    host, version = make(passes_x(q))
    paused = reads_back(q, host.run(version, {}, q.ProgramRunBudget()))
    host.resume(paused.run_id, bad, pending_id=paused.output["pending_id"]).wait()


def enter_resume_of_node_interrupt(q, make, bad):
    host, version = make(asks_then_passes(q))
    first = reads_back(q, host.run(version, {}, q.ProgramRunBudget()))
    paused = reads_back(q, host.resume(first.run_id, 1).wait())
    assert paused.output["node"] == "n"
    host.resume(paused.run_id, bad).wait()


ENTRIES = {
    "run input": enter_run,
    "start input": enter_start,
    "resume of an interrupt step": enter_resume_of_interrupt_step,
    "resume of a node's interrupt": enter_resume_of_node_interrupt,
}


@pytest.mark.parametrize("kind", list(BAD_VALUES))
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_a_value_given_to_a_run_is_refused_where_it_enters(q, values_host, entry, kind):
    make_value, _, problem = BAD_VALUES[kind]
    what = "program input" if "input" in entry else "program resume value"
    with pytest.raises(ValueError, match=f"^{what} {problem}"):
        ENTRIES[entry](q, values_host, make_value())


def node_writes(q, bad):
    return lambda input: [q.ChannelWrite("out", bad)]


def node_interrupts_with(q, bad):
    def body(input):
        raise q.NodeInterrupt("look", bad)
    return body


MADE_INSIDE = {
    "a node's output": (node_writes, "the output of step 'work'"),
    "a node's interrupt value": (node_interrupts_with, "the interrupt value of step 'work'"),
}


@pytest.mark.parametrize("kind", list(BAD_VALUES))
@pytest.mark.parametrize("source", list(MADE_INSIDE))
def test_a_value_made_inside_a_run_fails_it_and_the_result_reads_back(q, values_host, source, kind):
    make_value, code, problem = BAD_VALUES[kind]
    body, what = MADE_INSIDE[source]
    host, version = values_host(body(q, make_value()))
    paused = reads_back(q, host.run(version, {}, q.ProgramRunBudget()))
    failed = reads_back(q, host.resume(paused.run_id, 1).wait())
    assert failed.status == q.ProgramTerminalStatus.Failed and failed.output is None
    assert failed.failure["code"] == code and failed.failure["operation_id"] == "work"
    assert failed.failure["message"].startswith(f"{what} {problem}")
    assert failed.failure["witness"]["value"] == what


def test_values_within_the_limits_flow_through_and_read_back(q, values_host):
    host, version = values_host(passes_x(q))
    # The graph step's output holds the value twice (its channels x and out), within the limit.
    deepest, widest = nested(500), "é" * (MAX_VALUE_BYTES // 4 - 16)
    paused = reads_back(q, host.run(version, {"v": nested(499)}, q.ProgramRunBudget()))
    done = reads_back(q, host.resume(paused.run_id, deepest).wait())
    assert done.status == q.ProgramTerminalStatus.Completed and done.output == deepest
    paused = reads_back(q, host.run(version, {}, q.ProgramRunBudget()))
    done = reads_back(q, host.resume(paused.run_id, widest).wait())
    assert done.status == q.ProgramTerminalStatus.Completed and done.output == widest


# Values the program builds from references: measured before they are made.
BUILT = {
    "an output nested past the limit": (
        'let v = ref("/input/v"); for (let i = 0; i < 200; i++) v = [v]; program({steps: [output(v)]});',
        {"v": nested(400)}, "VALUE_TOO_DEEP", "the output of step 'output'"),
    "a prompt past the size limit": (
        'program({steps: [interrupt("ask", [ref("/input/v"), ref("/input/v")])]});',
        {"v": "a" * (MAX_VALUE_BYTES // 2)}, "VALUE_TOO_LARGE", "the prompt of step 'ask'"),
    "a step input past the size limit": (
        'const g = graph("g").channel("a").channel("b").node("n", "NODE").edge(START, "n").edge("n", END);\n'
        'program({steps: [run(g, {a: ref("/input/v"), b: ref("/input/v")}, {id: "work"})]});',
        {"v": "a" * (MAX_VALUE_BYTES // 2)}, "VALUE_TOO_LARGE", "the input of step 'work'"),
}


@pytest.mark.parametrize("case", list(BUILT))
def test_a_value_built_from_references_is_measured_before_it_is_made(q, register_node, case):
    script, run_input, code, what = BUILT[case]
    node_type = register_node(lambda name, config, input: [])
    registry = q.ProgramRegistryBuilder().add_registered_node(node_type, "1.0.0", "sha256:n").build()
    host = q.LocalProgramHost(registry, "team", q.ProgramRunBudget())
    version = host.compile_admit(js(q, script.replace("NODE", node_type)), q.ProgramRunBudget())
    failed = reads_back(q, host.run(version, run_input, q.ProgramRunBudget()))
    assert failed.status == q.ProgramTerminalStatus.Failed
    assert (failed.failure["code"], failed.failure["witness"]["value"]) == (code, what)


@pytest.mark.parametrize("argument,error", [
    ("trace_id", "program trace id is not valid UTF-8 at byte 0"),
    ("owner_scope", "policy: owner_scope is not valid UTF-8 at byte 0"),
    ("compiler_build_id", "program compiler: the compiler build id must be valid UTF-8"),
])
def test_text_copied_into_records_must_be_utf8(q, argument, error):
    make = dict(registry=q.ProgramRegistryBuilder().build(), owner_scope="team", budget_ceiling=q.ProgramRunBudget())
    with pytest.raises(ValueError, match=error):
        if argument == "trace_id":
            host = q.LocalProgramHost(**make)
            version = host.compile_admit(js(q, "program({steps: [output(1)]});"), q.ProgramRunBudget())
            host.run(version, {}, q.ProgramRunBudget(), trace_id=b"\xff")
        else:
            q.LocalProgramHost(**{**make, argument: b"\xff"})


DOUBLING = textwrap.dedent("""
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (1536 << 20, 1536 << 20))
    import quillmar_engine as q

    class Noop(q.GraphNode):
        def run(self, input):
            return []

    q.NodeFactory.register_type("doubling_noop", lambda name, config, ctx: Noop(name))
    registry = q.ProgramRegistryBuilder().add_registered_node("doubling_noop", "1.0.0", "sha256:n").build()
    ceiling = q.ProgramRunBudget()
    ceiling.max_program_operations = ceiling.max_core_steps = 60
    host = q.LocalProgramHost(registry, "tenant", ceiling)
    source = q.ProgramSource.from_javascript("double.js", '''
    const g = graph("g").channel("a").channel("b").node("n", "doubling_noop").edge(START, "n").edge("n", END);
    const steps = [run(g, {a: ref("/input/x"), b: ref("/input/x")}, {id: "s0"})];
    for (let i = 1; i < 18; i++) {
      const prev = ref("/steps/s" + (i - 1) + "/output");
      steps.push(run(g, {a: prev, b: prev}, {id: "s" + i}));
    }
    program({name: "doubling", steps});
    ''')
    version = host.compile_admit(source, q.ProgramRunBudget())
    result = host.run(version, {"x": "a" * 1024}, q.ProgramRunBudget())
    q.ProgramResult.parse(result.serialize_canonical())
    # This process's peak (ru_maxrss would count the forking parent's pages as well).
    peak_kib = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
    print(result.status, result.failure["code"], result.failure["operation_id"], peak_kib >> 10)
""")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="an address-space limit defeats the sanitizer")
def test_a_program_that_doubles_its_values_each_step_fails_at_the_size_limit():
    done = run_python(DOUBLING, timeout=120)
    assert done.returncode == 0, done.stderr
    status, code, step, peak_mib = done.stdout.split()
    assert (status, code, step) == ("ProgramTerminalStatus.Failed", "VALUE_TOO_LARGE", "s13")
    assert int(peak_mib) < 1024
