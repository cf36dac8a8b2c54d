/*
 * Builds a runtime profile that checks its config before use. The config must give a provider, a
 * non-ephemeral context store and dispatch store, a hook runtime, a non-empty binding identity and
 * a positive token budget. The constructor checks these first, keeps shared handles to the stores
 * and hooks, and then builds a controller that refuses direct model calls. activate accepts only
 * epochs with the Strict guarantee profile, and attach hands the controller and hooks to a
 * GraphEngine. Each refusal throws std::invalid_argument prefixed "strict runtime profile: ".
 */
#include "quillmar_core/runtime_context/strict_runtime_profile.hpp"

#include <stdexcept>

#include "quillmar_core/graph/graph_engine.hpp"

namespace quillmar {
namespace {

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument("strict runtime profile: " + why); }

// Checks the config and hands it back, so the members can be initialised from it.
StrictRuntimeProfileConfig checked(StrictRuntimeProfileConfig config) {
  // The null checks come before the ephemeral() calls further down, so those calls never run on a
  // missing store.
  if (!config.provider) refuse("a provider is required");
  if (!config.context_store) refuse("a durable context store is required");
  if (!config.dispatch_store) refuse("a durable dispatch receipt store is required");
  if (!config.hook_runtime) refuse("a hook runtime is required");
  if (config.provider_binding_identity.empty()) refuse("provider_binding_identity must not be empty");
  if (config.max_input_tokens == 0) refuse("max_input_tokens must be positive");
  if (config.context_store->ephemeral()) refuse("the context store is an in-memory database, which is not durable");
  if (config.dispatch_store->ephemeral())
    refuse("the dispatch receipt store is an in-memory database, which is not durable");
  return config;
}

// Moves the provider, identity and artifact id lists out of config, so those members are empty
// afterwards. The stores and the hook runtime are copied, because the profile keeps them as well.
std::shared_ptr<RuntimeInterpositionController> make_controller(StrictRuntimeProfileConfig& config) {
  RuntimeContextRequirements requirements;
  requirements.required_artifact_ids = std::move(config.required_context_artifact_ids);
  requirements.required_skill_artifact_ids = std::move(config.required_skill_artifact_ids);
  auto controller = std::make_shared<RuntimeInterpositionController>(
      std::move(config.provider), config.context_store, config.dispatch_store,
      std::move(config.provider_binding_identity), config.max_input_tokens, std::move(requirements));
  controller->set_hook_runtime(config.hook_runtime);
  controller->refuse_direct_model_calls();
  return controller;
}

}  // namespace

StrictRuntimeProfile::StrictRuntimeProfile(StrictRuntimeProfileConfig config) {
  // checked takes the config by value and returns it, so the config is reassigned with what
  // passed.
  config = checked(std::move(config));
  context_store_ = config.context_store;
  dispatch_store_ = config.dispatch_store;
  hooks_ = config.hook_runtime;
  // Runs last because it moves members out of config, after the stores and hooks have been copied.
  controller_ = make_controller(config);
}

void StrictRuntimeProfile::activate(std::string owner_id, ContextEpoch epoch) {
  // The check comes before the controller is activated, so a non-Strict epoch never reaches it.
  if (epoch.guarantee_profile() != RuntimeGuaranteeProfile::Strict)
    refuse("context epoch " + epoch.id() + " does not have the Strict guarantee profile");
  controller_->activate(std::move(owner_id), std::move(epoch));
}

void StrictRuntimeProfile::clear() { controller_->clear(); }

bool StrictRuntimeProfile::active() const { return controller_->active(); }

void StrictRuntimeProfile::attach(graph::GraphEngine& engine) const {
  engine.set_runtime_interposition(controller_);
  engine.set_hook_runtime(hooks_);
}

}  // namespace quillmar
