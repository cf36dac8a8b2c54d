"""Per-operation cost of the runtime-context ledger's stores, and of parsing its records.

    .venv/bin/python bench/runtime_context.py [--ops N] [--dir DIRECTORY]

Reports, for the in-memory and the SQLite (file) stores: one history append (the expected-head
protocol, records made beforehand), and one dispatch receipt persisted and then settled. Then the
parse of a set of 100 history records against json.loads of the same texts.
Targets: append and persist+settle <= 5 us in memory and <= 1 ms on an SQLite file.
The SQLite stores sync every commit (synchronous=FULL), so their figures include one fsync per
commit of the disk under DIRECTORY (default: the system's temporary directory); on a RAM-backed
directory such as /dev/shm the figures show the stores' own cost.
"""
import argparse
import json
import os
import tempfile
import time

import quillmar_engine as q


def history_chain(n, feed="f"):
    records, predecessor = [], None
    for sequence in range(1, n + 1):
        d = q.RuntimeHistoryRecordData()
        d.feed_id, d.sequence, d.message_id, d.predecessor_id = feed, sequence, "m%d" % sequence, predecessor
        role = "user" if sequence % 2 else "assistant"
        d.message = q.ChatMessage(role=role, content="message %d: " % sequence + "lorem ipsum dolor sit amet " * 8)
        records.append(q.RuntimeHistoryRecord.create(d))
        predecessor = records[-1].id
    return records


def receipts(n):
    made = []
    for i in range(n):
        d = q.ProviderDispatchReceiptData()
        d.dispatch_id, d.provider_binding_identity, d.model = "dispatch-%d" % i, "bench-provider", "model-x"
        r = q.ProviderDispatchReceipt.create(d)
        o = q.ProviderDispatchOutcomeReceiptData()
        o.dispatch_id, o.dispatch_receipt_id = r.dispatch_id, r.id
        o.state, o.response_digest = q.ProviderDispatchState.Succeeded, "sha256:" + "0" * 64
        made.append((r, q.ProviderDispatchOutcomeReceipt.create(o)))
    return made


def per_op_us(run, n):
    start = time.perf_counter()
    run()
    return (time.perf_counter() - start) * 1e6 / n


def append_us(store, records):
    feed = q.ContextStoreFeed("bench", "f")

    def run():
        previous = None
        for record in records:
            store.append_history(feed, record, previous)
            previous = record.id
    return per_op_us(run, len(records))


def persist_settle_us(store, pairs):
    def run():
        for receipt, outcome in pairs:
            store.persist(receipt)
            store.settle(receipt.dispatch_id, outcome)
    return per_op_us(run, len(pairs))


def best_of(times, fn):
    return min(fn() for _ in range(times))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ops", type=int, default=2000, help="operations per in-memory measurement")
    parser.add_argument("--dir", default=None, help="where the SQLite files go")
    args = parser.parse_args()
    n_memory, n_sqlite = args.ops, max(50, args.ops // 10)
    records = history_chain(n_memory)
    pairs = receipts(n_memory)

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        rows = [
            ("history append", "in memory",
             best_of(3, lambda: append_us(q.InMemoryContextStore(), records))),
            ("history append", "SQLite file",
             best_of(3, lambda: append_us(q.SQLiteContextStore(os.path.join(tmp, "c%f.db" % time.time())),
                                          records[:n_sqlite]))),
            ("receipt persist+settle", "in memory",
             best_of(3, lambda: persist_settle_us(q.InMemoryProviderDispatchReceiptStore(), pairs))),
            ("receipt persist+settle", "SQLite file",
             best_of(3, lambda: persist_settle_us(
                 q.SQLiteProviderDispatchReceiptStore(os.path.join(tmp, "r%f.db" % time.time())), pairs[:n_sqlite]))),
        ]
    print("SQLite files in", args.dir or tempfile.gettempdir())
    for operation, store, us in rows:
        print("%-24s %-12s %10.2f us/op" % (operation, store, us))

    texts = [r.serialize_canonical() for r in history_chain(100)]
    parse = best_of(20, lambda: per_op_us(lambda: [q.RuntimeHistoryRecord.parse(t) for t in texts], 1))
    loads = best_of(20, lambda: per_op_us(lambda: [json.loads(t) for t in texts], 1))
    size = sum(len(t) for t in texts)
    print("parse of 100 history records (%d bytes): %.1f us; json.loads of the same texts: %.1f us (%.2fx)"
          % (size, parse, loads, parse / loads))


if __name__ == "__main__":
    main()
