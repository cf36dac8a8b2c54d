#pragma once
// A list of artifacts found by id in logarithmic time.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/runtime_context/context_artifact.hpp"
#include "quillmar_core/text_lookup.hpp"

namespace quillmar {

// Refers to `artifacts`, which must outlive it and stay unchanged.
class ArtifactsById {
 public:
  explicit ArtifactsById(const std::vector<ContextArtifact>& artifacts)
      : artifacts_(artifacts), index_(artifacts.size(), IdAt{artifacts}) {}

  // The first of the artifacts with this id, or null.
  const ContextArtifact* find(std::string_view id) const {
    const std::size_t found = index_.find(id, IdAt{artifacts_});
    return found == text_lookup::npos ? nullptr : &artifacts_[found];
  }

 private:
  struct IdAt {
    const std::vector<ContextArtifact>& artifacts;
    const std::string& operator()(std::size_t position) const { return artifacts[position].id(); }
  };

  const std::vector<ContextArtifact>& artifacts_;
  text_lookup::TextIndex index_;
};

}  // namespace quillmar
