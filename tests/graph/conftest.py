import pytest

from tests.graph.graph_helpers import completion, graph, unique  # noqa: F401 - the fixtures use them


@pytest.fixture
def node_type(q):
    """register(fn) -> type name; its nodes return fn(name, input) from run(input)."""

    def register(fn):
        type_name = unique("pynode")

        class Node(q.GraphNode):
            def run(self, input):
                return fn(self.get_name(), input)

        q.NodeFactory.register_type(type_name, lambda name, config, ctx: Node(name))
        return type_name

    return register


@pytest.fixture
def write_node(q, node_type):
    """A node type whose nodes write `value` (default: their own name) to `channel`."""

    def make(channel, value=None):
        return node_type(lambda name, _input: [q.ChannelWrite(channel, name if value is None else value)])

    return make


@pytest.fixture
def compile_graph(q):
    def compile_(definition, store=None, ctx=None):
        return q.GraphEngine.compile(definition, ctx if ctx is not None else q.NodeContext(), store)

    return compile_


# ---- model nodes and tools -------------------------------------------------------------------------


@pytest.fixture
def scripted_provider(q):
    """scripted_provider(*completions): a Python Provider answering with them in turn; `.requests`
    keeps what each call was sent as (messages as dicts, tool names, model)."""

    class ScriptedProvider(q.Provider):
        def __init__(self, replies):
            super().__init__()
            self.replies = list(replies)
            self.requests = []

        def complete(self, params):
            self.requests.append({
                "model": params.model,
                "messages": [{"role": m.role, "content": m.content, "tool_call_id": m.tool_call_id}
                             for m in params.messages],
                "tools": [t.name for t in params.tools],
            })
            return self.replies.pop(0)

        def get_name(self):
            return "scripted"

    return ScriptedProvider


@pytest.fixture
def python_tool(q):
    """python_tool(name, fn, pooled=False): a Python tool (an AsyncTool when pooled) whose execute(args)
    returns fn(args); `.threads` records the thread of every call."""
    import threading

    def make(name, fn, pooled=False):
        base = q.AsyncTool if pooled else object

        class PythonTool(base):
            threads = []

            def get_definition(self):
                return q.ChatTool(name=name, description=f"the {name} tool", parameters={"type": "object"})

            def get_name(self):
                return name

            def execute(self, args):
                self.threads.append(threading.get_ident())
                return fn(args)

        return PythonTool()

    return make
