#include "quillmar_core/dispatch_lineage.hpp"

namespace quillmar {
namespace {

thread_local std::shared_ptr<const DispatchLineage> current;

}  // namespace

const DispatchLineage* find_dispatch(const std::shared_ptr<const DispatchLineage>& lineage,
                                     std::string_view dispatch_id) noexcept {
  for (const DispatchLineage* at = lineage.get(); at; at = at->outer.get())
    if (at->dispatch_id == dispatch_id) return at;
  return nullptr;
}

std::shared_ptr<const DispatchLineage> current_dispatch_lineage() { return current; }

DispatchLineageScope::DispatchLineageScope(std::shared_ptr<const DispatchLineage> lineage) noexcept {
  if (!lineage) return;
  previous_ = std::move(current);
  current = std::move(lineage);
  set_ = true;
}

DispatchLineageScope::~DispatchLineageScope() {
  if (set_) current = std::move(previous_);
}

}  // namespace quillmar
