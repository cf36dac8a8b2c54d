"""A scripted agent and the ledger it runs over, shared by the interposition tests."""
import asyncio
import json
import threading

import quillmar_engine as q
from tests.hooks.hook_helpers import AGENT, ASK, hook, predicate  # noqa: F401 - the agent graph and its question

from .ledger_helpers import artifact, epoch


class ScriptedProvider(q.Provider):
    """Asks for the `lookup` tool once, then answers "done"; counts its calls. `fail(params)` may raise."""

    def __init__(self, fail=None):
        super().__init__()
        self.calls = []
        self.fail = fail
        self.lock = threading.Lock()

    def complete(self, params):
        with self.lock:
            self.calls.append([m.role for m in params.messages])
        if self.fail:
            self.fail(params)
        reply = q.ChatCompletion()
        reply.message.role = "assistant"
        reply.usage.total_tokens = 7
        if params.messages and params.messages[-1].role == "tool":
            reply.message.content = "done"
        else:
            reply.message.tool_calls = [q.ToolCall(id="c1", name="lookup", arguments=json.dumps({"q": "cats"}))]
        return reply

    def get_name(self):
        return "scripted"


class Lookup:
    def __init__(self, action=None):
        self.action = action

    def get_definition(self):
        return q.ChatTool(name="lookup", description="looks things up", parameters={"type": "object"})

    def get_name(self):
        return "lookup"

    def execute(self, args):
        if self.action:
            self.action(args)
        return "3 cats"


def agent_engine(definition=AGENT, tool=None, store=None):
    ctx = q.NodeContext()
    ctx._pytools = [tool or Lookup()]
    return q.GraphEngine.compile(definition, ctx, store)


def answer(content="hi"):
    reply = q.ChatCompletion()
    reply.message.role = "assistant"
    reply.message.content = content
    return reply


def params_of(*messages, model="m"):
    p = q.CompletionParams()
    p.model = model
    p.messages = [q.ChatMessage(role=role, content=content) for role, content in messages]
    return p


def messages_of(params):
    return [(m.role, m.content) for m in params.messages]


class Recorder:
    def __init__(self, action=None):
        self.calls, self.action, self.lock = [], action, threading.Lock()

    def __call__(self, hook_input, event_type, data):
        with self.lock:
            self.calls.append((event_type, data))
        if self.action:
            self.action(event_type, data)


def provider_hooks(recorder, phases=("BeforeProviderRequest", "AfterProviderResponse")):
    definitions = []
    for phase in phases:
        d = q.HookDefinitionData()
        d.definition_id, d.target_id, d.phase = "rec-" + phase, "rec", getattr(q.HookPhase, phase)
        d.idempotency = q.HookIdempotency.NonIdempotent
        definitions.append(q.HookDefinition.create(d))
    return q.create_hook_runtime(definitions, {"rec": recorder}, 5000)


def strict_epoch():
    d = q.ContextEpochData()
    e = epoch()
    d.run_id, d.feed_id, d.raw_window_digest = e.run_id, e.feed_id, e.raw_window_digest
    d.guarantee_profile = q.RuntimeGuaranteeProfile.Strict
    return q.ContextEpoch.create(d)


def owned_epoch(store, owner, note, strict=False):
    """An epoch of `owner` naming one artifact of theirs, `note`, which every turn built on it carries."""
    private = artifact(content=note)
    store.put_artifact(owner, private)
    d = q.ContextEpochData()
    e = epoch([private])
    d.run_id, d.feed_id, d.raw_window_digest, d.artifact_ids = e.run_id, e.feed_id, e.raw_window_digest, e.artifact_ids
    if strict:
        d.guarantee_profile = q.RuntimeGuaranteeProfile.Strict
    return q.ContextEpoch.create(d)


def owner_policy(owner):
    """A hook runtime whose fail-closed hook refuses every model call of `owner`'s runs."""

    def refuse(_input, _type, _data):
        raise PermissionError(f"{owner} needs approval")

    definition = hook(q, f"{owner}-policy", "BeforeProviderRequest", target="policy",
                      idempotency=q.HookIdempotency.NonIdempotent,
                      predicate=predicate(q, "Equals", field="OwnerScope", value=owner))
    return q.create_hook_runtime([definition], {"policy": refuse}, 5000)


def in_loop(start):
    """Runs start() inside an event loop and awaits what it returns."""

    async def run():
        return await start()

    return asyncio.run(run())


# The runs that start a thread afresh; none of them names an owner.
FRESH_RUNS = {
    "run": lambda engine, config: engine.run(config),
    "run_stream": lambda engine, config: engine.run_stream(config, lambda event: None),
    "run_async": lambda engine, config: in_loop(lambda: engine.run_async(config)),
    "run_stream_async": lambda engine, config: in_loop(lambda: engine.run_stream_async(config, lambda event: None)),
}
