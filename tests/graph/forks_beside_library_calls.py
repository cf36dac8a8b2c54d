"""Forks children while other threads are inside the libraries the engine uses.

    python forks_beside_library_calls.py CHILDREN PEERS_JSON

Threads of this process keep going through every store (in memory, SQLite, PostgreSQL when PEERS_JSON
has "pg") and every client (HTTP, HTTPS, MCP, A2A against the servers PEERS_JSON names), and one
keeps SQLite busy through Python's own sqlite3 module, while the main thread forks CHILDREN children,
a few alive at a time. Each child opens its own store or client of every kind (and a store on the
file a parent thread writes) and runs once. Prints {"codes": [exit code or "hung" per child],
"parent": runs the parent's threads made}.
"""
import json
import os
import sqlite3
import sys
import tempfile
import threading
import time
import uuid

import quillmar_engine as q
from quillmar_engine import a2a, mcp

from tests.forking import start_child, wait_children

CHILDREN, PEERS = int(sys.argv[1]), json.loads(sys.argv[2])
ALIVE = 8  # children running at once
FOLDER = tempfile.mkdtemp(prefix="quillmar-forks-")
PREFIX = uuid.uuid4().hex[:10]  # thread ids of its own in a shared PostgreSQL database


class Echo(q.GraphNode):
    def run(self, input):
        return q.ChannelWrite("out", "echo")


q.NodeFactory.register_type("echo", lambda name, config, ctx: Echo(name))
ECHO = {"topology_version": 1, "channels": {"out": {}}, "nodes": {"a": {"type": "echo"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}
CHAT = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call"}},
        "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]}
ASK = {"messages": [{"role": "user", "content": "hi"}]}


def store_run(make_store, thread):
    engine = q.GraphEngine.compile(ECHO, q.NodeContext(), make_store())
    assert engine.run(q.RunConfig(thread, input={})).output["channels"]["out"]["value"] == "echo"
    assert engine.get_state(thread) is not None


def chat_run(url, thread):
    ctx = q.NodeContext(model="m")
    ctx.provider = q.OpenAIProvider(api_key="k", base_url=url, allow_insecure_loopback=True)
    engine = q.GraphEngine.compile(CHAT, ctx)
    assert engine.run(q.RunConfig(thread, input=ASK)).output["channels"]["messages"]["value"][-1]["content"] == "hello"


def sqlite_file(name):
    return os.path.join(FOLDER, name + ".db")


# What each kind does once, in the parent's threads and in the children. `who` tells them apart.
KINDS = {
    "memory": lambda who: store_run(q.InMemoryCheckpointStore, who),
    "sqlite": lambda who: store_run(lambda: q.SqliteCheckpointStore(sqlite_file(who)), who),
    "sqlite shared file": lambda who: store_run(lambda: q.SqliteCheckpointStore(sqlite_file("shared")), who),
    "http": lambda who: chat_run(PEERS["http"], who),
    "mcp": lambda who: mcp.MCPClient(PEERS["mcp"]).list_tools(),
    "a2a": lambda who: a2a.A2AClient(PEERS["a2a"]).fetch_agent_card(),
}
if "https" in PEERS:
    KINDS["https"] = lambda who: chat_run(PEERS["https"], who)
if "pg" in PEERS:
    KINDS["postgres"] = lambda who: store_run(lambda: q.PostgresCheckpointStore(PEERS["pg"], pool_size=1), who)


def python_sqlite(stop):
    """SQLite through Python's own module, in the same library as the engine's stores."""
    connection = sqlite3.connect(sqlite_file("python-module"), check_same_thread=False)
    connection.execute("CREATE TABLE IF NOT EXISTS t (v TEXT)")
    while not stop.is_set():
        connection.execute("INSERT INTO t VALUES (?)", ("x" * 100,))
        connection.commit()
        connection.execute("SELECT count(*) FROM t").fetchone()
    connection.close()


def main():
    stop = threading.Event()
    made = {kind: 0 for kind in KINDS}

    def keep_busy(kind):
        while not stop.is_set():
            KINDS[kind](f"{PREFIX}-parent-{kind.replace(' ', '-')}-{made[kind]}")
            made[kind] += 1

    threads = [threading.Thread(target=keep_busy, args=(kind,)) for kind in KINDS]
    threads.append(threading.Thread(target=python_sqlite, args=(stop,)))
    for thread in threads:
        thread.start()
    while min(made.values()) == 0:  # every kind has run once: its libraries are warm
        time.sleep(0.01)

    def child(index):
        for kind, once in KINDS.items():
            once(f"{PREFIX}-child-{index}-{kind.replace(' ', '-')}")

    codes, running = {}, []
    for index in range(CHILDREN):
        running.append(start_child(lambda index=index: child(index)))
        if len(running) == ALIVE:
            codes.update(zip(running, wait_children(running)))
            running = []
        time.sleep(0.002 * (index % 5))  # forks fall at every point of the parent threads' calls
    codes.update(zip(running, wait_children(running)))
    stop.set()
    for thread in threads:
        thread.join()
    print(json.dumps({"codes": list(codes.values()), "parent": made}))


main()
