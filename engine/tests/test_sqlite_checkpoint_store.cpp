// The SQLite checkpoint store's answer for a thread's latest checkpoint, its thread claims and its
// schema version.
#include <gtest/gtest.h>

#include <span>

#include <cmath>
#include <filesystem>
#include <limits>

#include "quillmar_core/graph/checkpoint_rows.hpp"
#include "quillmar_sqlite/sqlite_checkpoint_store.hpp"
#include "quillmar_sqlite/sqlite_database.hpp"
#include "quillmar_sqlite/sqlite_migrations.hpp"

using namespace quillmar;
using namespace quillmar::graph;

namespace {

// Gives each test its own database file in the temporary directory, named after the run's random
// seed and the test. The file and its -wal, -shm and -claims companions are removed both before
// and after the test.
class SqliteLatest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("quillmar-latest-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    // Removing the files on setup clears any that an interrupted earlier run left behind.
    remove_files();
  }
  void TearDown() override { remove_files(); }
  void remove_files() {
    for (const char* suffix : {"", "-wal", "-shm", "-claims"}) std::filesystem::remove(path_.string() + suffix);
  }
  std::string path() const { return path_.string(); }

  // Every field except the id and the channel values is fixed: thread "t", step 3, timestamp 17.
  // The tests therefore differ only in those two fields.
  static Checkpoint checkpoint(const std::string& id, json values) {
    Checkpoint cp;
    cp.id = id;
    cp.thread_id = "t";
    cp.channel_values = std::move(values);
    cp.channel_versions = json::object({{"a", std::int64_t{2}}});
    cp.metadata = json::object({{"step", std::int64_t{3}}, {"delta", std::int64_t{-1}}});
    cp.next_nodes = {"n"};
    cp.barrier_state = {{"join", {"x"}}};
    cp.step = 3;
    cp.timestamp = 17;
    return cp;
  }

  // Every field, with the JSON members as text that tells integer kinds and NaN apart.
  static std::string fields(const Checkpoint& cp) {
    // Writes each value as its type number, then its items if it is an array or object, or else
    // its text. NaN gets its own marker, because dump writes NaN as null and would hide its sign.
    // Type numbers tell signed from unsigned integers. Object keys are not written, only the
    // values.
    auto typed = [](const json& value) {
      std::string out;
      auto walk = [&out](const json& v, auto&& self) -> void {
        out += std::to_string(static_cast<int>(v.type()));
        if (v.is_structured()) {
          for (const auto& item : v) self(item, self);
        } else if (v.is_number_float() && std::isnan(v.get<double>())) {
          out += std::signbit(v.get<double>()) ? "-nan" : "nan";
        } else {
          out += v.dump();
        }
        out += ';';
      };
      walk(value, walk);
      return out;
    };
    std::string barriers;
    for (const auto& [join, seen] : cp.barrier_state)
      for (const auto& name : seen) barriers += join + ":" + name + ",";
    std::string next;
    for (const auto& name : cp.next_nodes) next += name + ",";
    // Joins every field with '|', so two checkpoints match only if all their fields match.
    return cp.id + "|" + cp.thread_id + "|" + cp.parent_id + "|" + std::to_string(cp.step) + "|" +
           std::to_string(cp.timestamp) + "|" + std::to_string(static_cast<int>(cp.interrupt_phase)) + "|" +
           std::to_string(cp.schema_version) + "|" + cp.current_node + "|" + next + "|" + barriers + "|" +
           typed(cp.channel_values) + "|" + typed(cp.channel_versions) + "|" + typed(cp.metadata);
  }

  std::filesystem::path path_;
};

}  // namespace

TEST_F(SqliteLatest, TheSavingStoreAnswersAsAFreshReaderDoes) {
  SqliteCheckpointStore store(path());
  // The values hold a negative integer, a fraction and a negative NaN, the cases fields() tells
  // apart.
  json values = json::object({{"a", std::int64_t{1}},
                              {"b", json::array({std::int64_t{-2}, 2.5, -std::numeric_limits<double>::quiet_NaN()})},
                              {"c", json::object({{"k", "v"}})}});
  store.save(checkpoint("1", values));
  auto cached = store.load_latest("t");
  // The store that saved and a store object opened afterwards must give the same answer, field for
  // field.
  auto fresh = SqliteCheckpointStore(path()).load_latest("t");
  ASSERT_TRUE(cached && fresh);
  EXPECT_EQ(fields(*cached), fields(*fresh));

  // Channel values that are an array, not an object.
  Checkpoint inline_values = checkpoint("2", json::array({std::int64_t{4}}));
  inline_values.channel_versions = nullptr;  // values that are no object name no channels
  store.save(inline_values);
  EXPECT_EQ(fields(*store.load_latest("t")), fields(*SqliteCheckpointStore(path()).load_latest("t")));
}

TEST_F(SqliteLatest, FollowsOtherConnectionsUpdatesAndDeletes) {
  SqliteCheckpointStore store(path());
  SqliteCheckpointStore other(path());
  store.save(checkpoint("1", json::object({{"a", 1}})));
  store.save(checkpoint("2", json::object({{"a", 2}})));
  EXPECT_EQ(store.load_latest("t")->id, "2");

  other.save(checkpoint("3", json::object({{"a", 3}})));
  // A save through the other store object is seen by this one.
  EXPECT_EQ(store.load_latest("t")->id, "3");

  // Saving an older checkpoint again updates it in place: it does not become the latest.
  store.save(checkpoint("1", json::object({{"a", 10}})));
  EXPECT_EQ(store.load_latest("t")->id, "3");

  other.delete_thread("t");
  // A delete through the other store object is seen by this one.
  EXPECT_FALSE(store.load_latest("t"));
  store.save(checkpoint("4", json::object({{"a", 4}})));
  store.delete_thread("t");
  EXPECT_FALSE(store.load_latest("t"));
}

TEST_F(SqliteLatest, ThreadClaimsExcludeOtherStoreObjectsOverTheFileUntilReleased) {
  SqliteCheckpointStore first(path()), second(path());
  // The thread stays claimed while the returned handle lives. Resetting the handle releases the
  // claim.
  auto held = first.claim_thread("t");
  ASSERT_NE(held, nullptr);
  try {
    second.claim_thread("t");
    FAIL() << "a second store object claimed a held thread";
  } catch (const ThreadBusyError& busy) {
    // The exact message is compared, so its wording is part of what this test fixes.
    EXPECT_STREQ(busy.what(), "thread 't' already has a run or state update in progress; wait for it to end");
  }
  EXPECT_NE(second.claim_thread("u"), nullptr);  // other threads stay free
  held.reset();
  EXPECT_NE(second.claim_thread("t"), nullptr);
  SqliteCheckpointStore memory(":memory:");
  // A ":memory:" database gives no claim handle at all.
  EXPECT_EQ(memory.claim_thread("t"), nullptr);
  // Every process and build derives the same key.
  EXPECT_EQ(thread_claim_key("shared"), 0xa4d26868017c0ccfULL);
}

// Builds that write without the fence know one checkpoint schema version, builds that store lists
// whole know two: their version check refuses a database this build has opened.
TEST_F(SqliteLatest, EarlierBuildsRefuseTheDatabase) {
  { SqliteCheckpointStore store(path()); }
  // Migration lists of one and two entries. The expected message names the list's size as the
  // version that build supports.
  const char* first_schema_only[] = {"-- the first schema"};
  const char* whole_lists[] = {"-- the first schema", "-- fenced writes"};
  sqlite::Database older(path());
  for (std::span<const char* const> known : {std::span<const char* const>(first_schema_only),
                                             std::span<const char* const>(whole_lists)}) {
    try {
      // Applying the shorter lists must throw, because the database is already at version 3 after
      // this build opened it.
      sqlite::apply_migrations(older, "quillmar_migrations", known, "checkpoint");
      FAIL() << "an earlier build opened the database";
    } catch (const sqlite::SqliteError& refused) {
      EXPECT_EQ(std::string(refused.what()), "SQLite checkpoint schema version 3 is newer than this build supports (" +
                                                  std::to_string(known.size()) + ")");
    }
  }
}
