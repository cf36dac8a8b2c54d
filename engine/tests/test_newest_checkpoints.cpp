#include "quillmar_core/graph/newest_checkpoints.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quillmar_core/byte_bounded_lru.hpp"
#include "quillmar_core/graph/checkpoint_rows.hpp"
#include "quillmar_core/graph/in_memory_checkpoint_store.hpp"

using quillmar::ByteBoundedLru;
using quillmar::json;
using quillmar::graph::Checkpoint;
using quillmar::graph::InMemoryCheckpointStore;
using quillmar::graph::NewestCheckpoint;
using quillmar::graph::NewestCheckpoints;

namespace {

struct Dropped {
  std::vector<std::string>* keys;
  void operator()(const std::string& key, int&) const noexcept { keys->push_back(key); }
};

// A checkpoint of `thread` whose list `log` holds `count` messages of about 200 bytes.
Checkpoint conversation(const std::string& thread, int count, const std::string& id = "") {
  Checkpoint cp;
  cp.id = id.empty() ? Checkpoint::generate_id() : id;
  cp.thread_id = thread;
  json log = json::array();
  for (int i = 0; i < count; ++i) log.push_back(json{{"role", "user"}, {"content", std::string(200, 'a' + i % 26)}});
  cp.channel_values = json{{"log", log}, {"n", count}};
  cp.metadata = json{{"source", "loop"}};
  return cp;
}

// The entry a store keeps of `cp` once saved.
std::shared_ptr<NewestCheckpoint> saved_entry(const Checkpoint& cp) {
  auto row = quillmar::graph::encode_checkpoint(cp);
  return NewestCheckpoint::of_saved(cp, row.segments);
}

}  // namespace

TEST(ByteBoundedLru, DropsTheLeastRecentlyUsedPastItsBytes) {
  std::vector<std::string> dropped;
  ByteBoundedLru<int> lru(100);
  lru.put("a", 1, 40, Dropped{&dropped});
  lru.put("b", 2, 40, Dropped{&dropped});
  ASSERT_NE(lru.find("a"), nullptr);  // "b" is now the least recently used
  lru.put("c", 3, 40, Dropped{&dropped});
  EXPECT_EQ(dropped, std::vector<std::string>{"b"});
  EXPECT_EQ(lru.bytes(), 80u);
  // A key kept again replaces its value and its bytes.
  lru.put("a", 4, 10, Dropped{&dropped});
  EXPECT_EQ(*lru.find("a"), 4);
  EXPECT_EQ(lru.bytes(), 50u);
  // One value over the bound on its own is not kept, and drops nothing else but its key's own.
  lru.put("c", 5, 101, Dropped{&dropped});
  EXPECT_EQ(lru.find("c"), nullptr);
  EXPECT_NE(lru.find("a"), nullptr);
  EXPECT_EQ(lru.bytes(), 10u);
  lru.put("huge", 6, 1000, Dropped{&dropped});
  EXPECT_EQ(lru.size(), 1u);
  // A lower bound drops at once what no longer fits; erase gives back the bytes.
  lru.put("d", 7, 60, Dropped{&dropped});
  lru.set_limit(60, Dropped{&dropped});
  EXPECT_EQ(lru.find("a"), nullptr);
  EXPECT_TRUE(lru.erase("d"));
  EXPECT_FALSE(lru.erase("d"));
  EXPECT_EQ(lru.bytes(), 0u);
}

TEST(NewestCheckpoints, KeepsThreadsWithinItsBytesAndGivesBackWholeCopies) {
  NewestCheckpoints kept;
  const Checkpoint first = conversation("t1", 50);
  kept.put(saved_entry(first));
  const std::size_t one = kept.bytes();
  EXPECT_GT(one, 50u * 200u);  // the messages' text is counted, and more
  Checkpoint whole = kept.find("t1")->whole();
  EXPECT_EQ(whole.channel_values, first.channel_values);
  EXPECT_EQ(whole.id, first.id);
  ASSERT_TRUE(whole.stored_lists);
  whole.channel_values["log"].push_back("changed");  // a copy: the entry is untouched
  EXPECT_EQ(kept.find("t1")->whole().channel_values, first.channel_values);

  // Room for two such threads: a third drops the least recently used one.
  kept.set_limit_bytes(one * 5 / 2);
  kept.put(saved_entry(conversation("t2", 50)));
  ASSERT_TRUE(kept.find("t1"));
  kept.put(saved_entry(conversation("t3", 50)));
  EXPECT_TRUE(kept.find("t1"));
  EXPECT_FALSE(kept.find("t2"));
  EXPECT_TRUE(kept.find("t3"));
  EXPECT_LE(kept.bytes(), one * 5 / 2);
  // A thread larger than the bound on its own is not kept, and leaves the others kept.
  kept.put(saved_entry(conversation("big", 500)));
  EXPECT_FALSE(kept.find("big"));
  EXPECT_TRUE(kept.find("t1"));
  EXPECT_TRUE(kept.find("t3"));
  kept.erase("t1");
  EXPECT_FALSE(kept.find("t1"));
  kept.clear();
  EXPECT_EQ(kept.size(), 0u);
  EXPECT_EQ(kept.bytes(), 0u);
}

TEST(NewestCheckpoints, ManyThreadsRacingKeepItWithinItsBytes) {
  NewestCheckpoints kept;
  kept.put(saved_entry(conversation("probe", 20)));
  const std::size_t one = kept.bytes();
  kept.set_limit_bytes(one * 4);
  std::vector<std::thread> racers;
  for (int r = 0; r < 8; ++r) {
    racers.emplace_back([&kept, r] {
      for (int i = 0; i < 200; ++i) {
        const std::string thread = "t" + std::to_string((r * 7 + i) % 12);
        if (i % 3 == 0) {
          kept.erase(thread);
        } else if (auto entry = kept.find(thread)) {
          EXPECT_EQ(entry->whole().thread_id, thread);
        } else {
          kept.put(saved_entry(conversation(thread, 20)));
        }
      }
    });
  }
  for (auto& racer : racers) racer.join();
  EXPECT_LE(kept.bytes(), one * 4);
  EXPECT_LE(kept.size(), 4u);
}

TEST(InMemoryCheckpointStore, ThreadsPastItsCacheBytesLoadAsSaved) {
  InMemoryCheckpointStore store;
  store.set_thread_cache_bytes(64 * 1024);  // about two of the threads below as JSON
  std::vector<Checkpoint> newest;
  for (int turn = 1; turn <= 3; ++turn) {
    for (int t = 0; t < 6; ++t) {
      Checkpoint cp = conversation("t" + std::to_string(t), 40 * turn);
      store.save(cp);
      if (turn == 3) newest.push_back(cp);
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& cp : newest) {
      auto loaded = store.load_latest(cp.thread_id);
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->id, cp.id);
      // Read back, integers are unsigned; as values they are the same.
      EXPECT_EQ(loaded->channel_values.dump(), cp.channel_values.dump());
    }
  }
  store.set_thread_cache_bytes(0);  // nothing kept as JSON: every load parses the text
  EXPECT_EQ(store.load_latest("t0")->channel_values.dump(), newest[0].channel_values.dump());
  store.delete_thread("t0");
  EXPECT_FALSE(store.load_latest("t0"));
}
