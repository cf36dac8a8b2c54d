#pragma once
// The controlled model dispatches a piece of work runs inside, innermost first. A provider that
// serves a dispatch may start runs and calls of its own (the same agent, through the same
// controller): what they do is part of that dispatch, so none of it may wait for that dispatch, or
// for one it runs inside, to land.
#include <memory>
#include <string>
#include <string_view>

namespace quillmar {

struct DispatchLineage {
  std::string dispatch_id;
  std::string turn;  // the request digest of the dispatch's model turn
  std::shared_ptr<const DispatchLineage> outer;  // the dispatch this one runs inside; null: none
};

// The dispatch of `lineage` (itself or one it runs inside) with id `dispatch_id`; null when none is.
const DispatchLineage* find_dispatch(const std::shared_ptr<const DispatchLineage>& lineage,
                                     std::string_view dispatch_id) noexcept;

// The lineage of the work the calling thread does for a host's callback (a Python provider, node or
// tool that the engine called with one); null outside.
std::shared_ptr<const DispatchLineage> current_dispatch_lineage();

// Makes `lineage` the calling thread's while it lives (a null one keeps the enclosing one); the
// previous one comes back. Never alive across a suspension.
class DispatchLineageScope {
 public:
  explicit DispatchLineageScope(std::shared_ptr<const DispatchLineage> lineage) noexcept;
  ~DispatchLineageScope();
  DispatchLineageScope(const DispatchLineageScope&) = delete;
  DispatchLineageScope& operator=(const DispatchLineageScope&) = delete;

 private:
  std::shared_ptr<const DispatchLineage> lineage_;
  const std::shared_ptr<const DispatchLineage>* previous_ = nullptr;
  bool set_ = false;
};

}  // namespace quillmar
