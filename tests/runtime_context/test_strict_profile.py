"""The strict runtime profile: durable stores only, a budget, required context in a Strict epoch, and
its controller and hooks installed on an engine in one step."""
import gc
import json
import sqlite3
import weakref

import pytest

import quillmar_engine as q
from .interposition_helpers import ASK, Recorder, ScriptedProvider, agent_engine, params_of, provider_hooks, strict_epoch
from .ledger_helpers import DictReceiptStore, epoch


@pytest.fixture
def stores(tmp_path):
    path = str(tmp_path / "rc.db")
    return q.SQLiteContextStore(path), q.SQLiteProviderDispatchReceiptStore(path), path


def profile_of(stores, provider=None, hooks=None, **extra):
    cs, ds, _ = stores
    return q.StrictRuntimeProfile(provider or ScriptedProvider(), cs, ds, hooks or provider_hooks(Recorder()), "binding",
                                  extra.pop("max_input_tokens", 4000), **extra)


def test_only_durable_stores_and_a_budget_are_taken(stores):
    cs, ds, _ = stores
    hooks = provider_hooks(Recorder())
    for args in [(q.InMemoryContextStore(), ds), (cs, q.InMemoryProviderDispatchReceiptStore())]:
        with pytest.raises(TypeError):
            q.StrictRuntimeProfile(ScriptedProvider(), *args, hooks, "binding", 4000)
    with pytest.raises(TypeError):
        q.StrictRuntimeProfile(ScriptedProvider(), cs, ds, hooks, "binding")
    for args in [(q.SQLiteContextStore(":memory:"), ds), (cs, q.SQLiteProviderDispatchReceiptStore(""))]:
        with pytest.raises(ValueError, match="in-memory database"):
            q.StrictRuntimeProfile(ScriptedProvider(), *args, hooks, "binding", 4000)
    for bad in [dict(max_input_tokens=0), dict(hooks=None)]:
        with pytest.raises(ValueError):
            q.StrictRuntimeProfile(ScriptedProvider(), cs, ds, bad.get("hooks", hooks), "binding",
                                   bad.get("max_input_tokens", 4000))
    q.StrictRuntimeProfile(ScriptedProvider(), cs, DictReceiptStore(), hooks, "binding", 4000)


def test_activation_needs_a_strict_epoch_with_every_required_artifact(stores):
    profile = profile_of(stores, required_context_artifact_ids=["sha256:" + "2" * 64])
    with pytest.raises(ValueError, match="Strict"):
        profile.activate("owner", epoch())
    with pytest.raises(ValueError, match="is not in context epoch"):
        profile.activate("owner", strict_epoch())
    plain = profile_of(stores)
    plain.activate("owner", strict_epoch())
    assert plain.active and plain.interposition.active
    plain.clear()
    assert not plain.active


def test_the_parts_come_back_as_the_objects_given(stores):
    cs, ds, _ = stores
    hooks = provider_hooks(Recorder())
    profile = q.StrictRuntimeProfile(ScriptedProvider(), cs, ds, hooks, "binding", 4000)
    assert profile.context_store is cs and profile.dispatch_store is ds and profile.hooks is hooks
    del cs
    gc.collect()
    assert type(profile.context_store) is q.SQLiteContextStore
    assert isinstance(profile.interposition, q.RuntimeInterpositionController)
    for name in ("active", "interposition", "hooks", "context_store", "dispatch_store"):
        with pytest.raises(AttributeError):
            setattr(profile, name, None)


def test_attach_installs_the_controller_and_its_hooks(stores):
    recorder, provider = Recorder(), ScriptedProvider()
    profile = profile_of(stores, provider, provider_hooks(recorder))
    profile.activate("owner", strict_epoch())
    engine = agent_engine()
    profile.attach(engine)
    alive = weakref.ref(profile)
    del profile
    gc.collect()
    assert alive() is not None  # the engine keeps the profile
    engine.run(q.RunConfig("t1", input=ASK))
    assert len(provider.calls) == 2
    assert [t for t, _ in recorder.calls] == ["before_provider_request", "after_provider_response"] * 2
    assert alive().invoke(params=params_of(("user", "hi"))).message.tool_calls[0].name == "lookup"


def test_a_hook_blocks_a_model_call_before_anything_is_written(stores):
    def refuse(event_type, data):
        raise PermissionError("model calls need approval")

    provider = ScriptedProvider()
    profile = profile_of(stores, provider, provider_hooks(Recorder(refuse), ["BeforeProviderRequest"]))
    profile.activate("owner", strict_epoch())
    engine = agent_engine()
    profile.attach(engine)
    with pytest.raises(q.HookBoundaryBlocked, match="model calls need approval") as blocked:
        engine.run(q.RunConfig("t1", input=ASK))
    assert blocked.value.node_name == "agent"
    assert provider.calls == []
    with sqlite3.connect(stores[2]) as db:
        assert db.execute("SELECT count(*) FROM quillmar_rc_dispatches").fetchone() == (0,)
        assert db.execute("SELECT count(*) FROM quillmar_rc_outcomes").fetchone() == (0,)


def test_the_interposition_property_can_be_installed_alone(stores):
    provider = ScriptedProvider()
    profile = profile_of(stores, provider)
    profile.activate("owner", strict_epoch())
    controller = profile.interposition
    del profile
    gc.collect()
    engine = agent_engine()
    engine.set_runtime_interposition(controller)
    result = engine.run(q.RunConfig("t1", input=ASK))
    assert json.dumps(result.output).count("done") == 1 and len(provider.calls) == 2


CLASSIFIER = {"topology_version": 1, "name": "classifier",
              "channels": {"messages": {"reducer": "append", "default": []}, "route": {"default": ""}},
              "nodes": {"classify": {"type": "intent_classifier", "config": {"intents": ["agent"]}}},
              "edges": [{"from": "__start__", "to": "classify"}, {"from": "classify", "to": "__end__"}]}


@pytest.mark.parametrize("definition, node, failed_node", [
    (CLASSIFIER, "classify", "classify"),
    (dict(CLASSIFIER, nodes={"inner": {"type": "subgraph", "config": {"definition": CLASSIFIER}}},
          edges=[{"from": "__start__", "to": "inner"}, {"from": "inner", "to": "__end__"}]), "inner/classify", "inner"),
], ids=["top level", "nested"])
def test_a_model_call_outside_the_profile_is_refused_before_the_model(stores, definition, node, failed_node):
    recorder, provider, direct = Recorder(), ScriptedProvider(), ScriptedProvider()
    profile = profile_of(stores, provider, provider_hooks(recorder))
    profile.activate("owner", strict_epoch())
    ctx = q.NodeContext()
    ctx.provider = direct
    engine = q.GraphEngine.compile(definition, ctx)
    retries = q.RetryPolicy()
    retries.max_retries = 2
    engine.set_retry_policy(retries)
    profile.attach(engine)
    with pytest.raises(RuntimeError) as refused:
        engine.run(q.RunConfig("t1", input=ASK))
    assert str(refused.value) == (f"node '{node}' would call its model directly, outside the strict runtime profile's "
                                  "receipt boundary: under a strict profile only llm_call nodes call a model, through "
                                  "the profile")
    assert (refused.value.node_name, refused.value.attempts) == (failed_node, 1)
    assert direct.calls == provider.calls == recorder.calls == []
    with sqlite3.connect(stores[2]) as db:
        assert db.execute("SELECT count(*) FROM quillmar_rc_dispatches").fetchone() == (0,)
    # Without a user message the classifier calls no model, and the run goes on.
    assert engine.run(q.RunConfig("t2", input={})).output["channels"]["route"]["value"] == "agent"
