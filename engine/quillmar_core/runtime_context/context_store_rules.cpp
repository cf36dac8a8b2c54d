/*
 * Checks and helpers the context store applies around its feeds of history records. Caller input
 * that breaks a rule throws invalid_argument, and a badly shaped or too long history range throws
 * out_of_range. Stored data that no longer fits its key or chain is reported as damaged, through
 * runtime_error or graph::throw_damaged. make_range fixes a range's digest and URI, and
 * hydrated_history later checks records against that digest before serializing them.
 */
#include "quillmar_core/runtime_context/context_store_rules.hpp"

#include <stdexcept>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/checkpoint_checks.hpp"
#include "quillmar_core/runtime_context/history_window.hpp"

namespace quillmar::context_store_rules {
namespace {

// (0, 0) is the only way to name an empty range.
bool is_empty_range(std::uint64_t from, std::uint64_t through) { return from == 0 && through == 0; }

void require_range_shape(std::uint64_t from, std::uint64_t through) {
  // For example 3-7 and 0-0 pass, while 0-5 and 4-2 throw.
  if (!is_empty_range(from, through) && (from < 1 || from > through)) {
    throw std::out_of_range("history range " + std::to_string(from) + "-" + std::to_string(through) +
                            " must be 0-0 or start at 1 or later and not end before it starts");
  }
}

// Percent-encodes everything but the unreserved characters of a URI.
std::string percent_encoded(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char keeps bytes of 0x80 and above non-negative, so both shifts index
  // hex within its 16 entries; a space becomes %20 and a slash %2F.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

[[noreturn]] void damaged(std::string_view what, std::string_view why) {
  throw std::runtime_error("stored " + std::string(what) + " is damaged: " + std::string(why));
}

}  // namespace

void require_owner(std::string_view owner_id) {
  if (owner_id.empty()) throw std::invalid_argument("context store owner_id must not be empty");
}

void require_feed(const ContextStoreFeed& feed) {
  require_owner(feed.owner_id);
  if (feed.feed_id.empty()) throw std::invalid_argument("context store feed_id must not be empty");
}

void require_append(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record) {
  require_feed(feed);
  if (record.feed_id() != feed.feed_id) {
    throw std::invalid_argument("history record of feed " + quote_text(record.feed_id()) +
                                " cannot be appended to feed " + quote_text(feed.feed_id));
  }
}

ContextStoreAppendResult decide_append(const ContextStoreHead& head, const RuntimeHistoryRecord& record,
                                       const std::optional<std::string>& expected_head) {
  // No expected head, or an empty one, means the caller expects the feed to hold no record yet.
  const bool expects_empty = !expected_head || expected_head->empty();
  const bool expectation_holds = expects_empty ? !head.record_id : head.record_id == expected_head;
  // Example: a head at sequence 4 with id X accepts a record of sequence 5 whose predecessor is X,
  // and only when the caller expected X. Any mismatch is reported as Conflict instead of being
  // thrown.
  if (!expectation_holds || record.sequence() != head.sequence + 1 || record.predecessor_id() != head.record_id) {
    return ContextStoreAppendResult::Conflict;
  }
  return ContextStoreAppendResult::Appended;
}

void require_snapshot_range(std::uint64_t from, std::uint64_t through, std::uint64_t head_sequence) {
  require_range_shape(from, through);
  // The empty range 0-0 always passes here, since 0 never exceeds the head.
  if (through > head_sequence) {
    throw std::out_of_range("history range " + std::to_string(from) + "-" + std::to_string(through) +
                            " goes past the feed's head " + std::to_string(head_sequence));
  }
}

ContextHistoryRange make_range(const ContextStoreFeed& feed, std::uint64_t from, std::uint64_t through,
                               const std::vector<std::string>& record_ids) {
  ContextHistoryRange range;
  range.owner_id = feed.owner_id;
  range.feed_id = feed.feed_id;
  range.from_sequence = from;
  range.through_sequence = through;
  range.digest = history_window_digest(feed.feed_id, from, through, record_ids);
  // Owner and feed are percent-encoded so a slash inside either cannot pass for a separator. For
  // example, owner "a b", feed "f/1" and range 2-5 give quillmar-context:a%20b/f%2F1/2-5.
  range.artifact_uri = "quillmar-context:" + percent_encoded(feed.owner_id) + "/" + percent_encoded(feed.feed_id) +
                       "/" + std::to_string(from) + "-" + std::to_string(through);
  return range;
}

void require_hydratable(const ContextHistoryRange& range) {
  require_feed(ContextStoreFeed{range.owner_id, range.feed_id});
  require_range_shape(range.from_sequence, range.through_sequence);
}

std::string hydrated_history(const ContextHistoryRange& range, const std::vector<const RuntimeHistoryRecord*>& records) {
  const std::uint64_t from = range.from_sequence;
  // Range 3-6 wants 4 records; the empty range wants none.
  const std::uint64_t wanted = is_empty_range(from, range.through_sequence) ? 0 : range.through_sequence - from + 1;
  if (records.size() < wanted) {
    // With range 3-6 and only two records, the message names 5-6 as missing.
    throw std::out_of_range("history records " + std::to_string(from + records.size()) + "-" +
                            std::to_string(range.through_sequence) + " of the range are missing");
  }
  std::vector<std::string> ids;
  ids.reserve(records.size());
  // Starts at 2 for the brackets and adds one separator per record, one more than the commas need,
  // to size the reserve.
  std::size_t size = 2;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Record i must carry sequence from + i, so a gap or a reordering stops the check before the
    // digest is computed.
    if (records[i]->sequence() != from + i) {
      throw std::runtime_error("history record " + std::to_string(from + i) + " of the range is missing");
    }
    ids.push_back(records[i]->id());
    size += records[i]->canonical_text().size() + 1;
  }
  // The digest ties the records to the range make_range recorded, so records with the right
  // sequences but different content are refused.
  if (history_window_digest(range.feed_id, from, range.through_sequence, ids) != range.digest) {
    throw std::runtime_error("history records " + std::to_string(from) + "-" + std::to_string(range.through_sequence) +
                             " do not match the range's digest");
  }
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (const auto* record : records) {
    // Only the opening bracket is present before the first record, so commas go only between
    // records.
    if (out.size() > 1) out.push_back(',');
    out += record->canonical_text();
  }
  out.push_back(']');
  return out;
}

void require_chain(std::string_view feed_id, const std::vector<const RuntimeHistoryRecord*>& records) {
  // Starts at 1 because each record is checked against the one before it; zero or one record
  // always passes.
  for (std::size_t i = 1; i < records.size(); ++i) {
    const RuntimeHistoryRecord& before = *records[i - 1];
    const RuntimeHistoryRecord& record = *records[i];
    if (record.sequence() != before.sequence() + 1 || record.predecessor_id() != before.id()) {
      damaged("history of feed " + quote_text(feed_id),
              "record " + std::to_string(record.sequence()) + " does not follow record " +
                  std::to_string(before.sequence()));
    }
  }
}

RuntimeHistoryRecord stored_history_row(std::string_view store, const ContextStoreFeed& feed,
                                        std::optional<std::int64_t> sequence, std::string_view record_id,
                                        std::string_view text) {
  // Built before the checks so each damage report names the row by its key.
  const std::string what = "history record " + (sequence ? std::to_string(*sequence) : std::string("(no sequence)")) +
                           " of feed " + quote_text(feed.feed_id) + " of owner " + quote_text(feed.owner_id);
  // A missing sequence means the stored sequence could not be read as an integer.
  if (!sequence) graph::throw_damaged(store, what, "its sequence is not an integer");
  try {
    RuntimeHistoryRecord record = RuntimeHistoryRecord::parse(text);
    if (record.id() != record_id) graph::throw_damaged(store, what, "its id does not match its content");
    // A negative stored sequence becomes a very large value under the cast, so it fails this
    // match.
    if (record.feed_id() != feed.feed_id || record.sequence() != static_cast<std::uint64_t>(*sequence))
      graph::throw_damaged(store, what, "it does not match its key");
    return record;
  } catch (const std::invalid_argument& e) {
    graph::throw_damaged(store, what, e.what());
  }
}

ContextArtifact stored_artifact(std::string_view store, std::string_view owner_id, std::string_view artifact_id,
                                std::string_view text) {
  const std::string what = "artifact " + quote_text(artifact_id) + " of owner " + quote_text(owner_id);
  try {
    ContextArtifact artifact = ContextArtifact::parse(text);
    // As with history rows, the parsed id must equal the id the artifact is stored under.
    if (artifact.id() != artifact_id) graph::throw_damaged(store, what, "its id does not match its content");
    return artifact;
  } catch (const std::invalid_argument& e) {
    graph::throw_damaged(store, what, e.what());
  }
}

}  // namespace quillmar::context_store_rules
