"""Nothing a script writes can pass for a diagnostic of the host's own: text from the script that
reaches a compile error is escaped onto its diagnostic's line, and the ids the host keeps (step ids,
graph names) refuse control characters."""
import pytest

from conftest import js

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
