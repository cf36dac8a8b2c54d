"""Graphs that a stop can end part-way, with a billing counter: every model call that returns and every
tool call that runs is billed under a key of its own, and a run never stopped bills each key once.
The counter fires the stop under test when the shape's `stop_at`-th billed call starts, and notes which
calls had returned by the time the stop took effect: those must never be billed again."""
import collections
import contextlib
import threading
import time
import uuid

import quillmar_engine as q
from tests.agent_graph import agent_graph, named_tool

MESSAGES = {"reducer": "append", "default": []}
TOKENS = 100  # each model call's usage


def research_definition(fan_type, levels=1, outputs=None):
    """A planner, a fan node (`fan_type`) that Sends topics to the "research" subgraph (an agent that
    calls "search" once, nested `levels` deep), then a writer. `outputs`: the research node's outputs."""
    research = agent_graph()
    for _ in range(levels - 1):
        research = {"topology_version": 1, "channels": {"messages": MESSAGES},
                    "nodes": {"inner": {"type": "subgraph", "config": {"definition": research}}},
                    "edges": [{"from": "__start__", "to": "inner"}, {"from": "inner", "to": "__end__"}]}
    config = {"definition": research}
    if outputs is not None:
        config["outputs"] = outputs
    return {"topology_version": 1, "channels": {"messages": MESSAGES, "notes": MESSAGES},
            "nodes": {"planner": {"type": "llm_call"}, "fan": {"type": fan_type},
                      "research": {"type": "subgraph", "config": config}, "writer": {"type": "llm_call"}},
            "edges": [{"from": "__start__", "to": "planner"}, {"from": "planner", "to": "fan"},
                      {"from": "research", "to": "writer"}, {"from": "writer", "to": "__end__"}]}


def fan_type(topics, target):
    """A node type whose nodes Send each topic, as a user message, to `target`."""

    class Fan(q.GraphNode):
        def run(self, input):
            return [q.Send(target, {"messages": [{"role": "user", "content": t}]}) for t in topics]

    name = "fan_" + uuid.uuid4().hex
    q.NodeFactory.register_type(name, lambda node, config, ctx: Fan(node))
    return name


def reply(content="", calls=()):
    completion = q.ChatCompletion()
    completion.message.role = "assistant"
    completion.message.content = content
    completion.message.tool_calls = list(calls)
    completion.usage.prompt_tokens, completion.usage.completion_tokens, completion.usage.total_tokens = 60, 40, TOKENS
    return completion


class Billing:
    """The calls billed by key, and those that had returned when the stop took effect."""

    def __init__(self, stop_at):
        self.stop_at = stop_at
        self.fire = None  # called when the stop_at-th call starts; returns once the stop took effect
        self.budget = None  # model tokens: the stop takes effect when the call that spends them returns
        self.lock = threading.Lock()
        self.billed = collections.Counter()
        self.started = 0
        self.tokens = 0
        self.returned = []  # (key, time.monotonic(), thread) in the order the calls returned
        self.at_stop = None  # how many had returned when the stop took effect
        self.firer = None  # the thread whose call fired the stop
        self.active = 0  # calls in progress (a call the stop walked away from runs on to its end)

    def stopped_now(self):
        with self.lock:
            if self.at_stop is None:
                self.at_stop = len(self.returned)

    @contextlib.contextmanager
    def call(self, key, tokens=0):
        with self.lock:
            self.started += 1
            self.active += 1
            fires = self.started == self.stop_at and self.fire
        try:
            if fires:
                self.firer = threading.get_ident()
                try:
                    self.fire()
                finally:
                    self.stopped_now()
            yield
            with self.lock:
                self.billed[key] += 1
                self.returned.append((key, time.monotonic(), threading.get_ident()))
                self.tokens += tokens
                if self.budget is not None and self.tokens >= self.budget and self.at_stop is None:
                    self.at_stop = len(self.returned)
        finally:
            with self.lock:
                self.active -= 1

    def wait_idle(self):
        """Waits until no call has been in progress for a while: those a stopped run walked away from
        have ended (one whose helper had not reached this code yet when its run stopped runs later)."""
        idle = 0
        for _ in range(30_000):  # a hang guard, not a time limit on the engine
            with self.lock:
                idle = idle + 1 if self.active == 0 else 0
            if idle == 20:
                return
            time.sleep(0.005)
        raise AssertionError("a call never ended")

    def returned_before(self, moment):
        with self.lock:
            return sum(1 for _, at, _ in self.returned if at < moment)


class Shape:
    """A graph on `store` whose model and tools bill through `billing`."""
    workers = 2
    max_steps = None  # a step ceiling that ends the run part-way
    model_budget = None  # model calls whose tokens make a budget that ends the run part-way

    def __init__(self, store, billing):
        self.billing = billing
        self.thread = "t-" + uuid.uuid4().hex
        ctx = q.NodeContext()
        ctx.provider = self.model()
        ctx._pytools = self.tools()
        self.engine = q.GraphEngine.compile(self.definition(), ctx, store)
        self.engine.set_worker_count(self.workers)

    def model(self):
        shape = self

        class Model(q.Provider):
            def complete(self, params):
                key, completion = shape.answer(params.messages)
                with shape.billing.call(key, TOKENS):
                    return completion

            def get_name(self):
                return "model"

        return Model()

    def tools(self):
        return []

    def config(self, **members):
        config = q.RunConfig(self.thread, input={"messages": [{"role": "user", "content": "plan"}]})
        for name, value in members.items():
            setattr(config, name, value)
        return config


class Sends(Shape):
    """Planner, then a Send per topic into a researcher subgraph (a model call, a tool, a model call),
    then a writer."""
    topics = [f"topic {i}" for i in range(6)]
    levels = 1
    stop_at = 8
    max_steps = 8
    model_budget = 5

    def definition(self):
        return research_definition(fan_type(self.topics, "research"), self.levels, {"messages": "notes"})

    def answer(self, messages):
        first = messages[0].content
        if first == "plan":
            key = "planner" if len(messages) == 1 else "writer"
            return key, reply(key + " done")
        if len(messages) == 1:
            return f"{first}/ask", reply(calls=[q.ToolCall(id="c1", name="search", arguments=f'{{"q": "{first}"}}')])
        return f"{first}/answer", reply(first + " researched")

    def tools(self):
        def search(args):
            with self.billing.call("search " + args["q"]):
                return "found " + args["q"]

        return [named_tool(q, "search", search)]

    def check(self, result):
        notes = result.output["channels"]["notes"]["value"]
        assert sorted(m["content"] for m in notes if m["role"] == "assistant" and m["content"]) == \
            sorted(t + " researched" for t in self.topics)
        assert result.output["channels"]["messages"]["value"][-1]["content"] == "writer done"
        assert set(self.billing.billed) == {"planner", "writer"} | {
            f"{t}/{k}" for t in self.topics for k in ("ask", "answer")} | {"search " + t for t in self.topics}


class ThreeDeep(Sends):
    """The researcher's agent in a subgraph of a subgraph of the subgraph."""
    topics = [f"topic {i}" for i in range(4)]
    levels = 3
    stop_at = 7
    max_steps = 12
    model_budget = 4


class ToolBatch(Shape):
    """A model call that asks for a batch of tool calls, the batch, and a model call that answers."""
    calls = 8
    stop_at = 5  # the fourth tool call
    max_steps = 2

    def definition(self):
        return agent_graph()

    def answer(self, messages):
        if messages[-1].role == "user":
            return "ask", reply(calls=[q.ToolCall(id=f"c{n}", name="step", arguments=f'{{"n": {n}}}')
                                       for n in range(self.calls)])
        return "answer", reply(", ".join(m.content for m in messages if m.role == "tool"))

    def tools(self):
        def step(args):
            with self.billing.call(f"step {args['n']}"):
                return f"did {args['n']}"

        return [named_tool(q, "step", step)]

    def check(self, result):
        assert result.output["channels"]["messages"]["value"][-1]["content"] == \
            ", ".join(f"did {n}" for n in range(self.calls))
        assert set(self.billing.billed) == {"ask", "answer"} | {f"step {n}" for n in range(self.calls)}


class Retrying(Shape):
    """A Send per topic into a model node whose first attempt for each topic fails (unbilled) and is
    retried after a short back-off."""
    topics = [f"topic {i}" for i in range(6)]
    stop_at = 4
    max_steps = 1
    model_budget = 3

    def __init__(self, store, billing):
        self.failed = set()
        Shape.__init__(self, store, billing)

    def definition(self):
        return {"topology_version": 1, "channels": {"messages": MESSAGES},
                "nodes": {"fan": {"type": fan_type(self.topics, "work")},
                          "work": {"type": "llm_call", "retry_policy": {"max_retries": 2, "initial_delay_ms": 20}}},
                "edges": [{"from": "__start__", "to": "fan"}, {"from": "work", "to": "__end__"}]}

    def answer(self, messages):
        topic = messages[-1].content
        with self.billing.lock:
            first = topic not in self.failed
            self.failed.add(topic)
        if first:
            raise ConnectionError("flaky")
        return topic, reply(topic + " done")

    def check(self, result):
        done = [m["content"] for m in result.output["channels"]["messages"]["value"] if m["role"] == "assistant"]
        assert sorted(done) == sorted(t + " done" for t in self.topics)
        assert set(self.billing.billed) == set(self.topics)


SHAPES = {"sends into a subgraph": Sends, "a subgraph 3 deep": ThreeDeep, "a tool batch": ToolBatch,
          "a retrying node": Retrying}
