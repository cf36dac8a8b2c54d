"""Round trip of a ~1 MB JSON-shaped value through the engine's JSON value, beside the stdlib's.

Run: .venv/bin/python bench/json_convert.py [repeats]
"""
import json
import random
import sys
import time

from quillmar_engine import ChatTool


def make_value(target_bytes=1_000_000, seed=1):
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "theta", "kappa", "lambda", "omega"]

    def leaf():
        kind = rng.randrange(4)
        if kind == 0:
            return rng.randrange(-10**9, 10**9)
        if kind == 1:
            return rng.random() * 1000
        if kind == 2:
            return " ".join(rng.choice(words) for _ in range(rng.randrange(1, 8)))
        return rng.choice([True, False, None])

    def record(depth):
        if depth == 0:
            return leaf()
        if rng.random() < 0.5:
            return {f"{rng.choice(words)}_{i}": record(depth - 1) for i in range(rng.randrange(2, 6))}
        return [record(depth - 1) for _ in range(rng.randrange(2, 6))]

    items = []
    while len(json.dumps(items)) < target_bytes:
        items.extend(record(4) for _ in range(50))
    return {"items": items, "meta": {"count": len(items), "source": "bench"}}


def best_of(repeats, fn):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    value = make_value()
    size = len(json.dumps(value))
    assert ChatTool(parameters=value).parameters == json.loads(json.dumps(value))
    ours = best_of(repeats, lambda: ChatTool(parameters=value).parameters)
    stdlib = best_of(repeats, lambda: json.loads(json.dumps(value)))
    print(f"value: {size / 1e6:.2f} MB of JSON text, best of {repeats}")
    print(f"engine JSON round trip (ChatTool.parameters): {ours * 1e3:8.2f} ms")
    print(f"json.loads(json.dumps(x)):                     {stdlib * 1e3:8.2f} ms")
    print(f"ratio engine/stdlib: {ours / stdlib:.2f}")
    tool = ChatTool(parameters=value)
    to_engine = best_of(repeats, lambda: ChatTool(parameters=value))
    from_engine = best_of(repeats, lambda: tool.parameters)
    print(f"  of which Python -> engine: {to_engine * 1e3:.2f} ms, engine -> Python: {from_engine * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
