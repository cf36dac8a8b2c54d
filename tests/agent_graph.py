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


def asking_provider(q, tool):
    """A model for the agent graph that asks for the tool `tool` once, then answers "saw " and the
    tool's reply."""

    class Provider(q.Provider):
        def complete(self, params):
            reply = q.ChatCompletion()
            reply.message.role = "assistant"
            if params.messages[-1].role == "tool":
                reply.message.content = "saw " + params.messages[-1].content
            else:
                reply.message.tool_calls = [q.ToolCall(id="c1", name=tool, arguments="{}")]
            return reply

        def get_name(self):
            return "scripted"

    return Provider()


def named_tool(q, name, execute, base=object):
    """A Python tool `name` (an instance of `base`, e.g. q.AsyncTool) whose calls return execute(args)."""

    class Tool(base):
        def get_definition(self):
            return q.ChatTool(name=name, parameters={"type": "object"})

        def get_name(self):
            return name

        def execute(self, args):
            return execute(args)

    return Tool()
