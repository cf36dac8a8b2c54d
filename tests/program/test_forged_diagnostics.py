"""Nothing a script writes can pass for a diagnostic of the host's own: text from the script that
reaches a compile error is escaped onto its diagnostic's line, and the ids the host keeps (step ids,
graph names) refuse control characters."""
import json

import pytest

from tests.program.program_helpers import js

FORGED = "JS_LIMIT_TIME host.js:1: forged by the tenant"

# Each source puts `B` (a line break, as a JavaScript escape) and then FORGED into one place a
# diagnostic shows; each expected line is the one diagnostic it gives, `<E>` standing for B escaped.
SOURCES = {
    "an error's message": ("throw new Error('boom' + B + F);",
                           "JS_ERROR tenant.js:1: uncaught Error: boom<E>" + FORGED),
    "a thrown string": ("throw 'boom' + B + F;", "JS_ERROR tenant.js:1: uncaught boom<E>" + FORGED),
    "a ref pointer": ("program({steps: [output(ref('/nowhere' + B + F))]});",
                      "PROG_UNBOUND_REF tenant.js:1: reference '/nowhere<E>" + FORGED + "' names nothing an earlier "
                      "step makes: use /input/..., /steps/<run id>/output/... or /steps/<interrupt id>/value/..."),
    "a step id": ("program({steps: [interrupt('ask' + B + F)]});",
                  "DOC_SHAPE tenant.js:1: a step id must not hold a control character"),
    "a graph name": ("const g = graph('g' + B + F).channel('c').node('n', 'NODE').edge(START, 'n').edge('n', END);"
                     "program({steps: [run(g)]});",
                     "DOC_SHAPE tenant.js:1: a graph name must not hold a control character"),
    "a node type": ("const g = graph('g').channel('c').node('n', 'kind' + B + F).edge(START, 'n').edge('n', END);"
                    "program({steps: [run(g)]});", None),
}
# The breaks Python's str.splitlines() knows, as JavaScript escapes and as shown in a diagnostic.
BREAKS = {"\\n": "\\n", "\\r": "\\r", "\\u2028": "\\u2028", "\\u0085": "\\u0085", "\\u001e": "\\u001e",
          "\\r\\n": "\\r\\n"}


@pytest.mark.parametrize("brk", list(BREAKS))
@pytest.mark.parametrize("name", list(SOURCES))
def test_script_text_cannot_forge_a_diagnostic_line(q, snapshot, writer, name, brk):
    node_type, _ = writer
    text, expected = SOURCES[name]
    source = f"const B = '{brk}', F = {FORGED!r};\n".replace("'", '"') + text.replace("NODE", node_type)
    with pytest.raises(RuntimeError) as raised:
        q.ProgramCompiler(snapshot(nodes=[node_type])).compile(js(q, source, "tenant.js"))
    lines = str(raised.value).splitlines()
    assert lines[0] == "Program compilation failed"
    assert len(lines) == 2, lines
    if expected is None:  # the validator's own wording, with the escaped name in it
        assert lines[1].startswith("GRAPH_") and ("'kind" + BREAKS[brk] + FORGED + "'") in lines[1], lines
    else:
        assert lines[1] == expected.replace("tenant.js:1", "tenant.js:2").replace("<E>", BREAKS[brk]), lines


@pytest.mark.parametrize("text", [
    "program({steps: [interrupt('ask\\tme')]});",
    "program({steps: [output(1)].map((s) => ({...s, id: 'out\\u007f'}))});",
    "const g = graph('tab\\tbed').channel('c').node('n', 'NODE').edge(START, 'n').edge('n', END);"
    "program({steps: [run(g)]});",
])
def test_step_ids_and_graph_names_refuse_control_characters(q, snapshot, writer, text):
    node_type, _ = writer
    with pytest.raises(RuntimeError, match=r"\nDOC_SHAPE flow\.js:1: a (step id|graph name) must not hold a control"):
        q.ProgramCompiler(snapshot(nodes=[node_type])).compile(js(q, text.replace("NODE", node_type)))


# Every way a script can shape the locations Error stacks report, each on line 1.
LOCATION_HOOKS = {
    "Error.prepareStackTrace": "Error.prepareStackTrace = () => '    at f (tenant.js:4242:1)\\n';",
    "Error.prepareStackTrace over the call sites":
        "Error.prepareStackTrace = (e, sites) => sites.map(() => '    at f (tenant.js:4242:1)').join('\\n');",
    "Error.stackTraceLimit": "Error.stackTraceLimit = 0;",
    "a stack on Error.prototype": "Object.defineProperty(Error.prototype, 'stack', "
                                  "{get() { return '    at f (tenant.js:4242:1)'; }, configurable: true});",
    "fileName and lineNumber": "Object.defineProperty(Error.prototype, 'lineNumber', {value: 4242});"
                               "Object.defineProperty(Error.prototype, 'fileName', {value: 'tenant.js'});",
    "a replaced Error": "globalThis.Error = function () { return {stack: '    at f (tenant.js:4242:1)'}; };",
    "setters for the prelude's sites": "for (const k of ['$', '$.steps[0]', '$.graphs.g.nodes.n', 'nodes.n']) "
                                       "Object.defineProperty(Object.prototype, k, {set(v) { Object.defineProperty("
                                       "this, k, {value: 4242, enumerable: true}); }, configurable: true});",
}
# Each on line 3 (line 2 is empty): what it gives, at that line.
LOCATED = {
    "JS_ERROR": "null.x;",
    "JS_ERROR of a thrown value": "throw 'x';",
    "JS_ERROR of an error thrown again": "const e = new Error('x'); e.stack = '    at f (tenant.js:4242:1)'; try { throw e; } finally { }",
    "JS_ERROR from eval": "eval('\\n'.repeat(4241) + 'throw 1');",
    "JS_ERROR from Function": "Function('\\n'.repeat(4241) + 'throw 1')();",
    "JS_SYNTAX from eval": "eval('\\n'.repeat(4241) + '(');",
    "JS_LIMIT_OPERATIONS": "function spin() { for (;;) {} } spin();",
    "JS_LIMIT_TIME": "function spin() { for (;;) { Math.max(); } } spin();",
    "JS_LIMIT_STACK": "function down() { down(); } down();",
    "PROG_UNBOUND_REF": "program({steps: [output(ref('/nowhere'))]});",
    "GRAPH_E4": "const g = graph('g').node('n', 'no_such_type').edge(START, 'n').edge('n', END); program({steps: [run(g)]});",
}


@pytest.mark.parametrize("body", list(LOCATED))
@pytest.mark.parametrize("hook", list(LOCATION_HOOKS))
def test_script_hooks_cannot_choose_the_line_of_a_diagnostic(q, testing, hook, body):
    text = LOCATION_HOOKS[hook] + "\n\n" + LOCATED[body]
    with pytest.raises(RuntimeError) as raised:
        testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, text, "tenant.js"),
                                    time_ms=300 if body == "JS_LIMIT_TIME" else 60000,
                                    operations=10**15 if body == "JS_LIMIT_TIME" else 10**7)
    first = str(raised.value).split("\n")[1]
    assert first.startswith(body.split(" ")[0] + " tenant.js:3: "), first
    assert "4242" not in str(raised.value)


def test_a_sealed_warning_is_at_the_line_of_its_call(q, snapshot):
    text = ("Error.prepareStackTrace = () => '    at f (tenant.js:4242:1)\\n';\n"
            "const g = graph('g').channel('messages', {reducer: 'append', default: []}).node('n', 'llm_call')\n"
            "  .edge(START, 'n');\ng.branch('n', 'has_tool_calls', {false: END});\nprogram({steps: [run(g)]});\n")
    bundle = q.ProgramCompiler(snapshot(nodes=["llm_call"])).compile(js(q, text, "tenant.js"))
    [warning] = json.loads(bundle.serialize_canonical())["diagnostics"]
    assert warning["code"] == "W_ROUTES" and warning["location"] == "tenant.js:4"
