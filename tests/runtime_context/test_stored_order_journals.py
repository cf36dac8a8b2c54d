"""Turns the engine journaled before requests took the form their provider sends are recognised after
the upgrade, on every receipt store and entry point: a settled one is replayed (the provider is never
called, and the thread stores what the earlier engine stored), one admitted and left open is refused
until it is settled, and once it is settled as not answered the turn is sent in the new form and
journaled under it. Turns whose form did not change cost nothing more."""
import asyncio
import json
import sqlite3
import threading

import pytest

import quillmar_engine as q
from tests.conversation_turns import StrictChatServer

from .earlier_journals import (CONVERSATIONS, IDENTITY, OWNER, THREAD, Model, engine_of, invoke_params, journals,
                               ledger)
from .ledger_helpers import DictReceiptStore, outcome

JOURNALS = journals()
NAMES = list(CONVERSATIONS)
ENTRIES = ["run", "run_stream", "run_async", "run_stream_async", "resume", "resume_from", "invoke"]
S = q.ProviderDispatchState


def keep(testing, receipts, entries, settled=True):
    """Writes `entries` (a recorded journal) into `receipts` as the earlier engine wrote them."""
    for entry in entries:
        receipt = q.ProviderDispatchReceipt.parse(entry["receipt"])
        assert receipts.persist(receipt) == q.ProviderDispatchReceiptPutResult.Stored
        if not settled:
            continue
        done = q.ProviderDispatchOutcomeReceipt.parse(entry["outcome"])
        if isinstance(receipts, DictReceiptStore):  # a store written in Python keeps no responses
            assert receipts.settle(done.dispatch_id, done) == q.ProviderDispatchOutcomePutResult.Stored
        else:
            stored = testing.settle_with_response(receipts, done.dispatch_id, done, entry["response"])
            assert stored == q.ProviderDispatchOutcomePutResult.Stored


class Served:
    """Conversation `name` on a controller over `context_store` and `receipts`, its provider the
    earlier recording's model, or for a conversation whose wire format changes its turns a provider of
    that format at a local server holding every request to what its vendor takes."""

    def __init__(self, name, context_store, receipts):
        self.name = name
        history, wire = CONVERSATIONS[name]
        self.history, self.server = history, None
        if wire:
            self.server = StrictChatServer(wire)
            self.provider = q.SchemaProvider(wire, api_key="k", base_url_override=self.server.url,
                                             allow_insecure_loopback=True)
        else:
            self.provider = Model()
        self.controller = q.RuntimeInterpositionController(self.provider, context_store, receipts, IDENTITY,
                                                           JOURNALS[name]["max_input_tokens"])
        self.controller.activate(OWNER, ledger(context_store, name))

    def calls(self):
        if self.server:
            assert self.server.refused == []
            return len(self.server.requests)
        return self.provider.calls

    def close(self):
        if self.server:
            self.server.close()

    def ask(self, entry):
        """The conversation through `entry`: the messages the thread stores (for invoke: the reply)."""
        if entry == "invoke":
            reply = self.controller.invoke(invoke_params(self.name))
            return [(c.id, c.name) for c in reply.message.tool_calls] or reply.message.content
        engine = engine_of(self.controller, pause=entry in ("resume", "resume_from"))
        config = q.RunConfig(THREAD, input={"messages": self.history})
        if entry.startswith("run_stream"):
            config.stream_mode = q.StreamMode.TOKENS
        if entry == "run":
            result = engine.run(config)
        elif entry == "run_stream":
            result = engine.run_stream(config, lambda event: None)
        elif entry == "run_async":
            result = asyncio.run(awaited(lambda: engine.run_async(config)))
        elif entry == "run_stream_async":
            result = asyncio.run(awaited(lambda: engine.run_stream_async(config, lambda event: None)))
        else:
            result = engine.run(config)
            while result.interrupted:
                result = (engine.resume(THREAD) if entry == "resume"
                          else engine.resume_from(q.RunConfig(THREAD), result.checkpoint_id))
        return result.output["channels"]["messages"]["value"]


async def awaited(start):
    return await start()


@pytest.fixture
def served():
    """serve(name, receipts): conversation `name` served over a new context store; closed at the end."""
    made = []

    def serve(name, receipts):
        made.append(Served(name, q.InMemoryContextStore(), receipts))
        return made[-1]

    yield serve
    for each in made:
        each.close()


def recorded(name, entry):
    """What the earlier engine journaled for `entry`, and what it stored (for invoke: replied)."""
    if entry != "invoke":
        return JOURNALS[name]["run"], JOURNALS[name]["messages"]
    response = json.loads(JOURNALS[name]["invoke"][0]["response"])["message"]
    return JOURNALS[name]["invoke"], ([(c["id"], c["function"]["name"]) for c in response.get("tool_calls", [])]
                                      or response["content"])


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("name", NAMES)
def test_a_settled_turn_is_replayed_without_calling_the_provider(testing, receipts, served, name, entry):
    journal, stored = recorded(name, entry)
    keep(testing, receipts, journal)
    conversation = served(name, receipts)
    if isinstance(receipts, DictReceiptStore):  # it keeps no response: the turn fails, and is not sent again
        with pytest.raises(RuntimeError, match="dispatch %s is settled as Succeeded, but its receipt store kept "
                                               "no response to replay" % journal[0]["dispatch_id"]):
            conversation.ask(entry)
    else:
        assert conversation.ask(entry) == stored
    assert conversation.calls() == 0


def open_first_turn(testing, receipts, name, entry):
    """The earlier engine admitted the conversation's first turn and died before it settled it."""
    journal, _ = recorded(name, entry)
    keep(testing, receipts, journal[:1], settled=False)
    return q.ProviderDispatchReceipt.parse(journal[0]["receipt"])


@pytest.mark.parametrize("entry", ["run", "run_async", "resume", "resume_from", "invoke"])
@pytest.mark.parametrize("name", NAMES)
def test_an_open_turn_is_refused_until_it_is_settled_then_sent_in_the_new_form(testing, receipts, served, name,
                                                                                  entry):
    admitted = open_first_turn(testing, receipts, name, entry)
    conversation = served(name, receipts)
    for _ in range(2):  # refused each time, nothing sent
        with pytest.raises(RuntimeError, match="dispatch %s \\(receipt %s\\) was admitted and is unsettled; settle "
                                               "it before retrying" % (admitted.dispatch_id, admitted.id)):
            conversation.ask(entry)
    assert conversation.calls() == 0

    assert receipts.settle(admitted.dispatch_id, outcome(admitted, S.Failed, error="never answered")) == \
        q.ProviderDispatchOutcomePutResult.Stored
    conversation.ask(entry)
    turns = 1 if entry == "invoke" else 2
    assert conversation.calls() == turns
    if not isinstance(receipts, DictReceiptStore):
        conversation.ask(entry)  # the turns are journaled in the new form: replayed
        assert conversation.calls() == turns


@pytest.mark.parametrize("store", ["memory", "sqlite"])
def test_an_earlier_answer_is_replayed_after_the_new_form_failed(testing, served, tmp_path, store):
    """A turn sent in the new form that failed (sent by a build that did not look for the earlier
    form) is answered from the earlier journal on the next try, not sent again."""
    receipts = (q.InMemoryProviderDispatchReceiptStore() if store == "memory"
                else q.SQLiteProviderDispatchReceiptStore(str(tmp_path / "rc.db")))
    name = "answers stored out of order"
    conversation = served(name, receipts)

    def refuse(params):
        raise ConnectionError("upstream reset")

    conversation.provider.complete = refuse
    with pytest.raises(ConnectionError):
        conversation.ask("run")
    journal, stored = recorded(name, "run")
    keep(testing, receipts, journal)
    conversation.provider = Model()
    conversation.controller = q.RuntimeInterpositionController(conversation.provider, q.InMemoryContextStore(),
                                                               receipts, IDENTITY)
    conversation.controller.activate(OWNER, ledger(q.InMemoryContextStore(), name))
    assert conversation.ask("run") == stored
    assert conversation.calls() == 0


@pytest.mark.parametrize("name", ["answers stored out of order", "an id Claude refuses", "a Strict epoch's turn"])
def test_a_turn_that_needs_reconciliation_is_sent_again_unless_its_epoch_is_strict(testing, receipts, served, name):
    admitted = open_first_turn(testing, receipts, name, "run")
    assert receipts.settle(admitted.dispatch_id, outcome(admitted, S.ReconciliationRequired, error="timed out")) == \
        q.ProviderDispatchOutcomePutResult.Stored
    conversation = served(name, receipts)
    if name == "a Strict epoch's turn":
        with pytest.raises(RuntimeError, match="dispatch %s is settled as ReconciliationRequired: the provider may have "
                                               "billed it, and context epoch .* is Strict" % admitted.dispatch_id):
            conversation.ask("run")
        assert conversation.calls() == 0
    else:
        conversation.ask("run")
        assert conversation.calls() == 2


@pytest.mark.parametrize("journaled", ["settled", "open", "nothing"])
def test_calls_racing_for_one_turn_find_one_answer(testing, receipts, served, journaled):
    """Eight threads ask for the same turn at once: the earlier journal answers all of them, or refuses
    all of them, or the turn is sent once."""
    name = "answers stored out of order"
    journal, reply = recorded(name, "invoke")
    if journaled != "nothing":
        keep(testing, receipts, journal, settled=journaled == "settled")
    conversation = served(name, receipts)
    start, answers, errors = threading.Barrier(8), [], []

    def ask():
        start.wait()
        try:
            answers.append(conversation.ask("invoke"))
        except RuntimeError as error:
            errors.append(str(error))

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    sent = 1 if journaled == "nothing" else 0
    # A Python store keeps no responses: what the others would replay, they cannot.
    replayed = 0 if journaled == "open" or isinstance(receipts, DictReceiptStore) else 8 - sent
    assert answers == [reply] * (sent + replayed) and len(errors) == 8 - sent - replayed
    assert conversation.calls() == sent


class FailingStore(DictReceiptStore):
    """A store written in Python whose persist fails while `failing`."""

    failing = True

    def persist(self, receipt):
        if self.failing:
            raise OSError("journal disk full")
        return super().persist(receipt)


def test_a_store_that_fails_the_check_fails_the_turn_and_sends_nothing(served):
    store = FailingStore()
    conversation = served("answers stored out of order", store)
    with pytest.raises(OSError, match="journal disk full"):
        conversation.ask("invoke")
    assert conversation.calls() == 0 and store.receipts == {} and store.outcomes == {}
    store.failing = False
    assert conversation.ask("invoke") == recorded("answers stored out of order", "invoke")[1]
    assert conversation.calls() == 1


class CountingStore(DictReceiptStore):
    """A store written in Python that logs the operations the engine asks of it."""

    def __init__(self):
        super().__init__()
        self.log = []

    def persist(self, receipt):
        answer = super().persist(receipt)
        self.log.append(("persist", receipt.dispatch_id, answer))
        return answer

    def settle(self, key, settled):
        answer = super().settle(key, settled)
        self.log.append(("settle", key, settled.state, settled.error))
        return answer

    def outcome(self, dispatch_id, receipt_id):
        self.log.append(("outcome", dispatch_id))
        return super().outcome(dispatch_id, receipt_id)


def test_a_turn_whose_form_did_not_change_is_looked_up_once(served):
    store = CountingStore()
    served("unchanged", store).ask("run")
    assert [entry[0] for entry in store.log] == ["outcome", "persist", "settle"] * 2
    assert all(entry[-1] == "" for entry in store.log if entry[0] == "settle")


@pytest.mark.parametrize("name", ["answers stored out of order", "an empty message"])
def test_a_python_store_learns_of_an_earlier_form_s_attempt_by_admitting_it_once(served, name):
    """A store whose state cannot tell a missing dispatch from an admitted one is asked by persisting the
    receipt the earlier engine would have admitted; when it was not there, that receipt is settled at
    once as not sent, and no later call of the turn asks again."""
    store = CountingStore()
    conversation = served(name, store)
    conversation.ask("run")
    checks = [entry for entry in store.log if entry[0] == "settle" and entry[2] == S.Failed]
    assert len(checks) == 2 and all(entry[3].startswith("not sent: admitted only to check") for entry in checks)
    assert conversation.calls() == 2
    del store.log[:]
    with pytest.raises(RuntimeError, match="kept no response to replay"):
        conversation.ask("run")
    assert [entry[0] for entry in store.log] == ["outcome"]
    assert conversation.calls() == 2


def test_engine_stores_hold_no_record_of_the_lookup(served, tmp_path):
    """An engine store tells a missing dispatch from an admitted one itself: the earlier form's attempt
    is only read."""
    path = str(tmp_path / "rc.db")
    receipts = q.SQLiteProviderDispatchReceiptStore(path)
    served("answers stored out of order", receipts).ask("run")
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT count(*), count(o.dispatch_id) FROM quillmar_rc_dispatches d "
                          "LEFT JOIN quillmar_rc_outcomes o USING (dispatch_id) WHERE o.state = 'Succeeded'"
                          ).fetchone() == (2, 2)
        assert db.execute("SELECT count(*) FROM quillmar_rc_dispatches").fetchone() == (2,)
    for entry in JOURNALS["answers stored out of order"]["run"]:
        assert receipts.state(entry["dispatch_id"]) == S.Missing
