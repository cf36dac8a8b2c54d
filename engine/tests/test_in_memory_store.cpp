/*
 * Tests an in-memory store addressed by a namespace path plus a key. Put stamps creation and
 * update times, and search filters by whole namespace parts under a result limit. List_namespaces
 * returns distinct sorted namespaces, and threads calling put, search and list_namespaces together
 * must lose no writes. Each test builds its own store, and labels flattens search results into
 * path strings so that result order compares as a plain vector.
 */
#include "quillmar_core/store/in_memory_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using quillmar::json;
using quillmar::graph::InMemoryStore;
using quillmar::graph::StoreItem;
using Ns = std::vector<std::string>;

namespace {

// Joins each namespace part with a trailing slash and then appends the key, so ns {"users","a"}
// with key "x" gives "users/a/x". An empty ns gives the bare key.
std::vector<std::string> labels(const std::vector<StoreItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string label;
    for (const auto& part : item.ns) label += part + "/";
    out.push_back(label + item.key);
  }
  return out;
}

}  // namespace

TEST(InMemoryStore, PutKeepsCreationTimeAndMovesUpdateTime) {
  InMemoryStore store;
  store.put({"u"}, "k", 1);
  StoreItem first = *store.get({"u"}, "k");
  EXPECT_GT(first.created_at, 0);
  EXPECT_EQ(first.updated_at, first.created_at);
  // The pause lets the clock advance, so the second put's updated_at can be strictly greater than
  // the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  store.put({"u"}, "k", 2);
  StoreItem second = *store.get({"u"}, "k");
  EXPECT_EQ(second.value, json(2));
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GT(second.updated_at, first.updated_at);
  EXPECT_EQ(store.size(), 1u);
}

TEST(InMemoryStore, SearchMatchesWholeNamespacePartsInOrder) {
  InMemoryStore store;
  store.put({"users", "b"}, "z", 1);
  store.put({"users", "a"}, "y", 1);
  store.put({"users", "a"}, "x", 1);
  store.put({"users"}, "top", 1);
  store.put({"usersx"}, "k", 1);
  store.put({"user"}, "k", 1);
  store.put({"users", "a", "deep"}, "k", 1);
  // Results follow the namespace vectors in lexicographic order, then the keys: {"users"} <
  // {"users","a"} < {"users","a","deep"} < {"users","b"}. Insertion order plays no part, and
  // "usersx" and "user" are left out because the prefix must match whole parts, not characters.
  EXPECT_EQ(labels(store.search({"users"}, 100)),
            (std::vector<std::string>{"users/top", "users/a/x", "users/a/y", "users/a/deep/k", "users/b/z"}));
  EXPECT_EQ(labels(store.search({"users", "a"}, 2)), (std::vector<std::string>{"users/a/x", "users/a/y"}));
  // An empty prefix matches all seven items.
  EXPECT_EQ(store.search({}, 100).size(), 7u);
  EXPECT_TRUE(store.search({"users"}, 0).empty());
  // A zero or negative limit yields nothing rather than failing.
  EXPECT_TRUE(store.search({"users"}, -1).empty());
  EXPECT_TRUE(store.search({"nobody"}, 100).empty());
}

TEST(InMemoryStore, ListNamespacesIsDistinctSortedAndFiltered) {
  InMemoryStore store;
  store.put({"users", "b"}, "k1", 1);
  store.put({"users", "b"}, "k2", 1);
  store.put({"users", "a"}, "k", 1);
  store.put({"usersx"}, "k", 1);
  // {"users","b"} holds two keys but is listed once.
  EXPECT_EQ(store.list_namespaces({"users"}), (std::vector<Ns>{{"users", "a"}, {"users", "b"}}));
  EXPECT_EQ(store.list_namespaces({}), (std::vector<Ns>{{"users", "a"}, {"users", "b"}, {"usersx"}}));
  // Deleting a missing key twice, or deleting from a namespace that never existed, changes
  // nothing. Once the only key of {"users","a"} goes, that namespace leaves the list, and k1, k2
  // and usersx/k remain.
  store.delete_item({"users", "a"}, "k");
  store.delete_item({"users", "a"}, "k");
  store.delete_item({"never"}, "k");
  EXPECT_EQ(store.list_namespaces({"users"}), (std::vector<Ns>{{"users", "b"}}));
  EXPECT_EQ(store.size(), 3u);
}

TEST(InMemoryStore, ConcurrentWritersLoseNothing) {
  InMemoryStore store;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    // Each thread writes its own namespace "t0" to "t7" with keys "0" to "499", so no two puts
    // collide and all 4000 items must survive.
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 500; ++i) {
        store.put({"t" + std::to_string(t)}, std::to_string(i), i);
        store.search({"t" + std::to_string(t)}, 5);
        store.list_namespaces({});
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(store.size(), 8u * 500u);
  EXPECT_EQ(store.list_namespaces({}).size(), 8u);
}
