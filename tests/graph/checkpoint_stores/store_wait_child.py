"""Run by test_store_waits.py in a child interpreter: python store_wait_child.py CASE DSN DB_PATH.

Pauses a thread of APPROVAL_GRAPH on the store of CASE, then makes the database stop answering (the
PostgreSQL backends of DSN's database stopped with SIGSTOP; for "frozen" cases the whole server of the
cluster in folder DB_PATH; or DB_PATH held by another process in BEGIN IMMEDIATE), makes the call of
CASE and sends this process SIGINT 1 s into it; afterwards lets the database answer again and checks
that the thread goes on. Prints one line: the exception type
raised (or None), the seconds from the signal until the call returned, and whether the thread went
on ("True"/"False").
"""
import os
import signal
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, ROOT)

import quillmar_engine as q  # noqa: E402
from tests.graph.checkpoint_stores import test_frozen_server as frozen  # noqa: E402
from tests.graph.checkpoint_stores import test_store_waits as waits  # noqa: E402

signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C raises even where the parent ignores it

SIGNAL_AT = 1.0
THREAD = "interrupted"

CALLS = {
    "run": lambda engine, dsn: engine.run(q.RunConfig(THREAD)),
    "resume": lambda engine, dsn: engine.resume(THREAD, "yes"),
    "get_state": lambda engine, dsn: engine.get_state(THREAD),
    "construct": lambda engine, dsn: q.PostgresCheckpointStore(dsn, pool_size=1),
}


def main():
    case, dsn, path = sys.argv[1:4]
    kind, call = case.split("_", 1)
    store = q.SqliteCheckpointStore(path) if kind == "sqlite" else q.PostgresCheckpointStore(dsn, pool_size=2)
    engine = waits.paused_engine(store, THREAD)
    unanswered = {"postgres": lambda: waits.backends_stopped(dsn), "sqlite": lambda: waits.file_held(path),
                  "frozen": lambda: frozen.server_frozen(path)}[kind]()
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    raised = None
    with unanswered:
        threading.Timer(SIGNAL_AT, interrupt).start()
        try:
            CALLS[call](engine, dsn)
        except BaseException as error:  # noqa: B902 - KeyboardInterrupt is what is measured
            raised = type(error).__name__
        returned = time.monotonic()
        time.sleep(max(0.0, SIGNAL_AT + 0.2 - (returned - (sent[0] if sent else returned))))
    after = returned - sent[0] if sent else -1.0
    try:
        waits.next_turn_works(engine, THREAD)
        usable = True
    except Exception as error:  # noqa: B902 - reported to the parent
        print(f"not usable: {error!r}", flush=True)
        usable = False
    print(raised, f"{after:.3f}", usable, flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
