"""Plain helpers of the graph tests, importable by name from any test module."""
import itertools
import json
import uuid

_names = itertools.count()


def unique(prefix):
    """A process-wide unique name: node types, reducers and conditions live as long as the process."""
    return f"{prefix}_{next(_names)}_{uuid.uuid4().hex[:8]}"


def graph(nodes, edges, channels, **extra):
    """A strict definition: nodes {name: type}, edges as (from, to) pairs or edge dicts."""
    definition = {
        "topology_version": 1,
        "name": extra.pop("name", "test"),
        "channels": {name: ({"reducer": spec} if isinstance(spec, str) else spec) for name, spec in channels.items()},
        "nodes": {name: {"type": node_type} for name, node_type in nodes.items()},
        "edges": [e if isinstance(e, dict) else {"from": e[0], "to": e[1]} for e in edges],
    }
    definition.update(extra)
    return definition


def completion(q, content="", calls=(), usage=(0, 0)):
    """A ChatCompletion from the assistant; calls are (id, name, arguments-dict) triples."""
    result = q.ChatCompletion()
    result.message = q.ChatMessage(role="assistant", content=content,
                                   tool_calls=[q.ToolCall(id=i, name=n, arguments=json.dumps(a)) for i, n, a in calls])
    result.usage.prompt_tokens, result.usage.completion_tokens = usage
    result.usage.total_tokens = sum(usage)
    return result
