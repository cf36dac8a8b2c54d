"""A limit that fires while a native call runs script code (a callback of an array method, a reviver,
a replacer, a getter or toString reached from one; the sandbox has no Proxy) ends the script cleanly:
the runtime is freed whole, the process goes on, and the next compile in it works."""
import json

import pytest

from tests.program.program_helpers import js, run_python

# `t` differs from `s` only at its last unit and `f(v)` compares `v` with `s`, as long as the strings
# are. `a` holds 2^16 elements: copies of `t` (each call of `f` slow), or as many strings of their own
# (an element freed once too often is then freed for good while the array still holds it). Each
# source runs `f` once an element inside one native call.
PRELUDE = "const s = 'a'.repeat(@N), t = s.slice(1) + 'b'; const a = @A;\nconst f = (v) => Object.is(v, s);\n"
COPIES = "Array(1 << 16).fill(t)"
DISTINCT = "Object.keys(Array(1 << 16).fill(0))"
CALLBACKS = {
    "find": "a.find(f);",
    "findIndex": "a.findIndex(f);",
    "findIndex of a bound native": "a.findIndex(Object.is.bind(null, s));",
    "findLast": "a.findLast(f);",
    "findLastIndex": "a.findLastIndex(f);",
    "filter": "a.filter(f);",
    "map": "a.map(f);",
    "some": "a.some(f);",
    "every": "a.every((v) => !f(v));",
    "forEach": "a.forEach(f);",
    "reduce": "a.reduce((n, v) => n + f(v), 0);",
    "reduceRight": "a.reduceRight((n, v) => n + f(v), 0);",
    "flatMap": "a.flatMap((v) => f(v) ? [v] : []);",
    "Array.from": "Array.from(a, f);",
    "sort with a comparator": "a.slice().sort((x, y) => f(x) - f(y));",
    "toSorted with a comparator": "a.toSorted((x, y) => f(x) - f(y));",
    "Object.groupBy": "Object.groupBy(a, f);",
    "Map forEach": "new Map(a.map((v, i) => [i, v])).forEach(f);",
    "replace with a function": "'x'.repeat(1 << 16).replace(/x/g, () => f(t) ? 'y' : 'z');",
    "replaceAll with a function": "'x'.repeat(1 << 16).replaceAll('x', () => f(t) ? 'y' : 'z');",
    "JSON.parse reviver": "JSON.parse(JSON.stringify(Array(1 << 16).fill(1)), (k, v) => (f(t), v));",
    "JSON.stringify replacer": "JSON.stringify(Array(1 << 16).fill(1), (k, v) => (f(t), v));",
    "a getter reached from a callback": "a.findIndex(function () { return this.same; }, {get same() { return f(t); }});",
    "toString reached by join": "Array(1 << 16).fill({toString: () => String(f(t))}).join();",
    "getters reached by JSON.stringify": "JSON.stringify(a.map(() => ({get v() { return f(t); }})));",
}


def compile_stopped(q, testing, body, length, elements, **limits):
    text = PRELUDE.replace("@N", str(length)).replace("@A", elements) + body + "\nprogram({steps: [output(1)]});"
    with pytest.raises(RuntimeError) as raised:
        testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, text), **limits)
    return str(raised.value).split("\n")[1:]


def compiles_again(q, testing):
    bundle = testing.compile_with_limits(q.ProgramRegistryBuilder().build(),
                                         js(q, "program({steps: [output([1, 2, 3].findIndex((v) => v > 1))]});"))
    return json.loads(bundle.serialize_canonical())["steps"][0]["value"] == 1


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name", list(CALLBACKS))
def test_the_time_limit_inside_a_callback_ends_the_script_cleanly(q, testing, name):
    # Long strings make each callback slow: the deadline passes while the native loop runs, at
    # another element in each round.
    for time_ms in (150, 230, 310):
        lines = compile_stopped(q, testing, CALLBACKS[name], 1 << 21, COPIES, time_ms=time_ms, operations=10**15)
        assert [line.split(" ")[0] for line in lines] == ["JS_LIMIT_TIME"], lines
    assert compiles_again(q, testing)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name", list(CALLBACKS))
def test_the_operation_limit_inside_a_callback_ends_the_script_cleanly(q, testing, name):
    # The limit counts interrupt checks of 10,000 ticks each: each round stops at another element.
    for operations in range(30000, 110000, 10000):
        lines = compile_stopped(q, testing, CALLBACKS[name], 16, DISTINCT, operations=operations)
        assert [line.split(" ")[0] for line in lines] == ["JS_LIMIT_OPERATIONS"], lines
    assert compiles_again(q, testing)


FIND_INDEX = """
import json, _quillmar_testing as t, quillmar_engine as q
text = ("let r; const s = 'a'.repeat(1 << 21), t = s.slice(1) + 'b'; const a = Array(1 << 16).fill(t);"
        "r = a.findIndex(Object.is.bind(null, s)); program({steps: [output(1)]});")
snapshot = q.ProgramRegistryBuilder().build()
outcomes = []
for _ in range(20):
    try:
        t.compile_with_limits(snapshot, q.ProgramSource.from_javascript("tenant.js", text), time_ms=2000)
        outcomes.append("compiled")
    except RuntimeError as error:
        outcomes.append(str(error).split("\\n")[1].split(" ")[0])
again = q.ProgramSource.from_javascript("next.js", "program({steps: [output(1)]});")
outcomes.append(json.loads(t.compile_with_limits(snapshot, again).serialize_canonical())["steps"][0]["value"])
print(json.dumps(outcomes))
"""


@pytest.mark.timeout(180)
def test_twenty_time_limits_inside_find_index_leave_the_process_sound():
    done = run_python(FIND_INDEX, timeout=170)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stderr == ""
    assert json.loads(done.stdout) == ["JS_LIMIT_TIME"] * 20 + [1]
