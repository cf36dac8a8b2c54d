"""Base classes for nodes and tools written in Python."""


class GraphNode:
    """A graph node written in Python: override ``run(input)`` and, optionally, ``get_name()``."""

    def __init__(self, name=None):
        self._name = name if name is not None else type(self).__name__

    def run(self, input):  # noqa: A002 - the engine passes the node input under this name
        raise NotImplementedError("GraphNode subclasses must implement run(input)")

    def get_name(self):
        return self._name


class AsyncTool:
    """A Python tool that the engine runs on its tool thread pool instead of the engine thread.

    Subclasses implement ``get_definition()``, ``get_name()`` and ``execute(args)``.
    """

    def get_definition(self):
        raise NotImplementedError

    def get_name(self):
        raise NotImplementedError

    def execute(self, args):
        raise NotImplementedError
