"""Gathered asynchronous runs whose Python node, provider or tool blocks, with and without a worker pool.

    .venv/bin/python bench/blocking_async_runs.py [--runs 50] [--block-ms 20] [--workers 8]

Each case gathers N run_async calls on distinct thread ids under one event loop. The blocking call
sleeps (a stand-in for a blocking client library: it releases the interpreter lock). Without a
worker pool every run's blocking call holds the one background I/O thread that drives asynchronous
runs, so the runs take N times the block; with set_worker_count(n) they overlap n at a time. Calls
of one tool also obey the tool execution policy, whose default lets one call of a tool name run at
a time; with a policy keyed per thread, plain Python tools overlap on the worker pool, and tools
that derive from AsyncTool on the tool thread pool, pool or not. The best of three rounds is
reported.

Last, while one run's node holds the I/O thread for --hold-ms, it reports how long another engine's
`asyncio.wait_for(run_async(...), 0.1)` and the cancel of another queued run_async take to return:
a run that has not started resolves when its timeout or cancel comes, not when the thread is free.
"""
import argparse
import asyncio
import json
import time

import quillmar_engine as qe


def chain(*nodes):
    edges = [{"from": a, "to": b} for a, b in zip(("__start__",) + nodes, nodes + ("__end__",))]
    return {"topology_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {name: {"type": kind} for name, kind in zip(nodes, KINDS[nodes])}, "edges": edges}


KINDS = {("work",): ("bench_blocking_node",), ("agent",): ("llm_call",), ("tools",): ("tool_dispatch",)}


def blocking_node_engine(block):
    class Blocking(qe.GraphNode):
        def run(self, input):
            time.sleep(block)
            return qe.ChannelWrite("messages", [{"role": "assistant", "content": "done"}])

    qe.NodeFactory.register_type("bench_blocking_node", lambda name, config, ctx: Blocking(name))
    return qe.GraphEngine.compile(chain("work"), qe.NodeContext()), None


def blocking_provider_engine(block):
    class Model(qe.Provider):
        def complete(self, params):
            time.sleep(block)
            reply = qe.ChatCompletion()
            reply.message.role, reply.message.content = "assistant", "done"
            return reply

        def get_name(self):
            return "blocking"

    return qe.GraphEngine.compile(chain("agent"), qe.NodeContext(provider=Model())), None


def blocking_tool_engine(block, base=object):
    class Lookup(base):
        def get_definition(self):
            return qe.ChatTool(name="lookup", description="look something up", parameters={"type": "object"})

        def get_name(self):
            return "lookup"

        def execute(self, args):
            time.sleep(block)
            return "found"

    ctx = qe.NodeContext()
    ctx._pytools = [Lookup()]
    call = {"id": "c1", "type": "function", "function": {"name": "lookup", "arguments": json.dumps({})}}
    inputs = {"messages": [{"role": "assistant", "content": "", "tool_calls": [call]}]}
    return qe.GraphEngine.compile(chain("tools"), ctx), inputs


async def gathered(engine, runs, inputs, tag):
    start = time.perf_counter()
    await asyncio.gather(*[engine.run_async(qe.RunConfig(f"{tag}-{i}", input=inputs)) for i in range(runs)])
    return time.perf_counter() - start


def best_of(engine, runs, inputs, tag):
    return min(asyncio.run(gathered(engine, runs, inputs, f"{tag}-{r}")) for r in range(3))


def per_thread_policies():
    """Calls of one tool wait for each other under the default tool execution policy (one at a time
    per tool name, across runs); a policy keyed per thread lets the calls of different runs overlap."""
    policies = qe.ToolExecutionPolicyRegistry()
    per_thread = qe.ToolExecutionPolicy()
    per_thread.resource_key_template = "tool:{tool}:{thread_id}"
    policies.upsert("lookup", per_thread)
    return qe.ToolExecutionController(policies)


async def behind_a_held_io_thread(hold):
    """Seconds until wait_for(other.run_async, 0.1) raises, and until a cancelled queued run resolves,
    while a node of another engine holds the I/O thread for `hold` seconds."""
    class Holding(qe.GraphNode):
        def run(self, input):
            time.sleep(hold)
            return qe.ChannelWrite("messages", [{"role": "assistant", "content": "held"}])

    class Quick(qe.GraphNode):
        def run(self, input):
            return qe.ChannelWrite("messages", [{"role": "assistant", "content": "quick"}])

    qe.NodeFactory.register_type("bench_holding_node", lambda name, config, ctx: Holding(name))
    qe.NodeFactory.register_type("bench_quick_node", lambda name, config, ctx: Quick(name))
    KINDS[("hold",)], KINDS[("quick",)] = ("bench_holding_node",), ("bench_quick_node",)
    holder = qe.GraphEngine.compile(chain("hold"), qe.NodeContext())
    other = qe.GraphEngine.compile(chain("quick"), qe.NodeContext())
    held = holder.run_async(qe.RunConfig("holder"))
    await asyncio.sleep(0.05)  # the node has the thread
    start = time.perf_counter()
    try:
        await asyncio.wait_for(other.run_async(qe.RunConfig("timed")), 0.1)
    except asyncio.TimeoutError:
        pass
    timed_out = time.perf_counter() - start
    queued = other.run_async(qe.RunConfig("cancelled"))
    start = time.perf_counter()
    queued.cancel()
    try:
        await queued
    except asyncio.CancelledError:
        pass
    cancelled = time.perf_counter() - start
    await held
    return timed_out, cancelled


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--block-ms", type=float, default=20.0)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--hold-ms", type=float, default=2000.0)
    args = parser.parse_args()
    block = args.block_ms / 1000
    print(f"{args.runs} gathered run_async calls, each blocking {args.block_ms:g} ms once; best of 3 rounds")
    print(f"  {'case':<36} {'no pool':>9} {f'set_worker_count({args.workers})':>22}")
    cases = [("Python node", lambda: blocking_node_engine(block), None),
             ("Python provider", lambda: blocking_provider_engine(block), None),
             ("Python tool, default tool policy", lambda: blocking_tool_engine(block), None),
             ("Python tool, per-thread tool policy", lambda: blocking_tool_engine(block), per_thread_policies),
             ("AsyncTool, per-thread tool policy", lambda: blocking_tool_engine(block, qe.AsyncTool),
              per_thread_policies)]
    for label, make, controller in cases:
        engine, inputs = make()
        if controller:
            engine.set_tool_execution_controller(controller())
        alone = best_of(engine, args.runs, inputs, "alone")
        engine.set_worker_count(args.workers)
        pooled = best_of(engine, args.runs, inputs, "pooled")
        print(f"  {label:<36} {alone * 1e3:6.0f} ms {pooled * 1e3:19.0f} ms")
    timed_out, cancelled = asyncio.run(behind_a_held_io_thread(args.hold_ms / 1000))
    print(f"while a node holds the I/O thread for {args.hold_ms:g} ms, another engine's run that has not started:")
    print(f"  wait_for(run_async(...), 100 ms) returns after {timed_out * 1e3:6.0f} ms")
    print(f"  a cancelled run_async resolves after           {cancelled * 1e3:6.0f} ms")


if __name__ == "__main__":
    main()
