"""First calls of every entry point by many threads of fresh processes, more rounds than the suite makes.

    .venv/bin/python bench/first_calls.py [--rounds 50] [--threads 16] [ENTRY ...]

For each entry point (all of tests/module/test_first_calls.py's by default) starts ROUNDS fresh
processes in which THREADS threads pass a barrier and make their first call at once, and reports
how many processes finished, hung or failed. Target: every process finishes. Run from the checkout's
root; PostgreSQL is used when QUILLMAR_TEST_PG_DSN is set (source scripts/test-services).
"""
import argparse
import os
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.module.test_first_calls import ENTRIES, first_calls, local_peers  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("entries", nargs="*", default=ENTRIES)
    args = parser.parse_args()
    failures = 0
    with local_peers() as peers, ThreadPoolExecutor(4) as pool:
        for entry in args.entries:
            if entry == "PostgresCheckpointStore" and "pg" not in peers:
                print(f"{entry:40} skipped (no QUILLMAR_TEST_PG_DSN)")
                continue
            outcomes = list(pool.map(lambda _: first_calls(entry, peers, args.threads), range(args.rounds)))
            tally = Counter("finished" if o == args.threads else "hung" if o == "hung" else "failed" for o in outcomes)
            failures += tally["hung"] + tally["failed"]
            print(f"{entry:40} finished {tally['finished']:3}  hung {tally['hung']:3}  failed {tally['failed']:3}",
                  flush=True)
            for outcome in outcomes:
                if outcome not in (args.threads, "hung"):
                    print("   ", str(outcome)[:300])
                    break
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
