"""A Python exception raised by a callback the engine calls reaches the caller as the same object,
however often engine code raises it again and whether or not Python code in between caught it and
carried on; a controlled dispatch that called its provider is settled, never left admitted. Every
case runs in a fresh interpreter (tests/module/callback_cases.py), so an abort fails only that case."""
import itertools
import sys

import pytest

from tests.conftest import ROOT, python_path_with, run_python
from tests.module.callback_cases import DISPATCH_CASES, RUN_CASES, RUN_MODES


def run_case(*args):
    done = run_python(f"import sys; sys.argv[1:] = {list(args)!r}; "
                      "import runpy; runpy.run_module('tests.module.callback_cases', run_name='__main__')",
                      env={"PYTHONPATH": python_path_with(ROOT)})
    assert done.returncode == 0, done.stderr[-3000:]
    return done


@pytest.mark.parametrize("via", ["dispatch", "invoke"])
@pytest.mark.parametrize("kind", list(DISPATCH_CASES))
def test_a_controlled_dispatch_raises_the_callbacks_exception_and_is_settled(kind, via):
    run_case("dispatch", kind, via)


@pytest.mark.parametrize("kind,mode", list(itertools.product(RUN_CASES, RUN_MODES)))
def test_a_run_raises_the_callbacks_exception(kind, mode):
    done = run_case("run", kind, mode)
    if kind == "stream callback" and mode != "run" and mode != "worker pool":  # printed; the run goes on
        assert "CallbackError: raised by a callback" in done.stderr
