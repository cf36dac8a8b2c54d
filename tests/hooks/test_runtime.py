"""create_hook_runtime and GraphEngine.set_hook_runtime: admission, callbacks, keep-alive."""
import gc
import subprocess
import sys
import textwrap
import weakref

import pytest

from hook_helpers import ASK, Recorder, hook


def test_create_hook_runtime_arguments(q):
    assert isinstance(q.create_hook_runtime([], {}), q.HookRuntime)
    h = hook(q, "d", "RunFailed")
    q.create_hook_runtime(definitions=(h,), callbacks={"rec": print, "unused": None}, timeout_ms=1)
    q.create_hook_runtime({h}, {"rec": print})
    with pytest.raises(ValueError, match="^Hook timeout_ms must be positive$"):
        q.create_hook_runtime([h], {"rec": print}, 0)
    for bad in (-1, 1.5, 2 ** 64):
        with pytest.raises(TypeError):
            q.create_hook_runtime([h], {"rec": print}, bad)
    with pytest.raises(TypeError):
        q.create_hook_runtime([h], [("rec", print)])
    with pytest.raises(TypeError):
        q.create_hook_runtime([h, None], {"rec": print})
    with pytest.raises(TypeError, match="No constructor defined"):
        q.HookRuntime()


def test_admission_refusals(q):
    missing = hook(q, "d", "RunFailed", target="absent")
    with pytest.raises(ValueError, match="^Missing Python Hook callback for target: absent$"):
        q.create_hook_runtime([hook(q, "ok", "RunFailed"), missing], {"rec": print})
    with pytest.raises(ValueError, match="already admitted with other contents"):
        q.create_hook_runtime([hook(q, "d", "RunFailed"), hook(q, "d", "RunCancelled")], {"rec": print})
    q.create_hook_runtime([hook(q, "d", "RunFailed"), hook(q, "d", "RunFailed")], {"rec": print})  # same twice
    host = q.HookInputMapper()
    host.kind = q.HookInputMapperKind.HostMapper
    host.host_mapper_id = "redact"
    with pytest.raises(ValueError, match="host mapper 'redact' is not available"):
        q.create_hook_runtime([hook(q, "d", "RunFailed", input_mapper=host)], {"rec": print})
    changed = hook(q, "d", "RunFailed")
    changed.data.phase = q.HookPhase.MessageAdmitted  # through the view: no longer what its id says
    with pytest.raises(ValueError, match="does not match its id"):
        q.create_hook_runtime([changed], {"rec": print})


def test_callbacks_get_three_positional_arguments_and_are_looked_up_per_call(q, agent):
    calls = []
    callbacks = {"rec": lambda *args, **kwargs: calls.append((args[1], kwargs))}
    engine, _ = agent()
    engine.set_hook_runtime(q.create_hook_runtime([hook(q, "d", "MessageAdmitted")], callbacks))
    engine.run(q.RunConfig("t1", input=ASK))
    assert calls == [("message_admitted", {})]

    replaced = Recorder()
    callbacks["rec"] = replaced
    engine.run(q.RunConfig("t2", input=ASK))
    assert replaced.types == ["message_admitted"] and len(calls) == 1

    del callbacks["rec"]
    with pytest.raises(q.HookBoundaryBlocked, match="KeyError"):
        engine.run(q.RunConfig("t3", input=ASK))
    callbacks["rec"] = lambda only_one: None  # called with three arguments
    with pytest.raises(q.HookBoundaryBlocked, match="TypeError"):
        engine.run(q.RunConfig("t4", input=ASK))


def test_engines_keep_their_runtimes_alive_without_piling_up_links(q, agent):
    engine, _ = agent()
    first, second = q.create_hook_runtime([], {}), q.create_hook_runtime([], {})
    refs = [weakref.ref(first), weakref.ref(second)]
    engine.set_hook_runtime(first)
    count = sys.getrefcount(first)
    for _ in range(100):
        engine.set_hook_runtime(first)
        engine.set_hook_runtime(None)
    assert sys.getrefcount(first) == count
    engine.set_hook_runtime(second)
    del first, second
    gc.collect()
    assert all(ref() is not None for ref in refs)
    del engine
    gc.collect()
    assert all(ref() is None for ref in refs)
    with pytest.raises(TypeError):
        agent()[0].set_hook_runtime(object())


def test_a_runtime_serves_several_engines_and_survives_its_python_object(q, agent):
    recorder = Recorder()
    runtime = q.create_hook_runtime([hook(q, "d", "BeforeTerminalPublication")], {"rec": recorder})
    engines = [agent()[0] for _ in range(2)]
    for engine in engines:
        engine.set_hook_runtime(runtime)
    del runtime
    gc.collect()
    for i, engine in enumerate(engines):
        engine.run(q.RunConfig(f"t{i}", input=ASK))
    assert recorder.types == ["before_terminal_publication"] * 2


@pytest.mark.parametrize("how", ["async", "thread"])
def test_the_process_exits_while_a_hook_callback_hangs(how):
    script = textwrap.dedent(f"""
        import asyncio, sys, threading
        import quillmar_engine as q

        entered = threading.Event()

        def stuck(hook_input, event_type, data):
            entered.set()
            threading.Event().wait()  # never returns

        class Node(q.GraphNode):
            def run(self, input):
                return [q.ChannelWrite("x", 1)]

        q.NodeFactory.register_type("n", lambda name, config, ctx: Node(name))
        engine = q.GraphEngine.compile({{"topology_version": 1, "name": "g", "channels": {{"x": {{"reducer": "append"}}}},
                                        "nodes": {{"a": {{"type": "n"}}}}, "edges": [{{"from": "__start__", "to": "a"}}]}},
                                       q.NodeContext())
        data = q.HookDefinitionData()
        data.definition_id, data.target_id = "stuck", "cb"
        engine.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)], {{"cb": stuck}}, 600000))

        if "{how}" == "async":
            async def main():
                future = engine.run_async(q.RunConfig("t"))
                while not entered.is_set():
                    await asyncio.sleep(0.001)
            asyncio.run(main())
        else:
            threading.Thread(target=lambda: engine.run(q.RunConfig("t")), daemon=True).start()
            entered.wait()
        print("exiting", flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n"
