import json

import pytest

from hook_helpers import AGENT, ALL_PHASES, Recorder, hook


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
