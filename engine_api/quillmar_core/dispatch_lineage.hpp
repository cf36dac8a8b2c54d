#pragma once
// The controlled model dispatches a piece of work runs inside, innermost first, and the places it
// holds while it runs (a worker pool whose threads run its run's tasks, a tool's turn). A provider
// that serves a dispatch, or a tool that holds its turn, may start runs and calls of its own (the
// same agent, through the same controller): what they do is part of that dispatch or call, so none
// of it may wait for that dispatch to land, or for a place its own tree holds.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quillmar {
namespace graph {
class CancelToken;
}

struct DispatchLineage {
  std::string dispatch_id;
  std::string turn;  // the request digest of the dispatch's model turn
  std::shared_ptr<const DispatchLineage> outer;  // the dispatch this one runs inside; null: none
  // Set on a link for a place held instead of a dispatch: the object holding the place (kept alive,
  // so that its address names it for as long as the link lives) and which place of it.
  std::shared_ptr<const void> holder;
  std::string place;
  // Set on the link a run's tasks hold: what stops that run. A run its work starts (from a node's,
  // tool's or provider's code) stops with it.
  std::shared_ptr<graph::CancelToken> run_stop;
};

// The dispatch of `lineage` (itself or one it runs inside) with id `dispatch_id`; null when none is.
const DispatchLineage* find_dispatch(const std::shared_ptr<const DispatchLineage>& lineage,
                                     std::string_view dispatch_id) noexcept;

// Whether work of `lineage` holds `place` of `holder`.
bool holds_place(const std::shared_ptr<const DispatchLineage>& lineage, const void* holder,
                 std::string_view place) noexcept;

// How many places of `holder` work of `lineage` holds.
std::size_t places_held(const std::shared_ptr<const DispatchLineage>& lineage, const void* holder) noexcept;

// `lineage` with `place` of `holder` held inside it (`lineage` itself when it holds it already and
// no `run_stop` is given), by the run `run_stop` stops when one is.
std::shared_ptr<const DispatchLineage> holding_place(std::shared_ptr<const DispatchLineage> lineage,
                                                     std::shared_ptr<const void> holder, std::string place,
                                                     std::shared_ptr<graph::CancelToken> run_stop = nullptr);

// What stops the innermost run whose work `lineage` is part of; null when none is known.
std::shared_ptr<graph::CancelToken> enclosing_run_stop(const std::shared_ptr<const DispatchLineage>& lineage) noexcept;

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
