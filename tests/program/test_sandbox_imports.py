"""A program is one script: `import()` in any form is JS_IMPORT where it is written, whether or not it
would run, as an import declaration is; the word in a string, a comment or a property name is not."""
import json

import pytest

PROGRAM = "\nprogram({steps: [output(1)]});"
IMPORT_MESSAGE = "a program is one script: modules and imports are not available"

IMPORTS = {
    "at the top level": ("import('os');", 1),
    "its promise caught": ("import('os').catch(() => 0);", 1),
    "in a function never called": ("function f() { return import('os'); }", 1),
    "awaited in an async arrow": ("const f = async () => await import('os');", 1),
    "with options": ("import('os', {with: {type: 'json'}});", 1),
    "of a template": ("import(`os`);", 1),
    "of a computed name": ("const m = 'o' + 's';\nimport(m);", 2),
    "after a comment": ("import /* c */ ('os');", 1),
    "in a class's static block": ("class C {\n  static { import('os'); }\n}", 2),
    "in a direct eval": ("eval(\"import('os')\");", 1),
    "in an indirect eval": ("(0, eval)(\"import('os')\");", 1),
    "in a Function body": ("Function(\"return import('os')\");", 1),
    "in an eval whose error is caught": ("try { eval(\"import('os')\"); } catch (e) {}", None),
    "in an eval of a promise job": ("Promise.resolve().then(() => eval(\"import('os')\"));", None),
    "in an eval of a getter of the document": (
        "program({steps: [output({get a() { return eval(\"import('os')\"); }})]});", 1),
}


def compile_text(q, text):
    return q.ProgramCompiler(q.ProgramRegistryBuilder().build()).compile(
        q.ProgramSource.from_javascript("flow.js", text))


@pytest.mark.parametrize("name", list(IMPORTS))
def test_import_in_any_form_is_refused_as_an_import(q, name):
    text, line = IMPORTS[name]
    with pytest.raises(RuntimeError) as raised:
        compile_text(q, text if "program(" in text else text + PROGRAM)
    where = f"flow.js:{line}" if line else "flow.js"
    assert str(raised.value).split("\n")[1:] == [f"JS_IMPORT {where}: {IMPORT_MESSAGE}"]


@pytest.mark.parametrize("text", [
    "const s = \"import('os')\";",
    "// import('os')",
    "const o = {import(x) { return x; }};\no.import('os');",
    "const t = `${'import'}('os')`;",
])
def test_the_word_import_elsewhere_compiles(q, text):
    bundle = compile_text(q, text + PROGRAM)
    assert json.loads(bundle.serialize_canonical())["steps"][0]["value"] == 1
