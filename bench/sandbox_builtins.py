"""Built-ins of the program sandbox on the worst inputs found for them: how long one call runs, and
whether the script's time limit ends it.

    .venv/bin/python bench/sandbox_builtins.py [--quick] [--time-limit-ms 8000] [--case NAME ...]

Each case is one native call whose naive cost grows faster than its input: a string search that
compares a long prefix again at every position, canonical ordering of a long run of combining marks,
a loop over a huge length, n log n comparisons of long strings, a BigInt's decimal text. Every run is
a fresh compile in a child process under a 3 GB address-space limit, with the script's time limit
set through the test-only module (operations unlimited). A line reads `case  size  seconds
outcome`; the outcome is `ok` or the diagnostic code that ended the script (`not stopped`: the
child was still running at three times the limit plus 30 s). Sizes are the haystack's length in
units; cases without a size run once.

Measured on the development machine (8 s time limit; seconds):

| case | size | before | after |
|---|---|---|---|
| indexOf, includes, split, replace, replaceAll | 2^16 | 1.7 | 0.003 |
| indexOf, includes, split, replace, replaceAll | 2^18 | 27 (`JS_LIMIT_TIME` 19 s late) | 0.005 |
| indexOf, includes, split, replace, replaceAll | 2^19 | ~107 (60 s limit: ended at 107 s) | 0.007 |
| lastIndexOf, indexOf of 16-bit units | 2^19 | ~107 | 0.009 |
| normalize, localeCompare (a run of marks) | 2^16 | 2.9 | 0.012 |
| normalize, localeCompare (a run of marks) | 2^18 | 26.7 (`JS_LIMIT_TIME` 19 s late) | 0.060 |
| join, reverse, sort, copyWithin, shift, splice of Array(2^32 - 1) | - | > 36, not stopped | 2.0 at a 2 s limit |
| sort of 2^16 strings of 2^21 units | - | > 36, not stopped | 2.0 at a 2 s limit |
| toString of the largest BigInt | - | 3.3 at a 2 s limit | 2.0 |
| search, regular expressions (backtracking) | 2^18 | stopped at the limit (the engine polls) | same |
| lastIndexOf, includes, indexOf, every, findLastIndex of {length: 2^53 - 1} | - | stopped at the limit | same |

Element comparisons and keys (2 s time limit unless said; seconds):

| case | before | after |
|---|---|---|
| indexOf, includes, lastIndexOf of 2^19 strings of 2^23 units | > 36, not stopped (60 s limit: 152) | 2.0 |
| findIndex of 2^19 strings of 2^23 units | crashed (SIGSEGV) | 2.0 (20.0 at a 20 s limit) |
| JSON.stringify with 2^20 keys | 2.0 | 2.0 |
| Map of doubled concatenations (20 s limit) | 25.8 | 1.2, `JS_LIMIT_MEMORY` |
| Map lookups of doubled concatenations (60 s limit) | ~40 | 0.01 |
"""
import argparse
import os
import resource
import subprocess
import sys
import time

# `@N` is the size; each snippet leaves its result in `r`.
CASES = {
    # A needle that matches the haystack everywhere but at its last character.
    "indexOf": "const s = 'a'.repeat(@N), t = 'a'.repeat(@N >> 1) + 'b'; r = s.indexOf(t);",
    "includes": "const s = 'a'.repeat(@N), t = 'a'.repeat(@N >> 1) + 'b'; r = s.includes(t);",
    "lastIndexOf": "const s = 'a'.repeat(@N), t = 'a'.repeat(@N >> 1) + 'b'; r = s.lastIndexOf(t);",
    "split": "const s = 'a'.repeat(@N), t = 'a'.repeat(@N >> 1) + 'b'; r = s.split(t).length;",
    "replace": "const s = 'a'.repeat(@N), t = 'a'.repeat(@N >> 1) + 'b'; r = s.replace(t, 'x').length;",
    "replaceAll": "const s = 'a'.repeat(@N), t = 'a'.repeat(@N >> 1) + 'b'; r = s.replaceAll(t, 'x').length;",
    "indexOf wide": "const s = '\\u0101'.repeat(@N), t = '\\u0101'.repeat(@N >> 1) + 'b'; r = s.indexOf(t);",
    "search": "const s = 'a'.repeat(@N), t = 'a'.repeat(@N >> 1) + 'b'; r = s.search(t);",
    "regexp": "const s = 'a'.repeat(@N); r = /a*b/.test(s);",
    "startsWith": "const s = 'a'.repeat(@N), t = 'a'.repeat(@N - 1) + 'b'; r = s.startsWith(t);",
    "localeCompare": "const s = 'a'.repeat(@N), t = 'a'.repeat(@N - 1) + 'b'; r = s.localeCompare(t);",
    "normalize": "const s = 'a' + '\\u0301\\u0316'.repeat(@N >> 1); r = s.normalize('NFC').length;",
    "sort strings": "const s = 'a'.repeat(@N), t = 'a'.repeat(@N - 1) + 'b';"
                    "const a = []; for (let i = 0; i < 4096; i++) a.push(i & 1 ? s : t); r = a.sort().length;",
    "array indexOf": "const s = 'a'.repeat(@N), t = 'a'.repeat(@N - 1) + 'b';"
                     "const a = Array(4096).fill(s); r = a.indexOf(t);",
    "set of long strings": "const s = 'a'.repeat(@N); r = new Set(Array(4096).fill(s)).size;",
    "BigInt parse": "r = BigInt('9'.repeat(@N)) % 7n; r = Number(r);",
    "BigInt toString": "r = (7n ** BigInt(@N)).toString().length;",
    "BigInt multiply": "const x = 7n ** BigInt(@N); r = Number((x * x) % 1000n);",
    "Number parse": "r = Number('1'.repeat(@N));",
    # Without a size: loops over a length that memory does not bound.
    "join of Array(2^32 - 1)": "r = Array(2 ** 32 - 1).join('').length;",
    "reverse of Array(2^32 - 1)": "r = Array(2 ** 32 - 1).reverse().length;",
    "sort of Array(2^32 - 1)": "r = Array(2 ** 32 - 1).sort().length;",
    "copyWithin of Array(2^32 - 1)": "r = Array(2 ** 32 - 1).copyWithin(0, 1).length;",
    "splice of Array(2^32 - 1)": "const a = Array(2 ** 32 - 1); a.splice(0, 1); r = a.length;",
    "lastIndexOf of an array-like": "r = Array.prototype.lastIndexOf.call({length: 2 ** 53 - 1}, 1);",
    "concat of an array-like": "r = [].concat({[Symbol.isConcatSpreadable]: true, length: 2 ** 53 - 2}).length;",
    "sort of long strings": "const s = 'a'.repeat(1 << 21), t = s.slice(1) + 'b'; const a = [];"
                            "for (let i = 0; i < 1 << 16; i++) a.push(i & 1 ? s : t); r = a.sort().length;",
    "toString of the largest BigInt": "r = (2n ** 1048000n - 1n).toString().length;",
    # Element comparisons as long as the strings: 2^19 references to a string of 2^23 units.
    "indexOf of long strings": "const s = 'a'.repeat(1 << 23), t = s.slice(1) + 'b';"
                               "r = Array(1 << 19).fill(t).indexOf(s);",
    "includes of long strings": "const s = 'a'.repeat(1 << 23), t = s.slice(1) + 'b';"
                                "r = Array(1 << 19).fill(t).includes(s);",
    "lastIndexOf of long strings": "const s = 'a'.repeat(1 << 23), t = s.slice(1) + 'b';"
                                   "r = Array(1 << 19).fill(t).lastIndexOf(s);",
    "findIndex of long strings": "const s = 'a'.repeat(1 << 23), t = s.slice(1) + 'b';"
                                 "r = Array(1 << 19).fill(t).findIndex(Object.is.bind(null, s));",
    # Map keys of 2^29 units each, made by doubling a concatenation (a few bytes each).
    "Map of doubled concatenations": "let x = 'a'.repeat(1 << 20); for (let i = 0; i < 9; i++) x = x + x;"
                                     "const m = new Map(); for (let i = 0; i < 9; i++) m.set(x + i, i); r = m.size;",
    "Map lookups of doubled concatenations": "let x = 'a'.repeat(1 << 20); for (let i = 0; i < 9; i++) x = x + x;"
                                             "const m = new Map([['a', 1]]); r = 0;"
                                             "for (let i = 0; i < 20; i++) r += m.has(x + i);",
    # A replacer's key list, each key checked against those before it.
    "JSON.stringify with 2^20 keys": "r = JSON.stringify({}, Array.from({length: 1 << 20}, (_, i) => i));",
}


def measure(case, size, time_limit_ms):
    """(seconds, outcome) of one compile in a child process."""
    text = "let r;\n" + CASES[case].replace("@N", str(size)) + "\nprogram({steps: [output(String(r))]});"
    code = f"""
import resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, (3_000_000_000, 3_000_000_000))
import quillmar_engine as q
import _quillmar_testing as t
source = q.ProgramSource.from_javascript("bench.js", {text!r})
snapshot = q.ProgramRegistryBuilder().build()
started = time.monotonic()
try:
    t.compile_with_limits(snapshot, source, time_ms={time_limit_ms}, operations=10**15)
    outcome = "ok"
except RuntimeError as e:
    outcome = str(e).split("\\n")[1].split(" ")[0]
print(f"{{time.monotonic() - started:.3f}} {{outcome}}")
"""
    wait = time_limit_ms / 1000 * 3 + 30
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=wait)
    except subprocess.TimeoutExpired:
        return wait, "not stopped"
    if done.returncode != 0:
        last = done.stderr.strip().splitlines()[-1:] or [f"exit status {done.returncode}"]
        return float("nan"), "crashed: " + last[0]
    seconds, outcome = done.stdout.split()
    return float(seconds), outcome


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="sizes 2^12 and 2^16 only")
    parser.add_argument("--time-limit-ms", type=int, default=8000)
    parser.add_argument("--case", action="append", help="run only these cases")
    args = parser.parse_args()
    sizes = [1 << 12, 1 << 16] if args.quick else [1 << 12, 1 << 16, 1 << 18, 1 << 19]
    for case in args.case or list(CASES):
        for size in sizes if "@N" in CASES[case] else [0]:
            seconds, outcome = measure(case, size, args.time_limit_ms)
            shown = f"2^{size.bit_length() - 1}" if size else "-"
            print(f"{case:32} {shown:5} {seconds:8.3f}  {outcome}", flush=True)
            if outcome != "ok":
                break


if __name__ == "__main__":
    main()
