"""The agent graph many suites run: a model node whose tool calls go to a tool node and back."""


def agent_graph(name="agent"):
    return {
        "topology_version": 1,
        "name": name,
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "agent"},
                  {"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}},
                  {"from": "tools", "to": "agent"}],
    }
