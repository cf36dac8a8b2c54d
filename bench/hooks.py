"""Cost of a lifecycle hook runtime on a run.

    .venv/bin/python bench/hooks.py [--quick]

Uses the seq graph of graph_overhead.py (three Python nodes in a chain) with an in-memory checkpoint
store, so each run raises six phases (message admitted, four checkpoints, the terminal one).
  - idle: a runtime with one hook per phase whose predicates match nothing. Target: at most 1.1x
    the run without a runtime.
  - observational / blocking: one hook per phase calling a Python no-op. Reported: the extra time
    per hook call. Target (observational): at most 20 us.
  - admission: create_hook_runtime over 100,000 definitions of one phase (10,000 with --quick),
    the definitions built beforehand. Target: at most 1 s, growing linearly with the count.
Rounds alternate between the variants; the best round of each is reported.
"""
import argparse
import gc
import time

import quillmar_engine as q

from graph_overhead import seq_definition

IDLE_TARGET = 1.1
CALL_TARGET_US = 20.0
PHASES = list(q.HookPhase.__members__)
CALLS_PER_RUN = 6
ADMISSION_TARGET_S = 1.0
ADMISSION_COUNT = 100_000


def runtime(delivery, matching):
    definitions = []
    for phase in PHASES:
        data = q.HookDefinitionData()
        data.definition_id = f"bench-{phase}"
        data.target_id = "noop"
        data.phase = getattr(q.HookPhase, phase)
        data.delivery = getattr(q.HookDelivery, delivery)
        if not matching:
            p = q.HookPredicate()
            p.kind = q.HookPredicateKind.Equals
            p.field = q.RuntimeEventField.DataPointer
            p.pointer = "/no/such/member"
            p.value = True
            data.predicate = p
        definitions.append(q.HookDefinition.create(data))
    return q.create_hook_runtime(definitions, {"noop": lambda hook_input, event_type, data: None})


def admission_seconds(count):
    definitions = []
    for i in range(count):
        data = q.HookDefinitionData()
        data.definition_id = f"bench-{i}"
        data.target_id = "noop"
        data.phase = q.HookPhase.CheckpointPublished
        data.delivery = q.HookDelivery.DurableObservational
        definitions.append(q.HookDefinition.create(data))
    gc.collect()
    start = time.perf_counter()
    q.create_hook_runtime(definitions, {"noop": lambda hook_input, event_type, data: None})
    return time.perf_counter() - start


def timed(engine, runs, round_index):
    engine.set_checkpoint_store(q.InMemoryCheckpointStore())
    configs = [q.RunConfig(f"r{round_index}-{i}") for i in range(runs)]
    gc.collect()
    start = time.perf_counter()
    for config in configs:
        engine.run(config)
    return (time.perf_counter() - start) / runs * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer runs and rounds, for a smoke test")
    args = parser.parse_args()
    runs, rounds = (300, 3) if args.quick else (2000, 15)
    q.ReducerRegistry.register_reducer("bench_sum", lambda current, incoming: (current or 0) + incoming)
    definition = seq_definition()
    variants = {
        "none": None,
        "idle": runtime("BlockingMandatory", matching=False),
        "observational": runtime("DurableObservational", matching=True),
        "blocking": runtime("BlockingMandatory", matching=True),
    }
    engines = {}
    for name, hooks in variants.items():
        engines[name] = q.GraphEngine.compile(definition, q.NodeContext())
        if hooks is not None:
            engines[name].set_hook_runtime(hooks)
        timed(engines[name], min(runs, 200), -1)  # warm-up
    best = {name: float("inf") for name in variants}
    for round_index in range(rounds):
        for name, engine in engines.items():
            best[name] = min(best[name], timed(engine, runs, round_index))

    base = best["none"]
    ratio = best["idle"] / base
    print(f"seq graph, in-memory store, {runs} runs per round, best of {rounds} rounds")
    print(f"  no hook runtime                 {base:8.1f} us/run")
    print(f"  runtime, hooks matching nothing {best['idle']:8.1f} us/run  {ratio:5.2f}x  "
          f"target <= {IDLE_TARGET}x {'ok' if ratio <= IDLE_TARGET else 'MISSED'}")
    for name in ("observational", "blocking"):
        per_call = (best[name] - base) / CALLS_PER_RUN
        verdict = f"target <= {CALL_TARGET_US:.0f} us {'ok' if per_call <= CALL_TARGET_US else 'MISSED'}" \
            if name == "observational" else ""
        print(f"  one {name} hook per phase {best[name]:8.1f} us/run  {per_call:6.1f} us per hook call  {verdict}")

    count = ADMISSION_COUNT // 10 if args.quick else ADMISSION_COUNT
    seconds = admission_seconds(count)
    target = ADMISSION_TARGET_S * count / ADMISSION_COUNT
    print(f"  admitting {count} definitions   {seconds:8.2f} s       "
          f"target <= {target:.1f} s {'ok' if seconds <= target else 'MISSED'}")


if __name__ == "__main__":
    main()
