/*
 * Registers the runtime-context enumerations with Python, each under its C++ name and with members
 * named as in C++. The stores and records bound alongside take or return these values. The Python
 * dispatch receipt store also checks its method results against them, so they must be registered
 * before any of those calls run.
 */
#include "quillmar_core/runtime_context/context_epoch.hpp"
#include "quillmar_core/runtime_context/context_store.hpp"
#include "quillmar_core/runtime_context/dispatch_receipt.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

void bind_runtime_context_enums(py::module_& m) {
  // There is no export_values call, so members are reached through their enum, for example
  // RuntimeTrustClass.Developer, and not as module attributes.
  py::enum_<RuntimeTrustClass>(m, "RuntimeTrustClass")
      .value("UntrustedInput", RuntimeTrustClass::UntrustedInput)
      .value("ModelOutput", RuntimeTrustClass::ModelOutput)
      .value("ToolOutput", RuntimeTrustClass::ToolOutput)
      .value("Developer", RuntimeTrustClass::Developer)
      .value("HostPolicy", RuntimeTrustClass::HostPolicy);
  py::enum_<ContextArtifactKind>(m, "ContextArtifactKind")
      .value("RawHistory", ContextArtifactKind::RawHistory)
      .value("DerivedContext", ContextArtifactKind::DerivedContext)
      .value("RequiredSkill", ContextArtifactKind::RequiredSkill)
      .value("HookOutput", ContextArtifactKind::HookOutput)
      .value("HardConstraint", ContextArtifactKind::HardConstraint);
  py::enum_<ContextPlacement>(m, "ContextPlacement")
      .value("BeforeLatestUser", ContextPlacement::BeforeLatestUser)
      .value("AfterLatestUser", ContextPlacement::AfterLatestUser);
  py::enum_<RuntimeGuaranteeProfile>(m, "RuntimeGuaranteeProfile")
      .value("Legacy", RuntimeGuaranteeProfile::Legacy)
      .value("Recorded", RuntimeGuaranteeProfile::Recorded)
      .value("Strict", RuntimeGuaranteeProfile::Strict);
  // Several result enums share member names such as AlreadyPresent and Conflict but are separate
  // Python types. Equality is strict by type, so ContextStoreAppendResult.Conflict does not equal
  // ContextArtifactPutResult.Conflict.
  py::enum_<ContextStoreAppendResult>(m, "ContextStoreAppendResult")
      .value("Appended", ContextStoreAppendResult::Appended)
      .value("AlreadyPresent", ContextStoreAppendResult::AlreadyPresent)
      .value("Conflict", ContextStoreAppendResult::Conflict);
  py::enum_<ContextArtifactPutResult>(m, "ContextArtifactPutResult")
      .value("Stored", ContextArtifactPutResult::Stored)
      .value("AlreadyPresent", ContextArtifactPutResult::AlreadyPresent)
      .value("Conflict", ContextArtifactPutResult::Conflict);
  // A Python subclass of DurableProviderDispatchReceiptStore must return a member of this exact
  // type from persist; enum_result rejects anything else, including plain ints.
  py::enum_<ProviderDispatchReceiptPutResult>(m, "ProviderDispatchReceiptPutResult")
      .value("Stored", ProviderDispatchReceiptPutResult::Stored)
      .value("AlreadyPresent", ProviderDispatchReceiptPutResult::AlreadyPresent)
      .value("Conflict", ProviderDispatchReceiptPutResult::Conflict);
  // MissingDispatch is the one member only this outcome result has; settle returns this type, and
  // a Python settle override is held to it by the same exact-type check.
  py::enum_<ProviderDispatchOutcomePutResult>(m, "ProviderDispatchOutcomePutResult")
      .value("Stored", ProviderDispatchOutcomePutResult::Stored)
      .value("AlreadyPresent", ProviderDispatchOutcomePutResult::AlreadyPresent)
      .value("Conflict", ProviderDispatchOutcomePutResult::Conflict)
      .value("MissingDispatch", ProviderDispatchOutcomePutResult::MissingDispatch);
  py::enum_<ProviderDispatchState>(m, "ProviderDispatchState")
      .value("Unavailable", ProviderDispatchState::Unavailable)
      .value("Missing", ProviderDispatchState::Missing)
      .value("AdmittedPending", ProviderDispatchState::AdmittedPending)
      .value("Succeeded", ProviderDispatchState::Succeeded)
      .value("Failed", ProviderDispatchState::Failed)
      .value("ReconciliationRequired", ProviderDispatchState::ReconciliationRequired);
}

}  // namespace quillmar::pybind
