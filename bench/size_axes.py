"""Cost along each size axis at n and 8n: a linear axis shows a ratio near 8 (target: <= 10).

    .venv/bin/python bench/size_axes.py [--against FOLDER] [--cap SECONDS] [--only AXIS ...] [--scale K]

Axes:
  json keys       a stored object of n members read back (SqliteCheckpointStore.load_latest)
  chain           a run through a chain of n nodes
  fan-out         one step fanning out to n nodes
  idle edges      a 2,000-step chain with n edges that never fire (stays flat when steps ignore them)
  sends           one step of n Sends with an InMemoryCheckpointStore (each files a pending write)
  input channels  a run whose input names n channels
  get_state       get_state over n channels; get_state_view the same
  answered calls  a tool_dispatch run over an assistant message whose n tool calls the tool messages after
                  it already answer, in reverse order (nothing left to run)
  gate answers    the last resume of a batch of n calls the tool gate asks about one by one: n - 1
                  answers stored, n calls consulted
  number answers  a resume after a node's interrupt that follows n tool calls with number ids, all
                  answered in reverse order (the check that no call waits before the answer is added)
  streamed        an artifact stream of n artifact events whose final operation names n others
                  (the engine's HTTP provider against a local server; needs _quillmar_testing)
  assemble        RuntimeTurnAssembler.assemble over an epoch naming n artifacts
  receipt parse   ContextAssemblyReceipt.parse of that turn's receipt
  interposed turn one llm_call run through a RuntimeInterpositionController holding such an epoch
  moved answers   one llm_call run over a thread of n turns whose call, named call_1 in each, is
                  answered after a note added while it waited (each answer moves to its call)
  reused ids      one llm_call run over a thread whose one assistant message makes n calls that all
                  share the id call_0, answered in order after a note (each answer moves to its call,
                  and each call but the first is sent under an id of its own)
  window answers  RuntimeTurnAssembler.assemble over an epoch window of such n turns, under a budget
                  that cuts half of it
  transform       ContextTransformReceipt.create and validate_context_transform_receipt over n
                  artifacts, all required and preserved
  del slice       del items[::2] on a ChatMessageList of n messages
  python dicts    a reference: building n small dicts in a dict and copying it, Python alone; how far
                  from 8 memory alone takes a linear ratio on this machine

Each case runs in a process of its own. --against FOLDER measures another build too (FOLDER holds
its quillmar_engine package, e.g. a copy of python/ built from an earlier commit); a case that
outlasts --cap seconds there (setup included) is shown as "> cap".
"""
import argparse
import gc
import itertools
import json
import os
import subprocess
import sys
import tempfile
import time

CASES = {  # name: n
    "json keys": 100_000,
    "chain": 2_000,
    "fan-out": 2_000,
    "idle edges": 2_000,
    "sends": 5_000,
    "input channels": 2_000,
    "get_state": 2_000,
    "get_state_view": 2_000,
    "answered calls": 500,
    "gate answers": 1_000,
    "number answers": 4_000,
    "streamed": 2_000,
    "assemble": 500,
    "receipt parse": 500,
    "interposed turn": 500,
    "moved answers": 1_000,
    "reused ids": 4_000,
    "window answers": 1_000,
    "transform": 500,
    "del slice": 2_000,
    "python dicts": 100_000,
}
IDLE_CHAIN_STEPS = 2_000


def best_time(fn):
    """The best of at least five calls, and of as many more as fit in half a second (at most 200), so a
    case of a millisecond is sampled as steadily as one of a tenth of a second; the collector off, as
    timeit has it."""
    best, spent, calls = float("inf"), 0.0, 0
    gc.collect()
    gc.disable()
    try:
        while calls < 5 or (spent < 0.5 and calls < 200):
            start = time.perf_counter()
            fn()
            took = time.perf_counter() - start
            best, spent, calls = min(best, took), spent + took, calls + 1
            if spent > 2.0:
                break
    finally:
        gc.enable()
    return best


def graph(channels, nodes, edges):
    return {"topology_version": 1, "name": "size", "channels": {c: {"default": 0} for c in channels},
            "nodes": {name: {"type": "size_node"} for name in nodes},
            "edges": [{"from": source, "to": target} for source, target in edges]}


def chain_edges(names):
    path = ["__start__", *names, "__end__"]
    return list(zip(path, path[1:]))


def one_node_graph(node_type):
    """A graph of one node of a built-in type over a `messages` channel."""
    return {"topology_version": 1, "name": "size", "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {"node": {"type": node_type}},
            "edges": [{"from": source, "to": target} for source, target in chain_edges(["node"])]}


def tool_batch(n):
    """The messages of an assistant turn that calls a tool n times."""
    calls = [{"id": f"c{i}", "type": "function", "function": {"name": "missing", "arguments": "{}"}} for i in range(n)]
    return [{"role": "assistant", "content": "", "tool_calls": calls}]


def measure_tool_case(q, case, n):
    if case == "answered calls":
        answers = [{"role": "tool", "content": "ok", "tool_call_id": f"c{i}"} for i in reversed(range(n))]
        engine = q.GraphEngine.compile(one_node_graph("tool_dispatch"), q.NodeContext())
        config = q.RunConfig(input={"messages": tool_batch(n) + answers})
        return best_time(lambda: engine.run(config))
    # The gate asks about every call; the checkpoint of the first pause is turned into the one before
    # the last answer, as n - 1 resumes would have left it.
    store = q.InMemoryCheckpointStore()
    engine = q.GraphEngine.compile(one_node_graph("tool_dispatch"), q.NodeContext(), store)
    engine.set_tool_gate(lambda call, ctx: q.ToolDecision.interrupt("ok?") if ctx.resume_value is None
                         else q.ToolDecision.allow())
    engine.run(q.RunConfig("t", input={"messages": tool_batch(n)}))
    paused = store.load_latest("t")
    metadata = paused.metadata
    metadata["interrupt"]["detail"] = {
        "call": {"index": n - 1, "id": f"c{n - 1}"},
        "answers": [{"index": i, "id": f"c{i}", "value": "yes"} for i in range(n - 1)]}
    paused.metadata = metadata
    paused.parent_id, paused.id = paused.id, q.Checkpoint.generate_id()
    store.save(paused)
    return best_time(lambda: engine.resume_from(q.RunConfig("t"), paused.id, "yes"))


def measure_resume_case(q, n):
    class Ask(q.GraphNode):
        def run(self, input):
            if input.ctx.resume_value is None:
                raise q.NodeInterrupt("go on?")

    q.NodeFactory.register_type("size_ask", lambda name, config, ctx: Ask(name))
    store = q.InMemoryCheckpointStore()
    engine = q.GraphEngine.compile(one_node_graph("size_ask"), q.NodeContext(), store)
    calls = [{"id": i, "type": "function", "function": {"name": "t", "arguments": "{}"}} for i in range(n)]
    answers = [{"role": "tool", "content": "ok", "tool_call_id": i} for i in reversed(range(n))]
    engine.run(q.RunConfig("t", input={"messages": [{"role": "assistant", "content": "", "tool_calls": calls}] + answers}))
    paused = store.load_latest("t").id
    return best_time(lambda: engine.resume_from(q.RunConfig("t"), paused, "yes"))


def measure_stream_case(q, n):
    import http.server
    import threading

    import _quillmar_testing

    def event(name, data):
        return "event: %s\n%s\n" % (name, "".join("data: %s\n" % line for line in json.dumps(data, indent=0).split("\n")))

    artifact = lambda i: {"identity": f"a{i}", "uri": f"mem://{i}"}
    final = {"id": "op-1", "status": "succeeded", "artifacts": [artifact(i) for i in range(n, 2 * n)]}
    body = ("".join(event("artifact", {"artifact": artifact(i)}) for i in range(n)) + event("operation", final)).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    provider = _quillmar_testing.make_http_artifact_provider(f"http://127.0.0.1:{server.server_address[1]}")
    request = q.ArtifactRequest(operation="x", mode=q.ArtifactExecutionMode.Stream)
    return best_time(lambda: provider.execute(request))


def answering_provider(q):
    """A model that answers "done" to everything."""

    class Answer(q.Provider):
        def complete(self, params):
            reply = q.ChatCompletion()
            reply.message.role, reply.message.content = "assistant", "done"
            return reply

        def get_name(self):
            return "answer"

    return Answer()


def measure_context_case(q, case, n):
    store, owner = q.InMemoryContextStore(), "owner"
    artifacts = []
    for i in range(n):
        data = q.ContextArtifactData()
        data.producer_id, data.content, data.priority, data.required = "p", f"note {i}", i % 7, True
        artifacts.append(q.ContextArtifact.create(data))
        store.put_artifact(owner, artifacts[-1])
    data = q.ContextEpochData()
    data.run_id, data.feed_id = "run", "f"
    data.raw_window_digest = store.snapshot_history(q.ContextStoreFeed(owner, "f"), 0, 0).digest
    data.artifact_ids = [a.id for a in artifacts]
    epoch = q.ContextEpoch.create(data)
    params = q.CompletionParams()
    params.model = "m"
    params.messages = [q.ChatMessage(role="user", content="hi")]
    assembler = q.RuntimeTurnAssembler(store)
    if case == "assemble":
        return best_time(lambda: assembler.assemble(owner, epoch, params))
    if case == "receipt parse":
        text = assembler.assemble(owner, epoch, params)[1].serialize_canonical()
        return best_time(lambda: q.ContextAssemblyReceipt.parse(text, epoch, artifacts))
    if case == "transform":
        data = q.ContextTransformReceiptData()
        data.source_context_epoch_id, data.transformer_identity = epoch.id, "compactor"
        data.input_artifact_ids = data.output_artifact_ids = data.preserved_required_artifact_ids = epoch.artifact_ids

        def create_and_validate():
            receipt = q.ContextTransformReceipt.create(data, epoch, artifacts, artifacts)
            q.validate_context_transform_receipt(receipt, epoch, artifacts, artifacts)

        return best_time(create_and_validate)

    controller = q.RuntimeInterpositionController(answering_provider(q), store, q.InMemoryProviderDispatchReceiptStore(), "binding")
    controller.activate(owner, epoch)
    engine = q.GraphEngine.compile(one_node_graph("llm_call"), q.NodeContext())
    engine.set_runtime_interposition(controller)
    runs = itertools.count()
    ask = {"messages": [{"role": "user", "content": "hi"}]}
    return best_time(lambda: engine.run(q.RunConfig(f"t{next(runs)}", input=ask)))


def noted_turns(n):
    """n turns whose call, named call_1 in each, is answered after a note added while it waited."""
    call = {"id": "call_1", "type": "function", "function": {"name": "pay", "arguments": "{}"}}
    turns = []
    for i in range(n):
        turns += [{"role": "user", "content": f"pay invoice {i}"}, {"role": "assistant", "content": "", "tool_calls": [call]},
                  {"role": "user", "content": "note"}, {"role": "tool", "content": "paid", "tool_call_id": "call_1"}]
    return turns


def reused_ids_turn(n):
    """One turn whose n calls share the id call_0, answered in order after a note."""
    call = {"id": "call_0", "type": "function", "function": {"name": "pay", "arguments": "{}"}}
    return ([{"role": "user", "content": "pay every invoice"}, {"role": "assistant", "content": "", "tool_calls": [call] * n},
             {"role": "user", "content": "note"}] +
            [{"role": "tool", "content": f"paid {i}", "tool_call_id": "call_0"} for i in range(n)])


def measure_answers_case(q, case, n):
    if case in ("moved answers", "reused ids"):
        ctx = q.NodeContext(provider=answering_provider(q))
        engine = q.GraphEngine.compile(one_node_graph("llm_call"), ctx)
        config = q.RunConfig(input={"messages": noted_turns(n) if case == "moved answers" else reused_ids_turn(n)})
        return best_time(lambda: engine.run(config))
    store, feed, predecessor = q.InMemoryContextStore(), q.ContextStoreFeed("owner", "f"), None
    for sequence, message in enumerate(noted_turns(n), 1):
        data = q.RuntimeHistoryRecordData()
        data.feed_id, data.sequence, data.message_id, data.predecessor_id = "f", sequence, f"m{sequence}", predecessor
        data.message = q.ChatMessage(role=message["role"], content=message["content"],
                                     tool_call_id=message.get("tool_call_id", ""))
        data.message.tool_calls = [q.ToolCall(id="call_1", name="pay", arguments="{}")] if "tool_calls" in message else []
        record = q.RuntimeHistoryRecord.create(data)
        store.append_history(feed, record, predecessor)
        predecessor = record.id
    data = q.ContextEpochData()
    data.run_id, data.feed_id = "run", "f"
    data.raw_from_sequence, data.raw_through_sequence = 1, 4 * n
    data.raw_window_digest = store.snapshot_history(feed, 1, 4 * n).digest
    epoch = q.ContextEpoch.create(data)
    params = q.CompletionParams()
    params.model = "m"
    params.messages = [q.ChatMessage(role="user", content="hi")]
    whole = q.RuntimeTurnAssembler.estimate_input_tokens(q.RuntimeTurnAssembler(store).assemble("owner", epoch, params)[0])
    assembler = q.RuntimeTurnAssembler(store, max_input_tokens=whole // 2)
    return best_time(lambda: assembler.assemble("owner", epoch, params))


def measure_list_case(q, n):
    items = q.ChatMessageList([q.ChatMessage(role="user", content=f"m{i}") for i in range(n)])

    def delete():
        copy = q.ChatMessageList(items)
        del copy[::2]

    return best_time(delete)


def measure(case, n):
    import quillmar_engine as q

    if case in ("answered calls", "gate answers"):
        return measure_tool_case(q, case, n)
    if case == "number answers":
        return measure_resume_case(q, n)
    if case == "streamed":
        return measure_stream_case(q, n)
    if case in ("assemble", "receipt parse", "interposed turn", "transform"):
        return measure_context_case(q, case, n)
    if case == "del slice":
        return measure_list_case(q, n)
    if case in ("moved answers", "reused ids", "window answers"):
        return measure_answers_case(q, case, n)

    class Quiet(q.GraphNode):
        def run(self, input):
            return None

    class Fan(q.GraphNode):
        def run(self, input):
            return [q.Send("worker", {"i": i}) for i in range(n)]

    q.NodeFactory.register_type("size_node", lambda name, config, ctx: Quiet(name))
    q.NodeFactory.register_type("size_fan", lambda name, config, ctx: Fan(name))
    compile_graph = lambda definition, store=None: q.GraphEngine.compile(definition, q.NodeContext(), store)

    if case == "json keys":
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "keys.db")
            checkpoint = q.Checkpoint()
            checkpoint.id, checkpoint.thread_id = q.Checkpoint.generate_id(), "t"
            checkpoint.channel_values = {"big": {f"key{i}": i for i in range(n)}}
            checkpoint.channel_versions = {"big": 1}
            q.SqliteCheckpointStore(path).save(checkpoint)
            # A store of its own reads the row back: the saving one may still hold what it saved.
            return best_time(lambda: q.SqliteCheckpointStore(path).load_latest("t"))
    if case == "chain":
        names = [f"n{i}" for i in range(n)]
        engine = compile_graph(graph(["c"], names, chain_edges(names)))
        return best_time(lambda: engine.run(q.RunConfig(max_steps=n + 10)))
    if case == "fan-out":
        workers = [f"w{i}" for i in range(n)]
        edges = [("__start__", "hub")] + [("hub", w) for w in workers] + [(w, "__end__") for w in workers]
        engine = compile_graph(graph(["c"], ["hub", *workers], edges))
        return best_time(lambda: engine.run(q.RunConfig()))
    if case == "idle edges":
        names = [f"n{i}" for i in range(IDLE_CHAIN_STEPS)]
        idle = [f"idle{i}" for i in range(n)]
        engine = compile_graph(graph(["c"], names + idle, chain_edges(names) + [(x, "__end__") for x in idle]))
        return best_time(lambda: engine.run(q.RunConfig(max_steps=IDLE_CHAIN_STEPS + 10)))
    if case == "sends":
        definition = graph(["c"], ["worker"], [("__start__", "fan")])
        definition["nodes"]["fan"] = {"type": "size_fan"}
        engine = compile_graph(definition, q.InMemoryCheckpointStore())
        runs = itertools.count()
        return best_time(lambda: engine.run(q.RunConfig(thread_id=f"t{next(runs)}")))
    if case == "python dicts":
        return best_time(lambda: dict({f"c{i}": {"value": i, "version": 1} for i in range(n)}))
    channels = [f"c{i}" for i in range(n)]
    definition = graph(channels, ["a"], chain_edges(["a"]))
    values = {c: 1 for c in channels}
    if case == "input channels":
        engine = compile_graph(definition)
        return best_time(lambda: engine.run(q.RunConfig(input=values)))
    engine = compile_graph(definition, q.InMemoryCheckpointStore())
    engine.run(q.RunConfig(thread_id="t", input=values))
    if case == "get_state":
        return best_time(lambda: engine.get_state("t"))
    return best_time(lambda: engine.get_state_view("t"))


def timed_case(folder, case, n, cap):
    """Seconds for `case` at size n in a process that imports the build in `folder`; None past cap."""
    env = dict(os.environ, PYTHONPATH=folder) if folder else os.environ
    try:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--case", case, "--n", str(n)], env=env,
                              capture_output=True, text=True, timeout=cap, check=True)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(done.stdout)


def cell(seconds, cap):
    return f"> {cap:.0f} s" if seconds is None else f"{seconds:.4f} s"


def ratio(small, large):
    return "-" if small is None or large is None else f"{large / small:.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--against", help="folder holding another build's quillmar_engine package")
    parser.add_argument("--cap", type=float, default=60.0, help="seconds a case may take in the other build")
    parser.add_argument("--only", nargs="*", choices=sorted(CASES), help="the cases to run (default: all)")
    parser.add_argument("--scale", type=int, default=1, help="multiplies every n (8: from 8n to 64n)")
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        print(json.dumps(measure(args.case, args.n)))
        return
    builds = [("this", None, None)]
    if args.against:
        builds.insert(0, ("against", os.path.abspath(args.against), args.cap))
    header = f"{'axis':<16}{'n':>8}{'8n':>9}"
    for label, _, _ in builds:
        header += f"{label + ' at n':>18}{'at 8n':>12}{'ratio':>7}"
    print(header)
    for case in args.only or CASES:
        n = CASES[case] * args.scale
        line = f"{case:<16}{n:>8}{8 * n:>9}"
        for _, folder, cap in builds:
            small = timed_case(folder, case, n, cap)
            large = timed_case(folder, case, 8 * n, cap) if small is not None else None
            shown_cap = cap or 0
            line += f"{cell(small, shown_cap):>18}{cell(large, shown_cap):>12}{ratio(small, large):>7}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
