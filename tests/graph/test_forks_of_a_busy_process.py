"""A process whose other threads are inside the engine when it forks: children run, compile and exec
at once, and a child ends as soon as its own threads have, whatever engine threads it started."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from checkpoint_stores.conftest import pg_dsn  # noqa: F401  (fixture)
from tests.conftest import ROOT, python_path_with
from tests.forking import HANG_GUARD, fork_safe_allocator

FORKS_BESIDE_RUNS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "forks_beside_runs.py")
FORKS = 24


def run_script(path, *args, timeout):
    env = dict(os.environ, PYTHONPATH=python_path_with(ROOT))
    return subprocess.run([sys.executable, path, *map(str, args)], capture_output=True, text=True, timeout=timeout,
                          env=env)


@fork_safe_allocator
@pytest.mark.parametrize("churners", [3, 8])
@pytest.mark.parametrize("store", ["memory", "sqlite", "postgres", "python", "none"])
def test_children_forked_beside_runs_run_and_end(store, churners, request):
    """Forks fall while 3 or 8 threads run one engine (its store, newest-checkpoint cache, thread
    claims, owner accounts, deadline timer): every child runs that engine, a new one and a program
    compile, and ends within a few seconds (forks_beside_runs.py)."""
    args = [store, churners, FORKS]
    if store == "postgres":
        args.append(request.getfixturevalue("pg_dsn"))
    done = run_script(FORKS_BESIDE_RUNS, *args, timeout=4 * HANG_GUARD)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1])["codes"] == [0] * FORKS, done.stderr[-3000:]


SUBPROCESSES_BESIDE_RUNS = textwrap.dedent("""
    import json, os, subprocess, sys, threading, time
    sys.argv = ["forks_beside_runs.py", STORE, "4", "0"] + ([PG] if PG else [])
    import quillmar_engine as q
    exec(compile(open(SCRIPT).read().replace("main()\\n", ""), SCRIPT, "exec"))

    engine = q.GraphEngine.compile(ECHO, q.NodeContext(), make_store())
    stop = threading.Event()

    def churn(index):
        n = 0
        while not stop.is_set():
            run_once(engine, f"{PREFIX}-s-{index}-{n % 4}")
            if index == 0:
                compile_program()
            n += 1

    threads = [threading.Thread(target=churn, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    slowest = []

    def spawn():
        for _ in range(SPAWNS):
            started = time.monotonic()
            subprocess.run(["true"], check=True)
            slowest.append(time.monotonic() - started)

    spawner = threading.Thread(target=spawn)
    spawner.start()
    spawner.join()
    stop.set()
    for t in threads:
        t.join()
    print(json.dumps({"slowest": max(slowest), "spawns": len(slowest)}))
""")


@pytest.mark.parametrize("store", ["memory", "sqlite", "postgres", "python", "none"])
def test_subprocesses_started_beside_runs_exec_at_once(store, request):
    """`subprocess.run` from a thread while others run the engine and compile programs: each child
    execs at once, whatever lock another thread held at the fork (its handlers in the child allocate
    nothing and take no lock), under the sanitizer's allocator too."""
    pg = request.getfixturevalue("pg_dsn") if store == "postgres" else ""
    code = (SUBPROCESSES_BESIDE_RUNS.replace("STORE", repr(store)).replace("PG", repr(pg))
            .replace("SCRIPT", repr(FORKS_BESIDE_RUNS)).replace("SPAWNS", "40"))
    env = dict(os.environ, PYTHONPATH=python_path_with(ROOT))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=4 * HANG_GUARD, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome["spawns"] == 40
    assert outcome["slowest"] < 1.0, outcome  # a child stuck before its exec would take the whole guard


CHILD_OF_A_THREAD = textwrap.dedent("""
    import asyncio, json, os, sys, threading, time
    sys.argv = ["forks_beside_runs.py", "memory", "0", "0"]
    import quillmar_engine as q
    exec(compile(open(SCRIPT).read().replace("main()\\n", ""), SCRIPT, "exec"))

    engine = q.GraphEngine.compile(ECHO, q.NodeContext(), make_store())

    async def run_async():
        return await engine.run_async(q.RunConfig("async", input={}))

    USES = {
        "program compile": compile_program,
        "worker pool": lambda: (engine.set_worker_count(2), run_once(engine, "pool")),
        "deadline": lambda: engine.run(q.RunConfig("deadline", input={}), q.RunMetadata(timeout_ms=60000)),
        "async run": lambda: asyncio.run(run_async()),
    }
    ended = {}

    def fork_and_wait():
        PARENT_FIRST and USES[USE]()
        started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            if IN_A_THREAD_OF_ITS_OWN:
                worker = threading.Thread(target=USES[USE])
                worker.start()
                worker.join()
            else:
                USES[USE]()
            print("child ran", flush=True)
            return  # the child's only thread returns: the child ends
        deadline = started + GUARD
        while time.monotonic() < deadline:
            if os.waitpid(pid, os.WNOHANG)[0]:
                ended["after"] = time.monotonic() - started
                return
            time.sleep(0.005)
        os.kill(pid, 9)
        os.waitpid(pid, 0)

    thread = threading.Thread(target=fork_and_wait)
    thread.start()
    thread.join()
    print(json.dumps(ended))
""")


@fork_safe_allocator
@pytest.mark.parametrize("parent_first, in_a_thread", [(False, False), (True, False), (False, True)])
@pytest.mark.parametrize("use", ["program compile", "worker pool", "deadline", "async run"])
def test_a_child_forked_from_a_thread_ends_when_that_thread_does(use, parent_first, in_a_thread):
    """A child forked from a thread other than the main one ends when its only thread returns, as
    fast as one that never used the engine: the engine's threads it started (an idle compile worker's
    keeper, a worker pool, the deadline timer, the background I/O thread) never keep it alive, whether
    the parent used them first, and whether the child used them on its forking thread or another."""
    code = (CHILD_OF_A_THREAD.replace("SCRIPT", repr(FORKS_BESIDE_RUNS)).replace("PARENT_FIRST", repr(parent_first))
            .replace("IN_A_THREAD_OF_ITS_OWN", repr(in_a_thread))
            .replace("USE]", repr(use) + "]").replace("GUARD", repr(HANG_GUARD)))
    env = dict(os.environ, PYTHONPATH=python_path_with(ROOT))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=2 * HANG_GUARD, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[0] == "child ran", done.stdout
    ended = json.loads(done.stdout.splitlines()[-1])
    assert "after" in ended, "the child was still running after the guard"
    assert ended["after"] < 1.0, ended
