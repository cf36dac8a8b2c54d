"""JSON nested far deeper than the engine takes in, fed to every public entry on the thread that
really reads it: each raises a clear Python exception and the process lives on."""
import os
import re
import subprocess
import sys

import pytest

from deep_json_cases import CASES

HERE = os.path.dirname(os.path.abspath(__file__))

# Either RecursionError, or an error of the entry's own kind whose message says the text is too deep.
TOO_DEEP = re.compile(r"raised (RecursionError: .*|\w+: .*(too deep|nested too deeply|nested deeper).*)", re.DOTALL)


# A model's tool arguments are answered to the model instead: the run completes (the case checks how).
ANSWERED = {case for case in CASES if case.startswith("hook template mapper")}


@pytest.mark.parametrize("case", list(CASES))
def test_too_deep_json_raises_and_never_crashes(case):
    done = subprocess.run([sys.executable, os.path.join(HERE, "deep_json_cases.py"), case], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    if case in ANSWERED:
        assert done.stdout.strip() == "returned", done.stdout
    else:
        assert TOO_DEEP.fullmatch(done.stdout.strip()), done.stdout


def test_values_up_to_the_limit_round_trip_through_a_sqlite_checkpoint(q, tmp_path):
    """Read back, the state dict and a channel 999 lists deep fill Python's 1000 levels; the stored
    rows wrap that value deeper still."""
    from deep_json_cases import deep_list, graph_writing

    store = q.SqliteCheckpointStore(str(tmp_path / "runs.db"))
    q.GraphEngine.compile(graph_writing(deep_list(999)), q.NodeContext(), store).run(q.RunConfig("t"))
    value = q.SqliteCheckpointStore(str(tmp_path / "runs.db")).load_latest("t").channel_values["out"]
    depth = 0
    while isinstance(value, list):
        value, depth = (value[0] if value else None), depth + 1
    assert depth == 999
