"""Built-ins of the program sandbox stay within the script's limits: no native call runs past them,
whatever its inputs, and the string search keeps the results of the language's own."""
import json

import pytest

from tests.program.program_helpers import js

WORST = "const s = 'a'.repeat(1 << 19), t = 'a'.repeat(1 << 18) + 'b';"
WIDE = "const s = '\\u0101'.repeat(1 << 19), t = '\\u0101'.repeat(1 << 18) + 'b';"

# A needle that matches the haystack everywhere but at its last unit: a search that compares it again
# at every position runs 2^37 comparisons in one native call.
LINEAR = {
    "indexOf": (WORST + "r = s.indexOf(t);", -1),
    "indexOf of 16-bit units": (WIDE + "r = s.indexOf(t);", -1),
    "indexOf from a position": (WORST + "r = s.indexOf(t.slice(0, -1), 5);", 5),
    "includes": (WORST + "r = s.includes(t);", False),
    "lastIndexOf": (WORST + "r = s.lastIndexOf(t);", -1),
    "lastIndexOf of 16-bit units": (WIDE + "r = s.lastIndexOf(t);", -1),
    "lastIndexOf from a position": (WORST + "r = s.lastIndexOf(t.slice(0, -1), 7);", 7),
    "split": (WORST + "r = s.split(t).length;", 1),
    "replace": (WORST + "r = s.replace(t, 'x').length;", 1 << 19),
    "replaceAll": (WORST + "r = s.replaceAll(t, 'x').length;", 1 << 19),
    "startsWith": (WORST + "r = s.startsWith(s.slice(1) + 'b');", False),
    # A run of 2^19 combining marks that canonical ordering must sort.
    "normalize": ("r = ('x' + '\\u0301\\u0316'.repeat(1 << 18)).normalize('NFD') === "
                  "'x' + '\\u0316'.repeat(1 << 18) + '\\u0301'.repeat(1 << 18);", True),
    "localeCompare": ("const s = 'x' + '\\u0301\\u0316'.repeat(1 << 18); r = s.localeCompare(s + 'y');", -1),
}


@pytest.mark.parametrize("name", list(LINEAR))
def test_string_search_ends_within_a_short_time_limit(q, testing, name):
    text, expected = LINEAR[name]
    # A search slower than linear would meet the time limit and fail the compile.
    bundle = testing.compile_with_limits(q.ProgramRegistryBuilder().build(),
                                         js(q, "let r;\n" + text + "\nprogram({steps: [output(r)]});"), time_ms=2000)
    assert json.loads(bundle.serialize_canonical())["steps"][0]["value"] == expected


# Native calls each of whose steps may cost as much as the longest string or BigInt: they end at the
# time limit (loops over a length the script states: test_sandbox_native_loops.py).
STOPPED = {
    # 2^20 comparisons of strings that differ only at their 2^21st unit.
    "sort of long strings": "const s = 'a'.repeat(1 << 21), t = s.slice(1) + 'b';\n"
                            "const a = []; for (let i = 0; i < 1 << 16; i++) a.push(i & 1 ? s : t); a.sort();",
    # The decimal text of the largest BigInt: seconds of divisions.
    "BigInt toString": "(2n ** 1048000n - 1n).toString();",
}


@pytest.mark.parametrize("name", list(STOPPED))
def test_native_calls_over_long_values_end_at_the_time_limit(q, testing, name):
    limit_ms = 500 if name == "BigInt toString" else 2000
    # Unstopped, each would run for hours, past the test's time limit.
    with pytest.raises(RuntimeError, match="\nJS_LIMIT_TIME flow.js"):
        testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, STOPPED[name]), time_ms=limit_ms,
                                    operations=10**15)


# Native loops whose every step compares elements that may be as long as memory allows: 2^19
# references to an 8 MiB string compared one by one (minutes), or a key list checked for repeats
# against itself (quadratic). They end at the time limit and leave the process sound.
LONG = "const s = 'a'.repeat(1 << 23), t = s.slice(1) + 'b'; const a = Array(1 << 19).fill(t);\n"
COMPARING = {
    "indexOf": LONG + "a.indexOf(s);",
    "includes": LONG + "a.includes(s);",
    "lastIndexOf": LONG + "a.lastIndexOf(s);",
    "indexOf from a position": LONG + "a.indexOf(s, 1);",
    "JSON.stringify with a key list": "JSON.stringify({}, Array.from({length: 1 << 20}, (_, i) => i));",
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name", list(COMPARING))
def test_element_comparisons_end_at_the_time_limit(q, testing, name):
    with pytest.raises(RuntimeError) as raised:
        testing.compile_with_limits(q.ProgramRegistryBuilder().build(),
                                    js(q, COMPARING[name] + "\nprogram({steps: [output(1)]});"), time_ms=2000,
                                    operations=10**15)
    line = COMPARING[name].count("\n") + 1
    assert str(raised.value).split("\n")[1:] == [f"JS_LIMIT_TIME flow.js:{line}: the script ran longer than 2000 ms"]
    again = testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, "program({steps: [output(2)]});"))
    assert json.loads(again.serialize_canonical())["steps"][0]["value"] == 2


# A concatenation is kept as its parts (a rope); doubling one makes 2^29 units in a few bytes. As a
# Map key it is stored in one piece, so its memory is counted and no resize hashes it again.
def test_a_map_key_made_of_huge_concatenations_is_held_as_its_text(q, testing):
    text = ("let x = 'a'.repeat(1 << 20); for (let i = 0; i < 9; i++) x = x + x;\n"
            "const m = new Map(); for (let i = 0; i < 9; i++) m.set(x + i, i);\nprogram({steps: [output(1)]});")
    with pytest.raises(RuntimeError) as raised:
        testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, text), operations=10**15)
    assert str(raised.value).split("\n")[1:] == [
        "JS_LIMIT_MEMORY flow.js:2: the script needed more than 33554432 bytes of memory"]
    # Looking one up is no work: it is longer than any key the table holds (hashing it takes seconds).
    text = ("let x = 'a'.repeat(1 << 20); for (let i = 0; i < 9; i++) x = x + x;\n"
            "const m = new Map([['a', 1]]), s = new Set(['b']); let n = 0;\n"
            "for (let i = 0; i < 20; i++) n += m.has(x + i) + s.has(x + i) + (m.get(x) !== undefined);\n"
            "program({steps: [output([n, m.has('a'), s.has('b')])]});")
    bundle = testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, text), time_ms=2000)
    assert json.loads(bundle.serialize_canonical())["steps"][0]["value"] == [0, True, True]


def test_map_keys_match_whether_concatenated_or_not(q, testing):
    # Enough keys for the table to have many buckets; 8-bit and 16-bit text.
    text = r"""
const found = [];
for (const [a, b] of [["x".repeat(5000), "y".repeat(5000)], ["\u0101".repeat(3000), "z".repeat(7000)]]) {
  const joined = a + b, flat = JSON.parse(JSON.stringify(joined)), longer = a + (b + a);
  const m = new Map(), n = new Map(), s = new Set();
  for (let i = 0; i < 100; i++) { m.set(i, i); n.set(i, i); s.add(i); }
  m.set(joined, "m"); n.set(flat, "n"); s.add(longer);
  found.push(m.get(flat), n.get(joined), n.get(a + b), m.has(joined), s.has(JSON.parse(JSON.stringify(longer))),
             s.has(a + b + a), new Set([flat]).has(joined));
}
program({steps: [output(found)]});
"""
    bundle = testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, text))
    assert json.loads(bundle.serialize_canonical())["steps"][0]["value"] == ["m", "n", "n", True, True, True, True] * 2


def test_canonical_ordering_keeps_the_order_of_equal_classes(q, testing):
    # Combining marks of known classes in random runs, short and long: NFD sorts each run by class,
    # keeping the order of marks of one class.
    text = r"""
const marks = [["\u0300", 230], ["\u0301", 230], ["\u0316", 220], ["\u0317", 220], ["\u0327", 202],
               ["\u0328", 202], ["\u0334", 1], ["\u05b0", 10], ["\u0345", 240]];
let seed = 7;
const next = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
const fails = [];
for (const length of [1, 2, 5, 31, 32, 33, 64, 100, 1000, 5000]) {
  for (let k = 0; k < 20; k++) {
    const run = Array.from({length}, () => marks[next(marks.length)]);
    const s = "x" + run.map((m) => m[0]).join("") + "y" + run.map((m) => m[0]).reverse().join("");
    const sorted = (r) => r.slice().sort((a, b) => a[1] - b[1]).map((m) => m[0]).join("");
    const want = "x" + sorted(run) + "y" + sorted(run.slice().reverse());
    if (s.normalize("NFD") !== want && fails.length < 5) fails.push(length);
  }
}
program({steps: [output(fails)]});
"""
    bundle = testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, text), operations=10**9)
    assert json.loads(bundle.serialize_canonical())["steps"][0]["value"] == []


# The search's results against the language's definition, written with slices and comparisons only:
# fixed cases, then strings drawn from small alphabets of 8-bit, 16-bit and surrogate units.
SEMANTICS = r"""
const toInt = (v) => { const n = Math.trunc(+v); return n !== n ? 0 : n; };
const clamp = (v, lo, hi) => v < lo ? lo : v > hi ? hi : v;
const at = (s, t, i) => s.slice(i, i + t.length) === t;
function indexOf(s, t, pos) {
  for (let i = clamp(toInt(pos), 0, s.length); i + t.length <= s.length; i++) if (at(s, t, i)) return i;
  return -1;
}
function lastIndexOf(s, t, pos) {
  const n = +pos;
  const start = clamp(n !== n ? Infinity : toInt(n), 0, s.length);
  for (let i = Math.min(start, s.length - t.length); i >= 0; i--) if (at(s, t, i)) return i;
  return -1;
}
function split(s, t) {
  if (t.length === 0) return s.length === 0 ? [] : Array.from({length: s.length}, (_, i) => s[i]);
  const out = [];
  let from = 0;
  for (let i = indexOf(s, t, 0); i >= 0; i = indexOf(s, t, from)) { out.push(s.slice(from, i)); from = i + t.length; }
  out.push(s.slice(from));
  return out;
}
function replaceAll(s, t, by) {
  const out = [];
  let from = 0, i = indexOf(s, t, 0);
  while (i >= 0) {
    out.push(s.slice(from, i), by);
    from = i + t.length;
    const next = i + Math.max(t.length, 1);
    i = next > s.length ? -1 : indexOf(s, t, next);
  }
  out.push(s.slice(from));
  return out.join("");
}
const positions = [undefined, null, NaN, -Infinity, -1, -0, 0, 0.5, 1, 2, "3", 4.9, 7, 13, 40, Infinity, true];
const fails = [];
function check(s, t) {
  for (const pos of positions) {
    const cases = [["indexOf", s.indexOf(t, pos), indexOf(s, t, pos)],
                   ["lastIndexOf", s.lastIndexOf(t, pos), lastIndexOf(s, t, pos)],
                   ["includes", s.includes(t, pos), indexOf(s, t, pos) >= 0]];
    for (const [what, got, want] of cases)
      if (got !== want && fails.length < 20) fails.push([what, s, t, String(pos), got, want]);
  }
  const cases = [["split", s.split(t).join("|"), split(s, t).join("|")],
                 ["replace", s.replace(t, "<$&>"), indexOf(s, t, 0) < 0 ? s :
                     s.slice(0, indexOf(s, t, 0)) + "<" + t + ">" + s.slice(indexOf(s, t, 0) + t.length)],
                 ["replaceAll", s.replaceAll(t, "#"), replaceAll(s, t, "#")],
                 ["indexOf()", s.indexOf(), indexOf(s, "undefined", 0)]];
  for (const [what, got, want] of cases)
    if (got !== want && fails.length < 20) fails.push([what, s, t, "", got, want]);
}
const fixed = [["", ""], ["abc", ""], ["", "a"], ["abc", "abc"], ["abc", "abcd"], ["aaaa", "aa"],
               ["abababc", "ababc"], ["undefined!", "undefined"], ["\u00e9t\u00e9", "t\u00e9"],
               ["x\u4e2dy\u4e2d", "\u4e2d"], ["a\ud83d\ude00b\ud83d\ude00", "\ude00"], ["\ud83d\ude00", "\ud83d"],
               ["\u0101a\u0101a", "a"], ["abc", "\u0161"]];
for (const [s, t] of fixed) check(s, t);
let seed = 12345;
const next = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
const alphabets = [["a", "b"], ["a", "b", "c"], ["a", "\u0101"], ["\u4e2d", "\u0101", "a"], ["\ud83d", "\ude00", "a"]];
for (let k = 0; k < 3000; k++) {
  const units = alphabets[k % alphabets.length];
  const word = (n) => { let w = ""; for (let i = 0; i < n; i++) w += units[next(units.length)]; return w; };
  const s = word(next(14));
  const t = next(3) === 0 ? s.slice(next(s.length + 1), next(s.length + 1)) : word(next(6));
  check(s, t);
}
program({steps: [output(fails)]});
"""


def test_string_search_keeps_the_results_of_the_language(q, testing):
    bundle = testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, SEMANTICS), operations=10**9)
    assert json.loads(bundle.serialize_canonical())["steps"][0]["value"] == []


# Regular expressions keep the language's results where the compiler's work changed: named
# back-references written before their group, the order of alternatives (also in lookbehinds, whose
# terms are compiled in reverse), case folding under /i and /iu, and classes of many ranges.
# Each row: pattern, flags, input, what exec returns ([index, match, ...captures] or null).
REGEXPS = [
    ("\\k<g>(?<g>a)\\k<g>", "", "aa", [0, "aa", "a"]),
    ("\\k<g>(?<g>a)", "u", "a", [0, "a", "a"]),
    ("(?<g>a)|\\k<g>b", "", "b", [0, "b", None]),
    ("\\k<x>\\k<y>(?<x>a)(?<y>b)\\k<x>", "", "aba", [0, "aba", "a", "b"]),
    ("(?<y>a)|(?<y>b)", "", "b", [0, "b", None, "b"]),
    ("a|ab", "", "abc", [0, "a"]),
    ("ab|a", "", "abc", [0, "ab"]),
    ("(a|ab)(c|bcd)(d*)", "", "abcd", [0, "abcd", "a", "bcd", ""]),
    ("(?:a|b|c)+?d", "", "cbad", [0, "cbad"]),
    ("x(a||b)y", "", "xy", [0, "xy", ""]),
    ("(?<=\\$|€)\\d+", "", "cost €42", [6, "42"]),
    ("(?<=(\\d+)(\\d+))$", "", "1053", [4, "", "1", "053"]),
    ("(?<!a|b)c", "", "abcxc", [4, "c"]),
    ("(?<=a(?:b|cd)e)f", "", "acdef", [4, "f"]),
    ("\\u212a", "iu", "k", [0, "k"]),
    ("\\u212a", "i", "k", None),
    ("[a-z]", "iu", "\u017f", [0, "\u017f"]),
    ("[a-z]", "i", "\u017f", None),
    ("\\w", "iu", "\u017f", [0, "\u017f"]),
    ("Σ", "iu", "ς", [0, "ς"]),
    ("[^\\W]", "iu", "\u212a", [0, "\u212a"]),
    ("[\\u0100\\u0102\\u0104-\\u0106z]+", "", "\u0101\u0100\u0102\u0105z\u0103", [1, "\u0100\u0102\u0105z"]),
    ("[\\u{1F600}-\\u{1F602}\\u{1F604}]+", "u", "\U0001F603\U0001F600\U0001F604\U0001F601",
     [2, "\U0001F600\U0001F604\U0001F601"]),
    ("[\\p{Lu}&&\\p{Script=Greek}]+", "v", "aΣΩb", [1, "ΣΩ"]),
]


def test_regular_expressions_keep_the_results_of_the_language(q, testing):
    text = "const cases = " + json.dumps([row[:3] for row in REGEXPS]) + """;
const found = cases.map(([p, f, s]) => {
  const m = new RegExp(p, f).exec(s);
  return m === null ? null : [m.index, ...Array.from(m, (x) => x === undefined ? null : x)];
});
// The same patterns written as literals, compiled while the script is parsed.
const literal = [/\\k<g>(?<g>a)\\k<g>/.exec("aa")[1], /(a|ab)(c|bcd)(d*)/.exec("abcd")[2],
                 /(?<=(\\d+)(\\d+))$/.exec("1053")[2]];
program({steps: [output([found, literal])]});
"""
    bundle = testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, text))
    found, literal = json.loads(bundle.serialize_canonical())["steps"][0]["value"]
    assert found == [row[3] for row in REGEXPS]
    assert literal == ["a", "bcd", "053"]


def test_a_class_of_many_separate_characters_matches_each(q, testing):
    # 65,000 ranges in one class (its limit), in an order that made each merge copy the class.
    text = r"""
let s = '';
for (let i = 0; i < 65000; i++) s += String.fromCodePoint(0x10000 + 2 * ((i * 7919) % 65000));
const r = new RegExp('^[' + s + ']+$', 'u');
program({steps: [output([r.test(s), r.test('\u{10002}\u{10000}'), r.test('\u{10001}'),
                         r.test('\u{10000}\u{2FBCE}')])]});
"""
    bundle = testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, text), time_ms=10000,
                                         operations=10**9)
    assert json.loads(bundle.serialize_canonical())["steps"][0]["value"] == [True, True, False, True]


# The replacement text's `$<name>` keeps the language's results where `>` is missing: each `$<`
# looked for its `>` to the end of the text (`'$<'.repeat(1 << 16)`: 14 s). Each row: the pattern
# ("a" as a string, or a regular expression with or without named groups), the replacement, and
# what `'aXb'.replace(pattern, replacement)` gives.
REPLACEMENTS = [
    ("/(?<x>a)/", "[$<x>]", "[a]Xb"),
    ("/(?<x>a)/", "$<x", "$<xXb"),
    ("/(?<x>a)/", "$<$<x>", "Xb"),
    ("/(?<x>a)/", "$<x$<x>", "Xb"),
    ("/(?<x>a)/", "$<$<", "$<$<Xb"),
    ("/(?<x>a)/", "$<x>$<", "a$<Xb"),
    ("/(?<x>a)/", "$<$<x>$<x>", "aXb"),
    ("/(a)/", "$<x>", "$<x>Xb"),
    ("'a'", "$<x>$$", "$<x>$Xb"),
]


def test_replacement_patterns_keep_the_results_of_the_language(q, testing):
    found = ", ".join(f"'aXb'.replace({pattern}, {json.dumps(replacement)})" for pattern, replacement, _ in REPLACEMENTS)
    text = (f"const found = [{found}];\nconst long = 'ab'.replace(/(?<x>a)/, '$<'.repeat(1 << 16)).length;\n"
            "program({steps: [output([found, long])]});")
    bundle = testing.compile_with_limits(q.ProgramRegistryBuilder().build(), js(q, text), time_ms=1000,
                                         operations=10**12)
    assert json.loads(bundle.serialize_canonical())["steps"][0]["value"] == [[r[2] for r in REPLACEMENTS],
                                                                             2 * 65536 + 1]
