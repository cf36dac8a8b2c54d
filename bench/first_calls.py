"""First calls of every entry point by many threads of fresh processes, more rounds than the suite makes.

    .venv/bin/python bench/first_calls.py [--rounds 50] [--threads 16] [--forks 40] [ENTRY ...]

For each entry point (all of tests/module/test_first_calls.py's by default) starts ROUNDS fresh
processes in which THREADS threads pass a barrier and make their first call at once, and reports
how many processes finished, hung or failed. Target: every process finishes. Run from the checkout's
root; PostgreSQL is used when QUILLMAR_TEST_PG_DSN is set (source scripts/test-services).

Then a forked child's first run and exit: in a process whose 3 threads keep running an engine with
an InMemoryCheckpointStore, FORKS children forked from the main thread, and FORKS from another
thread, each run that engine once on a thread of its own, compile a program, and end; reported are
the median and slowest first run (in the child) and fork-to-exit time (in the parent), and how many
children hung (5 s). Target: none hangs, and a child ends within a few milliseconds of its work.
"""
import argparse
import json
import os
import subprocess
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.module.test_first_calls import ENTRIES, first_calls, local_peers  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--forks", type=int, default=40)
    parser.add_argument("entries", nargs="*", default=ENTRIES)
    args = parser.parse_args()
    failures = forked_children(args.forks)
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


FORKED_CHILDREN = """
import json, os, statistics, sys, threading, time
sys.argv = ["forks_beside_runs.py", "memory", "0", "0"]
exec(compile(open(SCRIPT).read().replace("main()\\n", ""), SCRIPT, "exec"))
engine = q.GraphEngine.compile(ECHO, q.NodeContext(), make_store())
stop = threading.Event()
def churn(index):
    n = 0
    while not stop.is_set():
        run_once(engine, f"churn-{index}-{n % 4}")
        n += 1
churners = [threading.Thread(target=churn, args=(i,)) for i in range(3)]
for t in churners:
    t.start()
results = {}
def fork_children(where):
    first_runs, exits, hung = [], [], 0
    for index in range(FORKS):
        reader, writer = os.pipe()
        started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            def body():
                begun = time.monotonic()
                run_once(engine, f"child-{where}-{index}")
                os.write(writer, str(time.monotonic() - begun).encode())
                compile_program()
            worker = threading.Thread(target=body)
            worker.start()
            worker.join()
            if where == "a thread":
                return  # the child's only thread returns
            os._exit(0)
        os.close(writer)
        while time.monotonic() - started < 5 and not os.waitpid(pid, os.WNOHANG)[0]:
            time.sleep(0.0005)
        else:
            if time.monotonic() - started >= 5:
                hung += 1
                os.kill(pid, 9)
                os.waitpid(pid, 0)
        exits.append(time.monotonic() - started)
        reported = os.read(reader, 64)
        os.close(reader)
        if reported:
            first_runs.append(float(reported))
    results[where] = {"first_run": first_runs, "exit": exits, "hung": hung}
fork_children("the main thread")
forker = threading.Thread(target=fork_children, args=("a thread",))
forker.start()
forker.join()
stop.set()
for t in churners:
    t.join()
print(json.dumps(results))
"""


def forked_children(forks):
    """Prints the forked children's first-run and exit times; returns how many hung."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    script = os.path.join(root, "tests", "graph", "forks_beside_runs.py")
    code = FORKED_CHILDREN.replace("SCRIPT", repr(script)).replace("FORKS", str(forks))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.path.join(root, "python")]))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=600)
    if done.returncode != 0:
        print("forked children failed:", done.stderr[-2000:])
        return 1
    hung = 0
    for where, times in json.loads(done.stdout.splitlines()[-1]).items():
        ms = {name: sorted(1000 * t for t in times[name]) for name in ("first_run", "exit")}
        print(f"forked from {where:16} first run median {ms['first_run'][len(ms['first_run']) // 2]:7.2f} ms  "
              f"slowest {ms['first_run'][-1]:7.2f} ms   fork to exit median {ms['exit'][len(ms['exit']) // 2]:7.2f} ms  "
              f"slowest {ms['exit'][-1]:7.2f} ms   hung {times['hung']}", flush=True)
        hung += times["hung"]
    return hung


if __name__ == "__main__":
    main()
