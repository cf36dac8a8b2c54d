import glob
import importlib
import os
import re
import sys

import pytest

import quillmar_engine
from quillmar_engine import _quillmar


def test_attributes():
    assert _quillmar.__version__ == "0.12.1"
    assert _quillmar._HAVE_LIBCURL is False
    doc = _quillmar.__doc__
    assert len(doc.encode("utf-8")) == 163 and doc.endswith("\n")
    first, _, second = doc.partition("\n\n")
    assert "\u2014" in first and "quillmar_engine" in second


def test_second_import_returns_the_same_module():
    before = _quillmar
    before.user_attribute = 42
    del sys.modules["quillmar_engine._quillmar"]
    again = importlib.import_module("quillmar_engine._quillmar")
    assert again is before and again.user_attribute == 42
    del before.user_attribute


def _other_interpreters():
    root = os.path.expanduser(os.environ.get("PYENV_ROOT", "~/.pyenv"))
    found = []
    for minor in ("3.10", "3.11", "3.12"):
        found += sorted(glob.glob(os.path.join(root, "versions", minor + ".*", "bin", "python" + minor)))[:1]
    return found


@pytest.mark.parametrize("interpreter", _other_interpreters() or [pytest.param(None, marks=pytest.mark.skip)])
def test_other_interpreters_are_refused(interpreter, run_python):
    code = (
        "import importlib.machinery, importlib.util, platform\n"
        f"path = {_quillmar.__file__!r}\n"
        "loader = importlib.machinery.ExtensionFileLoader('_quillmar', path)\n"
        "spec = importlib.util.spec_from_file_location('_quillmar', path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(str(e))\n"
    )
    out = run_python(code, executable=interpreter)
    import subprocess
    version = subprocess.run([interpreter, "-c", "import sys; print(sys.version)"], capture_output=True,
                             text=True).stdout.strip()
    assert out.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.9, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_system_errors_reach_python_as_runtime_error(run_python):
    # An address-space limit just above the current size makes the next thread's stack allocation
    # fail, so starting a thread throws std::system_error out of a binding.
    code = (
        "import re, resource\n"
        "from quillmar_engine import CompletionParams, _CallbackThreadProvider\n"
        "provider, params = _CallbackThreadProvider(), CompletionParams()\n"
        "size = int(re.search(r'VmSize:\\s+(\\d+)', open('/proc/self/status').read()).group(1)) * 1024\n"
        "resource.setrlimit(resource.RLIMIT_AS, (size + 1024 * 1024, resource.RLIM_INFINITY))\n"
        "try:\n"
        "    provider.complete_stream(params, lambda chunk: None)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "system error [category=generic, code=11]: Resource temporarily unavailable"


def _docstrings(namespace, path, seen):
    for name in dir(namespace):
        value = getattr(namespace, name, None)
        if id(value) in seen or not (isinstance(value, type) or callable(value) or type(value) is type(sys)):
            continue
        seen.add(id(value))
        if isinstance(getattr(value, "__doc__", None), str):
            yield f"{path}.{name}", value.__doc__
        if isinstance(value, type) or type(value) is type(sys):
            yield from _docstrings(value, f"{path}.{name}", seen)


def test_signatures_show_default_values_by_their_constructor():
    docs = dict(_docstrings(_quillmar, "_quillmar", set()))
    assert "tool_calls: quillmar_engine._quillmar.ToolCallList = ToolCallList()" in docs["_quillmar.ChatMessage.__init__"]
    assert "messages: quillmar_engine._quillmar.ChatMessageList = ChatMessageList()" in docs[
        "_quillmar.CompletionParams.__init__"]
    assert [name for name, doc in docs.items() if " object at 0x" in doc] == []


def test_docstrings_speak_of_the_module_itself():
    """No docstring points at a planning document or a release the reader cannot look up."""
    planning = re.compile(r"ROADMAP|\bPR \d|\bv\d+\.\d|soft-deprecated|[Ss]lated for removal")
    docs = dict(_docstrings(_quillmar, "_quillmar", set()))
    assert "get_state_view" in docs["_quillmar.GraphEngine.get_state"]
    assert {name: doc for name, doc in docs.items() if planning.search(doc)} == {}
