"""Compiling a script is under its time limit like running it: the compiler's name lookups take
time independent of the number of names, and parsing, variable resolution and the long native
calls stop once the limit has passed. Each source here took seconds to minutes to compile (the
closures of 60,000 locals about 3 s a level) whatever the limit."""
import json
import time

import pytest

from tests.program.program_helpers import js

LOCALS = [f"v{i}" for i in range(60000)]
LETS = "let " + ",".join(f"{v}=0" for v in LOCALS) + ";"


EVAL_IN_ARROWS = "function f(){ " + LETS + " return @ARROWS eval('1'); }"


def closures(levels):
    body = "return " + "+".join(LOCALS) + ";"
    for _ in range(levels):
        body = "() => {" + body + "}"
    return "function f(){ " + LETS + " return " + body + "; }"


# Each shape compiles, or ends with one of the script's limits; what a shape may end with is listed.
PARSE_SHAPES = {
    "nested closures reading every local": (closures(4), {"ok"}),
    "26 levels of nested closures": (closures(26), {"ok", "JS_LIMIT_MEMORY"}),
    "a direct eval that captures every local": ("function f(){ " + LETS + " return () => eval('1'); }", {"ok"}),
    "an eval in every statement": ("function f(){ let " + ",".join(f"w{i}=0" for i in range(30000)) + "; "
                                   + "eval('1');" * 60000 + "}", {"ok"}),
    "65535 strict parameters": ("function f(" + ",".join(f"p{i}" for i in range(65535)) + "){ return p1; }", {"ok"}),
    "parameters of Function": ("Function(" + repr(",".join(f"p{i}" for i in range(65535))) + ", 'return p1');",
                               {"ok"}),
    "30000 private names": ("class C {" + "".join(f"#p{i};" for i in range(30000)) + "}",
                            {"ok", "JS_LIMIT_STACK"}),
    "private names read in a method": ("class C {" + "".join(f"#p{i} = {i};" for i in range(3000))
                                       + " m() { return " + "+".join(f"this.#p{i}" for i in range(3000)) + "; } }",
                                       {"ok"}),
    "60000 top-level lets": (LETS, {"ok"}),
    "one name in 60000 sibling blocks": ("function f(){ let " + ",".join(f"w{i}=0" for i in range(30000)) + ";"
                                         + "{let a = w1;}" * 30000 + "}", {"ok"}),
    "a with block in Function code": ("Function(" + repr("let " + ",".join(f"w{i}=1" for i in range(30000))
                                                         + "; with ({}) { return " + "+".join(f"w{i}" for i in range(30000))
                                                         + "; }") + ")();", {"ok"}),
    "deep nesting": ("x = " + "[" * 100000 + "]" * 100000 + ";", {"JS_LIMIT_STACK"}),
    "deeply nested functions": ("(function(){" * 20000 + "})()" * 20000, {"JS_LIMIT_STACK"}),
    "a huge string literal": ("let x = '" + "a" * (15 << 20) + "';", {"ok"}),
    "a huge array literal": ("let x = [" + "1," * (7 << 20) + "];", {"JS_LIMIT_MEMORY"}),
    "a huge object literal": ("let x = {" + "".join(f"k{i}:1," for i in range(600000)) + "};",
                              {"ok", "JS_LIMIT_MEMORY"}),
    "Function of a huge text": ("Function('return ' + '1+'.repeat(1 << 23) + '1');", {"JS_LIMIT_MEMORY"}),
    "eval of a huge text": ("eval('[' + '1,'.repeat(1 << 23) + ']');", {"JS_LIMIT_MEMORY"}),
    # Regular expressions, as literals (compiled while the script is parsed) and through RegExp: each
    # forward named reference rescanned the pattern and each `|` moved the code compiled so far
    # (20,000 references: 17.8 s, 200,000 alternatives: 35.8 s at a 1 s limit).
    "20000 forward named references": ("/" + "\\k<g>" * 20000 + "(?<g>a)/;", {"ok"}),
    "40000 forward named references": ("/" + "\\k<g>" * 40000 + "(?<g>a)/;", {"ok"}),
    "40000 forward named references, RegExp": ("new RegExp('\\\\k<g>'.repeat(40000) + '(?<g>a)');", {"ok"}),
    "100000 alternatives": ("/" + "a|" * 100000 + "b/;", {"ok"}),
    "200000 alternatives": ("/" + "a|" * 200000 + "b/;", {"ok"}),
    "200000 alternatives /iu": ("/" + "a|" * 200000 + "b/iu;", {"ok"}),
    "200000 alternatives /iu, RegExp": ("new RegExp('a|'.repeat(200000) + 'b', 'iu');", {"ok"}),
    "100000 terms in a lookbehind": ("/(?<=" + "a" * 100000 + ")b/;", {"ok"}),
    # A direct eval makes every enclosing function capture every local (22.7-39.5 s before).
    "eval in 8 nested arrows over 60000 locals": (EVAL_IN_ARROWS.replace("@ARROWS", "() => " * 8),
                                                  {"ok", "JS_LIMIT_MEMORY"}),
    "eval in 12 nested arrows over 60000 locals": (EVAL_IN_ARROWS.replace("@ARROWS", "() => " * 12),
                                                   {"ok", "JS_LIMIT_MEMORY"}),
}


def outcome(testing, q, text, time_ms):
    try:
        testing.compile_with_limits(q.ProgramRegistryBuilder().build(),
                                    js(q, text + "\nprogram({steps: [output(1)]});"), time_ms=time_ms,
                                    operations=10**15)
        return "ok"
    except RuntimeError as e:
        return str(e).split("\n")[1].split(" ")[0]


@pytest.mark.parametrize("name", list(PARSE_SHAPES))
def test_parse_heavy_sources_end_within_the_time_limit(q, testing, name):
    text, allowed = PARSE_SHAPES[name]
    started = time.monotonic()
    ended = outcome(testing, q, text, 1000)
    # Far more than the limit and its slack: the sources took minutes before, and the machine may be
    # loaded (bench/sandbox_builtins.py measures the overrun).
    assert time.monotonic() - started < 10
    assert ended in allowed | {"JS_LIMIT_TIME"}


def test_parsing_alone_stops_at_the_time_limit(q, testing):
    # Fifteen million empty statements allocate nothing and tick nothing: only the parser's own check
    # of the stop request ends them (they take a quarter of a second).
    assert outcome(testing, q, ";" * (15 << 20), 20) == "JS_LIMIT_TIME"


def test_compiling_a_regular_expression_stops_at_the_time_limit(q, testing):
    # A second of compiling in one native call, whose stop the script cannot catch as an error.
    text = "try { new RegExp('a|'.repeat(1 << 22) + 'b', 'iu'); } catch (e) {}\nprogram({steps: [output(1)]});"
    with pytest.raises(RuntimeError, match="\nJS_LIMIT_TIME flow.js:1: "):
        testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, text), time_ms=20, operations=10**15)


# Single native calls that take a good fraction of a second, with neither a tick nor many
# allocations: each stops at a time limit well below that.
SLOW_NATIVES = {
    "normalize NFD": "('x' + '\\u0301\\u0316'.repeat(1 << 20)).normalize('NFD');",
    "normalize NFC": "('x' + '\\u0301\\u0316'.repeat(1 << 20)).normalize('NFC');",
    "localeCompare": "const s = 'x' + '\\u0301'.repeat(1 << 20); s.localeCompare(s + 'a');",
    "BigInt division": "const a = 3n ** 600000n, b = 7n ** 100000n; a / b;",
    "BigInt multiplication": "const a = 7n ** 300000n; a * a * a;",
    "BigInt parsing": "BigInt('9'.repeat(300000));",
    # Plain characters compared at each position, with a backtrack (where matching polled) only every
    # 50,000 of them: a second of matching with 5,000 backtracks.
    "a long pattern at each position": "'a'.repeat(55000).search('a'.repeat(50000) + 'b');",
    # A character at a time, each a few times slower than a copy.
    "JSON.stringify of control characters": "JSON.stringify('\\u0001'.repeat(1 << 21));",
    "toLowerCase": "'\\u00c9'.repeat(1 << 23).toLowerCase();",
    "encodeURIComponent": "encodeURIComponent('\\u00e9'.repeat(1 << 21));",
    "decodeURIComponent": "decodeURIComponent('%C3%A9'.repeat(1 << 21));",
    "escape": "escape('\\u00e9'.repeat(1 << 22));",
    "unescape": "unescape('%u00e9'.repeat(1 << 21));",
    "a replacement of 4 Mi `$$`": "'ab'.replace('a', '$$'.repeat(1 << 22));",
    "a replacement of 4 Mi `$<`": "'ab'.replace(/(?<x>a)/, '$<'.repeat(1 << 22));",
}


@pytest.mark.parametrize("name", list(SLOW_NATIVES))
def test_slow_native_calls_stop_at_the_time_limit(q, testing, name):
    # Stopped within the call, on its line, not at the next check after it (the line below).
    text = SLOW_NATIVES[name] + "\nprogram({steps: [output(1)]});"
    with pytest.raises(RuntimeError, match="\nJS_LIMIT_TIME flow.js:1: "):
        testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, text), time_ms=20, operations=10**15)


def test_compiler_lookups_keep_the_language_scoping(q):
    # Functions with enough names to use the lookup tables: shadowing through blocks, closures,
    # catch parameters, default parameters, a with block and direct eval resolve as before.
    fill = ",".join(f"z{i} = {i}" for i in range(40))
    text = f"""
const out = [];
function f(a, b = () => a, ...rest) {{
  let {fill};
  const c = 'c0';
  {{ let a = 'a1'; out.push(a, b(), c); {{ const c = 'c2'; out.push(c, (() => a + c)()); }} }}
  try {{ throw 'e0'; }} catch (c) {{ out.push(c); {{ let z5 = 'z5'; out.push(z5, z6); }} }}
  out.push(eval('a + c + z39'), (() => eval('typeof rest'))());
  return out.concat(Function('o', 'var z1 = 1, {fill.replace("z", "y")}; with (o) {{ return [z1, y2, q]; }}')({{q: 'q'}}));
}}
program({{steps: [output(f('a0'))]}});
"""
    bundle = q.ProgramCompiler(q.ProgramRegistryBuilder().build()).compile(js(q, text))
    assert json.loads(bundle.serialize_canonical())["steps"][0]["value"] == [
        "a1", "a0", "c0", "c2", "a1c2", "e0", "z5", 6, "a0c039", "object", 1, 2, "q"]


# A `continue` ends the iteration as reaching the end of the body does: ECMAScript copies the loop's
# `let` bindings for the next iteration (CreatePerIterationEnvironment), so each closure keeps the
# binding of the iteration that made it. Each loop pushes closures onto `fs`; the values they read.
CONTINUES = {
    "plain": ("for (let i = 0; i < 3; i++) { fs.push(() => i); continue; }", [0, 1, 2]),
    "labelled": ("outer: for (let i = 0; i < 3; i++) { fs.push(() => i); continue outer; }", [0, 1, 2]),
    "from a block": ("for (let i = 0; i < 3; i++) { { let j = i; fs.push(() => i + j * 0);"
                     " if (j >= 0) { continue; } } }", [0, 1, 2]),
    "from an inner loop": ("outer: for (let i = 0; i < 3; i++) { for (;;) { fs.push(() => i); continue outer; } }",
                           [0, 1, 2]),
    "from an inner for (let ...)": ("outer: for (let i = 0; i < 3; i++) { for (let j = 0; j < 2; j++) {"
                                    " fs.push(() => i * 10 + j); continue outer; } }", [0, 10, 20]),
    "from a try with finally": ("for (let i = 0; i < 3; i++) { try { fs.push(() => i); continue; }"
                                " finally { fs.length; } }", [0, 1, 2]),
    "from a switch": ("for (let i = 0; i < 3; i++) { switch (i) { default: fs.push(() => i); continue; } }", [0, 1, 2]),
    # The copy is made before the increment: a closure sees what its own iteration left.
    "without an increment": ("for (let i = 0; i < 3;) { fs.push(() => i); i++; continue; }", [1, 2, 3]),
    "closures in the test": ("for (let i = 0; fs.push(() => i), i < 2; i++) { continue; }", [0, 1, 2]),
    "some iterations": ("for (let i = 0; i < 4; i++) { fs.push(() => i); if (i % 2) continue; fs.push(() => -i); }",
                        [0, 0, 1, 2, -2, 3]),
    "in a generator": ("function* g() { for (let i = 0; i < 3; i++) { yield () => i; continue; } }\n"
                       "for (const f of g()) fs.push(f);", [0, 1, 2]),
}


@pytest.mark.parametrize("name", list(CONTINUES))
def test_continue_keeps_each_iterations_bindings(q, name):
    loop, expected = CONTINUES[name]
    text = "const fs = [];\n" + loop + "\nprogram({steps: [output(fs.map((f) => f()))]});"
    bundle = q.ProgramCompiler(q.ProgramRegistryBuilder().build()).compile(js(q, text))
    assert json.loads(bundle.serialize_canonical())["steps"][0]["value"] == expected
