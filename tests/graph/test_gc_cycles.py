"""Reference cycles through engine objects: a Python object that the engine (or another engine
object) holds and that keeps its holder is collected by the garbage collector, while runs in flight
keep what they use."""
import asyncio
import gc
import itertools
import os
import threading
import weakref

import pytest

import quillmar_engine as q
from tests.graph.graph_helpers import graph, unique
from tests.conftest import run_python
from tests.hooks.hook_helpers import hook
from tests.runtime_context.interposition_helpers import (AGENT, ASK, Lookup, Recorder, ScriptedProvider, params_of,
                                                         provider_hooks, strict_epoch)
from tests.runtime_context.ledger_helpers import DictReceiptStore, epoch


class Keeper(q.GraphNode):
    """Writes its name; the tests hang their back-references on it."""

    def run(self, input):
        return [q.ChannelWrite("out", self.get_name())]


built = []  # the nodes the factory made, for the test to take
KEEPER = unique("keeper")
q.NodeFactory.register_type(KEEPER, lambda name, config, ctx: built.append(Keeper(name)) or built[-1])
ONE_NODE = graph({"a": KEEPER}, [("__start__", "a"), ("a", "__end__")], {"out": "append"})


class DictCheckpointStore(q.CheckpointStore):
    def __init__(self):
        super().__init__()
        self.saved = []

    def save(self, checkpoint):
        self.saved.append(checkpoint)

    def load_latest(self, thread_id):
        return self.saved[-1] if self.saved else None

    def load_by_id(self, checkpoint_id):
        return None

    def list(self, thread_id, limit):
        return []

    def delete_thread(self, thread_id):
        pass


def agent(provider=None, tool=None):
    ctx = q.NodeContext(provider=provider or ScriptedProvider())
    ctx._pytools = [tool or Lookup()]
    return q.GraphEngine.compile(AGENT, ctx)


def values(result):
    return {name: slot["value"] for name, slot in result.output["channels"].items()}


def answers(engine):
    return values(engine.run(q.RunConfig("t", input=ASK)))["messages"][-1]["content"] == "done"


def writes_its_name(engine):
    return values(engine.run(q.RunConfig("t"))) == {"out": ["a"]}


# Each builder makes a cycle through one kind of holder and returns (the object to watch, a check
# that the cycle still works while something outside it holds it).

def node_keeps_its_engine(tmp_path):
    engine = q.GraphEngine.compile(ONE_NODE, q.NodeContext())
    built.pop().engine = engine
    return engine, lambda: writes_its_name(engine)


def node_in_a_subgraph_keeps_the_outer_engine(tmp_path):
    outer = graph({"outer": "subgraph"}, [("__start__", "outer"), ("outer", "__end__")], {"out": "append"})
    outer["nodes"]["outer"]["config"] = {"definition": ONE_NODE}
    engine = q.GraphEngine.compile(outer, q.NodeContext())
    built.pop().engine = engine
    return engine, lambda: writes_its_name(engine)


def provider_in_the_node_context_keeps_its_engine(tmp_path):
    provider = ScriptedProvider()
    provider.engine = agent(provider)
    return provider.engine, lambda: answers(provider.engine)


def python_tool_keeps_its_engine(tmp_path):
    tool = Lookup()
    tool.engine = agent(tool=tool)
    return tool.engine, lambda: answers(tool.engine)


def tool_gate_keeps_its_engine(tmp_path):
    engine = agent()
    engine.set_tool_gate(lambda call, gctx: q.ToolDecision.allow() if engine else None)
    return engine, lambda: answers(engine)


def hook_target_keeps_its_engine(tmp_path):
    recorder = Recorder()
    engine = agent()
    engine.set_hook_runtime(q.create_hook_runtime([hook(q, "d", "MessageAdmitted")], {"rec": recorder}))
    recorder.engine = engine
    return engine, lambda: answers(engine) and len(recorder.calls) > 0


def hook_target_keeps_its_runtime(tmp_path):
    recorder = Recorder()
    recorder.runtime = q.create_hook_runtime([hook(q, "d", "MessageAdmitted")], {"rec": recorder})

    def check():
        engine = agent()
        engine.set_hook_runtime(recorder.runtime)
        return answers(engine) and len(recorder.calls) > 0

    return recorder.runtime, check


def provider_keeps_its_controlled_provider(tmp_path):
    provider = ScriptedProvider()
    provider.controlled = q.ControlledProvider(provider, DictReceiptStore(), "binding")
    params, assembly = q.RuntimeTurnAssembler(q.InMemoryContextStore()).assemble("owner", epoch(),
                                                                                  params_of(("user", "x")))
    dispatches = itertools.count()
    return provider.controlled, lambda: provider.controlled.dispatch(f"d{next(dispatches)}", assembly,
                                                                     params).message.tool_calls


def provider_keeps_its_interposition_controller(tmp_path):
    provider = ScriptedProvider()
    provider.controller = q.RuntimeInterpositionController(provider, q.InMemoryContextStore(),
                                                           q.InMemoryProviderDispatchReceiptStore(), "binding")
    provider.controller.activate("owner", epoch())
    return provider.controller, lambda: provider.controller.invoke(params_of(("user", "x"))).message.tool_calls


def provider_keeps_its_strict_profile_and_engine(tmp_path):
    provider = ScriptedProvider()
    path = str(tmp_path / "rc.db")
    provider.profile = q.StrictRuntimeProfile(provider, q.SQLiteContextStore(path),
                                              q.SQLiteProviderDispatchReceiptStore(path),
                                              provider_hooks(Recorder()), "binding", 4000)
    provider.profile.activate("owner", strict_epoch())
    provider.engine = agent(provider)
    provider.profile.attach(provider.engine)
    return provider.engine, lambda: provider.profile.invoke(params_of(("user", "x"))).message.tool_calls


def provider_keeps_its_rate_limited_wrapper(tmp_path):
    provider = ScriptedProvider()
    provider.wrapper = q.RateLimitedProvider(provider)
    return provider.wrapper, lambda: provider.wrapper.complete(params_of(("user", "x"))).message.tool_calls


def checkpoint_store_keeps_its_engine(tmp_path):
    store = DictCheckpointStore()
    store.engine = q.GraphEngine.compile(ONE_NODE, q.NodeContext(), store)
    built.pop()
    return store.engine, lambda: writes_its_name(store.engine) and store.saved


CYCLES = [node_keeps_its_engine, node_in_a_subgraph_keeps_the_outer_engine,
          provider_in_the_node_context_keeps_its_engine, python_tool_keeps_its_engine, tool_gate_keeps_its_engine,
          hook_target_keeps_its_engine, hook_target_keeps_its_runtime, provider_keeps_its_controlled_provider,
          provider_keeps_its_interposition_controller, provider_keeps_its_strict_profile_and_engine,
          provider_keeps_its_rate_limited_wrapper, checkpoint_store_keeps_its_engine]


@pytest.mark.parametrize("make_cycle", CYCLES, ids=[cycle.__name__ for cycle in CYCLES])
def test_a_cycle_through_an_engine_object_is_collected(make_cycle, tmp_path):
    watched, check = make_cycle(tmp_path)
    alive = weakref.ref(watched)
    del watched
    gc.collect()
    assert alive() is not None and check()  # held from outside, it is left whole
    gc.collect()
    assert check()
    del check
    gc.collect()
    assert alive() is None


def test_engines_whose_node_keeps_them_do_not_pile_up():
    code = f"""
import gc, quillmar_engine as q

def rss_mb():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024

made = []
class Node(q.GraphNode):
    def run(self, input):
        return [q.ChannelWrite("out", len(self.payload))]
q.NodeFactory.register_type("keeper", lambda name, config, ctx: made.append(Node(name)) or made[-1])

for i in range(1000):
    engine = q.GraphEngine.compile({ONE_NODE!r} | {{"nodes": {{"a": {{"type": "keeper"}}}}}}, q.NodeContext())
    node = made.pop()
    node.engine, node.payload = engine, b"x" * 200_000
    assert engine.run(q.RunConfig("t")).output["channels"]["out"]["value"] == [200_000]
    del engine, node
    gc.collect()
    if i == 99:
        start = rss_mb()
print(rss_mb() - start)
"""
    sanitizer = os.environ.get("ASAN_OPTIONS")  # its quarantine would keep freed memory resident
    done = run_python(code, env={"ASAN_OPTIONS": sanitizer + ":quarantine_size_mb=0"} if sanitizer else None,
                      timeout=120)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < 40  # 900 engines kept would be 180 MB


@pytest.mark.parametrize("driver", ["run_async", "run on a thread"])
def test_a_run_in_flight_keeps_an_unreachable_engine_whole(driver):
    entered, release = threading.Event(), threading.Event()

    class Waiting(q.GraphNode):
        def run(self, input):
            entered.set()
            release.wait(10)
            return [q.ChannelWrite("out", self.engine.node_payload)]

    made = []
    node_type = unique("waiting")
    q.NodeFactory.register_type(node_type, lambda name, config, ctx: made.append(Waiting(name)) or made[-1])
    engine = q.GraphEngine.compile(graph({"a": node_type}, [("__start__", "a"), ("a", "__end__")], {"out": "append"}),
                                   q.NodeContext())
    made.pop().engine, alive, held = engine, weakref.ref(engine), [engine]
    engine.node_payload = "kept"
    del engine

    def collect_while_it_runs():
        entered.wait(10)
        for _ in range(3):
            gc.collect()
        assert alive() is not None
        release.set()

    if driver == "run_async":
        async def main():
            run = held.pop().run_async(q.RunConfig("t"))
            await asyncio.get_running_loop().run_in_executor(None, collect_while_it_runs)
            return (await run).output

        output = asyncio.run(main())
    else:
        outputs = []
        thread = threading.Thread(target=lambda run, config: outputs.append(run(config).output),
                                  args=(held.pop().run, q.RunConfig("t")))
        thread.start()
        collect_while_it_runs()
        thread.join(10)
        output = outputs[0]
    assert output["channels"]["out"]["value"] == ["kept"]
    gc.collect()
    assert alive() is None
