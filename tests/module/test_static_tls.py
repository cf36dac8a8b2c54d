"""The module imports wherever the static TLS reserve is nearly spent: its own thread-local block,
and the C++ runtime's, are placed in static TLS only where the reserve has room for them."""
import os
import subprocess
import sys

import pytest

from tests.conftest import ROOT, python_path_with

STEP = 16  # bytes: how finely the reserve is measured


def tls_library(folder, size):
    """A shared library with `size` bytes of initial-exec thread-local storage, which needs that much
    of the static TLS reserve to load."""
    path = os.path.join(folder, f"libbig{size}.so")
    if not os.path.exists(path):
        source = os.path.join(folder, f"big{size}.c")
        with open(source, "w") as out:
            out.write(f'__thread char big[{size}] __attribute__((tls_model("initial-exec")));\n'
                      "char *big_block(void) { return big; }\n")
        subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-o", path, source], check=True)
    return path


def python(code):
    env = dict(os.environ, PYTHONPATH=python_path_with(ROOT))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)


def loads(path, then=""):
    return python(f"import ctypes; ctypes.CDLL({path!r})\n{then}")


@pytest.fixture(scope="module")
def nearly_spent(tmp_path_factory):
    """The largest such library a bare interpreter can still load: after it, almost none of the
    reserve is left."""
    folder = str(tmp_path_factory.mktemp("tls"))
    low, high = 0, 8192 // STEP  # in steps: `low` loads, `high` does not
    if loads(tls_library(folder, high * STEP)).returncode == 0:
        pytest.skip("the static TLS reserve is larger than 8 KiB here")
    while high - low > 1:
        middle = (low + high) // 2
        if loads(tls_library(folder, middle * STEP)).returncode == 0:
            low = middle
        else:
            high = middle
    return tls_library(folder, low * STEP)


RUN = """
import threading
import quillmar_engine as q
class Echo(q.GraphNode):
    def run(self, input):
        return q.ChannelWrite("out", "echo")
q.NodeFactory.register_type("echo", lambda name, config, ctx: Echo(name))
graph = {"topology_version": 1, "channels": {"out": {}}, "nodes": {"a": {"type": "echo"}},
         "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}
engine = q.GraphEngine.compile(graph, q.NodeContext(), q.InMemoryCheckpointStore())
engine.set_worker_count(2)
outputs = []
def run(thread):
    outputs.append(engine.run(q.RunConfig(thread, input={})).output["channels"]["out"]["value"])
threads = [threading.Thread(target=run, args=(f"t{i}",)) for i in range(4)]
for t in threads: t.start()
for t in threads: t.join()
assert outputs == ["echo"] * 4, outputs
print("\\n".join(line for line in open("/proc/self/maps").read().splitlines() if "_quillmar" in line))
"""


def test_the_module_imports_and_runs_after_a_library_that_nearly_spent_the_reserve(nearly_spent):
    done = loads(nearly_spent, RUN)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "_quillmar_tls.so" not in done.stdout  # no room: the extension's block stayed dynamic


def test_the_extensions_block_is_static_where_the_reserve_has_room():
    done = python(RUN)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "_quillmar_tls.so" in done.stdout and "_quillmar_cxx_tls.so" in done.stdout
