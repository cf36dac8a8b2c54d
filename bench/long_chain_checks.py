"""Checking and compiling a chain of 20,000 nodes.

    .venv/bin/python bench/long_chain_checks.py [--nodes N]

validate() and GraphEngine.compile() over a strict definition and over a legacy one (nodes as a list,
edges as pairs listed from the end backwards), the best of three calls each. Target: each at most 5 s.
"""
import argparse
import os
import sys
import time

import quillmar_engine as q

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.store.test_validate import long_chain  # noqa: E402

TARGET_S = 5.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=20_000)
    args = parser.parse_args()
    checks = {"validate": q.validate, "compile": lambda d: q.GraphEngine.compile(d, q.NodeContext())}
    worst = 0.0
    for name, check in checks.items():
        for legacy in (False, True):
            best = float("inf")
            for _ in range(3):
                definition = long_chain(args.nodes, legacy)
                started = time.perf_counter()
                check(definition)
                best = min(best, time.perf_counter() - started)
            worst = max(worst, best)
            print(f"{name:9} {'legacy' if legacy else 'strict':7} {best:7.3f} s")
    print(f"worst {worst:.3f} s (target: at most {TARGET_S} s)")
    sys.exit(0 if worst <= TARGET_S else 1)


if __name__ == "__main__":
    main()
