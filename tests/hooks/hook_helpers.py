"""Graphs, definitions and a recording callback shared by the hook tests."""
import threading

from tests.agent_graph import agent_graph

AGENT = agent_graph()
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
