"""How soon a stopped run returns while what it waits for ignores the stop.

    .venv/bin/python bench/stop_latency.py [--rounds 5] [--deadline-ms 500]

A run's deadline (or its cancel token, for the entries that take no deadline) fires while a Python
node, or a silent model server on 127.0.0.1, holds the run's only task. Reports, per entry point,
how long after the stop the caller got its error (median and worst of ROUNDS). Target: within
0.5 s of the stop on an idle machine.
"""
import argparse
import asyncio
import http.server
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import quillmar_engine as q  # noqa: E402
from tests.agent_graph import agent_graph  # noqa: E402

RELEASE = threading.Event()  # set at exit: the held Python code and the silent server let go


class Holding(q.GraphNode):
    def run(self, input):
        RELEASE.wait(60)  # ignores the run's stop, as code that never looks at it does
        return [q.ChannelWrite("out", "late")]


q.NodeFactory.register_type("bench_holding", lambda name, config, ctx: Holding(name))
HOLDING = {"topology_version": 1, "channels": {"out": {}, "messages": {"reducer": "append", "default": []}},
           "nodes": {"n": {"type": "bench_holding"}},
           "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}


class Silent(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        RELEASE.wait(60)

    def log_message(self, *args):
        pass


async def awaited(start, *args):
    return await start(*args)


def stopped_after(engine, entry, deadline_ms, config):
    """Seconds from the stop to the caller's error."""
    stop_at = time.monotonic() + deadline_ms / 1000
    if entry == "run":
        call = lambda: engine.run(config, q.RunMetadata(timeout_ms=deadline_ms))  # noqa: E731
    else:
        config.cancel_token = q.CancelToken()
        threading.Timer(deadline_ms / 1000, config.cancel_token.cancel).start()
        call = {
            "run_stream": lambda: engine.run_stream(config, lambda event: None),
            "run_async": lambda: asyncio.run(awaited(engine.run_async, config)),
            "run_stream_async": lambda: asyncio.run(awaited(engine.run_stream_async, config, lambda e: None)),
        }[entry]
    try:
        call()
    except RuntimeError:
        return time.monotonic() - stop_at
    raise AssertionError(f"{entry} was not stopped")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--deadline-ms", type=int, default=500)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Silent)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ctx = q.NodeContext(model="m")
    ctx.provider = q.OpenAIProvider(api_key="k", base_url=f"http://127.0.0.1:{server.server_port}",
                                    allow_insecure_loopback=True)
    engines = {"python node": q.GraphEngine.compile(HOLDING, q.NodeContext()),
               "silent model server": q.GraphEngine.compile(agent_graph("stop"), ctx)}
    ask = {"messages": [{"role": "user", "content": "hi"}]}
    try:
        for holder, engine in engines.items():
            for entry in ("run", "run_stream", "run_async", "run_stream_async"):
                late = [stopped_after(engine, entry, args.deadline_ms, q.RunConfig(f"t{i}", input=ask))
                        for i in range(args.rounds)]
                print(f"{holder:20} {entry:17} after the stop: median {statistics.median(late) * 1000:6.1f} ms"
                      f"  worst {max(late) * 1000:6.1f} ms", flush=True)
    finally:
        RELEASE.set()
        server.shutdown()


if __name__ == "__main__":
    main()
