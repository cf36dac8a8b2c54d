#pragma once
// A context store kept in process memory, behind one mutex.
#include <cstddef>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmar_core/keyed_hash.hpp"
#include "quillmar_core/runtime_context/context_store.hpp"
#include "quillmar_core/fork_gate.hpp"

namespace quillmar {

class InMemoryContextStore : public ContextStore {
 public:
  InMemoryContextStore() = default;

  ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                          const std::optional<std::string>& expected_head) override;
  ContextStoreHead history_head(const ContextStoreFeed& feed) const override;
  ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                       std::uint64_t through_sequence) const override;
  std::string hydrate_history(const ContextHistoryRange& range) const override;
  ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) override;
  std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) const override;

 private:
  using Key = std::pair<std::string, std::string>;  // (owner, feed) or (owner, artifact id)
  // Not noexcept: the table then keeps each entry's hash, so a lookup reads only the keys whose
  // hash matches.
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      const std::uint64_t owner = keyed_hash(key.first);
      return static_cast<std::size_t>(owner ^ (keyed_hash(key.second) + 0x9E3779B97F4A7C15ull + (owner << 6) + (owner >> 2)));
    }
  };

  const std::vector<RuntimeHistoryRecord>* feed_records(const std::string& owner_id,
                                                        const std::string& feed_id) const;

  mutable ForkSafeMutex mutex_;
  std::map<Key, std::vector<RuntimeHistoryRecord>> feeds_;
  std::unordered_map<Key, ContextArtifact, KeyHash> artifacts_;  // found by id in constant time
};

}  // namespace quillmar
