"""Quillmar: a graph-based agent engine for Python.

The compiled extension ``quillmar_engine._quillmar`` holds the engine's classes and functions;
this package re-exports them next to the few pure-Python names the extension imports back.
"""
from ._errors import NodeInterrupt, RateLimitError
from ._nodes import AsyncTool, GraphNode
from . import _quillmar
from ._exports import export_names as _export_names
from ._state_view import StateView, get_state_view as _get_state_view

_quillmar.GraphEngine.get_state_view = _get_state_view

__version__ = _quillmar.__version__
__all__ = ["AsyncTool", "GraphNode", "NodeInterrupt", "RateLimitError", "StateView"]
__all__ += _export_names(globals(), _quillmar)
