import itertools
import uuid

import pytest

_names = itertools.count()


def unique(prefix):
    """A process-wide unique name: node types, reducers and conditions live as long as the process."""
    return f"{prefix}_{next(_names)}_{uuid.uuid4().hex[:8]}"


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


def graph(nodes, edges, channels, **extra):
    """A strict definition: nodes {name: type}, edges as (from, to) pairs or edge dicts."""
    definition = {
        "topology_version": 1,
        "name": extra.pop("name", "test"),
        "channels": {name: ({"reducer": spec} if isinstance(spec, str) else spec) for name, spec in channels.items()},
        "nodes": {name: {"type": node_type} for name, node_type in nodes.items()},
        "edges": [e if isinstance(e, dict) else {"from": e[0], "to": e[1]} for e in edges],
    }
    definition.update(extra)
    return definition


@pytest.fixture
def compile_graph(q):
    def compile_(definition, store=None, ctx=None):
        return q.GraphEngine.compile(definition, ctx if ctx is not None else q.NodeContext(), store)

    return compile_
