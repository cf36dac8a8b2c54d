"""Run configuration, metadata, results, usage totals and checkpoint records."""
import pytest


def test_retry_policy(q):
    policy = q.RetryPolicy()
    assert (policy.max_retries, policy.initial_delay_ms, policy.backoff_multiplier, policy.max_delay_ms,
            policy.jitter_pct) == (0, 100, 2.0, 5000, 0.0)
    policy.backoff_multiplier = 1.1
    policy.jitter_pct = 5
    assert policy.backoff_multiplier == 1.100000023841858 and policy.jitter_pct == 5.0
    with pytest.raises(TypeError):
        policy.max_retries = 2**31
    assert int(q.CacheScope.Reusable) == 1 and q.CacheScope(0) == q.CacheScope.Execution
    assert not hasattr(q, "Reusable")


@pytest.mark.parametrize("timeout", [1.5, -1, "5"])
def test_run_metadata_refuses_bad_timeouts(q, timeout):
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        q.RunMetadata(timeout_ms=timeout)


def test_run_metadata(q):
    metadata = q.RunMetadata()
    assert not metadata.has_deadline and metadata.budget_cancel_token is None
    assert (metadata.trace_id, metadata.run_id, metadata.owner_scope) == ("", "", "")
    assert q.RunMetadata(timeout_ms=0).has_deadline and q.RunMetadata(timeout_ms=True).has_deadline
    metadata.set_timeout_ms(1000)
    assert metadata.has_deadline
    metadata.clear_deadline()
    assert not metadata.has_deadline
    for bad in (lambda: metadata.set_timeout_ms(ms=5), lambda: metadata.set_timeout_ms(-1),
                lambda: metadata.set_timeout_ms(2.0)):
        with pytest.raises(TypeError):
            bad()
    token = q.CancelToken()
    metadata = q.RunMetadata(budget_cancel_token=token)
    assert metadata.budget_cancel_token is token
    metadata.budget_cancel_token = None
    assert metadata.budget_cancel_token is None


def test_run_config(q):
    config = q.RunConfig()
    assert (config.thread_id, config.input, config.max_steps, config.stream_mode, config.resume_if_exists,
            config.model_token_budget, config.usage, config.cancel_token) == ("", {}, 50, q.StreamMode.ALL, False, 0,
                                                                             None, None)
    assert q.RunConfig().input is not q.RunConfig().input
    config = q.RunConfig(input={"a": [1, 2]})
    config.input["a"].append(3)
    assert config.input == {"a": [1, 2]}
    config.input = (1, 2)
    assert config.input == [1, 2] and q.RunConfig(input=None).input is None
    config.model_token_budget = 2**64 - 1
    assert config.model_token_budget == 2**64 - 1
    for bad in ("model_token_budget", -1), ("max_steps", 2**31), ("stream_mode", 1), ("cancel_token", object()):
        with pytest.raises(TypeError):
            setattr(config, *bad)
    accumulator = q.UsageAccumulator()
    other = q.RunConfig()
    config.usage = other.usage = accumulator
    assert config.usage is other.usage is accumulator
    assert repr(accumulator) == "<UsageAccumulator total=0>"
    assert accumulator.snapshot() is not accumulator.snapshot()


def test_run_result(q):
    result = q.RunResult()
    assert (result.output, result.max_steps_exhausted, result.interrupted, result.interrupt_node,
            result.interrupt_value, result.checkpoint_id, result.execution_trace) == (None, False, False, "", None,
                                                                                     "", [])
    for name in ("output", "interrupt_node", "checkpoint_id", "interrupted", "max_steps_exhausted"):
        with pytest.raises(AttributeError):
            setattr(result, name, None)
    usage = result.usage
    usage.total_tokens = 7
    assert result.usage.total_tokens == 7
    del result
    assert usage.total_tokens == 7


def test_checkpoint_record(q):
    cp = q.Checkpoint()
    assert (cp.interrupt_phase, cp.schema_version, cp.step, cp.timestamp, cp.id, cp.next_nodes, cp.barrier_state,
            cp.channel_values, cp.channel_versions, cp.metadata) == (q.CheckpointPhase.Completed, 4, 0, 0, "", [], {},
                                                                    None, None, None)
    cp.next_nodes = (n for n in ["a", "b"])
    cp.next_nodes.append("x")
    assert cp.next_nodes == ["a", "b"]
    cp.barrier_state = {"join": frozenset({"b", "a"})}
    assert cp.barrier_state == {"join": {"a", "b"}}
    cp.channel_values = {"c": (1, 2)}
    cp.channel_values["c"].append(3)
    assert cp.channel_values == {"c": [1, 2]}
    cp.step = 2**63 - 1
    assert cp.step == 2**63 - 1
    for bad in ("barrier_state", {"join": ["a"]}), ("schema_version", -1), ("step", 1.5), ("interrupt_phase", 3), \
            ("next_nodes", "ab"):
        with pytest.raises(TypeError):
            setattr(cp, *bad)
    assert int(q.CheckpointPhase.NodeInterrupt) == 3 and q.CheckpointPhase(4) == q.CheckpointPhase.Updated
    assert isinstance(q.Checkpoint.generate_id(), str) and not hasattr(q, "Before")
    write = q.PendingWrite()
    assert (write.task_id, write.writes, write.command, write.sends, write.step) == ("", None, None, None, 0)
