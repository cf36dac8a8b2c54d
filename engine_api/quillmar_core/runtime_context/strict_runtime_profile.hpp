#pragma once
// The strict bundle of runtime interposition: durable stores, a token budget, required context and
// a mandatory hook runtime, installed on an engine in one step.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillmar_core/runtime_context/interposition_controller.hpp"

namespace quillmar {

class HookRuntime;
namespace graph {
class GraphEngine;
}

struct StrictRuntimeProfileConfig {
  std::shared_ptr<Provider> provider;
  std::shared_ptr<DurableContextStore> context_store;
  std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store;
  std::shared_ptr<HookRuntime> hook_runtime;
  std::string provider_binding_identity;
  std::uint64_t max_input_tokens = 0;
  std::vector<std::string> required_context_artifact_ids;
  std::vector<std::string> required_skill_artifact_ids;
};

class StrictRuntimeProfile {
 public:
  // std::invalid_argument for a missing part or identity, a budget of 0, or a store whose data
  // would end with it (an in-memory database).
  explicit StrictRuntimeProfile(StrictRuntimeProfileConfig config);

  // Also needs an epoch whose guarantee profile is Strict.
  void activate(std::string owner_id, ContextEpoch epoch);
  void clear();
  bool active() const;
  // Installs this profile's controller and hook runtime on `engine`, replacing earlier ones.
  void attach(graph::GraphEngine& engine) const;

  std::shared_ptr<RuntimeInterpositionController> interposition() const { return controller_; }
  std::shared_ptr<HookRuntime> hooks() const { return hooks_; }
  std::shared_ptr<DurableContextStore> context_store() const { return context_store_; }
  std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store() const { return dispatch_store_; }

 private:
  std::shared_ptr<DurableContextStore> context_store_;
  std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store_;
  std::shared_ptr<HookRuntime> hooks_;
  std::shared_ptr<RuntimeInterpositionController> controller_;
};

}  // namespace quillmar
