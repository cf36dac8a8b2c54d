"""Many threads make a fresh process's first call of one entry point at once.

    python first_calls.py ENTRY THREADS [PEERS_JSON]

ENTRY names one of ENTRIES below, or "mix" (thread i takes entry i modulo their number). The threads
meet at a barrier, then each makes its call, with a tiny switch interval so that the interpreter
lock changes hands inside every first-use initialisation. Prints the number of threads that
finished. PEERS_JSON carries what some entries need: {"mcp": url, "a2a": url, "http": url, "pg": dsn}.

With QUILLMAR_TEST_THREAD_ROOM=n in the environment the process may start only n more threads
(RLIMIT_NPROC; a process of root first takes a user id of its own, which the limit counts); with
QUILLMAR_TEST_ADDRESS_ROOM_MB=m it may map only m MB more than it has once imported (RLIMIT_AS): a
thread's stack takes 8 MB of it.
"""
import asyncio
import json
import os
import resource
import shutil
import sys
import tempfile
import threading
import uuid

import quillmar_engine as q
import quillmar_engine._run_future  # noqa: F401  (imported before the process may lose its rights)
from quillmar_engine import a2a, mcp
from tests.agent_graph import asking_provider, named_tool

ENTRY, THREADS = sys.argv[1], int(sys.argv[2])
PEERS = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
PROCESS = uuid.uuid4().hex[:12]  # thread ids of its own in a shared database


def tasks_of(uid):
    """The threads of every process of `uid`, which RLIMIT_NPROC counts."""
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/status") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
            if int(fields["Uid"].split()[0]) == uid:
                count += int(fields["Threads"])
        except (OSError, KeyError, ValueError):
            pass
    return count


def limit_threads(room):
    if os.getuid() == 0:  # the limit does not hold for root
        own = 20000 + os.getpid() % 20000
        os.setgid(own)
        os.setuid(own)
    uid = os.getuid()
    resource.setrlimit(resource.RLIMIT_NPROC, (tasks_of(uid) + room, resource.getrlimit(resource.RLIMIT_NPROC)[1]))


def limit_address_space(room_mb):
    with open("/proc/self/status") as status:
        mapped_kb = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, ((mapped_kb + room_mb * 1024) * 1024, resource.RLIM_INFINITY))


if os.environ.get("QUILLMAR_TEST_THREAD_ROOM"):
    limit_threads(int(os.environ["QUILLMAR_TEST_THREAD_ROOM"]))
if os.environ.get("QUILLMAR_TEST_ADDRESS_ROOM_MB"):
    limit_address_space(int(os.environ["QUILLMAR_TEST_ADDRESS_ROOM_MB"]))
FOLDER = tempfile.mkdtemp(prefix="quillmar-first-calls-")

CHANNELS = {"messages": {"reducer": "append", "default": []}, "out": {}}


class Echo(q.GraphNode):
    def run(self, input):
        return q.ChannelWrite("out", "echo")


q.NodeFactory.register_type("echo", lambda name, config, ctx: Echo(name))


def line(*nodes):
    names = [name for name, _ in nodes]
    edges = [{"from": a, "to": b} for a, b in zip(["__start__"] + names, names + ["__end__"])]
    return {"topology_version": 1, "channels": CHANNELS, "nodes": {name: {"type": kind} for name, kind in nodes},
            "edges": edges}


def python_engine(store=None):
    return q.GraphEngine.compile(line(("echo", "echo")), q.NodeContext(), store)


def run_once(engine, i, store_name=""):
    result = engine.run(q.RunConfig(f"{PROCESS}-t{i}{store_name}", input={}))
    assert result.output["channels"]["out"]["value"] == "echo"


def compile_python_node(i):
    python_engine()


def python_tool(i):
    ctx = q.NodeContext()
    ctx.provider = asking_provider(q, "lookup")
    ctx._pytools = [named_tool(q, "lookup", lambda args: "3 cats")]
    engine = q.GraphEngine.compile(line(("agent", "llm_call"), ("tools", "tool_dispatch"), ("answer", "llm_call")), ctx)
    ask = {"messages": [{"role": "user", "content": "find cats"}]}
    result = engine.run(q.RunConfig(f"{PROCESS}-t{i}", input=ask))
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "saw 3 cats"


def run(i):
    run_once(python_engine(), i)


FAN_OUT = {"topology_version": 1, "channels": {"out": {"reducer": "append", "default": []}},
           "nodes": {"a": {"type": "echo_item"}, "b": {"type": "echo_item"}},
           "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}, {"from": "a", "to": "__end__"},
                     {"from": "b", "to": "__end__"}]}


class EchoItem(q.GraphNode):
    def run(self, input):
        return q.ChannelWrite("out", ["echo"])


q.NodeFactory.register_type("echo_item", lambda name, config, ctx: EchoItem(name))


def worker_pool(i):
    engine = q.GraphEngine.compile(FAN_OUT, q.NodeContext())
    engine.set_worker_count(4)

    async def go():
        return await asyncio.gather(*[engine.run_async(q.RunConfig(f"{PROCESS}-t{i}-{k}", input={})) for k in range(3)])

    assert all(r.output["channels"]["out"]["value"] == ["echo", "echo"] for r in asyncio.run(go()))
    del engine  # its pool is joined here, by a thread that holds the interpreter lock


def hooks(i):
    calls = []
    data = q.HookDefinitionData()
    data.definition_id, data.target_id, data.phase = "admitted", "rec", q.HookPhase.MessageAdmitted
    ctx = q.NodeContext()
    ctx.provider = asking_provider(q, "lookup")
    ctx._pytools = [named_tool(q, "lookup", lambda args: "3 cats")]
    engine = q.GraphEngine.compile(line(("agent", "llm_call"), ("tools", "tool_dispatch"), ("answer", "llm_call")), ctx)
    engine.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)], {"rec": lambda *a: calls.append(1)}))
    engine.run(q.RunConfig(f"{PROCESS}-t{i}", input={"messages": [{"role": "user", "content": "find cats"}]}))
    assert calls


def tool_pool(i):
    ctx = q.NodeContext()
    ctx.provider = asking_provider(q, "lookup")
    ctx._pytools = [named_tool(q, "lookup", lambda args: "3 cats", q.AsyncTool)]
    engine = q.GraphEngine.compile(line(("agent", "llm_call"), ("tools", "tool_dispatch"), ("answer", "llm_call")), ctx)
    result = engine.run(q.RunConfig(f"{PROCESS}-t{i}", input={"messages": [{"role": "user", "content": "find cats"}]}))
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "saw 3 cats"


def http_provider(i):
    ctx = q.NodeContext(model="m")
    ctx.provider = q.OpenAIProvider(api_key="k", base_url=PEERS["http"], allow_insecure_loopback=True)
    engine = q.GraphEngine.compile(line(("agent", "llm_call")), ctx)
    result = engine.run(q.RunConfig(f"{PROCESS}-t{i}", input={"messages": [{"role": "user", "content": "hi"}]}))
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "hello"


def run_stream(i):
    events = []
    python_engine().run_stream(q.RunConfig(f"{PROCESS}-t{i}", input={}), events.append)
    assert events


def run_async(i):
    async def go():
        return await python_engine().run_async(q.RunConfig(f"{PROCESS}-t{i}", input={}))

    assert asyncio.run(go()).output["channels"]["out"]["value"] == "echo"


def run_stream_async(i):
    async def go():
        return await python_engine().run_stream_async(q.RunConfig(f"{PROCESS}-t{i}", input={}), lambda event: None)

    assert asyncio.run(go()).output["channels"]["out"]["value"] == "echo"


PROGRAM = """
const g = graph("g").channel("out").node("a", "echo").edge(START, "a").edge("a", END);
program({name: "first", steps: [run(g, {}, {id: "a"}), output(ref("/steps/a/output/out"))]});
"""


def program_snapshot():
    builder = q.ProgramRegistryBuilder()
    builder.add_registered_node("echo", "1.0.0", "sha256:echo")
    return builder.build()


def program_compile(i):
    bundle = q.ProgramCompiler(program_snapshot()).compile(q.ProgramSource.from_javascript("flow.js", PROGRAM))
    assert bundle.id


def program_run(i):
    host = q.LocalProgramHost(program_snapshot(), "team", q.ProgramRunBudget(), scheduler_threads=1)
    version = host.compile_admit(q.ProgramSource.from_javascript("flow.js", PROGRAM), q.ProgramRunBudget())
    done = host.run(version, {}, q.ProgramRunBudget())
    if done.status != q.ProgramTerminalStatus.Completed:  # a run that failed says why in its result
        raise RuntimeError(f"program run {done.status}: {done.failure and done.failure['message']}")


def path(i, name):
    return os.path.join(FOLDER, f"{name}-{i}.db")


def checkpoint_store(make):
    def first_use(i):
        engine = python_engine(make(i))
        run_once(engine, i, "stored")
        assert engine.get_state(f"{PROCESS}-t{i}stored") is not None

    return first_use


def context_store(make):
    def first_use(i):
        store = make(i)
        assert store.get_artifact("owner", "none") is None

    return first_use


def receipt_store(make):
    def first_use(i):
        assert make(i).state("no-such-dispatch") is not None

    return first_use


def in_memory_store(i):
    store = q.InMemoryStore()
    store.put(("ns",), "k", {"v": i})
    assert store.get(("ns",), "k") is not None


def mcp_client(i):
    assert [tool.name for tool in mcp.MCPClient(PEERS["mcp"]).list_tools().tools] == ["echo"]


def a2a_client(i):
    assert a2a.A2AClient(PEERS["a2a"]).fetch_agent_card().name == "first"


ENTRIES = {
    "compile_python_node": compile_python_node,
    "python_tool": python_tool,
    "run": run,
    "run_stream": run_stream,
    "run_async": run_async,
    "worker_pool": worker_pool,
    "hooks": hooks,
    "tool_pool": tool_pool,
    "http_provider": http_provider,
    "run_stream_async": run_stream_async,
    "program_compile": program_compile,
    "program_run": program_run,
    "InMemoryCheckpointStore": checkpoint_store(lambda i: q.InMemoryCheckpointStore()),
    "SqliteCheckpointStore": checkpoint_store(lambda i: q.SqliteCheckpointStore(path(i, "checkpoints"))),
    "PostgresCheckpointStore": checkpoint_store(lambda i: q.PostgresCheckpointStore(PEERS["pg"], pool_size=1)),
    "InMemoryStore": in_memory_store,
    "InMemoryContextStore": context_store(lambda i: q.InMemoryContextStore()),
    "SQLiteContextStore": context_store(lambda i: q.SQLiteContextStore(path(i, "context"))),
    "InMemoryProviderDispatchReceiptStore": receipt_store(lambda i: q.InMemoryProviderDispatchReceiptStore()),
    "SQLiteProviderDispatchReceiptStore": receipt_store(lambda i: q.SQLiteProviderDispatchReceiptStore(path(i, "receipts"))),
    "mcp_client": mcp_client,
    "a2a_client": a2a_client,
}


def main():
    if ENTRY == "mix":
        names = [name for name in ENTRIES if name != "PostgresCheckpointStore" or "pg" in PEERS]
        names = [name for name in names if name != "http_provider" or "http" in PEERS]
    else:
        names = [ENTRY]
    barrier = threading.Barrier(THREADS)
    finished, failed = [], []

    def first_call(i):
        try:
            barrier.wait()
        except threading.BrokenBarrierError:  # a thread could not be started: the others go on
            pass
        try:
            ENTRIES[names[i % len(names)]](i)
            finished.append(i)
        except BaseException as error:  # reported below; the other threads go on
            failed.append(f"{names[i % len(names)]}: {type(error).__name__}: {error}")

    sys.setswitchinterval(1e-5)
    threads = []
    for i in range(THREADS):
        thread = threading.Thread(target=first_call, args=(i,))
        try:
            thread.start()
        except RuntimeError:  # no thread to be had (a process under limits): fewer threads call
            barrier.abort()
            break
        threads.append(thread)
    for thread in threads:
        thread.join()
    sys.setswitchinterval(0.005)
    shutil.rmtree(FOLDER, ignore_errors=True)
    print(json.dumps({"finished": len(finished), "failed": failed, "threads": len(threads)}))


main()
