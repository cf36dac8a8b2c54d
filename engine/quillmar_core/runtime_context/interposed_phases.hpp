#pragma once
// The provider phases of one interposed model call. In a run they reach the run's observers (its
// listener and the engine's hook runtime) and the controller's hook runtime, once when the two
// runtimes are one; outside runs only the controller's, with the activation's owner and the
// epoch's run id, and their observational deliveries are drained before the call returns.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/chat.hpp"
#include "quillmar_core/graph/lifecycle.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar {

class HookRuntime;
class HookDeliveryQueue;
namespace graph {
struct RunContext;
}

class InterposedPhases {
 public:
  InterposedPhases(const graph::RunContext* run, std::shared_ptr<HookRuntime> hooks, std::string owner_id,
                   std::string run_id, std::shared_ptr<graph::CancelToken> cancel_token,
                   std::shared_ptr<const DispatchLineage> lineage = nullptr);

  bool observes(graph::LifecyclePhase phase) const;
  // BeforeProviderRequest's data (null when neither provider phase is observed): the provider
  // request members plus dispatch_id, assembly_receipt_id and epoch_id.
  json request_data(const CompletionParams& params, const std::string& dispatch_id,
                    const std::string& assembly_receipt_id, const std::string& epoch_id) const;
  json response_data(json request_data, const ChatCompletion& completion, bool replayed) const;

  // Throws HookBoundaryBlocked when a fail-closed hook blocks.
  asio::awaitable<void> raise(graph::LifecyclePhase phase, json data) const;
  // Outside runs: waits for the observational deliveries queued by raise.
  asio::awaitable<void> deliver_observed() const;

 private:
  const graph::RunContext* run_;
  std::shared_ptr<HookRuntime> hooks_;  // the controller's, when it is not the run's own
  std::string owner_id_;
  std::string run_id_;
  std::shared_ptr<graph::CancelToken> cancel_token_;
  std::shared_ptr<const DispatchLineage> lineage_;  // outside runs: what the call is made inside
  std::shared_ptr<HookDeliveryQueue> deliveries_;
};

}  // namespace quillmar
