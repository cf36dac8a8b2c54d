/*
 * Reads a history range back from a ContextStore and checks it before it is used. Each item of the
 * hydrated array is parsed, the parsed ids must reproduce the range's digest, and consecutive
 * records must chain by sequence and predecessor id.
 */
#include "quillmar_core/runtime_context/context_store.hpp"

#include <stdexcept>

#include "canonical_record.hpp"
#include "quillmar_core/runtime_context/context_store_rules.hpp"
#include "quillmar_core/runtime_context/history_window.hpp"

namespace quillmar {

std::vector<RuntimeHistoryRecord> hydrate_history_records(const ContextStore& store, const ContextHistoryRange& range) {
  const std::string text = store.hydrate_history(range);
  std::vector<RuntimeHistoryRecord> records;
  std::vector<std::string> ids;
  try {
    for (std::string_view item : ledger::split_array(text)) {
      records.push_back(RuntimeHistoryRecord::parse(item));
      ids.push_back(records.back().id());
    }
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("hydrated history is damaged: ") + e.what());
  }
  if (history_window_digest(range.feed_id, range.from_sequence, range.through_sequence, ids) != range.digest) {
    throw std::runtime_error("hydrated history does not match the range's digest");
  }
  std::vector<const RuntimeHistoryRecord*> chain;
  chain.reserve(records.size());
  // Pointers are taken only after records stops growing, so no push_back can move what they point
  // at.
  for (const auto& record : records) chain.push_back(&record);
  context_store_rules::require_chain(range.feed_id, chain);
  return records;
}

}  // namespace quillmar
