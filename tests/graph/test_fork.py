"""A process forked after the engine has run (pre-fork servers, multiprocessing's fork start method)
starts its own threads and connections, and the parent goes on unaffected."""
import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import uuid

import pytest

from checkpoint_stores.conftest import pg_dsn  # noqa: F401  (fixture)
from tests.graph.graph_helpers import graph
from tests.agent_graph import agent_graph, asking_provider, named_tool
from tests.conftest import ROOT, python_path_with
from tests.forking import HANG_GUARD, fork_safe_allocator, in_children, start_child, wait_children
from tests.local_servers import local_peers

pytestmark = fork_safe_allocator

CHILDREN_WITH_CALLS_IN_FLIGHT = 50
CHILDREN_BESIDE_LIBRARY_CALLS = 100
FORKS_BESIDE_LIBRARY_CALLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "forks_beside_library_calls.py")


def messages(result):
    return [m["content"] for m in result.output["channels"]["messages"]["value"]]


ASK = {"messages": [{"role": "user", "content": "find cats"}]}


@pytest.fixture
def agent(q):
    """agent(tool, store=None, hooks=None) -> engine: llm_call + tool_dispatch; the model asks for the
    tool `lookup` once, then answers with the tool's reply."""

    def make(tool, store=None, hooks=None):
        ctx = q.NodeContext()
        ctx.provider = asking_provider(q, "lookup")
        ctx._pytools = [tool]
        engine = q.GraphEngine.compile(agent_graph(), ctx, store)
        if hooks is not None:
            engine.set_hook_runtime(hooks)
        return engine

    return make


def lookup(q, base=object, answer="3 cats"):
    return named_tool(q, "lookup", lambda args: answer, base)


def hook_runtime(q, calls):
    data = q.HookDefinitionData()
    data.definition_id = "admitted"
    data.target_id = "rec"
    data.phase = q.HookPhase.MessageAdmitted
    return q.create_hook_runtime([q.HookDefinition.create(data)], {"rec": lambda *args: calls.append(args[1])})


def admitted_hook(q):
    data = q.HookDefinitionData()
    data.definition_id = "admitted"
    data.target_id = "rec"
    data.phase = q.HookPhase.MessageAdmitted
    return q.HookDefinition.create(data)


def run_async(engine, thread):
    import quillmar_engine as q

    async def go():
        return await engine.run_async(q.RunConfig(thread, input=ASK))

    return asyncio.run(go())


def fan_out(q, node_type):
    """Two nodes in one step: with a worker pool their tasks run on its threads."""
    write = node_type(lambda name, _input: [q.ChannelWrite("out", name)])
    return graph({"a": write, "b": write}, [("__start__", "a"), ("__start__", "b"), ("a", "__end__"), ("b", "__end__")],
                 {"out": "append"})


def test_async_runs_in_a_child_after_the_parents(q, agent):
    engine = agent(lookup(q))
    assert messages(run_async(engine, "parent"))[-1] == "saw 3 cats"

    def child(_):
        assert messages(run_async(engine, "child"))[-1] == "saw 3 cats"
        fresh = agent(lookup(q, answer="4 cats"))
        assert messages(run_async(fresh, "child"))[-1] == "saw 4 cats"

    in_children(child, count=2)
    assert messages(run_async(engine, "parent-after"))[-1] == "saw 3 cats"


def test_pools_in_a_child_after_the_parents(q, agent, node_type, compile_graph):
    """The worker pool (engine made in the parent and one made in the child), the tool thread pool
    (an AsyncTool) and the hook executor (a new engine with a new hook runtime in the child)."""
    parallel = compile_graph(fan_out(q, node_type))
    parallel.set_worker_count(4)
    calls = []
    tools = agent(lookup(q, q.AsyncTool), hooks=hook_runtime(q, calls))
    config = lambda thread: q.RunConfig(thread, input=ASK)  # noqa: E731

    def run_all(thread):
        assert sorted(parallel.run(q.RunConfig(thread, input={})).output["channels"]["out"]["value"]) == ["a", "b"]
        assert messages(tools.run(config(thread)))[-1] == "saw 3 cats"
        assert messages(run_async(tools, thread + "-async"))[-1] == "saw 3 cats"

    run_all("parent")
    assert calls == ["message_admitted"] * 2

    def child(_):
        run_all("child")
        assert calls == ["message_admitted"] * 4
        made_here = compile_graph(fan_out(q, node_type))
        made_here.set_worker_count(4)
        assert sorted(made_here.run(q.RunConfig("c", input={})).output["channels"]["out"]["value"]) == ["a", "b"]
        own_calls = []
        hooked = agent(lookup(q, q.AsyncTool), hooks=hook_runtime(q, own_calls))
        assert messages(hooked.run(config("child-hooked")))[-1] == "saw 3 cats"
        assert own_calls == ["message_admitted"]

    in_children(child, count=2)
    run_all("parent-after")
    assert calls == ["message_admitted"] * 4


def test_children_make_ids_of_their_own(q, tmp_path):
    # Checkpoint and run ids are unique across processes: children forked from one parent must not
    # repeat its ids or each other's (a durable store moves a checkpoint saved again under its id),
    # whatever the clock says: the random part after the millisecond timestamp differs too.
    parent = [q.Checkpoint.generate_id() for _ in range(3)]

    def child(index):
        (tmp_path / str(index)).write_text("\n".join(q.Checkpoint.generate_id() for _ in range(3)))

    in_children(child, count=4)
    ids = parent + [i for index in range(4) for i in (tmp_path / str(index)).read_text().split()]
    assert len(ids) == 15 and len({i[14:] for i in ids}) == 15


def test_postgres_store_in_children_after_the_parents_run(q, agent, pg_dsn):
    store = q.PostgresCheckpointStore(pg_dsn, pool_size=2)
    engine = agent(lookup(q), store=store)
    prefix = "fork-" + uuid.uuid4().hex[:8]
    engine.run(q.RunConfig(prefix + "-parent", input=ASK))
    run_async(engine, prefix + "-parent-async")

    def child(index):
        thread = f"{prefix}-child-{index}"
        assert messages(engine.run(q.RunConfig(thread, input=ASK)))[-1] == "saw 3 cats"
        assert messages(run_async(engine, thread + "-async"))[-1] == "saw 3 cats"
        assert len(engine.get_state_history(thread)) > 1
        assert store.reconnect_count == 0

    in_children(child, count=4)

    def child_drops_the_store(_):
        nonlocal store, engine
        del store, engine  # the parent's connections are left alone, not closed with a Terminate

    in_children(child_drops_the_store)
    for index in range(4):
        assert engine.get_state(f"{prefix}-child-{index}-async") is not None
    assert messages(engine.run(q.RunConfig(prefix + "-parent-after", input=ASK)))[-1] == "saw 3 cats"
    assert messages(run_async(engine, prefix + "-parent-after-async"))[-1] == "saw 3 cats"
    assert store.reconnect_count == 0


EXIT_PROGRAM = textwrap.dedent("""
    import asyncio, json, os, signal, time
    import quillmar_engine as q

    definition = DEFINITION

    class Provider(q.Provider):
        def complete(self, params):
            reply = q.ChatCompletion()
            reply.message.role = "assistant"
            if params.messages[-1].role == "tool":
                reply.message.content = "done"
            else:
                reply.message.tool_calls = [q.ToolCall(id="c1", name="lookup", arguments="{}")]
            return reply

    class Lookup(q.AsyncTool):
        def get_definition(self):
            return q.ChatTool(name="lookup", parameters={"type": "object"})
        def get_name(self):
            return "lookup"
        def execute(self, args):
            return "3 cats"

    data = q.HookDefinitionData()
    data.definition_id, data.target_id, data.phase = "admitted", "rec", q.HookPhase.MessageAdmitted
    ctx = q.NodeContext()
    ctx.provider = Provider()
    ctx._pytools = [Lookup()]
    engine = q.GraphEngine.compile(definition, ctx)
    engine.set_worker_count(4)
    engine.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)], {"rec": lambda *a: None}))
    ask = {"messages": [{"role": "user", "content": "find cats"}]}

    async def go(thread):
        return await engine.run_async(q.RunConfig(thread, input=ask))

    asyncio.run(go("parent"))
    pid = os.fork()
    if pid == 0:
        if CHILD_RUNS:
            asyncio.run(go("child"))
        raise SystemExit(0)  # a normal exit: the module's atexit hook runs in the child
    child = "hung"
    deadline = time.monotonic() + HANG_GUARD
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            child = os.waitstatus_to_exitcode(status)
            break
        time.sleep(0.01)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    asyncio.run(go("parent-after"))
    print(json.dumps({"child": child}))
""")


@pytest.mark.parametrize("child_runs", [False, True])
def test_a_child_exits_normally_without_waiting_for_the_parents_threads(child_runs):
    program = (EXIT_PROGRAM.replace("DEFINITION", repr(agent_graph())).replace("CHILD_RUNS", repr(child_runs))
               .replace("HANG_GUARD", repr(HANG_GUARD)))
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=2 * HANG_GUARD)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"child": 0}


def test_a_child_forked_with_calls_in_flight_starts_with_none_of_them(q, node_type, compile_graph):
    """Forked while the parent has a tool call running (identical calls would share it), an abandoned
    one (its run passed its deadline; it keeps its tool's turn), a hook callback and worker-pool work in
    flight, each child runs the same tools, hooks and pool at once: it waits for none of the parent's
    calls (its tools' turns, shared calls, executor threads and pool)."""
    release, holding = threading.Event(), {"on": True}
    started = {name: threading.Event() for name in ("lookup", "search", "hook", "node")}

    def held(name):
        if name not in started:
            return
        started[name].set()
        if holding["on"]:
            release.wait(60)

    def tool_engine(name, base=object, hooks=None):
        ctx = q.NodeContext()
        ctx.provider = asking_provider(q, name)
        ctx._pytools = [named_tool(q, name, lambda args: held(name) or "3 cats", base)]
        engine = q.GraphEngine.compile(agent_graph(), ctx)
        if hooks is not None:
            engine.set_hook_runtime(hooks)
        return engine

    lookup, search = tool_engine("lookup"), tool_engine("search", q.AsyncTool)
    shared = q.ToolExecutionPolicy()
    shared.concurrency = q.ToolConcurrency.SingleFlight  # identical calls join the one in flight
    policies = q.ToolExecutionPolicyRegistry()
    policies.upsert("lookup", shared)
    lookup.set_tool_execution_controller(q.ToolExecutionController(policies))
    hooked = tool_engine("quiet")
    hooked.set_hook_runtime(q.create_hook_runtime([admitted_hook(q)], {"rec": lambda *args: held("hook")}))
    slow = node_type(lambda name, _input: held("node") or [q.ChannelWrite("out", name)])
    parallel = compile_graph(graph({"a": slow, "b": slow}, [("__start__", "a"), ("__start__", "b"), ("a", "__end__"),
                                                            ("b", "__end__")], {"out": "append"}))
    parallel.set_worker_count(4)
    config = lambda thread: q.RunConfig(thread, input=ASK)  # noqa: E731
    in_flight = [threading.Thread(target=lookup.run, args=(config("held"),)),
                 threading.Thread(target=hooked.run, args=(config("held"),)),
                 threading.Thread(target=parallel.run, args=(q.RunConfig("held", input={}),))]
    for thread in in_flight:
        thread.start()
    with pytest.raises(RuntimeError, match="deadline"):
        search.run(config("abandoned"), q.RunMetadata(timeout_ms=300))  # its tool call runs on
    for event in started.values():
        assert event.wait(30)
    # Runs go on meanwhile, so that forks come while their locks are held.
    busy = tool_engine("busy", q.AsyncTool)
    busy.set_hook_runtime(q.create_hook_runtime([admitted_hook(q)], {"rec": lambda *args: None}))
    done = threading.Event()

    def keep_busy():
        while not done.is_set():
            busy.run(config("busy"))

    churn = threading.Thread(target=keep_busy)
    churn.start()
    in_flight.append(churn)

    def child(index):
        holding["on"] = False
        assert messages(lookup.run(config(f"child-{index}")))[-1] == "saw 3 cats"
        assert messages(search.run(config(f"child-{index}")))[-1] == "saw 3 cats"
        assert messages(hooked.run(config(f"child-{index}")))[-1] == "saw 3 cats"
        assert sorted(parallel.run(q.RunConfig(f"child-{index}", input={})).output["channels"]["out"]["value"]) == [
            "a", "b"]

    try:
        in_children(child, count=CHILDREN_WITH_CALLS_IN_FLIGHT)
    finally:
        release.set()
        done.set()
        for thread in in_flight:
            thread.join()
    holding["on"] = False
    assert messages(lookup.run(config("parent-after")))[-1] == "saw 3 cats"
    assert messages(search.run(config("parent-after")))[-1] == "saw 3 cats"


ECHO = {"topology_version": 1, "channels": {"out": {}}, "nodes": {"a": {"type": "fork_echo"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}


@pytest.fixture
def echo_engine(q):
    """echo_engine(store) -> an engine of one Python node that writes "echo"."""

    class Echo(q.GraphNode):
        def run(self, input):
            return q.ChannelWrite("out", "echo")

    q.NodeFactory.register_type("fork_echo", lambda name, config, ctx: Echo(name))
    return lambda store: q.GraphEngine.compile(ECHO, q.NodeContext(), store)


def test_a_child_refuses_the_parents_sqlite_store_and_opens_its_own(q, echo_engine, tmp_path):
    """SQLite's file locks are the parent's: a child closes the connections it inherited and refuses
    their use, and a store it opens on the same file takes locks of its own."""
    path = str(tmp_path / "shared.db")
    parent = echo_engine(q.SqliteCheckpointStore(path))
    parent.run(q.RunConfig("parent", input={}))
    in_memory = echo_engine(q.SqliteCheckpointStore(":memory:"))
    in_memory.run(q.RunConfig("parent", input={}))

    def child(index):
        with pytest.raises(RuntimeError, match="opened before this process was forked"):
            parent.run(q.RunConfig(f"child-{index}-through-parent", input={}))
        own = echo_engine(q.SqliteCheckpointStore(path))
        own.run(q.RunConfig(f"child-{index}", input={}))
        assert own.get_state("parent") is not None
        assert in_memory.get_state("parent") is not None  # an in-memory database is the child's own copy
        in_memory.run(q.RunConfig(f"child-{index}", input={}))

    in_children(child, count=4)
    for index in range(4):
        assert parent.get_state(f"child-{index}") is not None
        assert parent.get_state(f"child-{index}-through-parent") is None
        assert in_memory.get_state(f"child-{index}") is None


def test_a_childs_writes_outlive_the_parent_closing_the_same_sqlite_file(q, echo_engine, tmp_path):
    """The parent's last connection to the file, closed while a child writes to it, must not take the
    child's log with it: the child's connection holds SQLite's locks of its own."""
    path = str(tmp_path / "shared.db")
    store = q.SqliteCheckpointStore(path)
    engine = echo_engine(store)
    engine.run(q.RunConfig("parent", input={}))
    wrote, closed = os.pipe(), os.pipe()

    def child(_):
        own = echo_engine(q.SqliteCheckpointStore(path))
        own.run(q.RunConfig("child-before", input={}))
        os.write(wrote[1], b"1")
        assert os.read(closed[0], 1) == b"1"
        own.run(q.RunConfig("child-after", input={}))

    pid = start_child(lambda: child(0))
    assert os.read(wrote[0], 1) == b"1"
    del engine, store
    gc.collect()
    os.write(closed[1], b"1")
    assert wait_children([pid]) == [0]
    reopened = echo_engine(q.SqliteCheckpointStore(path))
    for thread in ("parent", "child-before", "child-after"):
        assert reopened.get_state(thread) is not None, thread


def test_children_forked_beside_library_calls_open_their_own_stores_and_clients(pg_dsn, tmp_path):  # noqa: F811
    """Whatever another thread does in SQLite (the engine's stores, or Python's sqlite3 module), libpq
    or OpenSSL when the process forks, children open their own stores and clients of every kind, and
    a SQLite store on the file a parent thread writes, and run (forks_beside_library_calls.py)."""
    with local_peers(str(tmp_path)) as peers:
        peers["pg"] = pg_dsn
        env = dict(os.environ, PYTHONPATH=python_path_with(ROOT), SSL_CERT_FILE=peers["ca_file"])
        done = subprocess.run([sys.executable, FORKS_BESIDE_LIBRARY_CALLS, str(CHILDREN_BESIDE_LIBRARY_CALLS),
                               json.dumps(peers)], capture_output=True, text=True, timeout=4 * HANG_GUARD, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome["codes"] == [0] * CHILDREN_BESIDE_LIBRARY_CALLS, done.stderr[-3000:]
    assert all(outcome["parent"].values())
