"""Forks children while other threads keep running one engine.

    python forks_beside_runs.py STORE CHURNERS FORKS [PG_DSN]

CHURNERS threads keep running a one-node graph on one engine whose checkpoint store is STORE
("memory", "sqlite", "postgres", "python" or "none"), each on thread ids of its own, while the main
thread forks FORKS children one after another. Each child, from a new thread, runs the same engine
once on a new thread id (a SQLite store is the parent's there, which a child refuses: it opens its
own on the same file), compiles a new engine and runs that, and compiles a program. Prints
{"codes": [exit code, or "hung" for a child still running after HANG seconds]}.
"""
import json
import os
import sys
import tempfile
import threading
import time
import uuid

import quillmar_engine as q

from tests.forking import start_child, wait_children

STORE, CHURNERS, FORKS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
PG_DSN = sys.argv[4] if len(sys.argv) > 4 else None
HANG = 5  # seconds a child may take (it runs three short calls)
PREFIX = uuid.uuid4().hex[:10]
FOLDER = tempfile.mkdtemp(prefix="quillmar-forks-")


class Echo(q.GraphNode):
    def run(self, input):
        return q.ChannelWrite("out", "echo")


q.NodeFactory.register_type("echo", lambda name, config, ctx: Echo(name))
ECHO = {"topology_version": 1, "channels": {"out": {}}, "nodes": {"a": {"type": "echo"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}
PROGRAM = """
const g = graph("g").channel("out").node("a", "echo").edge(START, "a").edge("a", END);
program({name: "p", steps: [run(g, {}, {id: "s"}), output({out: ref("/steps/s/output/out")})]});
"""


def make_store():
    if STORE == "memory":
        return q.InMemoryCheckpointStore()
    if STORE == "sqlite":
        return q.SqliteCheckpointStore(os.path.join(FOLDER, "runs.db"))
    if STORE == "postgres":
        return q.PostgresCheckpointStore(PG_DSN, pool_size=2)
    if STORE == "python":
        from tests.graph.checkpoint_stores.checkpoint_store_helpers import DictCheckpointStore
        return DictCheckpointStore()
    return None


def run_once(engine, thread):
    assert engine.run(q.RunConfig(thread, input={})).output["channels"]["out"]["value"] == "echo"


def compile_program():
    registry = q.ProgramRegistryBuilder().add_registered_node("echo", "1.0.0", "sha256:echo").build()
    host = q.LocalProgramHost(registry, "forks", q.ProgramRunBudget())
    host.compile_admit(q.ProgramSource.from_javascript("p.js", PROGRAM), q.ProgramRunBudget())


def main():
    store = make_store()
    engine = q.GraphEngine.compile(ECHO, q.NodeContext(), store)
    stop = threading.Event()
    runs = [0] * CHURNERS

    def churn(index):
        while not stop.is_set():
            run_once(engine, f"{PREFIX}-parent-{index}-{runs[index] % 4}")
            runs[index] += 1

    threads = [threading.Thread(target=churn, args=(index,)) for index in range(CHURNERS)]
    for thread in threads:
        thread.start()
    while min(runs) == 0:
        time.sleep(0.01)

    def child(index):
        failure = []

        def body():
            try:
                if STORE == "sqlite":
                    own = q.GraphEngine.compile(ECHO, q.NodeContext(), make_store())
                    run_once(own, f"{PREFIX}-child-{index}")
                else:
                    run_once(engine, f"{PREFIX}-child-{index}")
                run_once(q.GraphEngine.compile(ECHO, q.NodeContext(), make_store()), f"{PREFIX}-child-{index}-new")
                compile_program()
            except BaseException as error:  # noqa: B902  (reported through the exit code)
                failure.append(error)

        worker = threading.Thread(target=body)
        worker.start()
        worker.join()
        if failure:
            raise failure[0]

    codes = []
    for index in range(FORKS):
        pid = start_child(lambda index=index: child(index))
        codes += wait_children([pid], hang_guard=HANG)
        time.sleep(0.003 * (index % 7))  # forks fall at every point of the parent threads' runs
    stop.set()
    for thread in threads:
        thread.join()
    print(json.dumps({"codes": codes}))


main()
