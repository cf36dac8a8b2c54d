#pragma once
// Routes model calls through the runtime-context layer: each call is assembled from the active
// context epoch, journaled as a controlled dispatch under an id derived from the turn, and observed
// by the provider phases of lifecycle hooks. A turn that was settled before is replayed, not resent.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillmar_core/provider.hpp"
#include "quillmar_core/runtime_context/context_epoch.hpp"
#include "quillmar_core/runtime_context/context_store.hpp"
#include "quillmar_core/runtime_context/controlled_provider.hpp"
#include "quillmar_core/runtime_context/dispatch_receipt_store.hpp"
#include "quillmar_core/runtime_context/turn_assembler.hpp"

namespace quillmar {

class HookRuntime;
class DispatchFlights;
namespace graph {
struct RunContext;
}

// Attempts of one turn that a dispatch id is derived for before the controller gives up.
inline constexpr std::uint64_t kMaxDispatchAttempts = 64;

// The dispatch id of attempt `attempt` of a turn: the canonical digest of {"record": "dispatch_key",
// "v": 1, owner_id, epoch_id, thread_id, request_digest, attempt}.
std::string dispatch_key_digest(const std::string& owner_id, const std::string& epoch_id, const std::string& thread_id,
                                const std::string& request_digest, std::uint64_t attempt);

// A completion and whether it was replayed from the receipt store rather than requested anew.
struct InterposedCompletion {
  ChatCompletion completion;
  bool replayed = false;
};

class RuntimeInterpositionController;

// One activation of a controller: the owner and epoch it serves, and what the epoch names once a
// call has read it (the ledger does not change). A run keeps the activation in force when it was
// called and is served by it to its end.
struct InterpositionActivation {
  InterpositionActivation(const RuntimeInterpositionController* by, std::string owner, ContextEpoch bound)
      : controller(by), owner_id(std::move(owner)), epoch(std::move(bound)) {}
  const RuntimeInterpositionController* controller;  // the one it activated
  std::string owner_id;
  ContextEpoch epoch;
  mutable std::mutex mutex;
  mutable std::shared_ptr<const EpochContext> context;
};

// Thread-safe: the activation (a run's own, else the one in force) and the hook runtime are read
// once at the start of each call; no lock is held across store, provider or hook calls.
class RuntimeInterpositionController {
 public:
  // std::invalid_argument for an empty provider, store or identity, or a receipt store that cannot
  // keep outcomes. A budget of 0 means no limit.
  RuntimeInterpositionController(std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
                                 std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
                                 std::string provider_binding_identity, std::uint64_t max_input_tokens,
                                 std::vector<std::string> static_required_skill_artifact_ids);
  RuntimeInterpositionController(std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
                                 std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
                                 std::string provider_binding_identity, std::uint64_t max_input_tokens,
                                 RuntimeContextRequirements requirements);

  // Binds later calls to an owner and an epoch (replacing an earlier activation).
  // std::invalid_argument for an empty owner or a required artifact the epoch does not name.
  void activate(std::string owner_id, ContextEpoch epoch);
  void clear();
  bool active() const;
  // The owner the controller is activated for; "" when it is not active. A run that names no owner
  // and continues no owned thread belongs to the owner of the activation in force when it is called.
  std::string activated_owner() const;
  // The activation in force now; null when the controller is not active.
  std::shared_ptr<const InterpositionActivation> activation() const;
  // The hook runtime whose provider phases observe this controller's calls; null: none.
  void set_hook_runtime(std::shared_ptr<HookRuntime> runtime);
  // From then on, a run that uses this controller makes every model call through it: a built-in
  // node that would call its own provider fails instead (graph::BoundaryError). A strict profile's
  // controller does this.
  void refuse_direct_model_calls() noexcept { refuses_direct_calls_.store(true); }
  bool refuses_direct_model_calls() const noexcept { return refuses_direct_calls_.load(); }

  // One call outside a run, on the calling thread: assembles the turn, derives its dispatch id,
  // raises BeforeProviderRequest, dispatches (streaming when `on_chunk` is set) or replays the
  // settled answer, and raises AfterProviderResponse. std::runtime_error when not active; a
  // ReconciliationRequired attempt under a Strict epoch is a std::runtime_error too.
  ChatCompletion invoke(CompletionParams params, ChunkCallback on_chunk);
  // The same for a model node inside a run: the thread id joins the dispatch key, and the phases go
  // to the run's observers as well as to this controller's hook runtime (once when they are one).
  // A run called while this controller was active (graph::RunContext::served_activation) is served
  // by that activation, its owner's epoch and ledger, whatever the controller was activated for
  // since. Any other run is served by the activation in force, and only as the run's owner
  // (graph::RunContext::owner_scope, fixed when the run started): a run of another owner, or of
  // none, is refused before anything else (graph::BoundaryError).
  asio::awaitable<InterposedCompletion> invoke(const graph::RunContext& run, CompletionParams params,
                                               ChunkCallback on_chunk);

  const RuntimeContextRequirements& requirements() const noexcept { return assembler_.requirements(); }

 private:
  using Activation = InterpositionActivation;
  struct CallState {
    std::shared_ptr<const Activation> activation;
    std::shared_ptr<HookRuntime> hooks;
  };
  struct OpenAttempt {
    std::string dispatch_id;
    std::optional<ProviderDispatchOutcomeReceipt> settled;
  };
  // An attempt of a turn's stored-order form, and that form of the turn.
  struct EarlierAttempt {
    OpenAttempt open;
    RuntimeTurn turn;
  };

  CallState snapshot() const;
  // Empty only for the StoredOrder form, when the check for it found no attempt open.
  std::optional<OpenAttempt> first_open_attempt(const Activation& activation, const graph::RunContext* run,
                                                const std::string& request_digest, TurnForm form) const;
  std::optional<EarlierAttempt> stored_order_attempt(const Activation& activation, const EpochContext& context,
                                                     const graph::RunContext* run, CompletionRequest request,
                                                     const std::string& request_digest) const;
  std::shared_ptr<const EpochContext> epoch_context(const Activation& activation) const;
  asio::awaitable<InterposedCompletion> run_call(const graph::RunContext* run, CompletionParams params,
                                                 ChunkCallback on_chunk);

  std::shared_ptr<ContextStore> context_store_;
  ControlledProvider dispatcher_;
  RuntimeTurnAssembler assembler_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Activation> activation_;
  std::shared_ptr<HookRuntime> hooks_;
  std::atomic<bool> refuses_direct_calls_{false};
  std::shared_ptr<DispatchFlights> flights_;  // the dispatches its calls have in flight
};

}  // namespace quillmar
