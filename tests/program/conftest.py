import pytest

from tests.program.program_helpers import js, run_python, unique  # noqa: F401 - the fixtures use them


@pytest.fixture
def register_node(q):
    """register_node(fn) -> type name; its nodes return fn(name, config, input) from run(input)."""

    def register(fn):
        type_name = unique("pnode")

        class Node(q.GraphNode):
            def __init__(self, name, config):
                super().__init__(name)
                self.config = config

            def run(self, input):
                return fn(self.get_name(), self.config, input)

        q.NodeFactory.register_type(type_name, lambda name, config, ctx: Node(name, config))
        return type_name

    return register


@pytest.fixture
def writer(q, register_node):
    """A node type whose nodes write config["value"] (default: their name) to config["channel"]
    (default "out") and count their runs in `calls` by node name."""
    calls = {}

    def run(name, config, input):
        calls[name] = calls.get(name, 0) + 1
        return [q.ChannelWrite(config.get("channel", "out"), config.get("value", name))]

    type_name = register_node(run)
    return type_name, calls


@pytest.fixture
def snapshot(q):
    """snapshot(nodes=(), reducers=(), conditions=()) -> a sealed snapshot of those registered names."""

    def build(nodes=(), reducers=(), conditions=()):
        builder = q.ProgramRegistryBuilder()
        for node in nodes:
            if isinstance(node, str):
                builder.add_registered_node(node, "1.0.0", "sha256:" + node)
            else:
                name, kwargs = node
                builder.add_registered_node(name, "1.0.0", "sha256:" + name, **kwargs)
        for name in reducers:
            builder.add_registered_reducer(name, "1.0.0", "sha256:" + name)
        for name in conditions:
            builder.add_registered_condition(name, "1.0.0", "sha256:" + name)
        return builder.build()

    return build
