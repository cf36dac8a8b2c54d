#pragma once
// A list-valued channel kept as a short list of immutable segments, each a JSON array of
// consecutive items, so that a value that grows by appends is stored by what it adds: the next
// value keeps the segments of the one before it and adds one for the new items. The last segments
// are merged while one is less than twice as long as the one after it, so a value of n items has
// O(log n) segments, each item is rewritten O(log n) times over its life, and a segment that is
// not merged is never written again.
#include <cstddef>
#include <memory>
#include <mutex>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmar_core/graph/checkpoint.hpp"
#include "quillmar_core/graph/checkpoint_store.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

struct ChannelSegment {
  std::shared_ptr<const json> items;  // a JSON array
  std::string digest;                 // sha256 of the stored text of `items`; empty when not hashed
};
using SegmentList = std::vector<ChannelSegment>;

// The segments of each list-valued channel of one checkpoint.
using ChannelSegments = std::unordered_map<std::string, SegmentList>;

// The segments a store keeps for the list values of one checkpoint.
struct StoredLists {
  std::string checkpoint_id;
  ChannelSegments segments;
};

// Puts the values of `checkpoint`'s lists held apart (Checkpoint::lists_apart) into its
// channel_values.
void join_lists(Checkpoint& checkpoint);

// The values of `checkpoint`'s channels, its lists held apart joined in.
json joined_channel_values(const Checkpoint& checkpoint);

// A segment new to a list, with its stored text when hashed.
struct NewSegment {
  std::string digest;
  std::string text;
};

// The segments of `value` (an array): those of `previous` when `value` starts with their items, as
// they would be stored (same_stored_json), followed by one for the rest, merged as above; a single
// fresh segment of the whole value otherwise. The first `known` items of `value` are known to be
// those of `previous` and are not compared. With `hashed`, each new segment gets the digest of its
// stored text and is appended with that text to `written` (std::invalid_argument for a value that
// cannot be stored); without, nothing is hashed or written.
SegmentList extend_segments(const SegmentList* previous, const json& value, bool hashed,
                            std::vector<NewSegment>* written = nullptr, std::size_t known = 0);

// The first items of `checkpoint`'s value of `channel` that the run saving it knows to be those of
// checkpoint `base` (Checkpoint::lists_kept); 0 when it knows none.
std::size_t known_items(const Checkpoint& checkpoint, const std::string& base, const std::string& channel);

// The value a segment list stands for: its items in order.
json join_segments(const SegmentList& segments);

// Whether `a` and `b` are stored as the same text: the same types (an integer and an unsigned one
// of one value alike), numbers of one value (NaN like NaN), strings, and objects with the same
// members in the same order.
bool same_stored_json(const json& a, const json& b);

// The segments a store last wrote or read for each of its most recently used threads, for a save
// of a checkpoint that carries none (Checkpoint::stored_lists) to extend without reading them.
// Thread-safe. A save checks that the store still holds the segments it reuses: an entry is only
// ever a starting point.
class SegmentCache {
 public:
  explicit SegmentCache(std::size_t threads = 256) : capacity_(threads) {}

  std::shared_ptr<const StoredLists> find(const std::string& thread_id);
  void put(const std::string& thread_id, std::shared_ptr<const StoredLists> lists);
  void erase(const std::string& thread_id);

 private:
  using Order = std::list<std::string>;  // most recently used first
  struct Entry {
    std::shared_ptr<const StoredLists> lists;
    Order::iterator place;
  };
  std::mutex mutex_;
  std::size_t capacity_;
  Order order_;
  std::unordered_map<std::string, Entry> entries_;
};

// The lists a save of `checkpoint` extends: those it carries, else those `cache` holds for its
// thread, else, when it holds a list, those of its thread's newest checkpoint as `store` reads them
// (nullptr for none). A read that fails but for a stop or the store's time-out leaves the lists to
// be written whole, for the save itself to report what is wrong.
std::shared_ptr<const StoredLists> lists_to_extend(const Checkpoint& checkpoint, SegmentCache& cache,
                                                   CheckpointStore& store);

}  // namespace quillmar::graph
