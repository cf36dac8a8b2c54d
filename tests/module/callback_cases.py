"""Scenarios in which a Python callback that the engine calls raises, each checking what its caller
gets. test_callback_errors.py runs every one in a fresh interpreter, so an abort fails that case."""
import asyncio
import os
import sqlite3
import sys
import tempfile

import quillmar_engine as q
from tests.agent_graph import agent_graph
from tests.runtime_context.interposition_helpers import answer, params_of
from tests.runtime_context.ledger_helpers import epoch

S = q.ProviderDispatchState


class CallbackError(LookupError):
    """The distinctive exception of a case; the caller must receive this very object."""


ERROR = CallbackError("raised by a callback")
ASK = {"messages": [{"role": "user", "content": "find cats"}]}


def raise_error(*_):
    raise ERROR


def expect_error(call, node_name=None):
    """Runs call(), which must raise ERROR itself, carrying `node_name` when one is given."""
    try:
        call()
    except CallbackError as caught:
        assert caught is ERROR, f"another exception object: {caught!r}"
        if node_name is not None:
            assert getattr(caught, "node_name", None) == node_name, vars(caught)
        return
    raise AssertionError("the callback's exception was not raised")


def dispatch_ids(path):
    """The ids of the dispatches admitted in the SQLite receipt store at `path`."""
    with sqlite3.connect(path) as db:
        return [row[0] for row in db.execute("SELECT dispatch_id FROM quillmar_rc_dispatches")]


# ---- controlled dispatches outside runs ----------------------------------------------------------

class StreamingProvider(q.Provider):
    """complete_stream sends "a" and "b"; `behaviour` says what goes wrong (see DISPATCH_CASES)."""

    def __init__(self, behaviour):
        super().__init__()
        self.behaviour = behaviour

    def complete(self, params):
        if self.behaviour == "raises":
            raise ERROR
        return answer("ab")

    def complete_stream(self, params, on_chunk):
        if self.behaviour == "raises":
            raise ERROR
        if self.behaviour == "catches":  # the callback's error is caught here and streaming goes on
            for chunk in ("a", "b"):
                try:
                    on_chunk(chunk)
                except CallbackError as caught:
                    assert caught is ERROR
            return answer("ab")
        on_chunk("a")
        if self.behaviour == "raises after output":
            raise ERROR
        on_chunk("b")
        return answer("ab")

    def get_name(self):
        return "streaming"


# kind -> (provider behaviour, chunk callback raises, settled state)
DISPATCH_CASES = {
    "provider raises": ("raises", False, S.Failed),
    "provider raises after output": ("raises after output", False, S.ReconciliationRequired),
    "chunk callback raises": ("streams", True, S.ReconciliationRequired),
    "chunk callback raises, provider catches": ("catches", True, S.ReconciliationRequired),
    "chunk callback raises on another thread": ("thread", True, S.ReconciliationRequired),
}


def dispatch_case(kind, via):
    behaviour, chunk_raises, settled = DISPATCH_CASES[kind]
    provider = q._CallbackThreadProvider() if behaviour == "thread" else StreamingProvider(behaviour)
    on_chunk = raise_error if chunk_raises else (lambda chunk: None)
    path = os.path.join(tempfile.mkdtemp(), "receipts.db")
    receipts = q.SQLiteProviderDispatchReceiptStore(path)
    params = params_of(("user", "x"))
    if via == "dispatch":
        _, assembly = q.RuntimeTurnAssembler(q.InMemoryContextStore()).assemble("owner", epoch(), params)
        controlled = q.ControlledProvider(provider, receipts, "p@1")
        expect_error(lambda: controlled.dispatch("d1", assembly, params, True, on_chunk))
        assert receipts.state("d1") == settled, receipts.state("d1")
    else:
        controller = q.RuntimeInterpositionController(provider, q.InMemoryContextStore(), receipts, "p@1")
        controller.activate("owner", epoch())
        expect_error(lambda: controller.invoke(params, on_chunk))
        states = [receipts.state(dispatch_id) for dispatch_id in dispatch_ids(path)]
        assert states == [settled], states


def nested_dispatch():
    """A dispatch whose provider catches its chunk callback's error and streams on, made by Python code
    that the engine runs: the error arrives here, settled for reconciliation, and is raised again."""
    receipts = q.SQLiteProviderDispatchReceiptStore(os.path.join(tempfile.mkdtemp(), "nested.db"))
    params = params_of(("user", "x"))
    _, assembly = q.RuntimeTurnAssembler(q.InMemoryContextStore()).assemble("owner", epoch(), params)
    try:
        q.ControlledProvider(StreamingProvider("catches"), receipts, "p@1").dispatch("d1", assembly, params, True,
                                                                                    raise_error)
    except CallbackError as caught:
        assert caught is ERROR and receipts.state("d1") == S.ReconciliationRequired
        raise
    raise AssertionError("the chunk callback's exception was not raised")


# ---- runs ------------------------------------------------------------------------------------------

class Provider(q.Provider):
    """Asks for the lookup tool once, then answers "done", streaming it when asked to."""

    def __init__(self, fails):
        super().__init__()
        self.fails = fails

    def complete(self, params):
        if self.fails:
            raise ERROR
        reply = q.ChatCompletion()
        reply.message.role = "assistant"
        if params.messages[-1].role == "tool":
            reply.message.content = "done"
        else:
            reply.message.tool_calls = [q.ToolCall(id="c1", name="lookup", arguments="{}")]
        return reply

    def complete_stream(self, params, on_chunk):
        reply = self.complete(params)
        if reply.message.content:
            on_chunk(reply.message.content)
        return reply

    def get_name(self):
        return "provider"


class Lookup:
    def __init__(self, fails):
        self.fails = fails

    def get_definition(self):
        return q.ChatTool(name="lookup", description="looks things up", parameters={"type": "object"})

    def get_name(self):
        return "lookup"

    def execute(self, args):
        if self.fails:
            raise ERROR
        return "3 cats"


class Store(q.Store):
    def put(self, ns, key, value):
        raise ERROR


class CheckpointStore(q.CheckpointStore):
    def save(self, checkpoint):
        raise ERROR

    def load_latest(self, thread_id):
        return None

    def load_by_id(self, checkpoint_id):
        return None

    def list(self, thread_id, limit):
        return []

    def delete_thread(self, thread_id):
        pass


class Prepare(q.GraphNode):
    """Writes `x`; with a Python store installed it also puts an item, catching the failure when told to."""

    def __init__(self, name, fails, catches):
        super().__init__(name)
        self.fails, self.catches = fails, catches

    def run(self, input):
        if self.fails == "nested":
            nested_dispatch()
        if self.fails:
            raise ERROR
        if self.catches is not None:
            try:
                input.ctx.store.put(["ns"], "k", {"v": 1})
            except CallbackError as caught:
                assert caught is ERROR
                if not self.catches:
                    raise
        return q.ChannelWrite("x", 1)


# kind -> the node named in the raised exception (None: the run raises the callback's own exception)
RUN_CASES = {
    "node": "prepare",
    "provider": "agent",
    "tool": "tools",
    "tool gate": "tools",
    "reducer": None,
    "condition": None,
    "checkpoint store": None,
    "store": "prepare",
    "store, node catches": "",  # caught by the node: the run succeeds
    "stream callback": "",  # printed; the run goes on
    "hook callback": q.HookBoundaryBlocked,  # a fail-closed hook's failure blocks the run
    "node's nested dispatch": "prepare",
    "hook callback's nested dispatch": "",  # the callback catches it: the run succeeds
}
RUN_MODES = ["run", "run_stream", "run_async", "worker pool", "interposed"]


def run_case(kind, mode):
    suffix = f"{os.getpid()}_{abs(hash((kind, mode)))}"
    node_type, reducer, condition = "prepare_" + suffix, "reducer_" + suffix, "condition_" + suffix
    q.NodeFactory.register_type(node_type, lambda name, config, ctx: Prepare(
        name, "nested" if kind == "node's nested dispatch" else kind == "node", {"store": False, "store, node catches": True}.get(kind)))
    q.ReducerRegistry.register_reducer(reducer, raise_error if kind == "reducer" else lambda current, incoming: incoming)
    q.ConditionRegistry.register_condition(condition, raise_error if kind == "condition" else lambda state: "go")

    definition = agent_graph()
    definition["channels"]["x"] = {"reducer": reducer}
    definition["nodes"]["prepare"] = {"type": node_type}
    definition["edges"][0] = {"from": "__start__", "to": "prepare"}
    definition["edges"].append({"from": "prepare", "condition": condition, "routes": {"go": "agent"}})
    ctx = q.NodeContext()
    ctx._pytools = [Lookup(kind == "tool")]
    provider = Provider(kind == "provider")
    if mode != "interposed":
        ctx.provider = provider
    engine = q.GraphEngine.compile(definition, ctx, CheckpointStore() if kind == "checkpoint store" else None)
    if kind.startswith("store"):
        engine.set_store(Store())
    if kind == "tool gate":
        engine.set_tool_gate(raise_error)
    caught_by_hook = []
    if kind.startswith("hook"):
        def hook_callback(hook_input, event_type, data):
            if kind == "hook callback":
                raise ERROR
            try:
                nested_dispatch()
            except CallbackError as caught:
                caught_by_hook.append(caught is ERROR)

        data = q.HookDefinitionData()
        data.definition_id, data.target_id, data.phase = "admitted", "target", q.HookPhase.MessageAdmitted
        engine.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)], {"target": hook_callback}))
    if mode == "worker pool":
        engine.set_worker_count(4)
    receipts_path = os.path.join(tempfile.mkdtemp(), "receipts.db")
    receipts = q.SQLiteProviderDispatchReceiptStore(receipts_path)
    if mode == "interposed":
        controller = q.RuntimeInterpositionController(provider, q.InMemoryContextStore(), receipts, "p@1")
        controller.activate("owner", epoch())
        engine.set_runtime_interposition(controller)

    config = q.RunConfig("t1", input=ASK, stream_mode=q.StreamMode.TOKENS)
    on_event = raise_error if kind == "stream callback" else (lambda event: None)
    if mode == "run_async":
        async def run():
            return await engine.run_stream_async(config, on_event)
        call = lambda: asyncio.run(run())  # noqa: E731
    elif mode in ("run_stream", "interposed"):
        call = lambda: engine.run_stream(config, on_event)  # noqa: E731
    else:
        call = lambda: engine.run(config)  # noqa: E731

    expected = RUN_CASES[kind]
    if expected == "":
        result = call()
        assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"
        assert caught_by_hook == ([True] if kind == "hook callback's nested dispatch" else [])
    elif isinstance(expected, type):
        try:
            call()
        except expected:
            pass
        else:
            raise AssertionError(f"{expected.__name__} was not raised")
    else:
        expect_error(call, expected)
    if mode == "interposed":
        settled = S.Failed if kind == "provider" else S.Succeeded
        states = [receipts.state(dispatch_id) for dispatch_id in dispatch_ids(receipts_path)]
        assert all(state == settled for state in states) and (states or kind != "provider"), states


if __name__ == "__main__":
    {"dispatch": dispatch_case, "run": run_case}[sys.argv[1]](sys.argv[2], sys.argv[3])
