"""A hook that records the request data of every BeforeProviderRequest event of an engine's runs."""
import threading

import quillmar_engine as q


def provider_requests(engine):
    """The `request` members the engine's BeforeProviderRequest events carry, in order (a list that
    fills while its runs go on; a run returns once its observers have them)."""
    seen, lock = [], threading.Lock()

    def record(hook_input, event_type, data):
        with lock:
            seen.append(data["request"])

    data = q.HookDefinitionData()
    data.definition_id, data.target_id, data.phase = "requests", "requests", q.HookPhase.BeforeProviderRequest
    data.delivery, data.idempotency = q.HookDelivery.DurableObservational, q.HookIdempotency.NonIdempotent
    engine.set_hook_runtime(q.create_hook_runtime([q.HookDefinition.create(data)], {"requests": record}))
    return seen
