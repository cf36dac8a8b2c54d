"""Work that finished before a budget, step, deadline or cancellation stop keeps its results, so a resume
pays only for what had not finished: a planner sends four researcher subgraphs (llm_call + tool_dispatch,
two model calls each), then a writer answers; 10 model calls of 100 tokens in all. Whatever point the
run stops at (before, inside or after the subgraph step), the run and its resume together make each
model call once. The grid at the end stops graphs of several shapes (stop_shapes.py) by every kind of
stop on every store, the stop overtaking the writes that keep what finished."""
import asyncio
import collections
import copy
import signal
import threading
import time
import uuid

import pytest

import quillmar_engine as q
from tests.agent_graph import named_tool
from .checkpoint_store_helpers import DictCheckpointStore
from .stop_shapes import MESSAGES, SHAPES, TOKENS, Billing, Sends, fan_type, research_definition

TOPICS = [f"topic {i}" for i in range(4)]


class Tree:
    """The planner/researcher tree on `store`, and the model calls it made, by turn."""

    def __init__(self, store, workers=1, levels=1):
        """`levels`: how deep the researcher's agent is nested (2: in a subgraph of the subgraph)."""
        self.calls = collections.Counter()
        self.tool_deadline = None  # the first search waits for it to pass
        self.lock = threading.Lock()
        tree = self

        class Model(q.Provider):
            def complete(self, params):
                first = params.messages[0].content
                reply = q.ChatCompletion()
                reply.message.role = "assistant"
                if first == "plan":
                    key = "planner" if len(params.messages) == 1 else "writer"
                    reply.message.content = key + " done"
                else:
                    key = f"{first}/{len(params.messages)}"
                    if len(params.messages) == 1:
                        reply.message.tool_calls = [q.ToolCall(id="c1", name="search", arguments="{}")]
                    else:
                        reply.message.content = first + " researched"
                reply.usage.prompt_tokens, reply.usage.completion_tokens, reply.usage.total_tokens = 60, 40, 100
                with tree.lock:
                    tree.calls[key] += 1
                return reply

            def get_name(self):
                return "model"

        def search(args):
            deadline, tree.tool_deadline = tree.tool_deadline, None
            while deadline is not None and time.monotonic() < deadline:
                time.sleep(0.01)
            return "found"

        self.definition = research_definition(fan_type(TOPICS, "research"), levels, {"messages": "notes"})
        ctx = q.NodeContext()
        ctx.provider = Model()
        ctx._pytools = [named_tool(q, "search", search)]
        self.engine = q.GraphEngine.compile(self.definition, ctx, store)
        self.engine.set_worker_count(workers)
        self.thread = "t-" + uuid.uuid4().hex

    def config(self, **members):
        config = q.RunConfig(self.thread, input={"messages": [{"role": "user", "content": "plan"}]})
        for name, value in members.items():
            setattr(config, name, value)
        return config

    def made_every_call_once(self, result):
        assert dict(self.calls) == {"planner": 1, "writer": 1, **{f"{t}/{n}": 1 for t in TOPICS for n in (1, 3)}}
        notes = result.output["channels"]["notes"]["value"]
        assert sorted(m["content"] for m in notes if m["role"] == "assistant" and m["content"]) == \
            sorted(t + " researched" for t in TOPICS)
        assert len(notes) == 12
        assert result.output["channels"]["messages"]["value"][-1]["content"] == "writer done"


def resumed(tree, entry):
    if entry == "resume":
        return tree.engine.resume(tree.thread)
    latest = tree.engine.get_state_history(tree.thread, 1)[0]
    return tree.engine.resume_from(q.RunConfig(tree.thread), latest.id)


class Canceller:
    """A stream callback that cancels the run's token when the `count`-th event of `node` ends."""

    def __init__(self, node, count):
        self.node, self.count = node, count
        self.token = q.CancelToken()

    def __call__(self, event):
        if event.type == q.GraphEvent.Type.NODE_END and event.node_name == self.node:
            self.count -= 1
            if self.count == 0:
                self.token.cancel()


class DeadlineStore(DictCheckpointStore):
    """A checkpoint store that, once it has saved the checkpoint of `step`, waits for `deadline`
    (time.monotonic()) to pass; none: it never waits."""

    def __init__(self, step=None):
        DictCheckpointStore.__init__(self)
        self.step, self.deadline = step, None

    def save(self, checkpoint):
        DictCheckpointStore.save(self, checkpoint)
        if self.deadline is not None and checkpoint.step == self.step:
            self.deadline, deadline = None, self.deadline
            while time.monotonic() < deadline:
                time.sleep(0.01)


# Where the run stops: before the subgraph step (the planner's turn is done), inside it (a nested
# run's tools have run, its second model turn has not), after it (every researcher has finished).
BUDGETS = {"before": 100, "inside": 400, "after": 900}
BUDGET_STOPPED = {"before": "(before step 2)", "inside": "(in step 3, ", "after": "(before step 4)"}
STEPS = {"before": 2, "inside": 7, "after": 15}
EVENTS = {"before": ("planner", 1), "inside": ("research/tools", 2), "after": ("research", 4)}


@pytest.mark.parametrize("entry", ["resume", "resume_from"])
@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("point", BUDGETS)
def test_a_budget_stop_keeps_what_finished(entry, workers, point):
    tree = Tree(q.InMemoryCheckpointStore(), workers)
    usage = q.UsageAccumulator()
    with pytest.raises(RuntimeError) as raised:
        tree.engine.run(tree.config(model_token_budget=BUDGETS[point], usage=usage))
    # What the whole tree billed, once every task has settled, and where in the outermost run.
    billed = usage.snapshot().total_tokens
    assert billed == 100 * sum(tree.calls.values())
    told = f"budget exhausted: {billed} of {BUDGETS[point]} model tokens spent {BUDGET_STOPPED[point]}"
    assert str(raised.value).startswith(told)
    tree.made_every_call_once(resumed(tree, entry))


@pytest.mark.parametrize("entry", ["resume", "resume_from"])
@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("point", STEPS)
def test_a_step_ceiling_keeps_what_finished(entry, workers, point):
    tree = Tree(q.InMemoryCheckpointStore(), workers)
    assert tree.engine.run(tree.config(max_steps=STEPS[point])).max_steps_exhausted
    tree.made_every_call_once(resumed(tree, entry))


@pytest.mark.parametrize("entry", ["resume", "resume_from"])
@pytest.mark.parametrize("point", EVENTS)
def test_a_cancellation_keeps_what_finished(entry, point):
    tree = Tree(q.InMemoryCheckpointStore())
    canceller = Canceller(*EVENTS[point])
    config = tree.config(stream_mode=q.StreamMode.EVENTS, cancel_token=canceller.token)
    with pytest.raises(RuntimeError, match="^run cancelled"):
        tree.engine.run_stream(config, canceller)
    assert canceller.count == 0
    tree.made_every_call_once(resumed(tree, entry))


# The deadline passes once the checkpoint of the fan step (before the subgraph step) or of the
# subgraph step (after it) is saved, or while a researcher's tool runs (inside it).
@pytest.mark.parametrize("point, entry", [("before", "resume"), ("inside", "resume_from"), ("after", "resume")])
def test_a_deadline_keeps_what_finished(point, entry):
    store = DeadlineStore({"before": 2, "after": 3}.get(point))
    tree = Tree(store)
    seconds = 1.5
    deadline = time.monotonic() + seconds + 0.05
    store.deadline = deadline
    tree.tool_deadline = deadline if point == "inside" else None
    with pytest.raises(RuntimeError, match="^deadline exceeded"):
        tree.engine.run(tree.config(), q.RunMetadata(timeout_ms=int(seconds * 1000)))
    tree.made_every_call_once(resumed(tree, entry))


@pytest.mark.parametrize("point", ["inside", "after"])
def test_every_store_keeps_what_finished(store, point):
    tree = Tree(store, workers=4)
    with pytest.raises(RuntimeError, match="^budget exhausted"):
        tree.engine.run(tree.config(model_token_budget=BUDGETS[point]))
    tree.made_every_call_once(resumed(tree, "resume"))


def test_a_damaged_progress_is_refused_naming_it():
    store = q.InMemoryCheckpointStore()
    tree = Tree(store)
    assert tree.engine.run(tree.config(max_steps=STEPS["inside"])).max_steps_exhausted
    latest = tree.engine.get_state_history(tree.thread, 1)[0]
    writes = store.get_writes(tree.thread, latest.id)
    progress = [w for w in writes if w.command and "progress" in w.command]
    assert len(progress) == 1 and progress[0].node_name == "research"
    damaged = progress[0]
    command = damaged.command
    command["progress"]["steps"] = -1
    damaged.command = command
    store.put_writes(tree.thread, latest.id, damaged)
    with pytest.raises(RuntimeError) as raised:
        tree.engine.resume(tree.thread)
    assert str(raised.value) == "subgraph 'research': the progress its task filed is damaged: its steps is -1, not a count"


class RefusingStore(DictCheckpointStore):
    """A checkpoint store whose pending writes fail."""

    def put_writes(self, thread_id, parent_checkpoint_id, write):
        raise OSError("no space left for pending writes")


# kind: how the stopped run's error begins
UNKEPT = {"budget": "budget exhausted: ", "step": "subgraph 'research': the run it is part of has taken its 8 steps",
          "deadline": "deadline exceeded (", "cancel token": "run cancelled (", "asyncio cancel": "run cancelled (",
          "Ctrl-C": "run cancelled ("}


@pytest.mark.parametrize("kind", UNKEPT)
def test_a_stop_whose_work_could_not_be_kept_says_so(kind):
    """The stopped step's finished work cannot be filed: the run's error says what the stop did not keep
    (a KeyboardInterrupt has it as its context, an asyncio cancellation as its message)."""
    shape = Sends(RefusingStore(), Billing(Sends.stop_at))
    arm, entries = STOPS[kind]
    armed = arm(shape, entries[0], shape.billing)
    try:
        with pytest.raises(BaseException) as raised:
            stopped_run(shape, entries[0], armed["config"], armed.get("metadata"))
    finally:
        if kind == "Ctrl-C":
            signal.signal(signal.SIGINT, shape.previous_handler)
    message = {"Ctrl-C": lambda: str(raised.value.__context__),
               "asyncio cancel": lambda: shape.cancel_message}.get(kind, lambda: str(raised.value))()
    assert message.startswith(UNKEPT[kind]), message
    assert message.endswith(" of step 3 got done was not kept: OSError: no space left for pending writes"), message


def test_a_finished_result_that_could_not_be_filed_fails_the_run():
    tree = Tree(RefusingStore())
    with pytest.raises(OSError, match="^no space left for pending writes$"):
        tree.engine.run(tree.config())


def renamed(definition, path, node, new_name):
    """`definition` with `node` of the graph nested at `path` (subgraph node names) called `new_name`."""
    definition = copy.deepcopy(definition)
    graph = definition
    for name in path:
        graph = graph["nodes"][name]["config"]["definition"]
    graph["nodes"][new_name] = graph["nodes"].pop(node)
    for edge in graph["edges"]:
        for end in ("from", "to"):
            if edge.get(end) == node:
                edge[end] = new_name
        edge["routes"] = {k: new_name if v == node else v for k, v in edge.get("routes", {}).items()}
    return definition


# (how deep the agent is nested, the node renamed: its graph's path and name, the subgraph named). The
# step ceiling stops a nested run with its tools node to run next.
CHANGES = {"the tools": (1, ["research"], "tools", "research"),
           "the tools two deep": (2, ["research", "inner"], "tools", "research/inner"),
           "the subgraph between": (2, ["research"], "inner", "research")}


@pytest.mark.parametrize("change, entry, kind", [
    ("the tools", "resume", "memory"), ("the tools", "resume_from", "memory"), ("the tools", "resume", "sqlite"),
    ("the tools", "resume_from", "postgres"), ("the tools two deep", "resume", "postgres"),
    ("the tools two deep", "resume_from", "memory"), ("the subgraph between", "resume", "memory"),
    ("the subgraph between", "resume_from", "sqlite")])
def test_a_nested_graph_changed_since_the_stop_is_refused_before_anything_is_billed(change, entry, kind, request,
                                                                                   tmp_path):
    levels, path, node, subgraph = CHANGES[change]
    store = store_of(kind, request, tmp_path)
    tree = Tree(store, levels=levels)
    assert tree.engine.run(tree.config(max_steps={1: 7, 2: 9}[levels])).max_steps_exhausted
    billed = dict(tree.calls)
    changed = q.GraphEngine.compile(renamed(tree.definition, path, node, "renamed"), tree.engine._pycontext, store)
    latest = tree.engine.get_state_history(tree.thread, 1)[0]
    with pytest.raises(RuntimeError) as raised:
        if entry == "resume":
            changed.resume(tree.thread)
        else:
            changed.resume_from(q.RunConfig(tree.thread), latest.id)
    assert str(raised.value) == (
        f"subgraph '{subgraph}' changed since a stop ended its nested run part-way: the progress that run kept "
        f"names node '{node}', which its graph no longer has; resume with the graph it stopped under, or start the "
        f"thread afresh with run()")
    assert dict(tree.calls) == billed
    tree.made_every_call_once(resumed(tree, entry))  # the graph it stopped under goes on from it


@pytest.mark.parametrize("entry", ["resume", "resume_from"])
@pytest.mark.parametrize("nested", [False, True], ids=["direct", "in a subgraph"])
def test_tool_calls_that_ran_before_a_stop_are_not_run_again(entry, nested):
    """A batch of three calls of one tool (they run one after another); the second call spends the
    run's budget (its budget token, which stops the run at its next check without cutting a call short):
    the resume answers the first two as they ran and runs only the third."""
    token = q.CancelToken()
    ran = collections.Counter()

    def step(args):
        ran[args["n"]] += 1
        if args["n"] == 1:
            token.cancel()
        return f"did {args['n']}"

    class Model(q.Provider):
        def complete(self, params):
            reply = q.ChatCompletion()
            reply.message.role = "assistant"
            if params.messages[-1].role == "user":
                reply.message.tool_calls = [q.ToolCall(id=f"c{n}", name="step", arguments=f'{{"n": {n}}}')
                                            for n in range(3)]
            else:
                reply.message.content = ", ".join(m.content for m in params.messages if m.role == "tool")
            return reply

        def get_name(self):
            return "model"

    agent = {"topology_version": 1, "channels": {"messages": MESSAGES},
             "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
             "edges": [{"from": "__start__", "to": "agent"},
                       {"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}},
                       {"from": "tools", "to": "agent"}]}
    if nested:
        agent = {"topology_version": 1, "channels": {"messages": MESSAGES},
                 "nodes": {"s": {"type": "subgraph", "config": {"definition": agent}}},
                 "edges": [{"from": "__start__", "to": "s"}, {"from": "s", "to": "__end__"}]}
    ctx = q.NodeContext()
    ctx.provider = Model()
    ctx._pytools = [named_tool(q, "step", step)]
    engine = q.GraphEngine.compile(agent, ctx, q.InMemoryCheckpointStore())
    config = q.RunConfig("t", input={"messages": [{"role": "user", "content": "go"}]})
    with pytest.raises(RuntimeError, match="^budget exhausted"):
        engine.run(config, q.RunMetadata(budget_cancel_token=token))
    assert dict(ran) == {0: 1, 1: 1}
    if entry == "resume":
        result = engine.resume("t")
    else:
        result = engine.resume_from(q.RunConfig("t"), engine.get_state_history("t", 1)[0].id)
    assert dict(ran) == {0: 1, 1: 1, 2: 1}
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "did 0, did 1, did 2"


@pytest.mark.parametrize("entry", ["resume", "resume_from"])
@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("stop", ["steps 9", "steps 10", "budget 400", "budget 600"])
def test_a_stop_two_subgraphs_deep_keeps_what_finished(entry, workers, stop):
    """The researcher's agent runs in a subgraph of the subgraph: the progress of both nested runs is kept."""
    tree = Tree(q.InMemoryCheckpointStore(), workers, levels=2)
    kind, value = stop.split()
    if kind == "steps":
        assert tree.engine.run(tree.config(max_steps=int(value))).max_steps_exhausted
    else:
        with pytest.raises(RuntimeError, match="^budget exhausted"):
            tree.engine.run(tree.config(model_token_budget=int(value)))
    tree.made_every_call_once(resumed(tree, entry))


# ---- every stop, on every store, over graphs of several shapes --------------------------------------

def store_of(kind, request, tmp_path):
    if kind == "memory":
        return q.InMemoryCheckpointStore()
    if kind == "sqlite":
        return q.SqliteCheckpointStore(str(tmp_path / "checkpoints.db"))
    return q.PostgresCheckpointStore(request.getfixturevalue("pg_dsn"), pool_size=2)


@pytest.fixture(params=["memory", "sqlite", "postgres"])
def keeping_store(request, tmp_path):
    return store_of(request.param, request, tmp_path)


SYNC, ASYNC = ("run", "run_stream"), ("run_async", "run_stream_async")
DEADLINE_S = 0.5


def stopped_run(shape, entry, config, metadata=None):
    """Runs the shape's thread through `entry`, streaming events to nowhere; a resume_from goes on from
    the thread's latest checkpoint under `config`'s stops."""
    engine = shape.engine
    if entry == "run":
        return engine.run(config, metadata)
    if entry == "run_stream":
        return engine.run_stream(config, lambda event: None)
    if entry == "resume":
        return engine.resume(shape.thread)
    if entry == "resume_from":
        resumed = q.RunConfig(shape.thread, max_steps=config.max_steps)
        resumed.cancel_token, resumed.model_token_budget = config.cancel_token, config.model_token_budget
        return engine.resume_from(resumed, engine.get_state_history(shape.thread, 1)[0].id, None, metadata)

    async def awaited():
        future = engine.run_async(config) if entry == "run_async" else engine.run_stream_async(config, lambda e: None)
        shape.future, shape.loop = future, asyncio.get_running_loop()
        try:
            return await future
        except asyncio.CancelledError as cancelled:
            shape.cancel_message = str(cancelled)  # asyncio.run raises a CancelledError of its own
            raise

    return asyncio.run(awaited())


def budget(shape, entry, billing):
    if shape.model_budget and entry != "resume_from":  # the model's own token budget
        billing.budget = shape.model_budget * TOKENS
        return dict(config=shape.config(model_token_budget=billing.budget), error="^budget exhausted")
    token = q.CancelToken()  # a budget account outside the run, spent by the stop_at-th call
    billing.fire = token.cancel
    return dict(config=shape.config(), metadata=q.RunMetadata(budget_cancel_token=token), error="^budget exhausted")


def step(shape, entry, billing):
    return dict(config=shape.config(max_steps=shape.max_steps), error=None)


def deadline(shape, entry, billing):
    metadata = q.RunMetadata(timeout_ms=int(DEADLINE_S * 1000))
    billing.deadline = time.monotonic() + DEADLINE_S  # the run's own deadline is no earlier

    def fire():
        while time.monotonic() < billing.deadline + 0.01:
            time.sleep(0.01)

    billing.fire = fire
    return dict(config=shape.config(), metadata=metadata, error="^deadline exceeded")


def cancel_token(shape, entry, billing):
    token = q.CancelToken()
    billing.fire = token.cancel
    return dict(config=shape.config(cancel_token=token), error="^run cancelled")


def asyncio_cancel(shape, entry, billing):
    token = q.CancelToken()  # the future's cancel() cancels it: its state shows the stop took effect

    def fire():
        shape.loop.call_soon_threadsafe(shape.future.cancel)
        for _ in range(30_000):  # a hang guard, not a time limit on the engine
            if token.is_cancelled():
                return
            time.sleep(0.001)

    billing.fire = fire
    return dict(config=shape.config(cancel_token=token), error=asyncio.CancelledError)


def ctrl_c(shape, entry, billing):
    interrupted = threading.Event()

    def handler(signum, frame):
        interrupted.set()
        raise KeyboardInterrupt

    main = threading.main_thread().ident
    shape.previous_handler = signal.signal(signal.SIGINT, handler)

    def fire():
        signal.pthread_kill(main, signal.SIGINT)
        interrupted.wait(30)  # the handler ran: the run's stop took effect with it

    billing.fire = fire
    return dict(config=shape.config(), error=KeyboardInterrupt)


# kind: (how the stop is armed, the entries that can make it)
STOPS = {"budget": (budget, SYNC + ASYNC), "step": (step, SYNC + ASYNC), "deadline": (deadline, ("run",)),
         "cancel token": (cancel_token, SYNC + ASYNC), "asyncio cancel": (asyncio_cancel, ASYNC),
         "Ctrl-C": (ctrl_c, SYNC)}


def stop_once(shape, kind, entry):
    """Runs the shape's thread through `entry` until stop `kind` ends it; returns the calls (by their
    place in billing.returned) that had returned when the stop took effect, but the latest return on
    each other thread, whose hand-over to the engine the stop may overtake (a call walked away from
    is dropped): their keys must never be billed again."""
    billing = shape.billing
    first = len(billing.returned)
    arm, _ = STOPS[kind]
    armed = arm(shape, entry, billing)
    try:
        if armed["error"] is None:
            assert stopped_run(shape, entry, armed["config"], armed.get("metadata")).max_steps_exhausted
        elif isinstance(armed["error"], str):
            with pytest.raises(RuntimeError, match=armed["error"]):
                stopped_run(shape, entry, armed["config"], armed.get("metadata"))
        else:
            with pytest.raises(armed["error"]):
                stopped_run(shape, entry, armed["config"], armed.get("metadata"))
    finally:
        if kind == "Ctrl-C":
            signal.signal(signal.SIGINT, shape.previous_handler)
    billing.wait_idle()
    if kind == "deadline" and billing.at_stop is None:
        billing.at_stop = billing.returned_before(billing.deadline)  # the deadline passed before the call
    kept = billing.at_stop if billing.at_stop is not None else len(billing.returned)
    latest = {}
    if billing.fire or kind not in ("budget", "step"):  # budget and step stops walk away from no call
        for place in range(first, kept):
            latest[billing.returned[place][2]] = place
        latest.pop(billing.firer, None)  # the firing call came after its thread's earlier ones
    # A call that an earlier run's stop walked away from may bill only now, in this run's time: this
    # run billing its key too shows it (a run makes each call once).
    ran = [key for key, _, _ in billing.returned[first:]]
    straggling = {place for place in range(first, kept) if ran.count(ran[place - first]) > 1}
    return set(range(first, kept)) - set(latest.values()) - straggling


def billed_as_if_never_stopped(shape, result, must_stay, stops=1):
    """The resumed run's result is the shape's, and no call that stayed was billed again: each key is
    billed once, or once more for each stop that cut it in flight."""
    shape.check(result)
    returned = shape.billing.returned
    billed_again = {returned[p][0] for p in must_stay if any(k == returned[p][0] for k, _, _ in returned[p + 1:])}
    assert not billed_again, (billed_again, returned)
    assert max(shape.billing.billed.values()) <= 1 + stops, shape.billing.billed


@pytest.mark.timeout(120)
@pytest.mark.parametrize("shape_name", SHAPES)
@pytest.mark.parametrize("kind", STOPS)
def test_a_stop_keeps_what_finished_on_every_store(keeping_store, kind, shape_name):
    """Stopped and resumed, the run bills what a run never stopped bills (each key once), plus the calls
    the stop cut in flight."""
    _, entries = STOPS[kind]
    shape_index = list(SHAPES).index(shape_name)
    shape = SHAPES[shape_name](keeping_store, Billing(SHAPES[shape_name].stop_at))
    # Each kind's entries rotate over the shapes; the tool batch's budget token goes with the run's
    # metadata, so it takes "run", and the other shapes the three other entries.
    entry = "run" if kind == "budget" and not shape.model_budget else entries[(shape_index + 2) % len(entries)]
    must_stay = stop_once(shape, kind, entry)
    if (shape_index + list(STOPS).index(kind)) % 2:
        result = shape.engine.resume(shape.thread)
    else:
        result = shape.engine.resume_from(q.RunConfig(shape.thread), shape.engine.get_state_history(shape.thread, 1)[0].id)
    billed_as_if_never_stopped(shape, result, must_stay)


# kind: the resume entry that can make it (resume takes no stop of its own but Ctrl-C)
RESUME_STOPS = {"budget": "resume_from", "step": "resume_from", "deadline": "resume_from",
                "cancel token": "resume_from", "Ctrl-C": "resume"}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kind", RESUME_STOPS)
def test_a_resume_stopped_again_keeps_what_finished(keeping_store, kind):
    """A run cancelled part-way, its resume stopped part-way again, then resumed to its end."""
    shape = Sends(keeping_store, Billing(4))
    must_stay = stop_once(shape, "cancel token", "run")
    billing = shape.billing
    billing.stop_at, billing.fire, billing.at_stop, billing.budget = billing.started + 6, None, None, None
    if kind == "step":
        shape.max_steps = 2  # of the resumed run's own steps
    must_stay |= stop_once(shape, kind, RESUME_STOPS[kind])
    billed_as_if_never_stopped(shape, shape.engine.resume(shape.thread), must_stay, stops=2)
