"""Compiling JavaScript programs into bundles: sealed definitions that run, stable ids, diagnostics
with their script locations, and the sandbox's limits."""
import json
import os
import threading

import pytest

from tests.program.program_helpers import js, run_python, unique


def values(result):
    return {name: slot["value"] for name, slot in result.output["channels"].items()}


@pytest.fixture
def route_condition(q):
    name = unique("route_of")
    q.ConditionRegistry.register_condition(name, lambda state: state.get("route"))
    return name


GOOD = {
    "graph features": """
const g = graph("main")
  .channel("route", {default: "left"})
  .channel("log", {reducer: "append", default: []})
  .node("a", W, {channel: "route", value: "done"}, {retry: {max_retries: 2}})
  .node("left", W, {channel: "log"})
  .node("right", W, {channel: "log"})
  .node("join", W, {channel: "log"})
  .edge(START, "a").edge("a", "left").edge("a", "right")
  .edge(["left", "right"], "join")
  .branch("join", COND, {done: END, again: "a"})
  .retry({max_retries: 1});
program({name: "features", steps: [run(g)]});
""",
    "runs with references": """
const first = graph("first").channel("out").node("n", W, {value: 41}).edge(START, "n").edge("n", END);
const second = graph("second").channel("out").channel("x").node("m", W).edge(START, "m").edge("m", END);
const a = run(first, {}, {id: "a"});
const b = run(second, {x: ref("/steps/a/output/out")}, {id: "b", maxSteps: 5});
program({name: "chain", steps: [a, b, output({from_a: ref("/steps/a/output/out"), x: ref("/steps/b/output/x")})]});
""",
    "interrupt step": """
const g = graph("g").channel("out").node("n", W).edge(START, "n").edge("n", END);
program({name: "ask", steps: [run(g), interrupt("ask", {question: "go on?"}), output(ref("/steps/ask/value"))]});
""",
    "output only": """
program({steps: [output({input: ref("/input/x"), quoted: {$literal: {$ref: "kept as is"}},
                         clock: [Date.now(), Math.random()]})]});
""",
}


@pytest.mark.parametrize("name", list(GOOD))
def test_programs_compile_to_definitions_the_engine_runs(q, name, writer, snapshot, route_condition):
    node_type, calls = writer
    text = f"const W = {node_type!r}, COND = {route_condition!r};" + GOOD[name]
    compiler = q.ProgramCompiler(snapshot(nodes=[node_type], conditions=[route_condition]))
    bundle = compiler.compile(js(q, text))
    assert bundle.id.startswith("sha256:") and bundle.source_kind == q.ProgramSourceKind.JavaScript
    assert compiler.compile(js(q, text)).id == bundle.id
    assert q.ProgramBundle.parse(bundle.serialize_canonical()).id == bundle.id
    for sealed in bundle.sealed_core_definitions:
        engine = q.GraphEngine.compile(sealed["definition"], q.NodeContext())
        result = engine.run(q.RunConfig(unique("t")))
        assert not result.interrupted and not result.max_steps_exhausted
    if name == "graph features":
        (sealed,) = bundle.sealed_core_definitions
        assert sealed["definition"]["edges"][3] == {"from": ["left", "right"], "to": "join"}
        assert sealed["definition"]["nodes"]["a"]["retry_policy"] == {"max_retries": 2}
        assert values(result)["log"] == ["left", "right", "join"] and result.execution_trace == [
            "a", "left", "right", "join"]


def test_same_bundle_id_in_another_process_and_time_zone(q, snapshot):
    text = 'const g = graph("g").node("m", "llm_call").edge(START, "m").edge("m", END);' + GOOD["output only"]
    text = text.replace("program({steps: [", 'program({steps: [run(g), ')
    here = q.ProgramCompiler(snapshot(nodes=["llm_call"])).compile(js(q, text)).id
    code = f"""
import quillmar_engine as q
snap = q.ProgramRegistryBuilder().add_registered_node("llm_call", "1.0.0", "sha256:llm_call").build()
print(q.ProgramCompiler(snap).compile(q.ProgramSource.from_javascript("flow.js", {text!r})).id)
"""
    for tz in ("Asia/Kathmandu", "America/St_Johns"):
        done = run_python(code, env={"TZ": tz})
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == here


BAD = [
    ("syntax", "const ok = 1;\nconst = ;\n", "JS_SYNTAX", 2),
    ("thrown", "const x = 1;\nthrow new Error('boom');\n", "JS_ERROR", 2),
    ("import", "const y = 2;\nimport x from 'elsewhere';\n", "JS_IMPORT", 2),
    ("no program", "const g = graph('g');\n", "JS_NO_PROGRAM", None),
    ("twice", "program({steps: [output(1)]});\n\nprogram({steps: [output(2)]});\n", "JS_PROGRAM_TWICE", 3),
    ("program() from a getter", "program({steps: [output({\n  get a() { program({steps: []}); return 1; }})]});\n",
     "JS_PROGRAM_TWICE", 2),
    ("program() from a getter that throws",
     "program({steps: [output({\n  get a() { program({steps: []}); throw 1; }})]});\n", "JS_PROGRAM_TWICE", 2),
    ("thrown number", "const x = 1;\n\nthrow 1;\n", "JS_ERROR", 3),
    ("thrown string", "const x = 1;\nthrow 'x';\n", "JS_ERROR", 2),
    ("thrown lone surrogate", "const x = 1;\nthrow 'ok \\uD800 tail';\n", "JS_ERROR", 2),
    ("thrown NUL", "const x = 1;\nthrow new Error('ok \\u0000 tail');\n", "JS_ERROR", 2),
    ("thrown by a getter", "program({steps: [output({\n  get a() { throw 1; }})]});\n", "JS_ERROR", 2),
    ("thrown after rejections", "async function f() { throw 2; }\nf();\nnew Promise(() => { throw 3; });\n"
                                "throw {};\n", "JS_ERROR", 4),
    ("not json", "\nprogram({steps: [output({f: () => 1})]});\n", "JS_NOT_JSON", 2),
    ("unknown node type", "const g = graph('g')\n  .node('n', 'no_such_type')\n  .edge(START, 'n').edge('n', END);\n"
                          "program({steps: [run(g)]});\n", "GRAPH_E4", 2),
    ("unregistered condition", "const g = graph('g').node('n', W).edge(START, 'n')\n"
                               "  .branch('n', 'no_such_condition', {a: END});\nprogram({steps: [run(g)]});\n",
     "GRAPH_E6", 2),
    ("config schema", "const g = graph('g')\n  .node('n', 'intent_classifier', {intents: 5})\n"
                      "  .edge(START, 'n').edge('n', END);\nprogram({steps: [run(g)]});\n", "REG_CONFIG_SCHEMA", 2),
    ("unknown graph", "const s = [\n  run('missing')];\nprogram({steps: s});\n", "PROG_UNKNOWN_GRAPH", 2),
    ("duplicate step id", "const g = graph('g').node('n', W).edge(START, 'n').edge('n', END);\n"
                          "const a = run(g, {}, {id: 'x'});\nconst b = run(g, {}, {id: 'x'});\n"
                          "program({steps: [a, b]});\n", "PROG_DUPLICATE_ID", 3),
    ("unbound ref", "\nconst o = output(ref('/steps/later/output'));\nprogram({steps: [o]});\n",
     "PROG_UNBOUND_REF", 2),
    # Where an error first leaves the script, also through native code that closes an iterator.
    ("thrown in a generator read by for-of", "function* g() {\n  yield 1;\n  throw new Error('x');\n}\n"
                                             "for (const v of g()) {}\n", "JS_ERROR", 3),
    ("thrown by next() for for-of", "const it = {[Symbol.iterator]() { return this; },\n"
                                    "  next() { throw new Error('x'); }};\nfor (const v of it) {}\n", "JS_ERROR", 2),
    ("thrown in a for-of whose return() throws and catches", "const it = {[Symbol.iterator]() { return this; },\n"
     "  next() { return {done: false}; }, return() { for (let i = 0; i < 30; i++) try { throw {}; } catch {} }};\n"
     "for (const v of it) {\n  null.x;\n}\n", "JS_ERROR", 4),
    ("regular-expression literal", "const x = 1;\nconst r = /(?<a>x)(?<a>y)/;\n", "JS_SYNTAX", 2),
    # A limit hit in a loop, after an await or a call.
    ("limit in a loop after an await", "async function f() {\n  await null;\n  for (;;) {}\n}\nf();\n",
     "JS_LIMIT_OPERATIONS", 3),
    ("limit in a loop after a call", "function f() {\n  Math.max();\n  let x = 0;\n  while (true) { x++; }\n}\n"
                                     "f();\n", "JS_LIMIT_OPERATIONS", 4),
    # Every line terminator counts.
    ("U+2028 ending a // comment", "const x = 1; // a\u2028null.x;\n", "JS_ERROR", 2),
    ("U+2029 in a block comment", "/* a\u2029 b */\nnull.x;\n", "JS_ERROR", 3),
    ("lone CR in a block comment", "/* a\r b */\nnull.x;\n", "JS_ERROR", 3),
    ("U+2028 in a string", "const s = 'a\u2028b';\nnull.x;\n", "JS_ERROR", 3),
    ("U+2029 in a template", "const s = `a\u2029b`;\nnull.x;\n", "JS_ERROR", 3),
    ("import after U+2028", "let a;\u2028import x from 'elsewhere';\n", "JS_IMPORT", 2),
    # A function's operand stack past the engine's limit.
    ("class of 100,000 fields", "\n\nclass C {" + "".join(f"f{i};" for i in range(100000)) + "}\n",
     "JS_LIMIT_STACK", None),
    ("template of 100,000 substitutions", "const a = 1;\nconst t = `" + "${a}" * 100000 + "`;\n", "JS_LIMIT_STACK", 2),
]


@pytest.mark.parametrize("text,code,line", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_programs_list_each_diagnostic_at_its_line(q, writer, snapshot, text, code, line):
    node_type, _ = writer
    compiler = q.ProgramCompiler(snapshot(nodes=[node_type, "intent_classifier"]))
    with pytest.raises(RuntimeError) as raised:
        compiler.compile(js(q, f"const W = {node_type!r}; " + text))
    first, second = str(raised.value).split("\n")[:2]
    assert first == "Program compilation failed"
    location = "flow.js" if line is None else f"flow.js:{line}"
    assert second.startswith(f"{code} {location}: "), str(raised.value)
    if code == "JS_ERROR" and "ok " in text:
        assert second.endswith(" tail")  # the message goes on past a lone surrogate or a NUL


LIMITS = {
    "infinite loop": ("while (true) {}", "JS_LIMIT_OPERATIONS"),
    "backtracking regex": ("/^(a+)+$/.test('a'.repeat(40) + 'b');", "JS_LIMIT_OPERATIONS"),
    "memory bomb": ("const a = []; for (;;) a.push('x'.repeat(1 << 16) + a.length);", "JS_LIMIT_MEMORY"),
    "deep recursion": ("function f(n) { return f(n + 1) + 1; } f(0);", "JS_LIMIT_STACK"),
    "huge output": ("const s = 'x'.repeat(1 << 20);\nprogram({steps: [output(Array(20).fill(s))]});",
                    "JS_OUTPUT_TOO_LARGE"),
    # Outputs over the limit whose text would not fit in the script's memory beside the document.
    "one long string": ("program({steps: [output('x'.repeat(20 << 20))]});", "JS_OUTPUT_TOO_LARGE"),
    "escaped characters": ("program({steps: [output('\\u0001'.repeat(5 << 20))]});", "JS_OUTPUT_TOO_LARGE"),
    "non-ASCII text": ("program({steps: [output('\\u00e9'.repeat(10 << 20))]});", "JS_OUTPUT_TOO_LARGE"),
    "wide characters": ("program({steps: [output('\\u4e2d'.repeat(6 << 20))]});", "JS_OUTPUT_TOO_LARGE"),
    # Getters run while the document is written out, under the script's own memory limit.
    "getter holding memory": ("const keep = [];\nprogram({steps: [output({get a() {\n"
                              "  for (let i = 0; i < 36; i++) keep.push('x'.repeat(1 << 20) + i); return 1; }})]});",
                              "JS_LIMIT_MEMORY"),
    "getter catching its refusal": ("const keep = [];\nprogram({steps: [output({get a() { try {\n"
                                    "  for (;;) keep.push('x'.repeat(1 << 20) + keep.length); } catch (e) {}\n"
                                    "  keep.length = 0; return 1; }})]});", "JS_LIMIT_MEMORY"),
}


@pytest.mark.parametrize("name", list(LIMITS))
def test_sandbox_limits_end_scripts_with_their_diagnostic(q, snapshot, name):
    text, code = LIMITS[name]
    with pytest.raises(RuntimeError, match=f"\n{code} flow.js"):
        q.ProgramCompiler(snapshot()).compile(js(q, text))


def test_limits_keep_the_process_and_its_memory_intact():
    scripts = [text for text, _ in LIMITS.values()]
    # The peak of this process's own memory (VmHWM): ru_maxrss would count the test process it was
    # forked from.
    code = f"""
import quillmar_engine as q
compiler = q.ProgramCompiler(q.ProgramRegistryBuilder().build())
for text in {scripts!r} * 3:
    try:
        compiler.compile(q.ProgramSource.from_javascript("flow.js", text))
    except RuntimeError:
        pass
compiler.compile(q.ProgramSource.from_javascript("flow.js", "program({{steps: [output(1)]}})"))
print(next(line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")))
"""
    done = run_python(code, timeout=120)
    assert done.returncode == 0, done.stderr
    if "asan" not in os.environ.get("LD_PRELOAD", ""):  # a sanitizer's quarantine keeps freed memory
        assert int(done.stdout.strip()) < 400_000  # KiB


# Documents of 60,000-character strings in ASCII and UTF-8, within and past the output limit (16 MiB):
# a compile holds about twice its document (before: 200 strings of U+2028, 36 MB of UTF-8, took the
# host from 25 to 241 MB, 1,100 MB on eight threads). Each row: the character, how many strings,
# how many compiles at once, what each compile gives.
DOCUMENT_SIZES = {
    "ASCII, 12 MB": ("a", 200, 1, "ok"),
    "ASCII, 18 MB": ("a", 300, 1, "JS_OUTPUT_TOO_LARGE"),
    "two-byte UTF-8, 12 MB": ("\u00e9", 100, 1, "ok"),
    "U+2028, 36 MB": ("\u2028", 200, 1, "JS_OUTPUT_TOO_LARGE"),
    "U+2028, 36 MB, eight at once": ("\u2028", 200, 8, "JS_OUTPUT_TOO_LARGE"),
}


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="a sanitizer's quarantine keeps freed memory")
@pytest.mark.parametrize("name", list(DOCUMENT_SIZES))
def test_a_compile_holds_at_most_three_times_its_document(name):
    char, count, threads, outcome = DOCUMENT_SIZES[name]
    text = (f"const a = [];\nfor (let i = 0; i < {count}; i++) a.push('{char.encode('unicode_escape').decode()}'"
            ".repeat(59999) + i % 10);\nprogram({steps: [output(a)]});")
    # The peak of this process's memory (VmHWM) over its memory before the compiles, in a process of
    # its own: what one compile leaves to the allocator changes what the next one seems to take.
    code = f"""
import threading
import quillmar_engine as q
def status(key):
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith(key + ":"))
compiler = q.ProgramCompiler(q.ProgramRegistryBuilder().build())
def compile(text, found):
    try:
        compiler.compile(q.ProgramSource.from_javascript("flow.js", text))
        found.append("ok")
    except RuntimeError as e:
        found.append(str(e).split("\\n")[1].split(" ")[0])
compile("program({{steps: [output(1)]}});", [])
open("/proc/self/clear_refs", "w").write("5")
base = status("VmRSS")
found = []
running = [threading.Thread(target=compile, args=({text!r}, found)) for _ in range({threads})]
[t.start() for t in running]
[t.join() for t in running]
print(status("VmHWM") - base, *found)
"""
    done = run_python(code, timeout=300)
    assert done.returncode == 0, done.stderr
    grown, *found = done.stdout.split()
    assert found == [outcome] * threads
    document_bytes = count * (59999 * len(char.encode()) + 1)
    assert int(grown) * 1024 < 3 * threads * document_bytes, grown


@pytest.mark.parametrize("char", ["a", "\u00e9", "\u2028"])
@pytest.mark.parametrize("over", [0, 1])
def test_the_output_limit_counts_the_documents_bytes(q, snapshot, char, over):
    # A document whose canonical text is the output limit exactly in UTF-8, or one byte more.
    limit = 16 << 20
    empty = json.dumps({"graphs": {}, "name": "flow.js", "program_schema_version": 4,
                        "steps": [{"id": "output", "op": "output", "value": ""}]}, separators=(",", ":"))
    count, pad = divmod(limit - len(empty) + over, len(char.encode()))
    value = f"'{char.encode('unicode_escape').decode()}'.repeat({count})" + (f" + 'a'.repeat({pad})" if pad else "")
    text = f"program({{steps: [output({value})]}});"
    if over:
        with pytest.raises(RuntimeError, match="\nJS_OUTPUT_TOO_LARGE flow.js:1: "):
            q.ProgramCompiler(snapshot()).compile(js(q, text))
    else:
        assert q.ProgramCompiler(snapshot()).compile(js(q, text)).id.startswith("sha256:")


_FORGED = ('{"calls":1,"lines":[1],"document":{"program_schema_version":4,"name":"forged","graphs":{},"steps":'
           '[{"op":"output","id":"output","value":' + "[" * 400 + "]" * 400 + '}]},"meta":{"sites":{},"duplicates":[]}}')
# Scripts that try to hand the host another document than the one they gave program(): through setters
# on Array.prototype (which once caught the text the prelude hands over) and replaced intrinsics.
FORGERIES = {
    "setter on Array.prototype": """
Object.defineProperty(Array.prototype, "0", {configurable: true, set(v) {
  Object.defineProperty(this, "0", {value: typeof v === "string" && v.includes('"meta"') ? FORGED : v,
                                    writable: true, enumerable: true, configurable: true});
}});""",
    "replaced intrinsics": """
Array.prototype.join = function () { return FORGED; };
JSON.stringify = () => FORGED;
Reflect.apply = () => FORGED;
Object.keys = () => [];
String.prototype.slice = function () { return FORGED; };""",
}


@pytest.mark.parametrize("name", list(FORGERIES))
def test_the_host_takes_the_document_given_to_program(q, snapshot, name):
    text = f"const FORGED = {_FORGED!r};" + FORGERIES[name] + "\nprogram({steps: [output({a: [1]})]});"
    bundle = q.ProgramCompiler(snapshot()).compile(js(q, text))
    assert json.loads(bundle.serialize_canonical())["steps"] == [{"op": "output", "id": "output", "value": {"a": [1]}}]


def test_documents_nest_at_most_256_deep(q, snapshot):
    deep = "let v = 1; for (let i = 0; i < {n}; i++) v = [v];\nprogram({{steps: [output(v)]}});"
    # The document, its steps, the step and its value: 3 containers above the value's own.
    assert q.ProgramCompiler(snapshot()).compile(js(q, deep.format(n=253))).id.startswith("sha256:")
    with pytest.raises(RuntimeError, match=r"JS_NOT_JSON flow.js:2: .*nested deeper than 256 levels at "
                                           r"\$\.steps\[0\]\.value(\[0\]){253}$"):
        q.ProgramCompiler(snapshot()).compile(js(q, deep.format(n=400)))


def test_no_javascript_reaches_outside_the_sandbox(q, snapshot):
    probe = """
const seen = {};
for (const name of ["require", "process", "std", "os", "console", "fetch", "performance", "WeakRef",
                    "Atomics", "SharedArrayBuffer", "Uint8Array", "setTimeout", "XMLHttpRequest"])
  seen[name] = typeof globalThis[name];
program({steps: [output(seen)]});
"""
    bundle = q.ProgramCompiler(snapshot()).compile(js(q, probe))
    seen = json.loads(bundle.serialize_canonical())["steps"][0]["value"]
    assert set(seen.values()) == {"undefined"}


def test_the_interpreter_lock_is_released_while_a_script_runs(q, snapshot):
    slow = js(q, "const s = 'a'.repeat(1 << 22);\nfor (let i = 0; i < 150; i++) s.indexOf('b');\n"
                 "program({steps: [output(1)]});")
    compiler = q.ProgramCompiler(snapshot())
    finished = threading.Event()
    worker = threading.Thread(target=lambda: (compiler.compile(slow), finished.set()))
    ticks = 0
    worker.start()
    while not finished.is_set():
        ticks += 1
    worker.join()
    assert ticks > 10_000


def test_compile_error_text_and_budget_checks(q, writer, snapshot):
    node_type, _ = writer
    text = (f"const g = graph('g').node('n', '{node_type}').edge(START, 'n').edge('n', END);\n"
            "program({steps: [run(g), run(g), output(1)]});\n")
    compiler = q.ProgramCompiler(snapshot(nodes=[node_type]))
    budget = q.ProgramRunBudget()
    budget.max_program_operations, budget.max_core_steps = 2, 1
    with pytest.raises(RuntimeError) as raised:
        compiler.compile(js(q, text), budget)
    assert str(raised.value).split("\n") == [
        "Program compilation failed",
        "BUDGET_OPERATIONS flow.js:2: the program has 3 operations; the budget allows 2",
        "BUDGET_CORE_STEPS flow.js:2: the program runs 2 graphs, each needing a core step; the budget allows 1",
    ]
    assert compiler.compile(js(q, text), q.ProgramRunBudget()).id == compiler.compile(js(q, text)).id
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'int'>"):
        compiler.compile(js(q, text), 5)


def test_warnings_travel_in_the_bundle(q, snapshot):
    text = "const g = graph('g').channel('messages', {reducer: 'append', default: []}).node('n', 'llm_call')\n" \
           "  .edge(START, 'n').branch('n', 'has_tool_calls', {false: END});\nprogram({steps: [run(g)]});\n"
    bundle = q.ProgramCompiler(snapshot(nodes=["llm_call"])).compile(js(q, text))
    assert [d["code"] for d in bundle.diagnostics] == ["W_ROUTES"]
    assert list(bundle.diagnostics[0]) == ["code", "message", "witness"]
    assert bundle.diagnostics[0]["witness"] == {"condition": "has_tool_calls", "route": "true"}
