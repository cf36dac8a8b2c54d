"""Python tools in compiled graphs: the _pytools list, the tool thread pool and cancellation."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from tests.graph.graph_helpers import completion

DISPATCH_ONLY = {
    "topology_version": 1,
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}],
}


def offered_tools(q, scripted_provider, ctx):
    """The tool names an llm_call node of a graph compiled with ctx offers its provider."""
    provider = scripted_provider([completion(q, "ok")])
    ctx.provider = provider
    definition = {"topology_version": 1, "channels": {"messages": {"reducer": "append"}},
                  "nodes": {"agent": {"type": "llm_call"}},
                  "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]}
    q.GraphEngine.compile(definition, ctx).run(q.RunConfig("t"))
    return provider.requests[0]["tools"]


@pytest.mark.parametrize("listed, expected", [
    (None, []),
    ([], []),
    ("two", ["first", "second"]),
])
def test_pytools_gives_the_graph_its_tools(q, scripted_provider, python_tool, listed, expected):
    ctx = q.NodeContext()
    ctx._pytools = [python_tool("first", str), python_tool("second", str, pooled=True)] if listed == "two" else listed
    assert offered_tools(q, scripted_provider, ctx) == expected


def test_pytools_must_be_iterable(q):
    ctx = q.NodeContext()
    ctx._pytools = 5
    with pytest.raises(TypeError):
        q.GraphEngine.compile(DISPATCH_ONLY, ctx)


def calls_input(*names):
    calls = [{"id": f"c{i}", "type": "function", "function": {"name": n, "arguments": "{}"}}
             for i, n in enumerate(names)]
    return {"messages": [{"role": "assistant", "content": "", "tool_calls": calls}]}


async def _coroutine():
    return "text"


@pytest.mark.parametrize("pooled", [False, True])
@pytest.mark.parametrize("result, returned", [({"not": "text"}, "returned dict;"), (42, "returned int;"),
                                              (None, "returned NoneType;"), (_coroutine, "returned a coroutine;")])
def test_a_tool_result_that_is_not_text_fails_the_node(q, python_tool, result, returned, pooled):
    ctx = q.NodeContext()
    ctx._pytools = [python_tool("lookup", lambda args: result() if callable(result) else result, pooled=pooled)]
    engine = q.GraphEngine.compile(DISPATCH_ONLY, ctx)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type") as caught:
        engine.run(q.RunConfig("t", input=calls_input("lookup")))
    assert caught.value.node_name == "tools"
    cause = str(caught.value.__cause__)
    assert cause.startswith("tool 'lookup' (") and ".execute) " + returned in cause and "must return a str" in cause


def test_a_tool_definition_that_is_not_a_chat_tool_fails_clearly(q):
    class Lookup:
        def get_definition(self):
            return {"name": "lookup"}

        def get_name(self):
            return "lookup"

    ctx = q.NodeContext(provider=q.Provider())
    ctx._pytools = [Lookup()]
    definition = {"topology_version": 1, "channels": {"messages": {"reducer": "append"}},
                  "nodes": {"agent": {"type": "llm_call"}},
                  "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]}
    engine = q.GraphEngine.compile(definition, ctx)
    with pytest.raises(RuntimeError, match="Unable to cast") as caught:
        engine.run(q.RunConfig("t", input={"messages": [{"role": "user", "content": "hi"}]}))
    assert str(caught.value.__cause__) == (
        "tool 'lookup' (test_a_tool_definition_that_is_not_a_chat_tool_fails_clearly.<locals>.Lookup.get_definition)"
        " returned dict; it must return a ChatTool")


POOL_SIZE_PROGRAM = textwrap.dedent("""
    import json, threading
    import quillmar_engine as q

    expected = EXPECTED
    count = expected + 8
    started = threading.Condition()
    seen = []
    release = threading.Event()

    def make(name):
        class Tool(q.AsyncTool):
            def get_definition(self):
                return q.ChatTool(name=name)
            def get_name(self):
                return name
            def execute(self, args):
                with started:
                    seen.append(threading.get_ident())
                    started.notify_all()
                release.wait(60)
                return name
        return Tool()

    def releaser():
        with started:
            started.wait_for(lambda: len(seen) >= expected, timeout=30)
        release.set()

    names = [f"t{i}" for i in range(count)]
    ctx = q.NodeContext()
    ctx._pytools = [make(n) for n in names]
    calls = [{"id": n, "type": "function", "function": {"name": n, "arguments": "{}"}} for n in names]
    definition = DEFINITION
    engine = q.GraphEngine.compile(definition, ctx)
    threading.Thread(target=releaser, daemon=True).start()
    result = engine.run(q.RunConfig("t", input={"messages": [{"role": "assistant", "tool_calls": calls}]}))
    answers = [m["content"] for m in result.output["channels"]["messages"]["value"][1:]]
    print(json.dumps({"threads": len(set(seen)), "main": threading.get_ident() in seen, "ok": answers == names}))
""")


def run_fresh(program, tool_threads):
    """Runs `program` in a new interpreter with QUILLMAR_TOOL_THREADS set to `tool_threads` (None: unset)."""
    env = {k: v for k, v in os.environ.items() if k != "QUILLMAR_TOOL_THREADS"}
    if tool_threads is not None:
        env["QUILLMAR_TOOL_THREADS"] = tool_threads
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("setting, size", [(None, 32), ("4", 4), ("0", 32), ("1025", 32), ("abc", 32)])
def test_tool_threads_setting_sizes_the_pool(setting, size):
    program = POOL_SIZE_PROGRAM.replace("EXPECTED", str(size)).replace("DEFINITION", repr(DISPATCH_ONLY))
    assert run_fresh(program, setting) == {"threads": size, "main": False, "ok": True}


CANCEL_PROGRAM = textwrap.dedent("""
    import json, threading
    import quillmar_engine as q

    entered, release, finished = threading.Event(), threading.Event(), threading.Event()

    class Slow(q.AsyncTool):
        def get_definition(self):
            return q.ChatTool(name="slow")
        def get_name(self):
            return "slow"
        def execute(self, args):
            entered.set()
            release.wait(60)
            finished.set()
            return "late result"

    class Quick(q.AsyncTool):
        def get_definition(self):
            return q.ChatTool(name="quick")
        def get_name(self):
            return "quick"
        def execute(self, args):
            return "quick result"

    def calls(name):
        return {"messages": [{"role": "assistant", "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": name, "arguments": "{}"}}]}]}

    ctx = q.NodeContext()
    ctx._pytools = [Slow(), Quick()]
    store = q.InMemoryCheckpointStore()
    engine = q.GraphEngine.compile(DEFINITION, ctx, store)
    config = q.RunConfig("cancelled", input=calls("slow"))
    config.cancel_token = q.CancelToken()
    outcome = {}

    def run():
        try:
            engine.run(config)
            outcome["error"] = None
        except RuntimeError as error:
            outcome["error"] = str(error)
            outcome["tool_done_when_run_ended"] = finished.is_set()

    runner = threading.Thread(target=run)
    runner.start()
    entered.wait(60)
    config.cancel_token.cancel()
    runner.join(60)
    outcome["run_ended"] = not runner.is_alive()
    release.set()
    finished.wait(60)

    # One pool thread: a later AsyncTool runs only once the cancelled one has given it back.
    later = engine.run(q.RunConfig("later", input=calls("quick")))
    outcome["later"] = later.output["channels"]["messages"]["value"][-1]["content"]
    saved = store.load_latest("cancelled").channel_values
    outcome["cancelled_messages"] = [m["role"] for m in saved["messages"]]
    print(json.dumps(outcome))
""")


def test_cancelling_a_run_does_not_wait_for_its_pooled_tool():
    outcome = run_fresh(CANCEL_PROGRAM.replace("DEFINITION", repr(DISPATCH_ONLY)), "1")
    assert outcome["run_ended"] and "cancelled" in outcome["error"]
    assert outcome["tool_done_when_run_ended"] is False
    assert outcome["later"] == "quick result"
    assert outcome["cancelled_messages"] == ["assistant"]  # the late result never reached the state


EXIT_PROGRAM = textwrap.dedent("""
    import threading
    import quillmar_engine as q

    entered = threading.Event()

    class Stuck(q.AsyncTool):
        def get_definition(self):
            return q.ChatTool(name="stuck")
        def get_name(self):
            return "stuck"
        def execute(self, args):
            entered.set()
            threading.Event().wait()  # never returns

    ctx = q.NodeContext()
    ctx._pytools = [Stuck()]
    engine = q.GraphEngine.compile(DEFINITION, ctx)
    calls = [{"id": "c1", "type": "function", "function": {"name": "stuck", "arguments": "{}"}}]
    config = q.RunConfig("t", input={"messages": [{"role": "assistant", "tool_calls": calls}]})
    threading.Thread(target=engine.run, args=(config,), daemon=True).start()
    entered.wait(60)
    print("{}")
""")


def test_the_process_exits_while_a_pooled_tool_still_runs():
    assert run_fresh(EXIT_PROGRAM.replace("DEFINITION", repr(DISPATCH_ONLY)), None) == {}
