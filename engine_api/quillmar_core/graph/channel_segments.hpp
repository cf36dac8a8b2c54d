#pragma once
// A list-valued channel kept as a short list of immutable segments, each a JSON array of
// consecutive items, so that a value that grows by appends is stored by what it adds: the next
// value keeps the segments of the one before it and adds one for the new items. The last segments
// are merged while one is less than twice as long as the one after it, so a value of n items has
// O(log n) segments, each item is rewritten O(log n) times over its life, and a segment that is
// not merged is never written again.
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmar_core/graph/checkpoint.hpp"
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
// cannot be stored), and holds its items as reading that text back gives them (stored_json.hpp);
// without, nothing is hashed or written.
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

}  // namespace quillmar::graph
