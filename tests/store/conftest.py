import itertools

import pytest

import quillmar_engine as qm

_type_ids = itertools.count()


class _Body(qm.GraphNode):
    def __init__(self, name, body):
        super().__init__(name)
        self._body = body

    def run(self, input):
        return self._body(input)


@pytest.fixture
def parallel_graph():
    """compile(*bodies): an engine whose nodes all run in the first step, one per body(input)."""

    def compile(*bodies):
        nodes, edges = {}, []
        for i, body in enumerate(bodies):
            node_type = "store_test_%d" % next(_type_ids)
            qm.NodeFactory.register_type(node_type, lambda name, config, ctx, body=body: _Body(name, body))
            nodes["n%d" % i] = {"type": node_type}
            edges += [{"from": "__start__", "to": "n%d" % i}, {"from": "n%d" % i, "to": "__end__"}]
        definition = {"topology_version": 1, "name": "store_test", "channels": {"out": {"reducer": "append"}},
                      "nodes": nodes, "edges": edges}
        return qm.GraphEngine.compile(definition, qm.NodeContext())

    return compile
