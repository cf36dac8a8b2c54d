"""A support agent graph: a local model, a Python tool, a human approval step and SQLite checkpoints.

The model is a small rule-based provider written in Python, so the example runs offline. The run
pauses before the tool node; the approval is given with ``resume``, and the thread's history is read
back from the SQLite file.
"""
import json
import os
import sys
import tempfile

import quillmar_engine as qe

GRAPH = {
    "topology_version": 1,
    "name": "support",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [
        {"from": "__start__", "to": "agent"},
        {"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}},
        {"from": "tools", "to": "agent"},
    ],
    "interrupt_before": ["tools"],
}

ORDERS = {"A-1001": "shipped on 12 December", "A-1002": "waiting for stock"}


class LocalModel(qe.Provider):
    """Asks for the order tool when the user names an order, then answers from the tool's result."""

    def complete(self, params):
        reply = qe.ChatCompletion()
        reply.message.role = "assistant"
        last = params.messages[-1]
        if last.role == "tool":
            reply.message.content = f"Your order is {last.content}."
        else:
            order = next((word.strip("?.!,") for word in last.content.split() if word.startswith("A-")), None)
            if order:
                call = qe.ToolCall(id="call-1", name="order_status", arguments=json.dumps({"order": order}))
                reply.message.tool_calls.append(call)
            else:
                reply.message.content = "Which order number?"
        reply.usage.prompt_tokens = sum(len(m.content.split()) for m in params.messages)
        reply.usage.completion_tokens = len(reply.message.content.split()) + len(reply.message.tool_calls)
        reply.usage.total_tokens = reply.usage.prompt_tokens + reply.usage.completion_tokens
        return reply

    def get_name(self):
        return "local-rules"


class OrderStatus:
    """A Python tool the engine calls with the model's arguments."""

    def get_definition(self):
        return qe.ChatTool(name="order_status", description="Look up an order's delivery status",
                           parameters={"type": "object", "properties": {"order": {"type": "string"}}})

    def get_name(self):
        return "order_status"

    def execute(self, args):
        return ORDERS.get(args["order"], "unknown")


def main():
    folder = tempfile.mkdtemp(prefix="quillmar-example-")
    db_path = os.path.join(folder, "checkpoints.sqlite")

    ctx = qe.NodeContext(model="local", instructions="You are a helpful support agent.")
    ctx.provider = LocalModel()
    ctx._pytools = [OrderStatus()]
    engine = qe.GraphEngine.compile(GRAPH, ctx)
    engine.set_checkpoint_store(qe.SqliteCheckpointStore(db_path))

    question = {"messages": [{"role": "user", "content": "Where is my order A-1001?"}]}
    result = engine.run(qe.RunConfig("customer-42", input=question))
    print(f"paused before {result.interrupt_node!r}: {result.interrupt_value}")
    pending_call = result.output["channels"]["messages"]["value"][-1]["tool_calls"][0]["function"]
    print(f"  the model wants {pending_call['name']}({pending_call['arguments']})")

    result = engine.resume("customer-42", "approved")
    for message in result.output["channels"]["messages"]["value"]:
        text = message["content"] or json.dumps([c["function"] for c in message.get("tool_calls", [])])
        print(f"  {message['role']:>9}: {text}")
    usage = result.usage
    print(f"trace {result.execution_trace}, tokens {usage.total_tokens}")

    # Another store object over the same file sees the whole thread.
    history = qe.SqliteCheckpointStore(db_path).list("customer-42")
    print(f"{len(history)} checkpoints in {db_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
