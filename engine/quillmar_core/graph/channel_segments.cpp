/*
 * Stores list-valued channels as a series of segments, each an array of items, so that a list
 * which only grew since the last checkpoint keeps its earlier segments and only its new tail is
 * hashed. extend_segments checks that the earlier segments are a prefix of the new value, appends
 * the rest as one segment, then merges neighbours until the sizes grow toward the front.
 * join_segments and joined_channel_values put the items back into plain lists. same_stored_json
 * compares values the way their stored text would differ.
 */
#include "quillmar_core/graph/channel_segments.hpp"

#include <cmath>
#include <stdexcept>

#include "graph/stored_json.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"

namespace quillmar::graph {
namespace {

bool same_at(const json& a, const json& b, std::size_t depth) {
  using Type = json::value_t;
  const auto integral = [](Type type) { return type == Type::number_integer || type == Type::number_unsigned; };
  // Signed and unsigned integers compare by value, so 5 held either way counts as the same.
  if (integral(a.type()) && integral(b.type())) return a == b;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      // NaN equals NaN here, and 0.0 differs from -0.0 because their sign bits differ, matching
      // how they would be written.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Type::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Type::array: {
      if (a.size() != b.size()) return false;
      // Throws once the nesting passes the walk limit, before recursing any deeper.
      enter_json_level(depth + 1);
      const auto& xs = a.get_ref<const json::array_t&>();
      const auto& ys = b.get_ref<const json::array_t&>();
      for (std::size_t i = 0; i < xs.size(); ++i)
        if (!same_at(xs[i], ys[i], depth + 1)) return false;
      return true;
    }
    case Type::object: {
      if (a.size() != b.size()) return false;
      enter_json_level(depth + 1);
      // Members are paired in iteration order, so the same members in another order count as
      // different.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !same_at(x.value(), y.value(), depth + 1)) return false;
      return true;
    }
    default: return a == b;
  }
}

std::size_t item_count(const ChannelSegment& segment) { return segment.items->size(); }

// Throws JsonDepthError for a value nested deeper than a walk may go, before copying it recurses
// that deep.
void check_depth(const json& value, std::size_t depth) {
  if (!value.is_structured()) return;
  enter_json_level(depth + 1);
  for (const auto& member : value) check_depth(member, depth + 1);
}

// The items of `value` from `first` on, as one array (one level below the list); with `read_back`, as
// reading their stored text back gives them (the text is the same).
std::shared_ptr<const json> items_from(const json::array_t& value, std::size_t first, bool read_back) {
  for (std::size_t i = first; i < value.size(); ++i) check_depth(value[i], 1);
  auto items = std::make_shared<json>(json::array());
  auto& out = items->get_ref<json::array_t&>();
  out.reserve(value.size() - first);
  for (std::size_t i = first; i < value.size(); ++i) out.push_back(value[i]);
  if (read_back) read_back_form(*items);
  return items;
}

std::shared_ptr<const json> merged(const ChannelSegment& first, const ChannelSegment& second) {
  auto items = std::make_shared<json>(json::array());
  auto& out = items->get_ref<json::array_t&>();
  out.reserve(item_count(first) + item_count(second));
  for (const auto* part : {&first, &second})
    for (const auto& item : part->items->get_ref<const json::array_t&>()) out.push_back(item);
  return items;
}

}  // namespace

bool same_stored_json(const json& a, const json& b) { return same_at(a, b, 0); }

std::size_t known_items(const Checkpoint& checkpoint, const std::string& base, const std::string& channel) {
  const ListsKept& kept = checkpoint.lists_kept;
  // Counts from lists_kept hold only for the checkpoint they were taken against; an empty base
  // always gives 0.
  if (base.empty() || kept.base != base) return 0;
  auto found = kept.items.find(channel);
  return found == kept.items.end() ? 0 : found->second;
}

void join_lists(Checkpoint& checkpoint) {
  // lists_apart is cleared even when no stored lists exist to put back.
  if (!checkpoint.lists_apart) return;
  if (checkpoint.stored_lists && checkpoint.channel_values.is_object())
    for (const auto& [channel, segments] : checkpoint.stored_lists->segments)
      checkpoint.channel_values[channel] = join_segments(segments);
  checkpoint.lists_apart = false;
}

json joined_channel_values(const Checkpoint& checkpoint) {
  if (!checkpoint.lists_apart || !checkpoint.stored_lists || !checkpoint.channel_values.is_object())
    return checkpoint.channel_values;
  json values = json::object();
  values.get_ref<json::object_t&>().reserve(checkpoint.channel_values.size());
  const ChannelSegments& lists = checkpoint.stored_lists->segments;
  for (const auto& [channel, value] : checkpoint.channel_values.items()) {
    auto list = lists.find(channel);
    // Channels without stored segments keep their own value, and channel order is kept.
    json_append_member(values, channel, list == lists.end() ? value : join_segments(list->second));
  }
  return values;
}

SegmentList extend_segments(const SegmentList* previous, const json& value, bool hashed,
                            std::vector<NewSegment>* written, std::size_t known) {
  const auto& items = value.get_ref<const json::array_t&>();
  SegmentList segments;
  std::size_t kept = 0;  // items covered by the segments taken over
  if (previous) {
    std::size_t at = 0;
    bool extends = true;
    for (const auto& segment : *previous) {
      const auto& part = segment.items->get_ref<const json::array_t&>();
      // A previous segment running past the new list, or one without a digest when hashing, rules
      // out any reuse.
      if (at + part.size() > items.size() || (hashed && segment.digest.empty())) {
        extends = false;
        break;
      }
      // Items below `known` are taken as already equal and skipped: with known 5, a segment
      // starting at 3 with 4 items compares only its items 2 and 3, the list's items 5 and 6.
      for (std::size_t i = at < known ? known - at : 0; extends && i < part.size(); ++i)
        extends = same_stored_json(part[i], items[at + i]);
      if (!extends) break;
      at += part.size();
    }
    // Reuse is all or nothing: any mismatch drops every earlier segment and the whole list becomes
    // one new segment.
    if (extends) {
      segments = *previous;
      kept = at;
    }
  }
  const std::size_t reused = segments.size();
  std::size_t first_new = reused;  // segments from here on are new to the list
  if (kept < items.size()) {
    segments.push_back(ChannelSegment{items_from(items, kept, hashed), {}});
    // Merges while the segment before the last holds fewer than twice the last's items. Segments
    // of 8 and 3 plus 2 new items: 3 < 4 gives 8 and 5, then 8 < 10 gives 13. Sizes thus at least
    // double toward the front, keeping the segment count logarithmic in the list length.
    while (segments.size() >= 2 &&
           item_count(segments[segments.size() - 2]) < 2 * item_count(segments.back())) {
      auto joined = merged(segments[segments.size() - 2], segments.back());
      segments.pop_back();
      segments.back() = ChannelSegment{std::move(joined), {}};
      // A merge makes a segment without a digest, so hashing must start at it even when it was
      // reused.
      first_new = std::min(first_new, segments.size() - 1);
    }
  }
  if (hashed) {
    for (std::size_t i = first_new; i < segments.size(); ++i) {
      std::string text;
      try {
        text = stored_json_text(*segments[i].items);
      } catch (const json::type_error& e) {
        throw std::invalid_argument(std::string("checkpoint value cannot be stored: ") + e.what());
      }
      segments[i].digest = sha256_digest(text);
      // Only new segments are reported as written; reused ones keep their digests and are not
      // written again.
      if (written) written->push_back(NewSegment{segments[i].digest, std::move(text)});
    }
  }
  return segments;
}

json join_segments(const SegmentList& segments) {
  std::size_t total = 0;
  for (const auto& segment : segments) total += item_count(segment);
  json value = json::array();
  auto& out = value.get_ref<json::array_t&>();
  out.reserve(total);
  for (const auto& segment : segments)
    for (const auto& item : segment.items->get_ref<const json::array_t&>()) out.push_back(item);
  return value;
}

}  // namespace quillmar::graph
