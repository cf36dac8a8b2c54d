"""JavaScript compile workers are shared by owner: one owner keeping every worker busy (here with
scripts that loop until their time limit) cannot keep another owner's compile waiting, its own
compiles past its share wait behind it, and a LocalProgramHost's compiles are its owner scope's."""
import os
import threading
import time

import pytest

from tests.program.script_workers_support import wait_for, workers

TEXT = "program({steps: [output(1)]});"
SPIN = "for (;;) {}\n" + TEXT
NOISY_LIMIT_MS = 8000
POOL = 4


@pytest.fixture
def pool_of_four(testing):
    testing.set_script_worker_limit(POOL)
    yield
    testing.set_script_worker_limit(min(max(2 * os.cpu_count(), 8), 64))  # the default


def compile_as(q, testing, owner, text=TEXT, time_ms=NOISY_LIMIT_MS):
    """(the first diagnostic's line or "ok", seconds)."""
    started = time.monotonic()
    try:
        testing.compile_with_limits(q.ProgramRegistryBuilder().build(), q.ProgramSource.from_javascript("flow.js", text),
                                    time_ms=time_ms, operations=10**15, owner=owner)
        ended = "ok"
    except RuntimeError as e:
        ended = str(e).split("\n")[1] if "\n" in str(e) else str(e)
    return ended, time.monotonic() - started


def in_threads(count, call):
    results = [None] * count

    def run(i):
        results[i] = call(i)

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    return threads, results


def running():
    return sum(state == "R" for state in workers().values())


@pytest.mark.parametrize("quiet_owners", [1, 6])
def test_quiet_owners_are_served_while_a_noisy_owner_holds_every_worker(q, testing, pool_of_four, quiet_owners):
    alone = min(compile_as(q, testing, "quiet-0")[1] for _ in range(3))
    # Twice the pool: four run to their limit, four wait behind them.
    noisy, noisy_results = in_threads(2 * POOL, lambda i: compile_as(q, testing, "noisy", SPIN))
    assert wait_for(lambda: running() >= POOL), workers()
    started = time.monotonic()
    quiet, quiet_results = in_threads(quiet_owners, lambda i: [compile_as(q, testing, f"quiet-{i}") for _ in range(3)])
    for thread in quiet:
        thread.join()
    served_within = time.monotonic() - started
    assert all(line == "ok" for results in quiet_results for line, _ in results), quiet_results
    # Well before the noisy compiles' limit (was: at it, or "all 4 ... stayed busy"); alone one takes `alone`.
    assert served_within < NOISY_LIMIT_MS / 1000 / 4, (served_within, alone, quiet_results)
    assert sum(thread.is_alive() for thread in noisy) == 2 * POOL  # none of the noisy owner's got ahead
    assert running() <= POOL
    for thread in noisy:
        thread.join()
    endings = sorted(line.split(" ")[0] for line, _ in noisy_results)
    assert endings[:POOL] == ["JS_LIMIT_TIME"] * POOL, noisy_results
    # Those behind their own owner's: a worker near or past their own deadline.
    assert all(e in {"JS_LIMIT_TIME", "program"} for e in endings), noisy_results


def test_a_local_program_hosts_compiles_take_workers_of_its_owner_scope(q):
    registry = q.ProgramRegistryBuilder().build()
    hosts = [q.LocalProgramHost(registry, scope, q.ProgramRunBudget()) for scope in ("scope-a", "scope-b")]
    source = q.ProgramSource.from_javascript("flow.js", TEXT)

    def worker_of(host):
        before = set(workers())
        host.compile(source, q.ProgramRunBudget())
        return set(workers()) - before

    first_a = worker_of(hosts[0])
    assert len(first_a) == 1
    assert len(worker_of(hosts[1])) == 1  # not scope-a's idle worker: one of its own
    assert worker_of(hosts[0]) == set()  # scope-a's again
