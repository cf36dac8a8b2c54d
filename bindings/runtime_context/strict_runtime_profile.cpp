/*
 * Exposes the strict runtime profile to Python. It is built from a provider, durable context and
 * dispatch stores, a hook runtime, and token and artifact requirements. It hands out its
 * interposition controller, hooks and stores. Python callers can activate it, attach it to a graph
 * engine, or invoke a completion through its controller. Keep-alive links tie the Python objects
 * it was built from to the profile, and tie the profile to any engine or controller object that
 * reaches it.
 */
#include "module/held_objects.hpp"
#include "module/signal_watch.hpp"
#include "module/keep_alive.hpp"
#include "quillmar_core/graph/graph_engine.hpp"
#include "quillmar_core/hooks/hook_runtime.hpp"
#include "quillmar_core/runtime_context/strict_runtime_profile.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

void bind_strict_runtime_profile(py::module_& m) {
  using Profile = StrictRuntimeProfile;
  py::class_<Profile, std::shared_ptr<Profile>> cls(m, "StrictRuntimeProfile", collected_by_gc());
  cls.def(py::init([](std::shared_ptr<Provider> provider, std::shared_ptr<DurableContextStore> context_store,
                       std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store,
                       std::shared_ptr<HookRuntime> hook_runtime, std::string provider_binding_identity,
                       std::uint64_t max_input_tokens, std::vector<std::string> required_context_artifact_ids,
                       std::vector<std::string> required_skill_artifact_ids) {
             // All eight arguments are moved into one config in parameter order. Unlike the
             // controller's constructor, max_input_tokens has no default here; both id lists
             // default to empty.
             return std::make_shared<Profile>(StrictRuntimeProfileConfig{
                 std::move(provider), std::move(context_store), std::move(dispatch_store), std::move(hook_runtime),
                 std::move(provider_binding_identity), max_input_tokens, std::move(required_context_artifact_ids),
                 std::move(required_skill_artifact_ids)});
           }),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>(), py::keep_alive<1, 4>(), py::keep_alive<1, 5>(),
           py::arg("provider"), py::arg("context_store"), py::arg("dispatch_store"), py::arg("hook_runtime"),
           py::arg("provider_binding_identity"), py::arg("max_input_tokens"),
           py::arg("required_context_artifact_ids") = std::vector<std::string>{},
           py::arg("required_skill_artifact_ids") = std::vector<std::string>{});
  def_activation(cls);
  cls.def(
          "attach",
          [](py::object self, const std::shared_ptr<graph::GraphEngine>& engine) {
            // The engine object keeps the profile (and through it the Python objects it was built
            // from) alive; attaching again links once.
            keep_alive_once(py::cast(engine), self);
            // The link is made first, so the engine object already holds the profile when attach
            // runs on the native engine.
            self.cast<const Profile&>().attach(*engine);
          },
          py::arg("engine").none(false))
      .def(
          "invoke",
          [](const Profile& profile, const CompletionParams& params) {
            CompletionParams copy = params;
            // Holding the shared_ptr locally keeps the controller alive for the whole wait,
            // independent of the profile.
            std::shared_ptr<RuntimeInterpositionController> controller = profile.interposition();
            // An empty ChunkCallback is passed, because this method has no on_chunk argument,
            // unlike the controller's own invoke.
            return wait_for_engine([&] { return controller->invoke(std::move(copy), ChunkCallback{}); });
          },
          py::arg("params").none(false), "Invoke through this profile's strict context, Hook, and receipt boundary.")
      .def_property_readonly("interposition",
                             [](py::object self) {
                               // The controller's provider and stores live on through the profile.
                               py::object controller = py::cast(self.cast<const Profile&>().interposition());
                               // keep_alive_once means that reading the property repeatedly links
                               // the profile to the controller object only once.
                               keep_alive_once(controller, self);
                               return controller;
                             })
      .def_property_readonly("hooks", &Profile::hooks)
      .def_property_readonly("context_store", &Profile::context_store)
      .def_property_readonly("dispatch_store", &Profile::dispatch_store);
}

}  // namespace quillmar::pybind
