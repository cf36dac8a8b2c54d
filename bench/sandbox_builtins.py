"""Built-ins of the program sandbox on the worst inputs found for them: how long one call runs, and
whether the script's time limit ends it.

    .venv/bin/python bench/sandbox_builtins.py [--quick] [--time-limit-ms 8000] [--case NAME ...]
                                               [--only-limits] [--only-loops] [--limit-ms 1000 ...]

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

Sources the compiler works hard on and single long native calls (`--only-limits`): seconds a compile
ran and its ratio to the limit, at 1 s and 100 ms limits (before: these sources ended only when an
allocation happened to look at the clock, about 1.5 s whatever the limit; without a limit the 4
closure levels took 19.7 s, the direct eval 12.7 s, the 30000 blocks 10.9 s and the with block 4.1 s):

| case | before, 1 s | before, 100 ms | after, 1 s | after, 100 ms |
|---|---|---|---|---|
| closures of 60000 locals, 4 / 20 / 26 levels | 1.58 / 1.55 / 1.61 | 1.66 / 1.68 / 1.60 | 0.10 ok / 0.07 / 0.06 memory | 0.09 ok / 0.08 / 0.06 memory |
| direct eval capturing 60000 locals | 1.65 | 1.55 | 0.05 ok | 0.05 ok |
| eval in 60000 statements of 30000 locals | 1.60 | 1.51 | 0.06 ok | 0.06 ok |
| 65535 strict parameters | 0.81 ok | 0.69 | 0.02 ok | 0.02 ok |
| 30000 private names | 1.28 | 1.29 | 0.03 stack | 0.05 stack |
| one name in 30000 blocks / with block in Function code | 1.50 / 1.41 | 1.52 / 1.41 | 0.04 ok / 0.04 ok | 0.07 ok / 0.06 ok |
| 15 Mi empty statements | 0.19 ok | 0.23 | 0.15 ok | 0.10 |
| normalize NFD / NFC, 2 Mi marks | 0.61 / 0.63 ok | 0.63 / 0.48 | 0.53 / 0.38 ok | 0.11 / 0.12 |
| localeCompare, 1 Mi marks | 0.38 ok | 0.39 | 0.35 ok | 0.11 |
| BigInt 3n**600000n / 7n**100000n | 0.62 ok | 0.69 | 0.59 ok | 0.10 |
| BigInt of 300000 digits | 0.51 ok | 0.50 | 0.49 ok | 0.10 |

Regular expressions, a direct eval in nested arrows, long tokens and string builders (`--only-limits`;
seconds at a 1 s limit, and at 100 ms where the limit matters; before: a forward named reference
rescanned the pattern, each `|` moved the code compiled so far, a lookbehind moved its terms one at a
time, a class merged each character into itself, an eval's captures went on as quadratic scans once
memory ran out, and the tokenizer and repeat/padEnd checked nothing within a token or a call;
`not stopped`: still running when the child was killed at 33 s):

| case | before, 1 s | before, 100 ms | after, 1 s | after, 100 ms |
|---|---|---|---|---|
| 20000 forward references, literal / RegExp | 10.3 / 9.6 time | | 0.012 / 0.009 ok | 0.009 / 0.009 ok |
| 40000 forward references, literal / RegExp | not stopped / not stopped | | 0.014 / 0.012 ok | 0.014 / 0.015 ok |
| 300000 forward references, literal | not stopped | | 0.072 ok | 0.046 ok |
| 100000 / 200000 alternatives, literal | 2.78 / 13.8 time | | 0.019 / 0.038 ok | 0.036 / 0.037 ok |
| 200000 alternatives /iu, literal / RegExp | 14.1 / 14.5 time | | 0.036 / 0.042 ok | 0.046 / 0.029 ok |
| 2 MB alternation, RegExp | not stopped | | 0.146 ok | 0.104 time |
| 100000 terms in a lookbehind | 0.84 ok | 0.77 time | 0.018 ok | 0.019 ok |
| a class of 65000 separate characters (46 s without a limit) | 1.00 time | 0.10 time | 0.076 ok | 0.072 ok |
| eval in 8 / 12 arrows over 60000 locals | 11.7 / 14.7 memory | | 0.19 / 0.22 memory | 0.109 / 0.109 time |
| 15 MiB string literal / template / identifier | 0.23 / 0.39 / 0.23 ok | 0.22 / 0.36 / 0.25 time | 0.28 / 0.42 / 0.18 ok | 0.102 / 0.101 / 0.103 time |
| 15 MiB regular-expression literal | 0.55 memory | 0.48 memory | 0.55 memory | 0.102 time |
| repeat of '1+' 2^23 times / padEnd to 2^24 | 0.14 / 0.19 ok | 0.139 / 0.200 time | 0.27 / 0.22 ok | 0.104 / 0.102 time |
| Function of a huge text | 0.19 memory | 0.188 time | 0.31 memory | 0.104 time |
| a 32768-character pattern searched for (`search`, matching polled only at backtracks) | 1.41-1.55 time | 1.46 time | 1.01 time | 0.101 time |
| JSON.stringify of 2 Mi control characters | | 0.57 time | 0.60 ok | 0.108 time |
| toLowerCase of 8 Mi characters | | 0.48 time | 0.39 ok | 0.105 time |
| decodeURIComponent of 2 Mi characters | | 0.22 time | 0.33 ok | 0.104 time |
| a replacement of 65536 `$<` (each looked for a `>` to the end) | | 13.9 time | 0.010 ok | 0.012 ok |

Native loops over a length the script states (`--only-loops`; seconds on the loaded machine, load
average about 31 on 8 cores). Each step now counts an operation; before, a loop over an object's
indices counted none and a call on a dense array one, so at any operation limit they ran to the time
limit (`Array.prototype.reverse.call({length: 2 ** 32})` 60 s at the default limits; measured at a
2 s limit before: `reverse` 2.00 s, `Array(2 ** 32 - 1).join()` 2.00 s):

| case | before, 1,000,000 operations | after, 1,000,000 operations | after, 1 s / 100 ms, operations unlimited |
|---|---|---|---|
| reverse, copyWithin, join, sort, shift, splice, slice, concat, unshift, indexOf, lastIndexOf, flat, map of Array(2^32 - 1) or an array-like | the time limit | 0.05 to 0.64 operations | x1.00 to x1.12 / x1.01 to x1.44 time |
| reverse, copyWithin, shift, slice, spreading, toSpliced of 2^17 elements, again and again | the time limit | 0.04 to 0.43 operations | x1.02 to x1.15 / x1.05 to x1.34 time |
| join of Array(2^32 - 1), JSON.stringify of it, toLocaleString of {length: 2^32 - 1} (60 s limit, operations unlimited) | 60 s memory (the issue's figure for join) | | 2.0 to 3.0 memory (0.9 unloaded) |

The last line gives the worst overrun ratio over all shapes and limits, the size cases included:

    .venv/bin/python bench/sandbox_builtins.py --time-limit-ms 1000 --limit-ms 1000 --limit-ms 100
    worst overrun ratio over all shapes: x1.31 (eval in 60000 statements of 30000 locals, 100 ms limit)

(x1.05 to x1.31 over runs on the loaded machine, always a 100 ms case ending 5 to 31 ms late; at
1 s, x1.02.) Before these patches: past x33 (the 40000 forward references were still running at
33 s), and x14 for the `$<` replacement at 100 ms.

Should a shape escape the engine's own checks, the host ends the script's worker process at its
backstop (the limit and a quarter of it, at least 100 ms): before the engine checked the regular
expression and eval shapes above, they ended there, 1.25 to 1.28 s at a 1 s limit and 0.20 to
0.21 s at 100 ms, all `JS_LIMIT_TIME`.
"""
import argparse
import os
import subprocess
import sys
import tempfile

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
    # Without a size (loops over a length that memory does not bound: NATIVE_LOOP_CASES).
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


def _locals(count, prefix="v"):
    return [f"{prefix}{i}" for i in range(count)]


def _closures(levels):
    names = _locals(60000)
    body = "return " + "+".join(names) + ";"
    for _ in range(levels):
        body = "() => {" + body + "}"
    return "function f(){ let " + ",".join(f"{v}=0" for v in names) + "; return " + body + "; }"


# Sources the compiler itself works hard on (before: minutes at a 1 s limit, the closure-variable
# resolution of nested functions about 3 s a level), and single native calls that took seconds on a
# loaded machine. Each runs once under --limit-ms; its overrun is seconds / limit.
LIMIT_CASES = {
    "closures of 60000 locals, 4 levels": lambda: _closures(4),
    "closures of 60000 locals, 20 levels": lambda: _closures(20),
    "closures of 60000 locals, 26 levels": lambda: _closures(26),
    "direct eval capturing 60000 locals": lambda: "function f(){ let " + ",".join(f"{v}=0" for v in _locals(60000))
                                                  + "; return () => eval('1'); }",
    "eval in 60000 statements of 30000 locals": lambda: "function f(){ let " + ",".join(
        f"{v}=0" for v in _locals(30000)) + "; " + "eval('1');" * 60000 + "}",
    "65535 strict parameters": lambda: "function f(" + ",".join(_locals(65535, "p")) + "){ return 1; }",
    "30000 private names": lambda: "class C {" + "".join(f"#p{i};" for i in range(30000)) + "}",
    "3000 private names read": lambda: "class C {" + "".join(f"#p{i} = {i};" for i in range(3000)) + " m() { return "
                                       + "+".join(f"this.#p{i}" for i in range(3000)) + "; } }",
    "one name in 30000 blocks": lambda: "function f(){ let " + ",".join(f"{v}=0" for v in _locals(30000)) + ";"
                                        + "{let a = v1;}" * 30000 + "}",
    "with block in Function code": lambda: "Function(" + repr("let " + ",".join(f"{v}=1" for v in _locals(30000))
                                                              + "; with ({}) { return " + "+".join(_locals(30000))
                                                              + "; }") + ")();",
    "deep nesting": lambda: "x = " + "[" * 100000 + "]" * 100000 + ";",
    "15 Mi empty statements": lambda: ";" * (15 << 20),
    "huge string literal": lambda: "let x = '" + "a" * (15 << 20) + "';",
    "huge array literal": lambda: "let x = [" + "1," * (7 << 20) + "];",
    "Function of a huge text": lambda: "Function('return ' + '1+'.repeat(1 << 23) + '1');",
    "normalize NFD, 2 Mi marks": lambda: "('x' + '\\u0301\\u0316'.repeat(1 << 20)).normalize('NFD');",
    "normalize NFC, 2 Mi marks": lambda: "('x' + '\\u0301\\u0316'.repeat(1 << 20)).normalize('NFC');",
    "localeCompare, 1 Mi marks": lambda: "const s = 'x' + '\\u0301'.repeat(1 << 20); s.localeCompare(s + 'a');",
    "BigInt 3n**600000n / 7n**100000n": lambda: "3n ** 600000n / 7n ** 100000n;",
    "BigInt division in a loop": lambda: "const a = 3n ** 600000n, b = 7n ** 100000n; for (;;) a / b;",
    "BigInt of 300000 digits": lambda: "BigInt('9'.repeat(300000));",
}

# Regular expressions the compiler works hard on, as a literal (compiled while the script is parsed)
# and through the constructor, and a direct eval that makes every enclosing function capture every
# local: the regular-expression compiler rescanned the pattern at each forward named reference and
# moved the code compiled so far at each `|` (quadratic), and the eval's captures ended in quadratic
# scans once memory ran out, with no stop check between them.
def _forward_references(count, literal=True, flags=""):
    pattern = "\\k<g>" * count + "(?<g>a)"
    return f"/{pattern}/{flags};" if literal else f"new RegExp('\\\\k<g>'.repeat({count}) + '(?<g>a)', '{flags}');"


def _alternatives(count, literal=True, flags=""):
    return f"/{'a|' * count}b/{flags};" if literal else f"new RegExp('a|'.repeat({count}) + 'b', '{flags}');"


def _eval_in_arrows(levels):
    body = "eval('1')"
    for _ in range(levels):
        body = "() => " + body
    return "function f(){ let " + ",".join(f"{v}=0" for v in _locals(60000)) + "; return " + body + "; }"


LIMIT_CASES.update({
    "20000 forward references, literal": lambda: _forward_references(20000),
    "20000 forward references, RegExp": lambda: _forward_references(20000, literal=False),
    "40000 forward references, literal": lambda: _forward_references(40000),
    "40000 forward references, RegExp": lambda: _forward_references(40000, literal=False),
    "300000 forward references, literal": lambda: _forward_references(300000),
    "100000 alternatives, literal": lambda: _alternatives(100000),
    "200000 alternatives, literal": lambda: _alternatives(200000),
    "200000 alternatives /iu, literal": lambda: _alternatives(200000, flags="iu"),
    "200000 alternatives /iu, RegExp": lambda: _alternatives(200000, literal=False, flags="iu"),
    "2 MB alternation, RegExp": lambda: _alternatives(1 << 20, literal=False),
    "100000 terms in a lookbehind": lambda: "/(?<=" + "a" * 100000 + ")b/;",
    "a class of 65000 separate characters": lambda: "let s = ''; for (let i = 0; i < 65000; i++)"
                                                    " s += String.fromCodePoint(0x10000 + 2 * ((i * 7919) % 65000));"
                                                    " new RegExp('[' + s + ']', 'u');",
    "15 MiB template": lambda: "let x = `" + "a" * (15 << 20) + "`;",
    "15 MiB identifier": lambda: "let " + "a" * (15 << 20) + " = 1;",
    "15 MiB regular-expression literal": lambda: "let x = /" + "a" * (15 << 20) + "/;",
    "15 MiB of spaces": lambda: " " * (15 << 20) + "1;",
    "repeat of a 2-character string 2^23 times": lambda: "'1+'.repeat(1 << 23);",
    "padEnd to 2^24 characters": lambda: "'a'.padEnd(1 << 24, 'bc');",
    "eval in 8 arrows over 60000 locals": lambda: _eval_in_arrows(8),
    "eval in 12 arrows over 60000 locals": lambda: _eval_in_arrows(12),
    "a 32768-character pattern searched for": lambda: "'a'.repeat(65536).search('a'.repeat(32768) + 'b');",
    "JSON.stringify of 2 Mi control characters": lambda: "JSON.stringify('\\u0001'.repeat(1 << 21));",
    "toLowerCase of 8 Mi characters": lambda: "'\\u00c9'.repeat(1 << 23).toLowerCase();",
    "decodeURIComponent of 2 Mi characters": lambda: "decodeURIComponent('%C3%A9'.repeat(1 << 21));",
    "a replacement of 65536 `$<`": lambda: "'ab'.replace(/(?<x>a)/, '$<'.repeat(1 << 16));",
})


# Native loops over a length the script states (an object's indices, a dense array's elements called
# again and again): each step counts an operation. Run once at the default 1,000,000 operations (the
# time limit far off) and at each --limit-ms with operations unlimited.
DENSE = "const a = 'x'.repeat(1 << 17).split('');"
NATIVE_LOOP_CASES = {
    "reverse of {length: 2^32}": "Array.prototype.reverse.call({length: 2 ** 32});",
    "reverse of Array(2^32 - 1)": "Array(2 ** 32 - 1).reverse();",
    "copyWithin of Array(2^32 - 1)": "Array(2 ** 32 - 1).copyWithin(0, 1);",
    "join of Array(2^32 - 1)": "Array(2 ** 32 - 1).join('');",
    "splice of Array(2^32 - 1)": "Array(2 ** 32 - 1).splice(0, 1);",
    "lastIndexOf of an array-like": "Array.prototype.lastIndexOf.call({length: 2 ** 53 - 1}, 1);",
    "sort of Array(2^32 - 1)": "Array(2 ** 32 - 1).sort();",
    "shift of Array(2^32 - 1)": "Array(2 ** 32 - 1).shift();",
    "splice inserting into an array-like": "Array.prototype.splice.call({length: 2 ** 53 - 2}, 0, 0, 1);",
    "slice of an array-like": "Array.prototype.slice.call({length: 2 ** 53 - 1}, 0, 2 ** 32 - 1);",
    "concat of an array-like": "[].concat({[Symbol.isConcatSpreadable]: true, length: 2 ** 53 - 2});",
    "unshift of an array-like": "Array.prototype.unshift.call({length: 2 ** 53 - 2}, 1);",
    "indexOf of an array-like": "Array.prototype.indexOf.call({length: 2 ** 53 - 1}, 1);",
    "flat of an array-like": "Array.prototype.flat.call({length: 2 ** 53 - 1});",
    "map of an array-like": "Array.prototype.map.call({length: 2 ** 32 - 1}, x => 0);",
    "an iterator dropping 2^53 values": "Array.prototype.values.call({length: 2 ** 53 - 1}).drop(2 ** 53 - 3).next();",
    "reverse of 2^17 elements, again and again": DENSE + "for (;;) a.reverse();",
    "copyWithin of 2^17 elements, again and again": DENSE + "for (;;) a.copyWithin(0, 1);",
    "shift of 2^17 elements, again and again": DENSE + "for (;;) { a.shift(); a.push(1); }",
    "slice of 2^17 elements, again and again": DENSE + "for (;;) a.slice();",
    "spreading 2^17 elements, again and again": DENSE + "for (;;) [...a];",
    "toSpliced of 2^17 elements, again and again": DENSE + "for (;;) a.toSpliced(0, 1);",
}
# Loops that append to a string they can no longer grow: a refused allocation ends the call. Run at a
# 60 s limit, operations unlimited (before: they went on to the time limit).
ALLOCATION_CASES = {
    "join of Array(2^32 - 1) with commas": "Array(2 ** 32 - 1).join();",
    "JSON.stringify of Array(2^32 - 1)": "JSON.stringify(Array(2 ** 32 - 1));",
    "toLocaleString of {length: 2^32 - 1}": "Array.prototype.toLocaleString.call({length: 2 ** 32 - 1});",
}


def measure(text, time_limit_ms, operations=10**15):
    """(seconds, outcome) of one compile of `text` in a child process."""
    with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as file:
        file.write(text)
    code = f"""
import resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, (3_000_000_000, 3_000_000_000))
import quillmar_engine as q
import _quillmar_testing as t
source = q.ProgramSource.from_javascript("bench.js", open({file.name!r}).read())
snapshot = q.ProgramRegistryBuilder().build()
started = time.monotonic()
try:
    t.compile_with_limits(snapshot, source, time_ms={time_limit_ms}, operations={operations})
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
    finally:
        os.unlink(file.name)
    if done.returncode != 0:
        last = done.stderr.strip().splitlines()[-1:] or [f"exit status {done.returncode}"]
        return float("nan"), "crashed: " + last[0]
    seconds, outcome = done.stdout.split()
    return float(seconds), outcome


def measure_case(case, size, time_limit_ms):
    text = "let r;\n" + CASES[case].replace("@N", str(size)) + "\nprogram({steps: [output(String(r))]});"
    return measure(text, time_limit_ms)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="sizes 2^12 and 2^16 only")
    parser.add_argument("--time-limit-ms", type=int, default=8000)
    parser.add_argument("--limit-ms", type=int, action="append", help="time limits of the limit cases (1000, 100)")
    parser.add_argument("--case", action="append", help="run only these cases")
    parser.add_argument("--only-limits", action="store_true", help="run the limit cases only")
    parser.add_argument("--only-loops", action="store_true", help="run the native loop cases only")
    args = parser.parse_args()
    sizes = [1 << 12, 1 << 16] if args.quick else [1 << 12, 1 << 16, 1 << 18, 1 << 19]
    chosen = args.case or list(CASES) + list(LIMIT_CASES) + list(NATIVE_LOOP_CASES) + list(ALLOCATION_CASES)
    worst = (0.0, "", 0)  # the largest seconds / limit, of any shape and limit
    for case in [c for c in chosen if c in CASES and not (args.only_limits or args.only_loops)]:
        for size in sizes if "@N" in CASES[case] else [0]:
            seconds, outcome = measure_case(case, size, args.time_limit_ms)
            worst = max(worst, (seconds * 1000 / args.time_limit_ms, case, args.time_limit_ms))
            shown = f"2^{size.bit_length() - 1}" if size else "-"
            print(f"{case:32} {shown:5} {seconds:8.3f}  {outcome}", flush=True)
            if outcome != "ok":
                break
    for case in [c for c in chosen if c in NATIVE_LOOP_CASES and not args.only_limits]:
        text = NATIVE_LOOP_CASES[case] + "\nprogram({steps: [output(1)]});"
        seconds, outcome = measure(text, 60000, operations=1000000)
        print(f"{case:46} 1,000,000 operations {seconds:8.3f} s  {outcome}", flush=True)
        for limit in args.limit_ms or [1000, 100]:
            seconds, outcome = measure(text, limit)
            print(f"{case:46} {limit:6} ms {seconds:8.3f} s  x{seconds * 1000 / limit:5.2f}  {outcome}", flush=True)
            worst = max(worst, (seconds * 1000 / limit, case, limit))
    for case in [c for c in chosen if c in ALLOCATION_CASES and not args.only_limits]:
        seconds, outcome = measure(ALLOCATION_CASES[case] + "\nprogram({steps: [output(1)]});", 60000)
        print(f"{case:46} 60000 ms {seconds:8.3f} s  {outcome}", flush=True)
    for case in [c for c in chosen if c in LIMIT_CASES and not args.only_loops]:
        text = LIMIT_CASES[case]() + "\nprogram({steps: [output(1)]});"
        for limit in args.limit_ms or [1000, 100]:
            seconds, outcome = measure(text, limit)
            print(f"{case:40} {len(text) / 1e6:6.2f} MB {limit:6} ms {seconds:8.3f} s  x{seconds * 1000 / limit:5.2f}  "
                  f"{outcome}", flush=True)
            worst = max(worst, (seconds * 1000 / limit, case, limit))
    if worst[1]:
        print(f"worst overrun ratio over all shapes: x{worst[0]:.2f} ({worst[1]}, {worst[2]} ms limit)")


if __name__ == "__main__":
    main()
