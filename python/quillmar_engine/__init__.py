"""Quillmar: a graph-based agent engine for Python.

The compiled extension ``quillmar_engine._quillmar`` holds the engine's classes and functions;
this package re-exports them next to the few pure-Python names the extension imports back.
"""
from ._errors import NodeInterrupt, RateLimitError
from ._nodes import AsyncTool, GraphNode
from . import _quillmar
from ._exports import export_names as _export_names

__version__ = _quillmar.__version__
__all__ = ["AsyncTool", "GraphNode", "NodeInterrupt", "RateLimitError"]
__all__ += _export_names(globals(), _quillmar)
