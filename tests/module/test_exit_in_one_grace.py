"""A process that exits with work in flight in several of the module's components at once (a run
sleeping in a Python node, a blocked hook callback, abandoned calls, a model call to a server that
never answers, a statement waiting for a row lock) ends within one exit grace: the components'
waits share one deadline rather than each taking a grace of its own."""
import contextlib
import os
import subprocess
import sys
import textwrap
import time

import pytest

from tests.graph.checkpoint_stores.conftest import fresh_pg_dsn, pg_dsn  # noqa: F401 (fixtures)
from tests.graph.checkpoint_stores.test_store_waits import head_row_locked

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXIT_GRACE = 3.0  # how long the module's exit waits for its threads
# One grace and the interpreter's own end, with room for a loaded machine; two graces are 6 s.
ONE_GRACE_AT_MOST = 5.0

CHILD = textwrap.dedent(r'''
    import asyncio, socket, sys, threading
    import quillmar_engine as q
    from tests.agent_graph import agent_graph

    hold = threading.Event()  # never set: everything below stays stuck until the process ends

    class Sleeping(q.GraphNode):
        def run(self, input):
            hold.wait(600)

    q.NodeFactory.register_type("exit_sleeping", lambda name, config, ctx: Sleeping(name))
    ONE_NODE = {"topology_version": 1, "channels": {"out": {}}, "nodes": {"n": {"type": "exit_sleeping"}},
                "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}
    sleeping = q.GraphEngine.compile(ONE_NODE, q.NodeContext())

    # Two abandoned calls.
    for i in range(2):
        try:
            sleeping.run(q.RunConfig(f"abandoned{i}"), q.RunMetadata(timeout_ms=50))
        except RuntimeError as error:
            assert str(error).startswith("deadline exceeded"), error

    # A hook callback that never returns, its run blocked at its time limit.
    data = q.HookDefinitionData()
    data.definition_id, data.target_id = "guard", "hold"
    data.phase, data.delivery = q.HookPhase.MessageAdmitted, q.HookDelivery.BlockingMandatory
    hooked = q.GraphEngine.compile(ONE_NODE, q.NodeContext())
    hooked.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)],
                                                  {"hold": lambda *args: hold.wait(600)}, 100))
    try:
        hooked.run(q.RunConfig("hooked", input={}))
    except q.HookBoundaryBlocked:
        pass

    # A server that takes the connection and never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    ctx = q.NodeContext(model="m")
    ctx.provider = q.OpenAIProvider(api_key="k", base_url=f"http://127.0.0.1:{silent.getsockname()[1]}",
                                    allow_insecure_loopback=True)
    asking = q.GraphEngine.compile(agent_graph("asking"), ctx)

    starts = [lambda: sleeping.run_async(q.RunConfig("sleeping")),
              lambda: asking.run_async(q.RunConfig("asking", input={"messages": [{"role": "user", "content": "hi"}]}))]
    if len(sys.argv) > 1:  # a statement that waits for a row lock another session holds
        from tests.graph.checkpoint_stores.test_store_waits import paused_engine
        thread = sys.argv[2]
        waiting = paused_engine(q.PostgresCheckpointStore(sys.argv[1], pool_size=2), thread)
        print("ready", flush=True)
        assert sys.stdin.readline().strip() == "go"
        starts.append(lambda: waiting.resume_async(thread, "yes"))

    async def start_runs():
        futures = [start() for start in starts]
        await asyncio.sleep(0.5)  # all of them in flight
        assert not any(future.done() for future in futures)

    loop = asyncio.new_event_loop()
    loop.run_until_complete(start_runs())
    print("exiting", flush=True)
''')


def exit_time(args=(), before_exit=None):
    """Seconds from the child's "exiting" to its end; `before_exit` answers its "ready"."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, *args], cwd=ROOT, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if before_exit:
            assert child.stdout.readline().strip() == "ready"
            before_exit(child)
        assert child.stdout.readline().strip() == "exiting"
        started = time.monotonic()
        assert child.wait(timeout=60) == 0, child.stderr.read()
        return time.monotonic() - started
    finally:
        child.kill()
        child.wait()


def test_exit_with_work_in_flight_takes_one_grace():
    assert exit_time() < ONE_GRACE_AT_MOST


def test_exit_with_a_statement_waiting_for_a_lock_takes_one_grace(fresh_pg_dsn):  # noqa: F811
    thread = "exit-thread"
    with contextlib.ExitStack() as held:
        def lock_and_go(child):  # the child made the paused thread: its head row is there to lock
            held.enter_context(head_row_locked(fresh_pg_dsn, thread))
            child.stdin.write("go\n")
            child.stdin.flush()

        assert exit_time((fresh_pg_dsn, thread), lock_and_go) < ONE_GRACE_AT_MOST
