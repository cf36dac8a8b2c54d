"""A multi-tenant service, started under an address-space limit, that keeps making one kind of call
from many threads for a while.

    python exhausted_service.py ENTRY LIMIT_MB SECONDS PEERS_JSON

ENTRY: "program_run" (program runs, while one thread's Python node holds what memory it can get),
"http_provider" (runs whose model is an HTTP provider, each thread its own) or "asyncio_run"
(asyncio loops on several threads, each running the tenants' runs over an HTTP provider). The
process sets RLIMIT_AS to LIMIT_MB before it makes anything, then starts its engines and about 60
threads (its own and the engine's pools), so the limit falls on threads, thread-local storage and
allocations alike. Prints {"results": n, "errors": {"<type>: <message start>": n}}: every call ends
with its result or a Python exception, and the process with status 0.
"""
import asyncio
import json
import mmap
import resource
import sys
import threading
import time

import quillmar_engine as q
import quillmar_engine._run_future  # noqa: F401  (imported before the limit)

ENTRY, LIMIT_MB, SECONDS, PEERS = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), json.loads(sys.argv[4])
TENANTS = 8        # engines, each with a worker pool of WORKERS
WORKERS = 4
CALLERS = 16       # threads making calls (asyncio: 4 loops of 4 tenants' tasks)
lock = threading.Lock()
results = 0
errors = {}


def count(error=None):
    global results
    with lock:
        if error is None:
            results += 1
        else:
            key = f"{type(error).__name__}: {str(error)[:100]}"
            errors[key] = errors.get(key, 0) + 1


def calls(call):
    """Makes `call` until SECONDS have passed, counting how each ended."""
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        try:
            call()
            count()
        except BaseException as error:  # noqa: B902  (every way a call may end is counted)
            count(error)


MODEL_GRAPH = {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
               "nodes": {"agent": {"type": "llm_call"}},
               "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]}
ASK = {"messages": [{"role": "user", "content": "hi"}]}


def tenants(make):
    """The tenants' engines (or hosts) that could be made; a tenant whose worker pool could not be
    started runs its steps inline."""
    made = []
    for i in range(TENANTS):
        try:
            made.append(make(i))
        except BaseException as error:  # noqa: B902
            count(error)
    if not made:
        raise MemoryError("no tenant could be set up")
    return made


def model_engine(i):
    ctx = q.NodeContext(model="m")
    ctx.provider = q.OpenAIProvider(api_key="k", base_url=PEERS["http"], allow_insecure_loopback=True)
    engine = q.GraphEngine.compile(MODEL_GRAPH, ctx)
    try:
        engine.set_worker_count(WORKERS)
    except BaseException as error:  # noqa: B902
        count(error)
    return engine


def http_provider():
    engines = tenants(model_engine)
    serial = iter(range(10 ** 9))
    return [lambda i=i: calls(lambda: engines[i % len(engines)].run(q.RunConfig(f"t{i}-{next(serial)}", input=ASK)))
            for i in range(CALLERS)]


def asyncio_run():
    engines = tenants(model_engine)
    serial = iter(range(10 ** 9))

    async def tenant(i):
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            try:
                await engines[i % len(engines)].run_async(q.RunConfig(f"t{i}-{next(serial)}", input=ASK))
                count()
            except BaseException as error:  # noqa: B902
                count(error)
            await asyncio.sleep(0)

    def loop(k):
        async def tenants():
            await asyncio.gather(*[tenant(k * 4 + i) for i in range(4)])

        try:
            asyncio.run(tenants())
        except BaseException as error:  # noqa: B902  (a loop that could not even start)
            count(error)

    return [lambda k=k: loop(k) for k in range(CALLERS // 4)]


PROGRAM = """
const g = graph("g").channel("out").node("a", "echo").edge(START, "a").edge("a", END);
program({name: "served", steps: [run(g, {}, {id: "a"}), output(ref("/steps/a/output/out"))]});
"""


class Echo(q.GraphNode):
    def run(self, input):
        return q.ChannelWrite("out", "echo")


class Hog(q.GraphNode):
    """Maps what address space it can get (untouched: it takes no memory), holds it a moment and gives
    it back."""

    def run(self, input):
        held, size = [], 64 << 20
        while size >= 1 << 16:
            try:
                held.append(mmap.mmap(-1, size))
            except (MemoryError, OSError):
                size //= 2
        time.sleep(0.05)
        for mapping in held:
            mapping.close()
        return q.ChannelWrite("out", len(held))


def program_run():
    q.NodeFactory.register_type("echo", lambda name, config, ctx: Echo(name))
    q.NodeFactory.register_type("hog", lambda name, config, ctx: Hog(name))
    builder = q.ProgramRegistryBuilder()
    builder.add_registered_node("echo", "1.0.0", "sha256:echo")
    snapshot = builder.build()

    def host(i):
        made = q.LocalProgramHost(snapshot, f"team{i}", q.ProgramRunBudget(), scheduler_threads=2)
        return made, made.compile_admit(q.ProgramSource.from_javascript("flow.js", PROGRAM), q.ProgramRunBudget())

    hosts = tenants(host)

    def program(i):
        made, version = hosts[i % len(hosts)]
        done = made.run(version, {}, q.ProgramRunBudget())
        if done.status != q.ProgramTerminalStatus.Completed:
            raise RuntimeError(f"program run {done.status}: {done.failure and done.failure['message']}")

    hog = q.GraphEngine.compile({"topology_version": 1, "channels": {"out": {}}, "nodes": {"h": {"type": "hog"}},
                                 "edges": [{"from": "__start__", "to": "h"}, {"from": "h", "to": "__end__"}]},
                                q.NodeContext())
    serial = iter(range(10 ** 9))
    # The hog starts last, once the callers have their stacks.
    return [lambda i=i: calls(lambda: program(i)) for i in range(CALLERS - 1)] + [
        lambda: calls(lambda: hog.run(q.RunConfig(f"hog-{next(serial)}")))]


def main():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT_MB << 20, resource.RLIM_INFINITY))
    try:
        bodies = {"http_provider": http_provider, "asyncio_run": asyncio_run, "program_run": program_run}[ENTRY]()
    except BaseException as error:  # noqa: B902  (a service that could not even be set up)
        count(error)
        bodies = []
    threads = []
    for body in bodies:
        thread = threading.Thread(target=body)
        try:
            thread.start()
        except BaseException as error:  # noqa: B902  (no thread to be had: fewer threads call)
            count(error)
            continue
        threads.append(thread)
    for thread in threads:
        thread.join()
    print(json.dumps({"results": results, "errors": errors}), flush=True)


main()
