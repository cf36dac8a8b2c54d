"""Cost of one long conversation thread on each checkpoint store: 2,000 turns of
`run(RunConfig(thread, input={"messages": [user message]}, resume_if_exists=True))`, the graph's one
node appending an assistant message (about 230 bytes each) to an `append` channel.

    .venv/bin/python bench/long_threads.py [--turns N] [--against FOLDER]

Prints the time of turns 100, 1,000 and 2,000 (the mean of the ten turns ending there) and the
store's size after the last turn: the database file for SQLite, the resident memory growth of the
process for the in-memory store, the tables' size for PostgreSQL (measured when
QUILLMAR_TEST_PG_DSN names a server, or on a throw-away cluster as bench/checkpoint_stores.py does).
Each store is measured in a process of its own under a 3 GB address-space limit.
Targets after 2,000 turns: SQLite file under 20 MB, in-memory under 100 MB; turn 2,000 at most a
quarter of the time of the build given with --against (a folder holding its quillmar_engine package).

Then two figures of many conversations and of whole histories, on each store and build:
- bytes stored per turn of one conversation on a store object that serves 10, 300 and 1,000
  conversations: between two turns of it, the others are read, as their runs would (target: under
  2 kB at every count, about what 10 take);
- `get_state_history(thread, 0)` of a thread of 5,000 turns (one message each): its time and the
  growth of the process's peak resident memory while it runs (target: under 1 GB; linear in turns).

Then the turns of one long conversation (INTERLEAVED_MESSAGES messages) with 1, 10 and 100 other
conversations' turns run on the same store object between two of its turns, beside its turns back to
back, on each store (target: every figure within 1.2x of back to back). `--interleaved` prints this
figure alone.

Then `load_latest` of a thread grown the same way to 1,000, 2,000, 4,000 and 8,000 messages (what each
`resume_if_exists` turn reads), on the in-memory store beside SQLite's, each store in a process of its
own. Target: the in-memory store at most SQLite's time, growing linearly.
"""
import argparse
import hashlib
import json
import os
import resource
import sqlite3
import subprocess
import sys
import tempfile
import time

import checkpoint_stores as shared

import quillmar_engine as q

MARKS = (100, 1000, 2000)


def text(turn, role):
    """About 180 characters that do not compress away (PostgreSQL compresses long values)."""
    return "".join(hashlib.sha256(f"{role} {turn} {i}".encode()).hexdigest() for i in range(3))[:180]


class Reply(q.GraphNode):
    """Appends one assistant message; reads nothing of the state."""
    turns = 0

    def run(self, input):
        Reply.turns += 1
        return q.ChannelWrite("messages", [{"role": "assistant", "content": text(Reply.turns, "assistant")}])


CHAT = {
    "topology_version": 1,
    "name": "chat",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"reply": {"type": "bench_reply", "config": {}}},
    "edges": [{"from": "__start__", "to": "reply"}, {"from": "reply", "to": "__end__"}],
}


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def grow(store, turns):
    """{mark: ms per turn} over the ten turns ending at each mark reached, and the turns run (fewer
    than asked when the process ran out of memory)."""
    q.NodeFactory.register_type("bench_reply", lambda name, config, ctx: Reply(name))
    engine = q.GraphEngine.compile(CHAT, q.NodeContext(), store)
    times = []
    try:
        for turn in range(1, turns + 1):
            message = {"role": "user", "content": text(turn, "user")}
            start = time.perf_counter()
            engine.run(q.RunConfig("chat", input={"messages": [message]}, resume_if_exists=True))
            times.append(time.perf_counter() - start)
    except MemoryError:
        pass
    return {mark: sum(times[mark - 10:mark]) / 10 * 1000.0 for mark in MARKS if mark <= len(times)}, len(times)


def measure(kind, turns):
    """(marks, size in bytes) of one store kind, in this process."""
    if kind == "memory":
        before = resident_bytes()
        store = q.InMemoryCheckpointStore()
        marks = grow(store, turns)
        return marks, resident_bytes() - before
    if kind == "sqlite":
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "chat.db")
            store = q.SqliteCheckpointStore(path)
            marks = grow(store, turns)
            del store
            size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)
                       if f.startswith("chat.db") and not f.endswith("-claims"))
            return marks, size
    dsn = os.environ["QUILLMAR_TEST_PG_DSN"]
    store = q.PostgresCheckpointStore(dsn, pool_size=1)
    store.delete_thread("chat")
    marks = grow(store, turns)
    out = subprocess.run([shared_psql(), "-X", "-A", "-t", "-d", dsn, "-c",
                          "SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c "
                          "WHERE c.relname LIKE 'quillmar_checkpoint%' AND c.relkind = 'r'"],
                         capture_output=True, text=True, check=True).stdout.strip()
    store.delete_thread("chat")
    return marks, int(out or 0)


LOAD_MARKS = (1000, 2000, 4000, 8000)


def load_latest_ms(kind):
    """{messages: median ms of load_latest} of one thread grown to each of LOAD_MARKS, on store `kind`."""
    q.NodeFactory.register_type("bench_reply", lambda name, config, ctx: Reply(name))
    with tempfile.TemporaryDirectory() as folder:
        store = q.InMemoryCheckpointStore() if kind == "memory" else q.SqliteCheckpointStore(
            os.path.join(folder, "chat.db"))
        engine = q.GraphEngine.compile(CHAT, q.NodeContext(), store)
        figures = {}
        for turn in range(1, LOAD_MARKS[-1] // 2 + 1):  # two messages a turn
            engine.run(q.RunConfig("chat", input={"messages": [{"role": "user", "content": text(turn, "user")}]},
                                   resume_if_exists=True))
            if turn * 2 in LOAD_MARKS:
                times = []
                for _ in range(21):
                    start = time.perf_counter()
                    store.load_latest("chat")
                    times.append(time.perf_counter() - start)
                figures[turn * 2] = sorted(times)[len(times) // 2] * 1000.0
        return figures


def report_load_latest():
    """Prints load_latest's time on the in-memory store and on SQLite, each measured in a child process."""
    print("\nload_latest of one thread, ms (median of 21)")
    print(f"{'store':<10}" + "".join(f"{str(m) + ' msgs':>12}" for m in LOAD_MARKS))
    for kind in ("memory", "sqlite"):
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--load-latest", kind],
                              capture_output=True, text=True)
        if done.returncode != 0:
            print(f"{kind:<10} failed: {done.stderr.strip().splitlines()[-1:]}")
            continue
        figures = json.loads(done.stdout)
        print(f"{kind:<10}" + "".join(f"{figures[str(m)]:>12.2f}" for m in LOAD_MARKS), flush=True)


def shared_psql():
    return [p for p in (f"/usr/lib/postgresql/{v}/bin/psql" for v in range(20, 9, -1)) if os.path.exists(p)][0]


def in_child(folder, dsn, kind, turns, *figure):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([folder, os.path.dirname(os.path.abspath(__file__))]),
               **({"QUILLMAR_TEST_PG_DSN": dsn} if dsn else {}))
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (3_000_000_000, 3_000_000_000))
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--store", kind, "--turns", str(turns),
                           *figure], env=env, capture_output=True, text=True, preexec_fn=limit)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"exit {done.returncode}"
    return json.loads(done.stdout), ""


IN_FLIGHT = (10, 300, 1000)
HISTORY_TURNS = 5000


def durable_store(kind, folder):
    if kind == "memory":
        return q.InMemoryCheckpointStore()
    if kind == "sqlite":
        return q.SqliteCheckpointStore(os.path.join(folder, "chat.db"))
    store = q.PostgresCheckpointStore(os.environ["QUILLMAR_TEST_PG_DSN"], pool_size=1)
    return store


def stored_bytes(store, kind, folder):
    if kind == "sqlite":
        with sqlite3.connect(os.path.join(folder, "chat.db")) as db:
            return db.execute("SELECT COALESCE(SUM(length(value)), 0) FROM quillmar_checkpoint_blobs").fetchone()[0]
    out = subprocess.run([shared_psql(), "-X", "-A", "-t", "-d", os.environ["QUILLMAR_TEST_PG_DSN"], "-c",
                          "SELECT COALESCE(SUM(length(value)), 0) FROM quillmar_checkpoint_blobs"],
                         capture_output=True, text=True, check=True).stdout.strip()
    return int(out)


def bytes_per_turn(kind, in_flight, turns=32):
    """Bytes stored per turn of one conversation of 64 messages growing by `turns` turns, while
    `in_flight` - 1 other conversations are read during each of its runs, as their own runs would."""
    with tempfile.TemporaryDirectory() as folder:
        store = durable_store(kind, folder)
        others = [f"other-{i}" for i in range(in_flight - 1)]
        for other in others:
            cp = q.Checkpoint()
            cp.thread_id, cp.id = other, other + "-0"
            cp.channel_values = {"messages": [{"role": "user", "content": text(0, other)}]}
            store.save(cp)
        crowded = []

        class Crowded(Reply):
            def run(self, input):
                for other in crowded:
                    store.load_latest(other)
                return super().run(input)

        q.NodeFactory.register_type("bench_reply", lambda name, config, ctx: Crowded(name))
        engine = q.GraphEngine.compile(CHAT, q.NodeContext(), store)
        store.delete_thread("chat")
        for turn in range(64):
            engine.run(q.RunConfig("chat", input={"messages": []}, resume_if_exists=True))
        before = stored_bytes(store, kind, folder)
        crowded.extend(others)
        for turn in range(turns):
            engine.run(q.RunConfig("chat", input={"messages": []}, resume_if_exists=True))
        per_turn = (stored_bytes(store, kind, folder) - before) / turns
        if kind == "postgres":
            for thread in others + ["chat"]:
                store.delete_thread(thread)
        return per_turn


def peak_resident_bytes():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) * 1024


def whole_history(kind, turns=HISTORY_TURNS):
    """(seconds, peak resident memory growth in bytes) of reading a `turns`-turn thread's history."""
    with tempfile.TemporaryDirectory() as folder:
        store = durable_store(kind, folder)
        store.delete_thread("chat")
        q.NodeFactory.register_type("bench_reply", lambda name, config, ctx: Reply(name))
        loop = dict(CHAT, edges=[{"from": "__start__", "to": "reply"}, {"from": "reply", "to": "reply"}])
        engine = q.GraphEngine.compile(loop, q.NodeContext(), store)
        engine.run(q.RunConfig("chat", max_steps=turns))
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # the peak starts again from what is resident now
        before = resident_bytes()
        start = time.perf_counter()
        history = engine.get_state_history("chat", 0)
        seconds = time.perf_counter() - start
        assert len(history) == turns + 1
        grown = peak_resident_bytes() - before
        del history
        store.delete_thread("chat")
        return seconds, grown


INTERLEAVED = (0, 1, 10, 100)  # other conversations' turns between two turns of the long one
INTERLEAVED_MESSAGES = 10000
OTHER_MESSAGES = 200
INTERLEAVED_ROUNDS = 15


def interleaved_turns(kind):
    """{others: median ms of a turn of a conversation of INTERLEAVED_MESSAGES messages} when that many
    other conversations (of OTHER_MESSAGES messages) took a turn on the same store object just before it."""
    with tempfile.TemporaryDirectory() as folder:
        store = durable_store(kind, folder)
        q.NodeFactory.register_type("bench_reply", lambda name, config, ctx: Reply(name))
        loop = dict(CHAT, edges=[{"from": "__start__", "to": "reply"}, {"from": "reply", "to": "reply"}])
        grower = q.GraphEngine.compile(loop, q.NodeContext(), store)
        others = [f"other-{i}" for i in range(max(INTERLEAVED))]
        for thread, messages in [("chat", INTERLEAVED_MESSAGES)] + [(o, OTHER_MESSAGES) for o in others]:
            store.delete_thread(thread)
            grower.run(q.RunConfig(thread, max_steps=messages))
        engine = q.GraphEngine.compile(CHAT, q.NodeContext(), store)
        turn = iter(range(10 ** 9))

        def take_turn(thread):
            message = {"role": "user", "content": text(next(turn), "user")}
            engine.run(q.RunConfig(thread, input={"messages": [message]}, resume_if_exists=True))

        figures = {}
        take_turn("chat")
        next_other = 0
        for between in INTERLEAVED:
            times = []
            for _ in range(INTERLEAVED_ROUNDS):
                for _ in range(between):
                    take_turn(others[next_other % len(others)])
                    next_other += 1
                start = time.perf_counter()
                take_turn("chat")
                times.append(time.perf_counter() - start)
            figures[between] = sorted(times)[len(times) // 2] * 1000.0
        if kind == "postgres":
            for thread in others + ["chat"]:
                store.delete_thread(thread)
        return figures


def stores_and_builds(kinds, builds, dsns):
    """(store, build label, build folder) for each store and build, PostgreSQL only where it has a server."""
    for kind in kinds:
        for label, folder in builds:
            if kind != "postgres" or dsns[folder] is not None:
                yield kind, label, folder


def report_interleaved(builds, dsns):
    print(f"\none conversation of {INTERLEAVED_MESSAGES} messages, ms per turn (median of {INTERLEAVED_ROUNDS}) with "
          f"n other conversations' turns just before each")
    print(f"{'store':<10}{'build':<9}" + "".join(f"{'back to back' if n == 0 else str(n) + ' between':>14}"
                                                for n in INTERLEAVED) + f"{'worst ratio':>13}")
    for kind, label, folder in stores_and_builds(("memory", "sqlite", "postgres"), builds, dsns):
        result, error = in_child(folder, dsns[folder], kind, 0, "--interleaved-store")
        if result is None:
            print(f"{kind:<10}{label:<9} failed: {error}", flush=True)
            continue
        times = [result[str(n)] for n in INTERLEAVED]
        print(f"{kind:<10}{label:<9}" + "".join(f"{t:>14.2f}" for t in times) +
              f"{max(times[1:]) / times[0]:>12.2f}x", flush=True)


def figures(builds, dsns):
    print(f"\nbytes stored per turn, one conversation among others read between its turns")
    print(f"{'store':<10}{'build':<9}" + "".join(f"{str(n) + ' in flight':>15}" for n in IN_FLIGHT))
    for kind, label, folder in stores_and_builds(("sqlite", "postgres"), builds, dsns):
        cells = []
        for n in IN_FLIGHT:
            result, error = in_child(folder, dsns[folder], kind, 0, "--in-flight", str(n))
            cells.append(f"{result:>15.0f}" if result is not None else f"{'failed':>15}")
        print(f"{kind:<10}{label:<9}" + "".join(cells), flush=True)
    print(f"\nget_state_history(thread, 0) of a {HISTORY_TURNS}-turn thread")
    print(f"{'store':<10}{'build':<9}{'seconds':>10}{'peak MB':>10}")
    for kind, label, folder in stores_and_builds(("memory", "sqlite", "postgres"), builds, dsns):
        result, error = in_child(folder, dsns[folder], kind, 0, "--history")
        if result is None:
            print(f"{kind:<10}{label:<9} failed: {error}", flush=True)
            continue
        seconds, grown = result
        print(f"{kind:<10}{label:<9}{seconds:>10.2f}{grown / 1e6:>10.0f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--turns", type=int, default=2000)
    parser.add_argument("--against", help="folder holding another build's quillmar_engine package")
    parser.add_argument("--store", choices=("memory", "sqlite", "postgres"), help=argparse.SUPPRESS)
    parser.add_argument("--in-flight", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--history", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--load-latest", choices=("memory", "sqlite"), help=argparse.SUPPRESS)
    parser.add_argument("--interleaved", action="store_true",
                        help="only the turns of a long conversation among others")
    parser.add_argument("--interleaved-store", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.store and args.interleaved_store:
        print(json.dumps(interleaved_turns(args.store)))
        return
    if args.load_latest:
        print(json.dumps(load_latest_ms(args.load_latest)))
        return
    if args.store and args.in_flight:
        print(json.dumps(bytes_per_turn(args.store, args.in_flight)))
        return
    if args.store and args.history:
        print(json.dumps(whole_history(args.store)))
        return
    if args.store:
        (times, reached), size = measure(args.store, args.turns)
        print(json.dumps([{str(k): v for k, v in times.items()}, reached, size]))
        return
    this_build = os.path.dirname(os.path.dirname(os.path.abspath(q.__file__)))
    builds = [("this", this_build)] + ([("against", os.path.abspath(args.against))] if args.against else [])
    if args.interleaved:
        with shared.postgres_dsn() as dsn, shared.database_per_build(dsn, [f for _, f in builds]) as dsns:
            report_interleaved(builds, dsns)
        return
    marks = [m for m in MARKS if m <= args.turns]
    print(f"one thread, {args.turns} turns; ms per turn (mean of the ten ending at the mark); size after the last")
    print(f"{'store':<10}{'build':<9}" + "".join(f"{'turn ' + str(m):>12}" for m in marks) + f"{'size MB':>10}")
    with shared.postgres_dsn() as dsn, shared.database_per_build(dsn, [f for _, f in builds]) as dsns:
        for kind in ("memory", "sqlite", "postgres"):
            for label, folder in builds:
                if kind == "postgres" and dsns[folder] is None:
                    print(f"{kind:<10}{label:<9} no PostgreSQL server")
                    continue
                result, error = in_child(folder, dsns[folder], kind, args.turns)
                if result is None:
                    print(f"{kind:<10}{label:<9} failed: {error}")
                    continue
                times, reached, size = result
                print(f"{kind:<10}{label:<9}" + "".join(f"{times[str(m)]:>12.2f}" if str(m) in times else f"{'-':>12}"
                                                        for m in marks) +
                      f"{size / 1e6:>10.1f}" + ("" if reached == args.turns else
                                                f"  out of memory after {reached} turns"), flush=True)
        figures(builds, dsns)
        report_interleaved(builds, dsns)
    report_load_latest()


if __name__ == "__main__":
    main()
