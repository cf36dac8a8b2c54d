/*
 * Keeps checkpoints per thread in memory. Each channel value is held as its stored JSON text, as
 * parsed JSON, or both, and list channels are cut into segments that a thread's later checkpoints
 * share with earlier ones. save builds a checkpoint's stored form against the thread's newest one
 * through keep and list_segments, then cuts the previous newest to text only. warm_ bounds the
 * parsed JSON that the threads' newest checkpoints keep, and evicting a thread drops its JSON back
 * to text. copy_out turns a stored checkpoint back into a Checkpoint, and pending writes are filed
 * apart per thread and parent checkpoint.
 */
#include "quillmar_core/graph/in_memory_checkpoint_store.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "graph/stored_json.hpp"
#include "quillmar_core/graph/checkpoint_checks.hpp"
#include "quillmar_core/graph/checkpoint_rows.hpp"
#include "quillmar_core/json_memory.hpp"

namespace quillmar::graph {

// Finds the write filed for task_id, or null. Up to kScannedWrites writes are scanned in order;
// past that, by_task maps each task id to its index in in_order, and add keeps that map current.
PendingWrite* InMemoryCheckpointStore::FiledWrites::find(const std::string& task_id) {
  if (in_order.size() <= kScannedWrites) {
    auto it = std::find_if(in_order.begin(), in_order.end(),
                           [&](const PendingWrite& filed) { return filed.task_id == task_id; });
    return it == in_order.end() ? nullptr : &*it;
  }
  auto it = by_task.find(task_id);
  return it == by_task.end() ? nullptr : &in_order[it->second];
}

// Files a write whose task id put_writes has already looked up and not found. by_task is built
// whole when the list first reaches kScannedWrites + 1 writes, and after that it gains one entry
// per write.
void InMemoryCheckpointStore::FiledWrites::add(const PendingWrite& write) {
  in_order.push_back(write);
  try {
    if (in_order.size() == kScannedWrites + 1) {
      for (std::size_t i = 0; i < in_order.size(); ++i) by_task.emplace(in_order[i].task_id, i);
    } else if (in_order.size() > kScannedWrites + 1) {
      by_task.emplace(write.task_id, in_order.size() - 1);
    }
  } catch (...) {
    // Undo the append so that in_order and by_task agree again. A full build that was cut short
    // may have left part of the index, so that part is cleared once the list is back at the bound,
    // and find goes back to scanning.
    in_order.pop_back();
    if (in_order.size() <= kScannedWrites) by_task.clear();
    throw;
  }
}

namespace {

constexpr std::string_view kStoreName = "in-memory checkpoint store";

// `value`'s stored text, nested `depth` levels inside another value; none for a value holding text
// that is not UTF-8, which has no stored text (the store then keeps it as JSON only).
std::optional<std::string> storable_text(const json& value, std::size_t depth = 0) {
  try {
    return stored_json_text(value, depth);
  } catch (const json::type_error&) {
    return std::nullopt;
  }
}

// The stored text of the list of items [first, last) of `items`, as storable_text.
std::optional<std::string> list_text(const json::array_t& items, std::size_t first, std::size_t last) {
  // Example: items [1,2,3] with first 1 and last 3 give "[2,3]", and an empty range gives "[]".
  // Each item is written at depth 1, as inside the list, and a single item without stored text
  // leaves the whole range without text.
  std::string text = "[";
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) text += ',';
    std::optional<std::string> item = storable_text(items[i], 1);
    if (!item) return std::nullopt;
    text += *item;
  }
  return text += ']';
}

json parsed(std::string_view text) {
  json value;
  // Text the store kept is expected to parse back; a failure is raised as logic_error.
  if (!parse_stored_json(text, value)) throw std::logic_error("in-memory checkpoint store: a kept value is not JSON");
  return value;
}

void append_items(json::array_t& to, const json& from) {
  // `from` must hold an array, or get_ref throws.
  for (const auto& item : from.get_ref<const json::array_t&>()) to.push_back(item);
}

}  // namespace

// No text gives a null Text. Otherwise the shared string and its control block are both allocated
// in pool_.
InMemoryCheckpointStore::Text InMemoryCheckpointStore::text_of(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  const std::pmr::polymorphic_allocator<char> pool(&pool_);
  return std::allocate_shared<const std::pmr::string>(pool, text->data(), text->size());  // the string takes the pool too
}

// Whether items [at, at + segment.count) of `items` are the segment's, as stored.
bool InMemoryCheckpointStore::holds(const Segment& segment, const json::array_t& items, std::size_t at) {
  // A segment kept as JSON only is compared item by item with same_stored_json. A segment with
  // text is compared by rebuilding the stored text of the same range, which fails when that range
  // has none. The caller ensures that at + segment.count fits within items.
  if (!segment.text) {
    const auto& kept = segment.items->get_ref<const json::array_t&>();
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (!same_stored_json(kept[i], items[at + i])) return false;
    return true;
  }
  const std::optional<std::string> text = list_text(items, at, at + segment.count);
  return text && std::string_view(*segment.text) == *text;
}

// The items of a segment, as JSON.
std::shared_ptr<const json> InMemoryCheckpointStore::items_of(const Segment& segment) {
  // A text-only segment is parsed into a new object on each call; copy_out caches these per
  // segment when listing.
  return segment.items ? segment.items : std::make_shared<const json>(parsed(*segment.text));
}

// Cuts the list `value` into segments. It reuses `previous` (the channel's segments in the
// thread's newest checkpoint) when each of them still matches its place in the list. Segments that
// end within the first `known` items are taken as matching without being compared. If any later
// segment differs or runs past the end, nothing is reused and the whole list becomes new. The
// items past the reused ones form one new segment, which is then merged.
std::pmr::vector<InMemoryCheckpointStore::Segment> InMemoryCheckpointStore::list_segments(
    const std::pmr::vector<Segment>* previous, const json& value, std::size_t known) {
  const auto& items = value.get_ref<const json::array_t&>();
  std::pmr::vector<Segment> segments(&pool_);
  std::size_t kept = 0;  // items covered by the segments taken over
  if (previous) {
    std::size_t at = 0;
    bool extends = true;
    for (const auto& segment : *previous) {
      const std::size_t end = at + segment.count;
      extends = end <= items.size() && (end <= known || holds(segment, items, at));
      if (!extends) break;
      at = end;
    }
    if (extends) {
      segments.assign(previous->begin(), previous->end());
      kept = at;
    }
  }
  // Nothing new: the reused segments are shared unchanged. An empty list with no previous segments
  // gives no segments.
  if (kept == items.size()) return segments;
  Text text = text_of(list_text(items, kept, items.size()));  // JsonDepthError for an item too deep
  auto added = std::make_shared<json>(json::array());
  added->get_ref<json::array_t&>().assign(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
  // Bytes count parsed JSON only for a segment that also has text, since only that JSON can be
  // dropped by keep_text_only.
  const std::size_t bytes = text ? json_memory_cost(*added) : 0;
  segments.push_back(Segment{std::move(text), items.size() - kept, std::move(added), bytes});
  // Merge while the segment before the last holds fewer than twice the last one's items. This
  // leaves each segment at least twice the size of the next, so a list of n items needs about
  // log2(n) segments. Example: counts [4,2,1] plus one new item give [4,2,1,1], then [4,2,2], then
  // [4,4], then [8].
  while (segments.size() >= 2 && segments[segments.size() - 2].count < 2 * segments.back().count) {
    const Segment last = std::move(segments.back());
    segments.pop_back();
    Segment& first = segments.back();
    Segment both{nullptr, first.count + last.count, nullptr, 0};
    if (first.text && last.text) {
      const std::string_view head(*first.text), tail(*last.text);
      std::string joined;
      joined.reserve(head.size() + tail.size());
      // Join the stored texts by dropping the head's closing bracket and the tail's opening one;
      // for example, "[1,2]" and "[3]" give "[1,2,3]".
      joined.append(head.substr(0, head.size() - 1)).append(",").append(tail.substr(1));
      both.text = text_of(joined);
    }
    // JSON is built when both halves had it, or when there is no text, since then JSON is the
    // merged segment's only form; a text-only half is parsed back through items_of.
    if ((first.items && last.items) || !both.text) {
      auto joined = std::make_shared<json>(json::array());
      auto& out = joined->get_ref<json::array_t&>();
      out.reserve(both.count);
      append_items(out, *items_of(first));
      append_items(out, *items_of(last));
      both.items = std::move(joined);
      if (both.text) both.bytes = json_memory_cost(*both.items);
    }
    first = std::move(both);
  }
  return segments;
}

// The checkpoint's values, sharing what is unchanged since `base` (the thread's newest checkpoint).
InMemoryCheckpointStore::Stored InMemoryCheckpointStore::keep(std::uint64_t sequence, const Checkpoint& checkpoint,
                                                              const Stored* base) {
  // A thread's checkpoints move when its vector grows: a copy would allocate outside the pool.
  static_assert(std::is_nothrow_move_constructible_v<Stored>);
  // Strings and the values vector are allocated in pool_. The body from encode_checkpoint_body is
  // read back by read_checkpoint_body in copy_out.
  Stored stored{sequence,
                std::pmr::string(checkpoint.id, &pool_),
                std::pmr::string(checkpoint.parent_id, &pool_),
                checkpoint.step,
                std::pmr::string(encode_checkpoint_body(checkpoint), &pool_),
                std::pmr::vector<std::pair<std::pmr::string, StoredValue>>(&pool_),
                nullptr};
  // Channel values that are not an object are kept whole as JSON, with no text and no sharing.
  if (!checkpoint.channel_values.is_object()) {
    stored.other_values = std::make_shared<const json>(checkpoint.channel_values);
    return stored;
  }
  // Views of the base's channel names. They stay valid because the caller does not touch the
  // thread's list while keep runs.
  std::unordered_map<std::string_view, const StoredValue*> before;
  if (base)
    for (const auto& [channel, value] : base->values) before.emplace(channel, &value);
  stored.values.reserve(checkpoint.channel_values.size());
  for (const auto& [channel, value] : checkpoint.channel_values.items()) {
    auto found = before.find(channel);
    const StoredValue* previous = found == before.end() ? nullptr : found->second;
    StoredValue kept{value.is_array(), nullptr, nullptr, std::pmr::vector<Segment>(&pool_), 0};
    if (kept.list) {
      // known_items gives list_segments the count of leading items it may take as matching without
      // comparing them; with no base, that count is 0.
      kept.segments = list_segments(previous && previous->list ? &previous->segments : nullptr, value,
                                    base ? known_items(checkpoint, std::string(base->id), channel) : 0);
    } else if (std::optional<std::string> text = storable_text(value);
               text && previous && previous->text && std::string_view(*previous->text) == *text) {
      kept.text = previous->text;
      kept.parsed = previous->parsed;
      kept.bytes = previous->bytes;
    } else {
      // A value without stored text keeps only its JSON, with bytes 0, so keep_text_only never
      // drops it.
      kept.text = text_of(text);
      kept.parsed = std::make_shared<const json>(value);
      if (kept.text) kept.bytes = json_memory_cost(*kept.parsed);
    }
    stored.values.emplace_back(channel, std::move(kept));
  }
  return stored;
}

// Drops the parsed JSON of every value and segment that also has text, leaving text only and bytes
// 0; anything without text keeps its JSON. save applies this to each older checkpoint, and warm_
// evictions apply it to a thread's newest.
void InMemoryCheckpointStore::keep_text_only(Stored& stored) noexcept {
  for (auto& [channel, value] : stored.values) {
    if (value.text) {
      value.parsed.reset();
      value.bytes = 0;
    }
    for (auto& segment : value.segments) {
      if (!segment.text) continue;
      segment.items.reset();
      segment.bytes = 0;
    }
  }
}

// The reverse of keep_text_only: parses back the JSON of each value or segment that has text but
// no JSON, and counts its bytes again. Unlike keep_text_only, this can throw.
void InMemoryCheckpointStore::keep_json(Stored& stored) {
  for (auto& [channel, value] : stored.values) {
    if (value.text && !value.parsed) {
      value.parsed = std::make_shared<const json>(parsed(*value.text));
      value.bytes = json_memory_cost(*value.parsed);
    }
    for (auto& segment : value.segments) {
      if (!segment.text || segment.items) continue;
      segment.items = std::make_shared<const json>(parsed(*segment.text));
      segment.bytes = json_memory_cost(*segment.items);
    }
  }
}

// The parsed JSON bytes that keep_text_only could free; this is what warm_ charges for a thread's
// newest checkpoint.
std::size_t InMemoryCheckpointStore::json_bytes(const Stored& stored) {
  std::size_t bytes = 0;
  for (const auto& [channel, value] : stored.values) {
    bytes += value.bytes;
    for (const auto& segment : value.segments) bytes += segment.bytes;
  }
  return bytes;
}

// Records the thread in warm_, charged with its newest checkpoint's JSON plus twice the length of
// its id. Any thread evicted to make room has its newest checkpoint cut to text only.
void InMemoryCheckpointStore::keep_warm(const std::string& thread_id, Stored& newest) noexcept {
  try {
    warm_.put(thread_id, true, json_bytes(newest) + 2 * thread_id.size(), [this](const std::string& thread, bool&) {
      auto found = threads_.find(thread);
      if (found != threads_.end() && !found->second.empty()) keep_text_only(found->second.back());
    });
  } catch (...) {
    keep_text_only(newest);  // no room to count it: its text serves
  }
}

std::size_t InMemoryCheckpointStore::thread_cache_bytes() const {
  std::lock_guard lock(mutex_);
  return warm_.limit();
}

// Lowering the limit can evict threads from warm_, which cuts their newest checkpoints to text as
// keep_warm does.
void InMemoryCheckpointStore::set_thread_cache_bytes(std::size_t limit) {
  std::lock_guard lock(mutex_);
  warm_.set_limit(limit, [this](const std::string& thread, bool&) {
    auto found = threads_.find(thread);
    if (found != threads_.end() && !found->second.empty()) keep_text_only(found->second.back());
  });
}

// Rebuilds a Checkpoint from its stored form. With `shared` (as list passes it), list channels are
// not joined: each is left null among the channel values and handed over as segments in
// stored_lists. Each segment's JSON is looked up in `shared` by the address of its text or items,
// so a segment shared by several checkpoints is parsed once per listing. Without `shared`, each
// list is joined into one array.
Checkpoint InMemoryCheckpointStore::copy_out(const std::string& thread_id, const Stored& stored,
                                             ParsedSegments* shared) {
  Checkpoint checkpoint;
  checkpoint.id = stored.id;
  checkpoint.thread_id = thread_id;
  checkpoint.parent_id = stored.parent_id;
  checkpoint.step = stored.step;
  read_checkpoint_body(kStoreName, stored.body, checkpoint);
  if (stored.other_values) {
    checkpoint.channel_values = *stored.other_values;
    return checkpoint;
  }
  checkpoint.channel_values = json::object();
  checkpoint.channel_values.get_ref<json::object_t&>().reserve(stored.values.size());
  auto lists = shared ? std::make_shared<StoredLists>() : nullptr;
  for (const auto& [channel, value] : stored.values) {
    json copy;
    if (!value.list) {
      copy = value.parsed ? *value.parsed : parsed(*value.text);
    } else if (shared) {
      SegmentList& segments = lists->segments[std::string(channel)];
      segments.reserve(value.segments.size());
      for (const auto& segment : value.segments) {
        auto& items = (*shared)[segment.text ? static_cast<const void*>(segment.text.get()) : segment.items.get()];
        if (!items) items = items_of(segment);
        segments.push_back(ChannelSegment{items, {}});
      }
    } else {
      std::size_t total = 0;
      for (const auto& segment : value.segments) total += segment.count;
      copy = json::array();
      auto& out = copy.get_ref<json::array_t&>();
      out.reserve(total);
      for (const auto& segment : value.segments) {
        if (segment.items) {
          append_items(out, *segment.items);
          continue;
        }
        // A text-only segment is parsed afresh and its items are moved out, since nothing else
        // keeps that parse.
        json items = parsed(*segment.text);
        for (auto& item : items.get_ref<json::array_t&>()) out.push_back(std::move(item));
      }
    }
    json_append_member(checkpoint.channel_values, std::string(channel), std::move(copy));
  }
  // Only checkpoints with at least one list channel carry stored_lists and lists_apart.
  if (lists && !lists->segments.empty()) {
    lists->checkpoint_id = checkpoint.id;
    checkpoint.stored_lists = std::move(lists);
    checkpoint.lists_apart = true;
  }
  return checkpoint;
}

std::string InMemoryCheckpointStore::name() const { return std::string(kStoreName); }

// An id already filed under another thread leaves that thread, whose warm_ entry is dropped or
// recharged for its new newest checkpoint, and is then filed as new. An id already in this thread
// is replaced in place and keeps its sequence. Otherwise the checkpoint becomes the newest with
// the next sequence.
void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) {
  check_checkpoint_to_save(checkpoint);
  std::lock_guard lock(mutex_);
  auto owner = thread_of_.find(std::string_view(checkpoint.id));
  if (owner != thread_of_.end() && std::string_view(owner->second) != checkpoint.thread_id) {
    const std::string old_thread(owner->second);
    auto& old_list = threads_[old_thread];
    std::erase_if(old_list, [&](const Stored& s) { return std::string_view(s.id) == checkpoint.id; });
    if (old_list.empty()) {
      warm_.erase(old_thread);
    } else {
      keep_warm(old_thread, old_list.back());
    }
    owner = thread_of_.end();
  }
  auto& list = threads_[checkpoint.thread_id];
  // Values are shared against the thread's newest checkpoint, even when that is the one being
  // replaced.
  const Stored* base = list.empty() ? nullptr : &list.back();
  if (owner != thread_of_.end()) {
    for (auto& stored : list)
      if (std::string_view(stored.id) == checkpoint.id) {
        Stored replaced = keep(stored.sequence, checkpoint, base);
        stored = std::move(replaced);
        if (&stored != &list.back()) {
          keep_text_only(stored);
        } else {
          keep_warm(checkpoint.thread_id, stored);
        }
        return;
      }
  }
  Stored kept = keep(next_sequence_, checkpoint, base);
  list.push_back(std::move(kept));
  // Only a thread's newest checkpoint keeps parsed JSON.
  if (list.size() >= 2) keep_text_only(list[list.size() - 2]);
  ++next_sequence_;
  thread_of_.insert_or_assign(std::pmr::string(checkpoint.id, &pool_), std::pmr::string(checkpoint.thread_id, &pool_));
  keep_warm(checkpoint.thread_id, list.back());
}

// Returns the thread's newest checkpoint with its lists joined. A thread missing from warm_ has
// had its JSON dropped, so that JSON is rebuilt and charged again before the copy.
std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end() || it->second.empty()) return std::nullopt;
  Stored& newest = it->second.back();
  if (!warm_.find(thread_id)) {
    // Kept as text only since other threads took its place: its JSON is parsed once and kept again
    // (unless it alone takes more than the bound).
    keep_json(newest);
    keep_warm(thread_id, newest);
  }
  return copy_out(thread_id, newest);
}

// An older checkpoint is copied from its text without being warmed.
std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  std::lock_guard lock(mutex_);
  auto owner = thread_of_.find(std::string_view(checkpoint_id));
  if (owner == thread_of_.end()) return std::nullopt;
  const std::string thread_id(owner->second);
  for (const auto& stored : threads_[thread_id])
    if (std::string_view(stored.id) == checkpoint_id) return copy_out(thread_id, stored);
  return std::nullopt;
}

// Returns the thread's checkpoints newest first: at most `limit` of them when limit is positive,
// otherwise all of them. `shared` lets the copies share parsed segments.
std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id, int limit) {
  std::lock_guard lock(mutex_);
  std::vector<Checkpoint> out;
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return out;
  ParsedSegments shared;
  for (auto stored = it->second.rbegin(); stored != it->second.rend(); ++stored) {
    if (limit > 0 && out.size() >= static_cast<std::size_t>(limit)) break;
    out.push_back(copy_out(thread_id, *stored, &shared));
  }
  return out;
}

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  auto it = threads_.find(thread_id);
  if (it != threads_.end()) {
    for (const auto& stored : it->second) thread_of_.erase(thread_of_.find(std::string_view(stored.id)));
    threads_.erase(it);
  }
  warm_.erase(thread_id);
  // Keys order by thread and then by parent id, and the empty string sorts first, so this finds
  // the thread's first key; the loop walks to the end of that thread's run.
  auto first = writes_.lower_bound({thread_id, std::string()});
  auto last = first;
  while (last != writes_.end() && last->first.first == thread_id) ++last;
  writes_.erase(first, last);
}

// Keeps one write per task id under each thread and parent: a second write for a task replaces the
// first in place, keeping its filing position.
void InMemoryCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
  check_write_to_file(write);
  std::lock_guard lock(mutex_);
  FiledWrites& filed = writes_[{thread_id, parent_checkpoint_id}];
  if (PendingWrite* existing = filed.find(write.task_id)) {
    *existing = write;
    return;
  }
  filed.add(write);
}

// Returns a copy in the order first filed, or an empty list when nothing was filed.
std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
  std::lock_guard lock(mutex_);
  auto it = writes_.find({thread_id, parent_checkpoint_id});
  return it == writes_.end() ? std::vector<PendingWrite>{} : it->second.in_order;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  std::lock_guard lock(mutex_);
  writes_.erase({thread_id, parent_checkpoint_id});
}

}  // namespace quillmar::graph
