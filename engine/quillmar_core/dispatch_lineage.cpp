/*
 * Keeps a chain of lineage links, each holding its outer link, and walks it innermost first to
 * find a dispatch id, the places a holder holds, or the nearest run stop token. holding_place adds
 * a link unless the same holder already holds the place and no stop token is given.
 * DispatchLineageScope makes a lineage the thread's current one for its lifetime and restores the
 * previous one when it ends, so scopes must end in the reverse order of their creation.
 * current_dispatch_lineage reads whatever the innermost live scope set.
 */
#include "quillmar_core/dispatch_lineage.hpp"

namespace quillmar {
namespace {

// The innermost scope's lineage, held by that scope: a thread-local object with a destructor would
// register it at the thread's first use, which ends the process when that cannot allocate.
thread_local const std::shared_ptr<const DispatchLineage>* current = nullptr;

}  // namespace

// Only links without a holder are dispatch links: a place link is skipped even when its
// dispatch_id matches.
const DispatchLineage* find_dispatch(const std::shared_ptr<const DispatchLineage>& lineage,
                                     std::string_view dispatch_id) noexcept {
  for (const DispatchLineage* at = lineage.get(); at; at = at->outer.get())
    if (!at->holder && at->dispatch_id == dispatch_id) return at;
  return nullptr;
}

bool holds_place(const std::shared_ptr<const DispatchLineage>& lineage, const void* holder,
                 std::string_view place) noexcept {
  // A null holder never matches, so it holds no place even on links whose holder is null.
  for (const DispatchLineage* at = lineage.get(); at; at = at->outer.get())
    if (at->holder.get() == holder && holder && at->place == place) return true;
  return false;
}

std::size_t places_held(const std::shared_ptr<const DispatchLineage>& lineage, const void* holder) noexcept {
  std::size_t held = 0;
  // A place that was pushed twice for one holder, as happens when a run stop token forces a new
  // link, counts twice.
  for (const DispatchLineage* at = lineage.get(); at; at = at->outer.get())
    if (holder && at->holder.get() == holder) ++held;
  return held;
}

std::shared_ptr<const DispatchLineage> holding_place(std::shared_ptr<const DispatchLineage> lineage,
                                                     std::shared_ptr<const void> holder, std::string place,
                                                     std::shared_ptr<graph::CancelToken> run_stop) {
  // Reuses the lineage unchanged when the place is already held, so re-entering it does not grow
  // the chain; a stop token always gets its own link so that enclosing_run_stop finds it
  // innermost.
  if (!run_stop && holds_place(lineage, holder.get(), place)) return lineage;
  auto link = std::make_shared<DispatchLineage>();
  link->outer = std::move(lineage);
  link->holder = std::move(holder);
  link->place = std::move(place);
  link->run_stop = std::move(run_stop);
  return link;
}

std::shared_ptr<graph::CancelToken> enclosing_run_stop(const std::shared_ptr<const DispatchLineage>& lineage) noexcept {
  for (const DispatchLineage* at = lineage.get(); at; at = at->outer.get())
    if (at->run_stop) return at->run_stop;
  return nullptr;
}

std::shared_ptr<const DispatchLineage> current_dispatch_lineage() {
  // `current` points at the live scope's lineage_, and copying the shared pointer lets the result
  // outlive that scope.
  return current != nullptr ? *current : nullptr;
}

DispatchLineageScope::DispatchLineageScope(std::shared_ptr<const DispatchLineage> lineage) noexcept
    : lineage_(std::move(lineage)) {
  // A null lineage leaves the outer lineage current, and set_ stays false so the destructor
  // restores nothing.
  if (!lineage_) return;
  previous_ = current;
  current = &lineage_;
  set_ = true;
}

DispatchLineageScope::~DispatchLineageScope() {
  if (set_) current = previous_;
}

}  // namespace quillmar
