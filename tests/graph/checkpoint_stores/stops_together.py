"""Many runs on one store that stop at one moment while the store cannot answer. Each run's step has
two tasks: "done" returns once the store is held (the write that keeps its result then waits on the
store) and "late" runs until the run's stop walks away from it. Each run must return within the
store's wait_timeout_ms of the stop, whatever the number of runs and the size of the store's pool;
what was kept is read back by resuming: "done" never runs twice when its result was kept."""
import asyncio
import collections
import threading
import time
import uuid

import quillmar_engine as q

GRAPH = {"topology_version": 1, "channels": {"log": {"reducer": "append", "default": []}},
         "nodes": {"done": {"type": None}, "late": {"type": None}},
         "edges": [{"from": "__start__", "to": "done"}, {"from": "__start__", "to": "late"}]}


class StoppingRuns:
    """`count` runs on `store`, each on a thread (and engine) of its own, started by start() and
    stopped together by stop(); `ran` counts each node's calls by thread."""

    def __init__(self, store, count):
        self.store = store
        self.count = count
        self.held = threading.Event()  # the store is held: "done" returns
        self.released = threading.Event()  # "late" returns (long after its run walked away)
        self.lock = threading.Lock()
        self.started = threading.Condition(self.lock)
        self.ran = collections.Counter()
        self.threads = [f"together-{n}-{uuid.uuid4().hex}" for n in range(count)]
        self.tokens = {thread: q.CancelToken() for thread in self.threads}
        self.outcomes = {}  # thread -> (seconds from the stop, error text or None)
        self.stopped_at = None
        runs = self
        suffix = uuid.uuid4().hex

        class Done(q.GraphNode):
            def run(self, input):
                runs.note("done", input)
                runs.held.wait(60)
                runs.note("returned", input)
                return q.ChannelWrite("log", ["done"])

        class Late(q.GraphNode):
            def run(self, input):
                runs.note("late", input)
                runs.released.wait(60)
                return q.ChannelWrite("log", ["late"])

        q.NodeFactory.register_type("together_done_" + suffix, lambda name, config, ctx: Done(name))
        q.NodeFactory.register_type("together_late_" + suffix, lambda name, config, ctx: Late(name))
        graph = {**GRAPH, "nodes": {"done": {"type": "together_done_" + suffix},
                                    "late": {"type": "together_late_" + suffix}}}
        self.engines = {}
        for thread in self.threads:
            engine = q.GraphEngine.compile(graph, q.NodeContext(), store)
            engine.set_worker_count(2)
            self.engines[thread] = engine

    def note(self, node, input):
        with self.started:
            self.ran[node] += 1
            self.started.notify_all()

    def config(self, thread):
        config = q.RunConfig(thread)
        config.cancel_token = self.tokens[thread]
        return config

    def ended(self, thread, error):
        self.outcomes[thread] = (time.monotonic() - self.stopped_at if self.stopped_at else 0.0,
                                 None if error is None else str(error))

    def start(self, entry):
        """Starts every run through `entry` ("run", "run_stream", "run_async" or "run_stream_async"),
        and returns once each run's two tasks are running."""
        if entry in ("run", "run_stream"):
            def call(thread):
                engine, config = self.engines[thread], self.config(thread)
                try:
                    if entry == "run":
                        engine.run(config)
                    else:
                        engine.run_stream(config, lambda event: None)
                    self.ended(thread, None)
                except RuntimeError as error:
                    self.ended(thread, error)

            self.callers = [threading.Thread(target=call, args=(t,)) for t in self.threads]
        else:
            async def call(thread):
                engine, config = self.engines[thread], self.config(thread)
                try:
                    if entry == "run_async":
                        await engine.run_async(config)
                    else:
                        await engine.run_stream_async(config, lambda event: None)
                    self.ended(thread, None)
                except RuntimeError as error:
                    self.ended(thread, error)

            async def all_runs():
                await asyncio.gather(*(call(t) for t in self.threads))

            self.callers = [threading.Thread(target=asyncio.run, args=(all_runs(),))]
        for caller in self.callers:
            caller.start()
        with self.started:
            assert self.started.wait_for(lambda: self.ran["done"] + self.ran["late"] == 2 * self.count, 120), \
                dict(self.ran)

    def stop(self, writing_s=0.2):
        """Lets "done" return (the store is held now), gives its writes `writing_s` from the last return
        to reach the store, then stops every run at once and waits for them all; returns the outcomes."""
        self.held.set()
        with self.started:
            assert self.started.wait_for(lambda: self.ran["returned"] == self.count, 60), dict(self.ran)
        time.sleep(writing_s)
        self.stopped_at = time.monotonic()
        for token in self.tokens.values():
            token.cancel()
        try:
            for caller in self.callers:
                caller.join(120)
        finally:
            self.released.set()
        assert len(self.outcomes) == self.count
        return self.outcomes

    def resume_all(self):
        """Resumes every thread to its end; returns how often "done" ran again."""
        before = self.ran["done"]
        self.held.set()
        for thread, engine in self.engines.items():
            result = engine.resume(thread)
            assert sorted(result.output["channels"]["log"]["value"]) == ["done", "late"]
        return self.ran["done"] - before
