"""Builders of ledger records shared by the runtime-context tests."""
import quillmar_engine as q


def history(feed="f", sequence=1, predecessor=None, content="hello", role="user", message_id=None):
    d = q.RuntimeHistoryRecordData()
    d.feed_id, d.sequence = feed, sequence
    d.message_id = message_id or "m%d" % sequence
    d.message = q.ChatMessage(role=role, content=content)
    d.predecessor_id = predecessor
    return q.RuntimeHistoryRecord.create(d)


def message_record(sequence, predecessor, role, content, tool_calls=(), tool_call_id="", feed="f"):
    """A history record of a message that may call `lookup` (`tool_calls`: ids) or answer a call."""
    d = q.RuntimeHistoryRecordData()
    d.feed_id, d.sequence, d.message_id, d.predecessor_id = feed, sequence, "m%d" % sequence, predecessor
    d.message = q.ChatMessage(role=role, content=content)
    d.message.tool_calls = [q.ToolCall(id=i, name="lookup", arguments="{}") for i in tool_calls]
    d.message.tool_call_id = tool_call_id
    return q.RuntimeHistoryRecord.create(d)


def chain(n, feed="f", prefix="m"):
    """n records of one feed, each the successor of the one before."""
    records, predecessor = [], None
    for sequence in range(1, n + 1):
        record = history(feed, sequence, predecessor, content="%s%d" % (prefix, sequence),
                         message_id="%s%d" % (prefix, sequence))
        records.append(record)
        predecessor = record.id
    return records


def artifact(kind=None, content="ctx", required=False, priority=0, producer="p"):
    d = q.ContextArtifactData()
    if kind is not None:
        d.kind = kind
    if kind == q.ContextArtifactKind.RawHistory:
        d.source_feed_id, d.source_digest, d.covers_from_sequence, d.covers_through_sequence = "f", "sha256:" + "0" * 64, 1, 1
    d.producer_id, d.content, d.required, d.priority = producer, content, required, priority
    return q.ContextArtifact.create(d)


def empty_window_digest(feed="f"):
    return q.InMemoryContextStore().snapshot_history(q.ContextStoreFeed("o", feed), 0, 0).digest


def epoch(artifacts=(), window=(0, 0), digest=None, feed="f", sequence=0, predecessor=None, run="run-1"):
    d = q.ContextEpochData()
    d.run_id, d.feed_id, d.sequence, d.predecessor_id = run, feed, sequence, predecessor
    d.raw_from_sequence, d.raw_through_sequence = window
    d.raw_window_digest = digest or empty_window_digest(feed)
    d.artifact_ids = [a.id for a in artifacts]
    return q.ContextEpoch.create(d)


def dispatch(dispatch_id="d1", identity="provider-a", model="m"):
    d = q.ProviderDispatchReceiptData()
    d.dispatch_id, d.provider_binding_identity, d.model = dispatch_id, identity, model
    return q.ProviderDispatchReceipt.create(d)


def outcome(receipt, state, digest="", error=""):
    d = q.ProviderDispatchOutcomeReceiptData()
    d.dispatch_id, d.dispatch_receipt_id, d.state = receipt.dispatch_id, receipt.id, state
    d.response_digest, d.error = digest, error
    return q.ProviderDispatchOutcomeReceipt.create(d)


R, O, S = q.ProviderDispatchReceiptPutResult, q.ProviderDispatchOutcomePutResult, q.ProviderDispatchState


class DictReceiptStore(q.DurableProviderDispatchReceiptStore):
    """A durable store written in Python, keeping the journal's rules in two dicts."""

    def __init__(self):
        super().__init__()
        self.receipts, self.outcomes = {}, {}

    def persist(self, receipt):
        held = self.receipts.get(receipt.dispatch_id)
        if held is None:
            self.receipts[receipt.dispatch_id] = receipt.id
            return R.Stored
        return R.AlreadyPresent if held == receipt.id else R.Conflict

    def settle(self, key, outcome):
        held = self.receipts.get(outcome.dispatch_id)
        if key != outcome.dispatch_id:
            return O.Conflict
        if held is None:
            return O.MissingDispatch
        if held != outcome.dispatch_receipt_id:
            return O.Conflict
        current = self.outcomes.get(key)
        if current is None or (current.state == S.ReconciliationRequired and
                               outcome.state in (S.Succeeded, S.Failed) and current.id != outcome.id):
            self.outcomes[key] = outcome
            return O.Stored
        return O.AlreadyPresent if current.id == outcome.id else O.Conflict

    def outcome(self, dispatch_id, receipt_id):
        found = self.outcomes.get(dispatch_id)
        if found is None or (receipt_id and found.dispatch_receipt_id != receipt_id):
            return None
        return found
