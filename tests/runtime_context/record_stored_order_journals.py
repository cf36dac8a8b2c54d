"""Writes stored_order_journals.json: for each conversation of earlier_journals.py, what the engine of
commit e196fee (the last before requests took the form their provider sends) journaled for its run and
for an `invoke` outside runs, with the messages the run stored. Run it with that engine, from the
repository's root:

    mkdir /tmp/earlier && git archive e196fee | tar -x -C /tmp/earlier && cp -r .deps /tmp/earlier/
    cmake -S /tmp/earlier -B /tmp/earlier/build -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPython_EXECUTABLE="$PWD/.venv/bin/python" -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)"
    cmake --build /tmp/earlier/build
    PYTHONPATH=/tmp/earlier/python:. .venv/bin/python tests/runtime_context/record_stored_order_journals.py
"""
import json
import pathlib
import sqlite3
import sys
import tempfile

import quillmar_engine as q

from tests.runtime_context.earlier_journals import (CONVERSATIONS, IDENTITY, JOURNALS, OWNER, THREAD, Model,
                                                    engine_of, invoke_params, ledger)


def journal(path):
    """The dispatches of the receipt store at `path`, in the order they were admitted."""
    db = sqlite3.connect(path)
    entries = []
    for dispatch_id, receipt in db.execute("SELECT dispatch_id, canonical FROM quillmar_rc_dispatches ORDER BY rowid"):
        outcome, response = db.execute("SELECT canonical, response FROM quillmar_rc_outcomes WHERE dispatch_id = ?",
                                       (dispatch_id,)).fetchone()
        entries.append({"dispatch_id": dispatch_id, "receipt": receipt, "outcome": outcome, "response": response})
    db.close()
    return entries


def controller_at(path, name, budget=0):
    context = q.SQLiteContextStore(path)
    controller = q.RuntimeInterpositionController(Model(), context, q.SQLiteProviderDispatchReceiptStore(path),
                                                  IDENTITY, budget)
    controller.activate(OWNER, ledger(context, name))
    return controller, context


def record(name, folder):
    budget = 0
    if name == "a window cut by a budget":  # one token short of the whole first turn
        context = q.InMemoryContextStore()
        _, receipt = q.RuntimeTurnAssembler(context).assemble(OWNER, ledger(context, name), invoke_params(name))
        budget = receipt.estimated_input_tokens - 1
    run_path, invoke_path = str(folder / "run.db"), str(folder / "invoke.db")
    controller, _ = controller_at(run_path, name, budget)
    ran = engine_of(controller).run(q.RunConfig(THREAD, input={"messages": CONVERSATIONS[name][0]}))
    controller, _ = controller_at(invoke_path, name, budget)
    controller.invoke(invoke_params(name))
    return {"max_input_tokens": budget, "run": journal(run_path),
            "messages": ran.output["channels"]["messages"]["value"], "invoke": journal(invoke_path)}


def main():
    recorded = {}
    for name in CONVERSATIONS:
        with tempfile.TemporaryDirectory() as folder:
            recorded[name] = record(name, pathlib.Path(folder))
    JOURNALS.write_text(json.dumps(recorded, indent=1, sort_keys=True) + "\n")
    print(f"{len(recorded)} conversations recorded with {q.__file__}", file=sys.stderr)


if __name__ == "__main__":
    main()
