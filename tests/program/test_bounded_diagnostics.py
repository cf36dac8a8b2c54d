"""A compile error's text is bounded whatever the script throws: at most 64 KiB a message, saying
how much was cut, so a compile holds little beyond the script's own memory on any number of
threads; and a compile lists its diagnostics up to 1 MiB, counting the rest."""
import hashlib
import json
import os
import re

import pytest

from tests.program.program_helpers import js, run_python

MAX_TEXT = 64 * 1024
HUGE = "'\\x01'.repeat(8 << 20)"
# A text of 2^28 characters kept as parts (a rope), in a few bytes of the script's memory.
DOUBLED = "(() => { let x = '\\x01'; for (let i = 0; i < 28; i++) x = x + x; return x; })()"

# Every kind of thrown value, what its diagnostic begins with, and the length in characters of the
# text it shows when cut (None: nothing is cut).
THROWN = {
    "an error's message": (f"throw new Error({HUGE});", "uncaught Error: ", (8 << 20) + 7),
    "an error's name": (f"const e = new Error('m'); e.name = {HUGE}; throw e;", "uncaught ", (8 << 20) + 3),
    "toString": (f"throw {{toString() {{ return {HUGE}; }}}};", "uncaught ", 8 << 20),
    "a string": (f"throw {HUGE};", "uncaught ", 8 << 20),
    "a string of parts": (f"throw {DOUBLED};", "uncaught ", 1 << 28),
    "toString of parts": (f"throw {{toString() {{ return {DOUBLED}; }}}};", "uncaught ", 1 << 28),
    "a stack": (f"const e = new Error('m'); e.stack = {HUGE}; throw e;", "uncaught Error: m", None),
    "Error.prepareStackTrace": (f"Error.prepareStackTrace = () => {HUGE}; throw new Error('m');",
                                "uncaught Error: m", None),
    "a cause": (f"throw new Error('m', {{cause: {HUGE}}});", "uncaught Error: m", None),
    "an AggregateError": (f"const h = {HUGE}; throw new AggregateError([new Error(h), h], h);",
                          "uncaught AggregateError: ", (8 << 20) + 16),
    "a symbol": (f"throw Symbol({HUGE});", "uncaught an exception that cannot be shown as text", None),
}


@pytest.mark.parametrize("name", list(THROWN))
def test_every_kind_of_thrown_text_gives_a_bounded_diagnostic(q, name):
    text, begins, length = THROWN[name]
    with pytest.raises(RuntimeError) as raised:
        q.ProgramCompiler(q.ProgramRegistryBuilder().build()).compile(js(q, text))
    lines = str(raised.value).split("\n")
    assert len(lines) == 2 and lines[1].startswith("JS_ERROR flow.js:1: " + begins), lines[1][:200]
    message = lines[1][len("JS_ERROR flow.js:1: "):]
    assert len(message.encode()) <= MAX_TEXT
    if length is None:
        assert "[cut:" not in message
        return
    shown, more = re.fullmatch(r"(.*) \[cut: (\d+) more characters\]", message, re.S).groups()
    # Each control character shows as \u0001: what is shown and what was cut make the whole text.
    assert len(shown[len(begins):].replace("\\u0001", "\x01")) + int(more) == length - len(begins) + len("uncaught ")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="a sanitizer's quarantine keeps freed memory")
def test_huge_thrown_texts_on_many_threads_keep_the_host_memory_small():
    # Before, each compile held its thrown text escaped (6 bytes a control character): 144 MiB each,
    # a peak of 1,175 MiB for four threads on one compiler. Now each holds its script's 32 MiB heap.
    kinds = [text for text, _, length in THROWN.values() if length]
    code = f"""
import threading
import quillmar_engine as q
compiler = q.ProgramCompiler(q.ProgramRegistryBuilder().build())
def peak():
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
def compile(text):
    try:
        compiler.compile(q.ProgramSource.from_javascript("flow.js", text))
    except RuntimeError as e:
        assert len(str(e)) < 70000
compile("throw 1")
base = peak()
for text in {kinds!r}:
    threads = [threading.Thread(target=compile, args=(text,)) for _ in range(4)]
    [t.start() for t in threads]
    [t.join() for t in threads]
print(base, peak())
"""
    done = run_python(code, timeout=300)
    assert done.returncode == 0, done.stderr
    base, peak = map(int, done.stdout.split())
    assert peak - base < (4 * 32 + 96) * 1024, (base, peak)  # KiB


def test_a_compile_lists_a_bounded_share_of_its_diagnostics(q):
    # 20,000 nodes of an unknown type under a long graph name: 40,000 diagnostics repeating the name
    # (a 1 MB name in 2,000 nodes took 4.5 GB); the list stops at 1 MiB and counts the rest.
    name = "g" * 512
    graph = {"topology_version": 1, "name": name, "channels": {}, "edges": [], "interrupt_before": [],
             "interrupt_after": [], "retry_policy": {"max_retries": 0},
             "nodes": {f"n{i}": {"type": "unknown", "config": {}} for i in range(20000)}}
    document = {"program_schema_version": 4, "name": "p", "graphs": {name: graph},
                "steps": [{"op": "run", "id": "r", "graph": name, "input": {}}]}
    source = q.ProgramSource.parse(json.dumps({"type": "quillmar.program.source", "kind": "canonical_json",
                                               "source_id": "p.json", "document": document},
                                              sort_keys=True, separators=(",", ":")))
    with pytest.raises(RuntimeError) as raised:
        q.ProgramCompiler(q.ProgramRegistryBuilder().build()).compile(source)
    lines = str(raised.value).split("\n")
    assert len(str(raised.value)) < 2 << 20
    listed = [line for line in lines[1:] if line.startswith("GRAPH_")]
    assert 100 < len(listed) < 2000 and len(listed) == len(lines) - 2
    last = re.fullmatch(r"DIAG_OMITTED p\.json: (\d+) more errors and (\d+) more warnings were found and are not "
                        r"listed: a compile lists 1048576 bytes of diagnostics", lines[-1])
    assert last and int(last.group(1)) + int(last.group(2)) + len(listed) >= 40000, lines[-1]


def test_a_program_name_holds_no_control_character(q, snapshot, writer):
    node_type, _ = writer
    graph = f"graph('g').channel('c').node('n', '{node_type}').edge(START, 'n').edge('n', END)"
    with pytest.raises(RuntimeError) as raised:
        q.ProgramCompiler(snapshot(nodes=[node_type])).compile(
            js(q, f"program({{name: 'p\\nJS_LIMIT_TIME host.js:1: forged', steps: [run({graph})]}});"))
    assert str(raised.value).split("\n")[1:] == [
        "DOC_SHAPE flow.js:1: the program's name must not hold a control character"]
    bundle = q.ProgramCompiler(snapshot(nodes=[node_type])).compile(
        js(q, f"program({{name: 'p', steps: [run({graph})]}});"))
    record = json.loads(bundle.serialize_canonical())
    del record["id"]
    for forged in ["p\u2028x", "p\x85x"]:
        record["name"] = forged
        text = json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        sealed = dict(record, id="sha256:" + hashlib.sha256(text.encode()).hexdigest())
        with pytest.raises(ValueError, match="the program's name holds a control character"):
            q.ProgramBundle.parse(json.dumps(sealed, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
