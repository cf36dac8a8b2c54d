#pragma once
// A context store kept in process memory, behind one mutex.
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "quillmar_core/runtime_context/context_store.hpp"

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

  const std::vector<RuntimeHistoryRecord>* feed_records(const std::string& owner_id,
                                                        const std::string& feed_id) const;

  mutable std::mutex mutex_;
  std::map<Key, std::vector<RuntimeHistoryRecord>> feeds_;
  std::map<Key, ContextArtifact> artifacts_;
};

}  // namespace quillmar
