"""Built-ins of the program sandbox on the worst inputs found for them: how long one call runs, and
whether the script's time limit ends it.

    .venv/bin/python bench/sandbox_builtins.py [--quick] [--time-limit-ms 20000] [--case NAME ...]

Each case is one native call whose naive cost grows faster than its input (a string search that
re-compares a long prefix at every position, a loop over a huge sparse length, ...). Every run is a
fresh compile in a child process under a 3 GB address-space limit, with the script's time limit set
by the test-only module. A line reads `case  size  seconds  outcome`; the outcome is `ok` or the
diagnostic code that ended the script.

Measured on the development machine (one core; seconds; limit 60 s; "-" not run):

| case | size | before | after |
|---|---|---|---|
| indexOf, includes, lastIndexOf, split, replace, replaceAll | 2^16 | 1.7 | < 0.01 |
| indexOf, includes, lastIndexOf, split, replace, replaceAll | 2^18 | 27 | < 0.01 |
| indexOf, includes, lastIndexOf, split, replace, replaceAll | 2^19 | 107 (time limit) | < 0.01 |
| indexOf | 2^22 | ~2 h (estimate) | 0.02 |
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
    "join sparse": "r = Array(@N * 64).join('').length;",
    "reverse sparse": "r = Array(@N * 64).reverse().length;",
    "copyWithin sparse": "r = Array(@N * 64).copyWithin(0, 1).length;",
    "sort sparse": "r = Array(@N * 64).sort().length;",
    "shift sparse": "const a = Array(@N * 64); a.shift(); r = a.length;",
    "splice sparse": "const a = Array(@N * 64); a.splice(0, 1); r = a.length;",
    "lastIndexOf array-like": "r = Array.prototype.lastIndexOf.call({length: @N * 64}, 1);",
    "includes array-like": "r = Array.prototype.includes.call({length: @N * 64}, 1);",
    "flat array-like": "r = Array.prototype.flat.call({length: @N * 64}).length;",
    "concat spreadable": "r = [].concat({[Symbol.isConcatSpreadable]: true, length: @N * 64}).length;",
    "BigInt parse": "r = BigInt('9'.repeat(@N)) % 7n; r = Number(r);",
    "BigInt toString": "r = (7n ** BigInt(@N)).toString().length;",
    "BigInt multiply": "const x = 7n ** BigInt(@N); r = Number((x * x) % 1000n);",
    "Number parse": "r = Number('1'.repeat(@N));",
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
        return float("nan"), "crashed: " + done.stderr.strip().splitlines()[-1]
    seconds, outcome = done.stdout.split()
    return float(seconds), outcome


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="sizes 2^12 and 2^16 only")
    parser.add_argument("--time-limit-ms", type=int, default=20000)
    parser.add_argument("--case", action="append", help="run only these cases")
    args = parser.parse_args()
    sizes = [1 << 12, 1 << 16] if args.quick else [1 << 12, 1 << 16, 1 << 18, 1 << 19]
    for case in args.case or list(CASES):
        for size in sizes:
            seconds, outcome = measure(case, size, args.time_limit_ms)
            print(f"{case:24} 2^{size.bit_length() - 1:<3} {seconds:8.3f}  {outcome}", flush=True)
            if outcome != "ok":
                break


if __name__ == "__main__":
    main()
