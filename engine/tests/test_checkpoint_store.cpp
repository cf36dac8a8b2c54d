// The checkpoint store interface's defaults and the in-memory store.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quillmar_core/graph/in_memory_checkpoint_store.hpp"

using namespace quillmar;
using namespace quillmar::graph;

namespace {

// A bare checkpoint with only thread, id and timestamp set.
Checkpoint checkpoint(const std::string& thread, const std::string& id, std::int64_t timestamp) {
  Checkpoint cp;
  cp.id = id;
  cp.thread_id = thread;
  cp.timestamp = timestamp;
  return cp;
}

// The task path follows the `1/0/<task>` form used throughout these tests.
PendingWrite pending(const std::string& task) {
  PendingWrite write;
  write.task_id = task;
  write.task_path = "1/0/" + task;
  return write;
}

// Runs the awaitable on a fresh `io_context` until it completes. An exception is rethrown from the
// completion handler, so it escapes `io.run()`. `T` must be default-constructible.
template <typename T>
T await(asio::awaitable<T> awaitable) {
  asio::io_context io;
  T value{};
  asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    value = std::move(v);
  });
  io.run();
  return value;
}

}  // namespace

TEST(CheckpointStoreBase, SyncOperationsNameThemselvesAndAsyncOnesCallThem) {
  // On the base store, the sync operations throw a runtime error whose message names the
  // operation.
  CheckpointStore base;
  try {
    base.save(Checkpoint{});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("CheckpointStore::save"), std::string::npos);
  }
  EXPECT_THROW(base.load_latest("t"), std::runtime_error);
  EXPECT_THROW(base.put_writes("t", "p", PendingWrite{}), std::runtime_error);
  // `get_writes` on the base store returns empty instead of throwing.
  EXPECT_TRUE(base.get_writes("t", "p").empty());
  EXPECT_TRUE(await(base.get_writes_async("t", "p")).empty());

  // Overrides only the sync `load_latest`, to show that the async form calls it.
  struct Counting : CheckpointStore {
    int loads = 0;
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
      ++loads;
      return checkpoint(thread_id, "x", 0);
    }
  } counting;
  EXPECT_EQ(await(counting.load_latest_async("t"))->id, "x");
  // The async load went through the override exactly once.
  EXPECT_EQ(counting.loads, 1);
}

TEST(InMemoryCheckpointStore, LatestIsLastSavedAndListIsNewestFirst) {
  InMemoryCheckpointStore store;
  store.save(checkpoint("t", "b", 200));
  store.save(checkpoint("t", "a", 100));  // older timestamp, saved later: still the latest
  store.save(checkpoint("u", "c", 300));
  EXPECT_EQ(store.load_latest("t")->id, "a");
  EXPECT_EQ(store.load_by_id("c")->thread_id, "u");
  EXPECT_FALSE(store.load_by_id("zz"));
  // The list is ordered newest saved first.
  auto listed = store.list("t", 100);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "a");
  EXPECT_EQ(store.list("t", 1).size(), 1u);
  // A limit of 0 lists every checkpoint of the thread.
  EXPECT_EQ(store.list("t", 0).size(), 2u);
}

class RefiledWrites : public ::testing::TestWithParam<int> {};

TEST_P(RefiledWrites, ReplaceTheirEarlierWriteInPlace) {
  const int count = GetParam();
  InMemoryCheckpointStore store;
  // Files `count` writes in task order.
  for (int i = 0; i < count; ++i) store.put_writes("t", "p", pending(std::to_string(i)));
  // Refiles the first, the middle and the last task.
  for (int i : {0, count / 2, count - 1}) {
    PendingWrite again = pending(std::to_string(i));
    again.node_name = "again";
    store.put_writes("t", "p", again);
  }
  // A write under another parent must not show up in `p`'s list.
  store.put_writes("t", "q", pending("0"));
  auto writes = store.get_writes("t", "p");
  // Refiling adds no entries, and each task keeps its first position.
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(writes[i].task_id, std::to_string(i));
    EXPECT_EQ(writes[i].node_name == "again", i == 0 || i == count / 2 || i == count - 1) << i;
  }
}

// Counts of 3, 8, 9 and 100 tasks.
INSTANTIATE_TEST_SUITE_P(Counts, RefiledWrites, ::testing::Values(3, 8, 9, 100));

TEST(InMemoryCheckpointStore, PendingWritesAreKeyedByThreadParentAndTask) {
  InMemoryCheckpointStore store;
  store.save(checkpoint("t", "p", 1));
  store.put_writes("t", "p", pending("x"));
  store.put_writes("t", "p", pending("y"));
  // The count stays at 2 afterwards.
  store.put_writes("t", "p", pending("x"));  // refiled task replaces its earlier write
  store.put_writes("t", "other", pending("z"));
  auto writes = store.get_writes("t", "p");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].task_id, "x");
  store.clear_writes("t", "p");
  EXPECT_TRUE(store.get_writes("t", "p").empty());
  EXPECT_EQ(store.get_writes("t", "other").size(), 1u);
  // Deleting the thread removes its checkpoints and its writes under every parent.
  store.delete_thread("t");
  EXPECT_FALSE(store.load_latest("t"));
  EXPECT_FALSE(store.load_by_id("p"));
  EXPECT_TRUE(store.get_writes("t", "other").empty());
}
