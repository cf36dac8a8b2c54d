import json
import threading

import pytest

AGENT = {
    "topology_version": 1,
    "name": "agent",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "agent"},
              {"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}},
              {"from": "tools", "to": "agent"}],
}
ASK = {"messages": [{"role": "user", "content": "find cats"}]}

ALL_PHASES = ["MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse", "BeforeToolExecution",
              "AfterToolExecution", "CheckpointPublished", "BeforeTerminalPublication", "RunFailed", "RunCancelled"]


def hook(q, definition_id, phase, target="rec", **fields):
    """A HookDefinition; `fields` set HookDefinitionData members (predicate, input_mapper, ...)."""
    data = q.HookDefinitionData()
    data.definition_id = definition_id
    data.target_id = target
    data.phase = getattr(q.HookPhase, phase)
    for name, value in fields.items():
        setattr(data, name, value)
    return q.HookDefinition.create(data)


def predicate(q, kind, pointer="", value=None, children=(), field=None):
    p = q.HookPredicate()
    p.kind = q.HookPredicateKind.__members__[kind]
    if kind in ("Equals", "Exists"):
        p.field = q.RuntimeEventField.DataPointer if field is None else getattr(q.RuntimeEventField, field)
    p.pointer = pointer
    p.value = value
    p.children = list(children)
    return p


class Recorder:
    """A hook callback recording (event_type, data, input) in call order, across threads."""

    def __init__(self, action=None):
        self.calls = []
        self.lock = threading.Lock()
        self.action = action

    def __call__(self, hook_input, event_type, data):
        with self.lock:
            self.calls.append((event_type, data, hook_input))
        if self.action:
            self.action(event_type, data)

    @property
    def types(self):
        with self.lock:
            return [call[0] for call in self.calls]


@pytest.fixture
def recording_runtime(q):
    """recording_runtime(delivery="BlockingMandatory", action=None) -> (runtime, recorder): one hook per
    phase, all calling the recorder."""

    def make(delivery="BlockingMandatory", action=None, timeout_ms=30000):
        recorder = Recorder(action)
        definitions = [hook(q, f"rec-{phase}", phase, delivery=getattr(q.HookDelivery, delivery))
                       for phase in ALL_PHASES]
        return q.create_hook_runtime(definitions, {"rec": recorder}, timeout_ms), recorder

    return make


@pytest.fixture
def agent(q):
    """agent(tool=fn, calls=[("c1", "lookup", {"q": "cats"})], **definition) -> (engine, tool_calls):
    an llm_call + tool_dispatch graph whose model asks for `calls` once and then answers "done";
    the tool `lookup` runs fn(args) (default: a fixed text) and `tool_calls` records its arguments."""

    class Provider(q.Provider):
        def __init__(self, calls):
            super().__init__()
            self.calls = calls

        def complete(self, params):
            reply = q.ChatCompletion()
            reply.message.role = "assistant"
            if params.messages[-1].role == "tool":
                reply.message.content = "done"
            else:
                reply.message.tool_calls = [q.ToolCall(id=i, name=n, arguments=json.dumps(a)) for i, n, a in self.calls]
            return reply

        def get_name(self):
            return "scripted"

    def make(tool=None, calls=(("c1", "lookup", {"q": "cats"}),), store=True, **definition):
        seen = []

        class Lookup:
            def get_definition(self):
                return q.ChatTool(name="lookup", description="looks things up", parameters={"type": "object"})

            def get_name(self):
                return "lookup"

            def execute(self, args):
                seen.append(args)
                return tool(args) if tool else "3 cats"

        ctx = q.NodeContext()
        ctx.provider = Provider(list(calls))
        ctx._pytools = [Lookup()]
        engine = q.GraphEngine.compile(dict(AGENT, **definition), ctx,
                                       q.InMemoryCheckpointStore() if store else None)
        return engine, seen

    return make
