"""What a journaled agent does after a crash or a failed model call: settled turns are replayed, never
sent again; a failed turn is sent again under its next attempt."""
import json
import signal
import textwrap

import pytest

import quillmar_engine as q
from .interposition_helpers import ASK, ScriptedProvider, agent_engine
from .ledger_helpers import epoch

from tests.conftest import ROOT, python_path_with, run_python

AGENT_RUN = textwrap.dedent("""
    import json, os, signal, sys
    import quillmar_engine as q
    from tests.runtime_context.interposition_helpers import ASK, Lookup, ScriptedProvider, agent_engine
    from tests.runtime_context.ledger_helpers import epoch

    path, calls, kill = sys.argv[1], sys.argv[2], sys.argv[3] == "kill"

    def count(params):
        with open(calls, "a") as f:
            f.write(params.messages[-1].role + "\\n")

    def crash(args):
        if kill:
            os.kill(os.getpid(), signal.SIGKILL)  # between the two model turns

    controller = q.RuntimeInterpositionController(ScriptedProvider(count), q.SQLiteContextStore(path),
                                                  q.SQLiteProviderDispatchReceiptStore(path), "binding")
    controller.activate("owner", epoch())
    engine = agent_engine(tool=Lookup(crash))
    engine.set_runtime_interposition(controller)
    print(json.dumps(engine.run(q.RunConfig("t1", input=ASK)).output["channels"]["messages"]["value"][-1]))
""")


def test_after_a_kill_between_two_turns_only_the_unsettled_turn_is_sent(tmp_path):
    path, calls = str(tmp_path / "rc.db"), tmp_path / "calls.txt"

    def run(mode):
        code = f"import sys; sys.argv = ['agent', {path!r}, {str(calls)!r}, {mode!r}]\n" + AGENT_RUN
        return run_python(code, env={"PYTHONPATH": python_path_with(ROOT)})

    killed = run("kill")
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert calls.read_text().split() == ["user"]
    finished = run("finish")
    assert finished.returncode == 0, finished.stderr
    assert json.loads(finished.stdout)["content"] == "done"
    assert calls.read_text().split() == ["user", "tool"]  # the first turn was replayed


def test_a_turn_whose_provider_raised_is_retried_on_resume():
    failures = [ConnectionError("upstream reset")]

    def fail_the_second_turn_once(params):
        if params.messages[-1].role == "tool" and failures:
            raise failures.pop()

    provider = ScriptedProvider(fail_the_second_turn_once)
    controller = q.RuntimeInterpositionController(provider, q.InMemoryContextStore(),
                                                  q.InMemoryProviderDispatchReceiptStore(), "binding")
    controller.activate("owner", epoch())
    engine = agent_engine(store=q.InMemoryCheckpointStore())
    engine.set_runtime_interposition(controller)
    with pytest.raises(ConnectionError):
        engine.run(q.RunConfig("t1", input=ASK))
    latest = engine.get_state_history("t1", 1)[0]
    assert latest.next_nodes == ["agent"]
    result = engine.resume_from(q.RunConfig("t1"), latest.id)
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"
    assert [roles[-1] for roles in provider.calls] == ["user", "tool", "tool"]
