"""Per-run cost of each checkpoint store on the `seq` graph (three Python nodes in a chain, each
writing one counter channel), run repeatedly on one conversation thread from one Python thread.

    .venv/bin/python bench/checkpoint_stores.py [--runs N] [--against FOLDER [--rounds N]]
    .venv/bin/python bench/checkpoint_stores.py --history N [--against FOLDER]

PostgreSQL is measured when QUILLMAR_TEST_PG_DSN names a server, or else on a throw-away cluster
started with scripts/pg-test-cluster when the server binaries are installed.
Targets: SQLite file <= 0.2 ms/run, PostgreSQL on loopback (synchronous_commit=on) <= 1.2 ms/run.

--against FOLDER compares this build with another one (FOLDER holds its quillmar_engine package,
e.g. a copy of python/ built from an earlier commit): each is measured in a process of its own, in
alternation, --rounds times, and the table shows the median of each and the change. This is how the
cost of a change to every run is measured, such as the thread claim each run takes in the durable
stores (target: <= 10 % per run on the SQLite file and PostgreSQL).

--history N reads a thread's whole history (`list(thread, 0)`) of N and of 8N checkpoints from the
SQLite file and PostgreSQL stores and prints both times and their ratio (linear: about 8; target
<= 10). Each build gets a PostgreSQL database of its own, since builds may differ in schema version.
"""
import argparse
import contextlib
import json
import statistics
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse

import quillmar_engine as q

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Counter(q.GraphNode):
    def __init__(self, name, channel):
        super().__init__(name)
        self.channel = channel

    def run(self, input):
        return q.ChannelWrite(self.channel, (input.state.get(self.channel) or 0) + 1)


SEQ = {
    "topology_version": 1,
    "name": "seq",
    "channels": {c: {"reducer": "overwrite", "default": 0} for c in ("a", "b", "c")},
    "nodes": {"n1": {"type": "bench_counter", "config": {"channel": "a"}},
              "n2": {"type": "bench_counter", "config": {"channel": "b"}},
              "n3": {"type": "bench_counter", "config": {"channel": "c"}}},
    "edges": [{"from": "__start__", "to": "n1"}, {"from": "n1", "to": "n2"}, {"from": "n2", "to": "n3"},
              {"from": "n3", "to": "__end__"}],
}


def per_run_ms(store, runs):
    engine = q.GraphEngine.compile(SEQ, q.NodeContext(), store)
    config = q.RunConfig(thread_id="bench")
    for _ in range(min(50, runs)):  # warm up caches, statements and connections
        engine.run(config)
    start = time.perf_counter()
    for _ in range(runs):
        engine.run(config)
    return (time.perf_counter() - start) * 1000.0 / runs


@contextlib.contextmanager
def postgres_dsn():
    dsn = os.environ.get("QUILLMAR_TEST_PG_DSN")
    if dsn:
        yield dsn
        return
    cluster = os.path.join(ROOT, "scripts", "pg-test-cluster")
    if subprocess.run(["bash", cluster, "available"]).returncode != 0:
        yield None
        return
    folder = tempfile.mkdtemp(prefix="quillmar-pg-bench.")
    try:
        yield subprocess.run(["bash", cluster, "start", folder], check=True, capture_output=True,
                             text=True).stdout.strip()
    finally:
        subprocess.run(["bash", cluster, "stop", folder])


def async_commit(dsn):
    if "://" in dsn:
        return dsn + ("&" if "?" in dsn else "?") + "options=-c%20synchronous_commit%3Doff"
    return dsn + " options='-c synchronous_commit=off'"


def postgres_settings(dsn):
    psql = [p for p in (f"/usr/lib/postgresql/{v}/bin/psql" for v in range(20, 9, -1)) if os.path.exists(p)]
    if not psql:
        return "settings unknown"
    out = subprocess.run([psql[0], "-X", "-A", "-t", "-d", dsn, "-c",
                          "SELECT current_setting('synchronous_commit'), current_setting('fsync')"],
                         capture_output=True, text=True).stdout.strip()
    commit, fsync = out.split("|") if "|" in out else ("?", "?")
    return f"synchronous_commit={commit}, fsync={fsync}"


def measure(runs):
    """(store, ms per run, target, settings) for each store."""
    q.NodeFactory.register_type("bench_counter", lambda name, config, ctx: Counter(name, config["channel"]))
    rows = []
    rows.append(("in memory", per_run_ms(q.InMemoryCheckpointStore(), runs), "", ""))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.db")
        store = q.SqliteCheckpointStore(path)
        ms = per_run_ms(store, runs)
        with sqlite3.connect(path) as db:
            mode = db.execute("PRAGMA journal_mode").fetchone()[0]
        # The store sets synchronous=NORMAL on its own connection (a per-connection setting).
        rows.append(("SQLite file", ms, "<= 0.2 ms", f"journal_mode={mode}, synchronous=NORMAL"))
        del store
    rows.append(("SQLite :memory:", per_run_ms(q.SqliteCheckpointStore(":memory:"), runs), "", ""))
    with postgres_dsn() as dsn:
        if dsn is None:
            rows.append(("PostgreSQL", None, "<= 1.2 ms", "no server binaries"))
        else:
            # As the server is configured, then with commits that do not wait for the WAL flush
            # (a session setting: a server crash may lose the last commits, never consistency).
            for label, conn_str in (("PostgreSQL loopback", dsn), ("PostgreSQL async commit", async_commit(dsn))):
                store = q.PostgresCheckpointStore(conn_str, pool_size=1)
                store.delete_thread("bench")
                ms = per_run_ms(store, runs)
                store.delete_thread("bench")
                rows.append((label, ms, "<= 1.2 ms" if label == "PostgreSQL loopback" else "",
                             postgres_settings(conn_str)))
                del store
    return rows


def history_seconds(store, thread, n):
    """Seconds to read back a history of `n` checkpoints, each changing one of its three channels."""
    store.delete_thread(thread)
    for i in range(n):
        cp = q.Checkpoint()
        cp.thread_id, cp.id, cp.step = thread, f"{thread}-{i}", i
        cp.channel_values = {"turn": i, "same": "unchanged", "text": f"value {i // 2}"}
        store.save(cp)
    start = time.perf_counter()
    found = store.list(thread, 0)
    elapsed = time.perf_counter() - start
    assert len(found) == n
    store.delete_thread(thread)
    return elapsed


def measure_history(n):
    """(store, seconds for n, seconds for 8n) for the durable stores."""
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        store = q.SqliteCheckpointStore(os.path.join(folder, "history.db"))
        rows.append(("SQLite file", history_seconds(store, "h1", n), history_seconds(store, "h8", 8 * n)))
    with postgres_dsn() as dsn:
        if dsn is not None:
            store = q.PostgresCheckpointStore(dsn, pool_size=1)
            rows.append(("PostgreSQL loopback", history_seconds(store, "h1", n), history_seconds(store, "h8", 8 * n)))
    return rows


def print_history(n, rows, label=""):
    print(f"whole history of one thread{label}: n = {n} and 8n = {8 * n} checkpoints")
    print(f"{'store':<22}{'n (s)':>9}{'8n (s)':>9}{'ratio':>8}")
    for name, small, large in rows:
        print(f"{name:<22}{small:>9.3f}{large:>9.3f}{large / small:>8.1f}")


@contextlib.contextmanager
def database_per_build(dsn, builds):
    """A fresh database on the server of `dsn` for each build (None when there is no server)."""
    if dsn is None:
        yield {build: None for build in builds}
        return
    psql = [p for p in (f"/usr/lib/postgresql/{v}/bin/psql" for v in range(20, 9, -1)) if os.path.exists(p)][0]
    names = {build: f"quillmar_bench_{os.getpid()}_{i}" for i, build in enumerate(builds)}
    parts = urllib.parse.urlsplit(dsn)
    for name in names.values():
        subprocess.run([psql, "-X", "-q", "-d", dsn, "-c", f"CREATE DATABASE {name}"], check=True)
    try:
        yield {build: urllib.parse.urlunsplit(parts._replace(path="/" + name)) for build, name in names.items()}
    finally:
        for name in names.values():
            subprocess.run([psql, "-X", "-q", "-d", dsn, "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"])


def in_build(folder, dsn, *args):
    env = dict(os.environ, PYTHONPATH=folder, **({"QUILLMAR_TEST_PG_DSN": dsn} if dsn else {}))
    done = subprocess.run([sys.executable, os.path.abspath(__file__), *args, "--json"], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def compare_history(n, against):
    this_build = os.path.dirname(os.path.dirname(os.path.abspath(q.__file__)))
    with postgres_dsn() as dsn, database_per_build(dsn, (against, this_build)) as dsns:
        for label, folder in ((" (against)", against), (" (this build)", this_build)):
            print_history(n, in_build(folder, dsns[folder], "--history", str(n)), label)


def print_table(runs, rows):
    baseline = rows[0][1]
    print(f"seq graph, {runs} runs on one thread (Python {sys.version.split()[0]})")
    print(f"{'store':<22}{'ms/run':>9}{'vs memory':>11}  {'target':<9} settings")
    for name, ms, target, settings in rows:
        if ms is None:
            print(f"{name:<22}{'-':>9}{'-':>11}  {target:<9} {settings}")
        else:
            print(f"{name:<22}{ms:>9.3f}{ms - baseline:>+10.3f}   {target:<9} {settings}")


def compare(runs, against, rounds):
    """Medians of this build and of the one in `against`, measured in alternating processes."""
    this_build = os.path.dirname(os.path.dirname(os.path.abspath(q.__file__)))
    measured = {against: [], this_build: []}
    with postgres_dsn() as dsn, database_per_build(dsn, (against, this_build)) as dsns:
        for _ in range(rounds):
            for folder in (against, this_build):
                measured[folder].append(in_build(folder, dsns[folder], "--runs", str(runs)))
    print(f"seq graph, {runs} runs on one thread, median of {rounds} alternating rounds per build")
    print(f"{'store':<22}{'against':>9}{'this':>9}{'change':>9}")
    for index, (name, _, _, _) in enumerate(measured[this_build][0]):
        before = [rows[index][1] for rows in measured[against] if rows[index][1] is not None]
        after = [rows[index][1] for rows in measured[this_build] if rows[index][1] is not None]
        if not before or not after:
            print(f"{name:<22}{'-':>9}{'-':>9}{'-':>9}")
            continue
        b, a = statistics.median(before), statistics.median(after)
        print(f"{name:<22}{b:>9.3f}{a:>9.3f}{(a - b) / b * 100:>+8.1f}%")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--against", help="folder holding another build's quillmar_engine package")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--history", type=int, metavar="N", help="time reading histories of N and 8N checkpoints")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.history and args.against:
        compare_history(args.history, os.path.abspath(args.against))
    elif args.history:
        rows = measure_history(args.history)
        print(json.dumps(rows)) if args.json else print_history(args.history, rows)
    elif args.against:
        compare(args.runs, os.path.abspath(args.against), args.rounds)
    elif args.json:
        print(json.dumps(measure(args.runs)))
    else:
        print_table(args.runs, measure(args.runs))


if __name__ == "__main__":
    main()
