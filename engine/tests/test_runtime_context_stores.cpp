// The context and dispatch-receipt stores under real parallel threads, and their engine-only parts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/runtime_context/in_memory_context_store.hpp"
#include "quillmar_core/runtime_context/in_memory_dispatch_receipt_store.hpp"
#include "quillmar_sqlite/sqlite_context_store.hpp"
#include "quillmar_sqlite/sqlite_database.hpp"
#include "quillmar_sqlite/sqlite_dispatch_receipt_store.hpp"

using namespace quillmar;

namespace {

// uuid_v7 makes each file name unique, so separate runs never share a database.
std::string temp_db(const std::string& name) {
  auto path = std::filesystem::temp_directory_path() / ("quillmar-rc-" + uuid_v7() + "-" + name);
  return path.string();
}

// Builds a record for feed "f", whose content is its message id, chained to the given predecessor.
RuntimeHistoryRecord record(std::uint64_t sequence, const std::optional<std::string>& predecessor,
                            const std::string& message_id) {
  RuntimeHistoryRecordData data;
  data.feed_id = "f";
  data.sequence = sequence;
  data.message_id = message_id;
  data.message.role = "user";
  data.message.content = message_id;
  data.predecessor_id = predecessor;
  return RuntimeHistoryRecord::create(std::move(data));
}

// Eight threads append to one feed by the expected-head protocol until each has won `wins` times.
void race(const std::function<ContextStore&(int)>& store_of_thread, ContextStore& check) {
  // Each thread reads the head and appends a record that names that head as expected. If another
  // thread appended in between, the store answers Conflict and the thread tries again. With 8
  // threads of 25 wins each, the feed must end at sequence 200, each record pointing at the one
  // before, with no other result seen.
  const ContextStoreFeed feed{"owner", "f"};
  constexpr int kThreads = 8, kWins = 25;
  std::atomic<int> conflicts{0}, others{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ContextStore& store = store_of_thread(t);
      // attempt numbers every try, so each appended message id is distinct.
      for (int won = 0, attempt = 0; won < kWins; ++attempt) {
        auto head = store.history_head(feed);
        auto result = store.append_history(
            feed, record(head.sequence + 1, head.record_id, std::to_string(t) + "-" + std::to_string(attempt)),
            head.record_id);
        if (result == ContextStoreAppendResult::Appended) {
          ++won;
        } else if (result == ContextStoreAppendResult::Conflict) {
          ++conflicts;
        } else {
          ++others;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(others.load(), 0);
  const std::uint64_t total = kThreads * kWins;
  ASSERT_EQ(check.history_head(feed).sequence, total);
  auto records = hydrate_history_records(check, check.snapshot_history(feed, 1, total));
  ASSERT_EQ(records.size(), total);
  for (std::uint64_t i = 0; i < total; ++i) {
    EXPECT_EQ(records[i].sequence(), i + 1);
    // The first record has no predecessor.
    EXPECT_EQ(records[i].predecessor_id(), i ? std::optional<std::string>(records[i - 1].id()) : std::nullopt);
  }
}

ProviderDispatchReceipt receipt(const std::string& dispatch_id) {
  ProviderDispatchReceiptData data;
  data.dispatch_id = dispatch_id;
  data.provider_binding_identity = "p";
  data.stream = true;
  return ProviderDispatchReceipt::create(std::move(data));
}

// A succeeded outcome carries a response digest, and a failed one an error text.
ProviderDispatchOutcomeReceipt outcome(const ProviderDispatchReceipt& r, ProviderDispatchState state) {
  ProviderDispatchOutcomeReceiptData data;
  data.dispatch_id = r.dispatch_id();
  data.dispatch_receipt_id = r.id();
  data.state = state;
  if (state == ProviderDispatchState::Succeeded) data.response_digest = sha256_digest("response");
  if (state == ProviderDispatchState::Failed) data.error = "failed";
  return ProviderDispatchOutcomeReceipt::create(std::move(data));
}

// A ReconciliationRequired outcome can be settled with a partial response and later replaced by
// Succeeded. Once succeeded, a second settle is AlreadyPresent and keeps the first response. State
// is looked up by dispatch and receipt id, so another receipt id reads Missing, and persisting the
// receipt under another key conflicts.
void keeps_settled_responses(DurableProviderDispatchReceiptStore& store) {
  auto r = receipt("d1");
  ASSERT_EQ(store.persist(r), ProviderDispatchReceiptPutResult::Stored);
  EXPECT_EQ(store.settled_response("d1"), std::nullopt);
  EXPECT_EQ(store.settle_with_response("d1", outcome(r, ProviderDispatchState::ReconciliationRequired), "partial"),
            ProviderDispatchOutcomePutResult::Stored);
  EXPECT_EQ(store.settled_response("d1"), "partial");
  auto done = outcome(r, ProviderDispatchState::Succeeded);
  EXPECT_EQ(store.settle_with_response("d1", done, "response"), ProviderDispatchOutcomePutResult::Stored);
  EXPECT_EQ(store.settle_with_response("d1", done, "other"), ProviderDispatchOutcomePutResult::AlreadyPresent);
  EXPECT_EQ(store.settled_response("d1"), "response");
  EXPECT_EQ(store.state("d1", r.id()), ProviderDispatchState::Succeeded);
  EXPECT_EQ(store.state("d1", sha256_digest("another receipt")), ProviderDispatchState::Missing);
  EXPECT_EQ(store.persist("other", r), ProviderDispatchReceiptPutResult::Conflict);
  EXPECT_EQ(store.persist("d1", r), ProviderDispatchReceiptPutResult::AlreadyPresent);
}

// Gives the in-memory store the durable interface by forwarding each call, so the same checks run
// on memory and on SQLite.
class InMemoryDurable : public DurableProviderDispatchReceiptStore {
 public:
  ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& r) override { return inner_.persist(r); }
  ProviderDispatchState state(std::string_view id, std::string_view rid) const override { return inner_.state(id, rid); }
  ProviderDispatchState state(std::string_view id) const override { return inner_.state(id); }
  ProviderDispatchOutcomePutResult settle(std::string_view key, const ProviderDispatchOutcomeReceipt& o) override {
    return inner_.settle(key, o);
  }
  std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view id, std::string_view rid) const override {
    return inner_.outcome(id, rid);
  }
  ProviderDispatchOutcomePutResult settle_with_response(std::string_view key, const ProviderDispatchOutcomeReceipt& o,
                                                        std::string_view response) override {
    return inner_.settle_with_response(key, o, response);
  }
  std::optional<std::string> settled_response(std::string_view id) const override { return inner_.settled_response(id); }

 private:
  InMemoryProviderDispatchReceiptStore inner_;
};

// A store that only answers outcome(), and answers with another dispatch's outcome.
class StrayOutcomes : public DurableProviderDispatchReceiptStore {
 public:
  // state, settle_with_response and settled_response come from the base class. The test shows them
  // built on outcome(), which here always names dispatch "elsewhere", whatever is asked.
  ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt&) override {
    return ProviderDispatchReceiptPutResult::Stored;
  }
  ProviderDispatchOutcomePutResult settle(std::string_view, const ProviderDispatchOutcomeReceipt&) override {
    return ProviderDispatchOutcomePutResult::Stored;
  }
  std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view, std::string_view) const override {
    return ::outcome(receipt("elsewhere"), ProviderDispatchState::Succeeded);
  }
};

}  // namespace

TEST(ContextStoreRace, InMemoryKeepsOneUnbrokenChain) {
  InMemoryContextStore store;
  race([&](int) -> ContextStore& { return store; }, store);
}

// Eight connections to one file race, and a ninth reads the result.
TEST(ContextStoreRace, SqliteConnectionsKeepOneUnbrokenChain) {
  const std::string path = temp_db("race.db");
  std::vector<std::unique_ptr<SQLiteContextStore>> stores;
  for (int t = 0; t < 8; ++t) stores.push_back(std::make_unique<SQLiteContextStore>(path));
  SQLiteContextStore check(path);
  race([&](int t) -> ContextStore& { return *stores[t]; }, check);
  // The connections are closed before the file is removed.
  stores.clear();
  std::filesystem::remove(path);
}

TEST(DispatchReceiptStores, KeepTheSettledResponse) {
  InMemoryDurable in_memory;
  keeps_settled_responses(in_memory);
  const std::string path = temp_db("receipts.db");
  {
    SQLiteProviderDispatchReceiptStore sqlite(path);
    keeps_settled_responses(sqlite);
    EXPECT_FALSE(sqlite.ephemeral());
  }
  // A new connection to the same file still sees the settled response and outcome.
  SQLiteProviderDispatchReceiptStore reopened(path);
  EXPECT_EQ(reopened.settled_response("d1"), "response");
  EXPECT_EQ(reopened.outcome("d1", "")->state(), ProviderDispatchState::Succeeded);
  // ":memory:" and an empty path are reported as ephemeral, while a file path is not.
  EXPECT_TRUE(SQLiteProviderDispatchReceiptStore(":memory:").ephemeral());
  EXPECT_TRUE(SQLiteContextStore("").ephemeral());
  std::filesystem::remove(path);
}

// The base checks the outcome's dispatch id. An outcome for another dispatch makes state
// Unavailable and checked_outcome throw. Settling with a response through it stores the outcome,
// but settled_response finds no response.
TEST(DispatchReceiptStores, StoresThatOnlyAnswerOutcomesAreChecked) {
  StrayOutcomes store;
  EXPECT_EQ(store.state("d1"), ProviderDispatchState::Unavailable);
  EXPECT_EQ(store.state("elsewhere"), ProviderDispatchState::Succeeded);
  EXPECT_THROW(checked_outcome(store, "d1", ""), std::runtime_error);
  EXPECT_EQ(store.settle_with_response("elsewhere", outcome(receipt("elsewhere"), ProviderDispatchState::Failed), "r"),
            ProviderDispatchOutcomePutResult::Stored);
  EXPECT_EQ(store.settled_response("elsewhere"), std::nullopt);
}

TEST(SqliteDatabase, FullDurabilitySyncsEveryCommit) {
  const std::string path = temp_db("durability.db");
  // Full durability sets synchronous to 2 (FULL) and Normal sets it to 1 (NORMAL); both open in
  // WAL mode.
  for (auto [durability, level] : {std::pair{sqlite::Durability::Full, 2}, std::pair{sqlite::Durability::Normal, 1}}) {
    sqlite::Database db(path, durability);
    auto query = db.prepare("PRAGMA synchronous");
    ASSERT_TRUE(query->step());
    EXPECT_EQ(query->column_int64(0), level);
    EXPECT_EQ(db.journal_mode(), "wal");
  }
  std::filesystem::remove(path);
}
