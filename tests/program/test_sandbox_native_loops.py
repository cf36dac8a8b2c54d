"""Native loops over a length the script states count an operation a step, as the same loop written in
the script does: over an object's indices ({length: 2 ** 53 - 1}, Array(2 ** 32 - 1)) or over the
elements of a dense array, called again and again. They end at the operation limit, and at the time
limit when operations are not limited, stopped by the engine itself: its diagnostic names the line,
the host's backstop (the limit and a quarter of it) names none. A refused allocation ends the call
at once, whatever loop it was in."""
import time

import pytest

LIKE = "{length: 2 ** 53 - 1}"
HUGE = "Array(2 ** 32 - 1)"
DENSE = "const a = 'x'.repeat(1 << 17).split('');\n"  # 2^17 elements, made in one call
NATIVE_LOOPS = {
    "reverse": "Array.prototype.reverse.call({length: 2 ** 32});",
    "reverse of Array(2^32 - 1)": f"{HUGE}.reverse();",
    "copyWithin": f"{HUGE}.copyWithin(0, 1);",
    "indexOf": f"Array.prototype.indexOf.call({LIKE}, 1);",
    "lastIndexOf": f"Array.prototype.lastIndexOf.call({LIKE}, 1);",
    "includes": f"Array.prototype.includes.call({LIKE}, 1);",
    "join": f"{HUGE}.join('');",
    "sort": f"{HUGE}.sort();",
    "splice": f"{HUGE}.splice(0, 1);",
    "splice inserting": "Array.prototype.splice.call({length: 2 ** 53 - 2}, 0, 0, 1);",
    "slice": f"Array.prototype.slice.call({LIKE}, 0, 2 ** 32 - 1);",
    "concat": "[].concat({[Symbol.isConcatSpreadable]: true, length: 2 ** 53 - 2});",
    "shift": f"{HUGE}.shift();",
    "unshift": "Array.prototype.unshift.call({length: 2 ** 53 - 2}, 1);",
    "flat": f"Array.prototype.flat.call({LIKE});",
    "flatMap": f"Array.prototype.flatMap.call({LIKE}, x => x);",
    "every": f"Array.prototype.every.call({LIKE}, x => false);",
    "map": "Array.prototype.map.call({length: 2 ** 32 - 1}, x => 0);",
    "reduceRight": f"Array.prototype.reduceRight.call({LIKE}, (a, x) => 0, 0);",
    "findLastIndex": f"Array.prototype.findLastIndex.call({LIKE}, x => false);",
    "an iterator dropping its values": f"Array.prototype.values.call({LIKE}).drop(2 ** 53 - 3).next();",
    "reverse of a dense array": DENSE + "for (;;) a.reverse();",
    "copyWithin of a dense array": DENSE + "for (;;) a.copyWithin(0, 1);",
    "shift of a dense array": DENSE + "for (;;) { a.shift(); a.push(1); }",
    "unshift of a dense array": DENSE + "for (;;) { a.unshift(1); a.pop(); }",
    "splice of a dense array": DENSE + "for (;;) a.splice(1, 1, 'x');",
    "slice of a dense array": DENSE + "for (;;) a.slice();",
    "spreading a dense array": DENSE + "for (;;) [...a];",
    "with, toReversed, toSorted, toSpliced": DENSE + "for (;;) { a.with(0, 1); a.toReversed(); a.toSorted(); "
                                                     "a.toSpliced(0, 1); }",
    "indexOf of a dense array": DENSE + "for (;;) a.indexOf(0);",
}
# Long enough that the host's backstop (a quarter of the limit past it) leaves the engine's own stop,
# the freeing of the script's heap and the reply room on a loaded machine (stalls of a few hundred
# milliseconds were seen at a load of 4 threads a core).
TIME_LIMIT_MS = 2000
BACKSTOP_S = 0.5
LOAD_MARGIN_S = 1.0  # the machine may be loaded


def failure(q, testing, text, **limits):
    """(the first diagnostic line of the compile's RuntimeError, seconds it took)."""
    started = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        testing.compile_with_limits(q.ProgramRegistryBuilder().build(),
                                    q.ProgramSource.from_javascript("flow.js", text), **limits)
    return str(raised.value).split("\n")[1], time.monotonic() - started


@pytest.mark.parametrize("limit", ["operations", "time"])
@pytest.mark.parametrize("name", list(NATIVE_LOOPS))
def test_a_native_loop_ends_at_the_operation_limit_or_the_time_limit(q, testing, name, limit):
    text = NATIVE_LOOPS[name] + "\nprogram({steps: [output(1)]});"
    loop_line = text.count("\n")
    if limit == "operations":
        # The default 1,000,000 operations; uncounted, the loop would run to the 20 s time limit.
        line, _ = failure(q, testing, text, time_ms=20000)
        assert line.startswith(f"JS_LIMIT_OPERATIONS flow.js:{loop_line}: "), line
    else:
        line, seconds = failure(q, testing, text, time_ms=TIME_LIMIT_MS, operations=10**15)
        assert line.startswith(f"JS_LIMIT_TIME flow.js:{loop_line}: "), line
        assert seconds < TIME_LIMIT_MS / 1000 + BACKSTOP_S + LOAD_MARGIN_S


# Loops that append to a result they can no longer grow: before, they went on after the refusal and
# ended only at the time limit (Array(2 ** 32 - 1).join() ran the whole 60 s).
ALLOCATING = {
    "join": f"{HUGE}.join();",
    "join with a separator": f"{HUGE}.join('--');",
    "JSON.stringify": f"JSON.stringify({HUGE});",
    "toLocaleString": "Array.prototype.toLocaleString.call({length: 2 ** 32 - 1});",
    "String.raw": "String.raw({raw: {length: 2 ** 32 - 1}});",
    "fill": f"Array.prototype.fill.call({LIKE}, 0, 2 ** 53 - 2 ** 40);",
    "join caught, then a script loop": f"try {{ {HUGE}.join(); }} catch (e) {{}}\nfor (;;) {{}}",
}


@pytest.mark.parametrize("name", list(ALLOCATING))
def test_a_refused_allocation_ends_the_call_at_once(q, testing, name):
    time_limit_s = 20
    line, seconds = failure(q, testing, ALLOCATING[name] + "\nprogram({steps: [output(1)]});",
                            time_ms=time_limit_s * 1000, operations=10**15)
    assert line.startswith("JS_LIMIT_MEMORY flow.js:1: "), line
    # Filling the 32 MiB takes about a second; the time limit is far off.
    assert seconds < time_limit_s / 2
