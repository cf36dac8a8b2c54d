"""Compile time against nesting depth: a chain of subgraph nodes, each level holding an agent
(llm_call + tool_dispatch) beside the subgraph node that nests the next level.

    .venv/bin/python bench/compile_depth.py [--depths 25 50 100 200] [--repeat 5]

Prints, per depth, the best of --repeat compiles (GraphEngine.compile) and validations (validate),
the time per level, and the ratio to the depth before. Compiling is linear in the size of the whole
tree when the time per level stays flat (a doubled depth shows a ratio near 2). A wide tree of the
same number of levels side by side under one parent is measured as the reference.
"""
import argparse
import time

import quillmar_engine as q


def level(inner=None):
    nodes = {"agent": {"type": "llm_call", "config": {"tools": ["lookup"]}}, "tools": {"type": "tool_dispatch"}}
    edges = [{"from": "__start__", "to": "agent"},
             {"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}},
             {"from": "tools", "to": "agent"}]
    if inner is not None:
        nodes["nested"] = {"type": "subgraph", "config": {"definition": inner, "inputs": ["messages"],
                                                          "outputs": {"messages": "notes"}}}
        edges.append({"from": "__start__", "to": "nested"})
        edges.append({"from": "nested", "to": "__end__"})
    return {"topology_version": 1,
            "channels": {"messages": {"reducer": "append", "default": []}, "notes": {"reducer": "append"}},
            "nodes": nodes, "edges": edges}


def chain(depth):
    definition = level()
    for _ in range(depth):
        definition = level(definition)
    return definition


def wide(width):
    top = level()
    for i in range(width):
        top["nodes"][f"nested{i}"] = {"type": "subgraph", "config": {"definition": level()}}
        top["edges"].append({"from": "__start__", "to": f"nested{i}"})
        top["edges"].append({"from": f"nested{i}", "to": "__end__"})
    return top


def best(repeat, work):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        work()
        times.append(time.perf_counter() - started)
    return min(times)


class Lookup:
    def get_definition(self):
        return q.ChatTool(name="lookup", parameters={"type": "object"})

    def get_name(self):
        return "lookup"

    def execute(self, args):
        return "found"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--depths", type=int, nargs="+", default=[25, 50, 100, 200])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    ctx = q.NodeContext()
    ctx._pytools = [Lookup()]
    print(f"{'shape':>6} {'levels':>6} {'compile ms':>11} {'us/level':>9} {'ratio':>6} {'validate ms':>12}")
    for shape, build in (("chain", chain), ("wide", wide)):
        previous = None
        for depth in args.depths:
            definition = build(depth)
            compiled = best(args.repeat, lambda: q.GraphEngine.compile(definition, ctx))
            validated = best(args.repeat, lambda: q.validate(definition))
            ratio = f"{compiled / previous:.2f}" if previous else ""
            previous = compiled
            print(f"{shape:>6} {depth:>6} {compiled * 1e3:>11.2f} {compiled / depth * 1e6:>9.1f} {ratio:>6} "
                  f"{validated * 1e3:>12.2f}")


if __name__ == "__main__":
    main()
