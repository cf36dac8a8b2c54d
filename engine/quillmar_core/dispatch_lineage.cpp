#include "quillmar_core/dispatch_lineage.hpp"

namespace quillmar {
namespace {

// The innermost scope's lineage, held by that scope: a thread-local object with a destructor would
// register it at the thread's first use, which ends the process when that cannot allocate.
thread_local const std::shared_ptr<const DispatchLineage>* current = nullptr;

}  // namespace

const DispatchLineage* find_dispatch(const std::shared_ptr<const DispatchLineage>& lineage,
                                     std::string_view dispatch_id) noexcept {
  for (const DispatchLineage* at = lineage.get(); at; at = at->outer.get())
    if (at->dispatch_id == dispatch_id) return at;
  return nullptr;
}

std::shared_ptr<const DispatchLineage> current_dispatch_lineage() {
  return current != nullptr ? *current : nullptr;
}

DispatchLineageScope::DispatchLineageScope(std::shared_ptr<const DispatchLineage> lineage) noexcept
    : lineage_(std::move(lineage)) {
  if (!lineage_) return;
  previous_ = current;
  current = &lineage_;
  set_ = true;
}

DispatchLineageScope::~DispatchLineageScope() {
  if (set_) current = previous_;
}

}  // namespace quillmar
