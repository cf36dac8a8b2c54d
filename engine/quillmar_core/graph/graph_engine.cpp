#include "quillmar_core/graph/graph_engine.hpp"

#include <stdexcept>

namespace quillmar::graph {

struct GraphEngine::Impl {
  CompiledGraph graph;
  NodeContext context;
  NodeCache cache;
};

namespace {
[[noreturn]] void pending(const char* what) { throw std::runtime_error(std::string(what) + " is not available yet"); }
}  // namespace

GraphEngine::GraphEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GraphEngine::~GraphEngine() = default;

std::unique_ptr<GraphEngine> GraphEngine::compile(const json&, const NodeContext&, std::shared_ptr<CheckpointStore>) {
  pending("GraphEngine::compile");
}
void GraphEngine::own_tools(std::vector<std::unique_ptr<Tool>>) {}
const std::string& GraphEngine::get_graph_name() const { return impl_->graph.name; }
const CompiledGraph& GraphEngine::graph() const { return impl_->graph; }
const NodeContext& GraphEngine::context() const { return impl_->context; }
RunResult GraphEngine::run(const RunConfig&) { pending("GraphEngine::run"); }
RunResult GraphEngine::run(const RunConfig&, const RunMetadata&) { pending("GraphEngine::run"); }
RunResult GraphEngine::run_stream(const RunConfig&, const EventCallback&) { pending("GraphEngine::run_stream"); }
RunResult GraphEngine::run_stream(const RunConfig&, const EventCallback&, const RunMetadata&) {
  pending("GraphEngine::run_stream");
}
RunResult GraphEngine::resume(const std::string&, const json&, const EventCallback&) { pending("GraphEngine::resume"); }
RunResult GraphEngine::resume_from(RunConfig, std::string, json, EventCallback, RunMetadata, RunResources) {
  pending("GraphEngine::resume_from");
}
asio::awaitable<RunResult> GraphEngine::run_async(RunConfig) { pending("GraphEngine::run_async"); }
asio::awaitable<RunResult> GraphEngine::run_stream_async(RunConfig, EventCallback) {
  pending("GraphEngine::run_stream_async");
}
asio::awaitable<RunResult> GraphEngine::resume_async(const std::string&, const json&, const EventCallback&) {
  pending("GraphEngine::resume_async");
}
std::optional<json> GraphEngine::get_state(const std::string&) { return std::nullopt; }
std::vector<Checkpoint> GraphEngine::get_state_history(const std::string&, int) { return {}; }
void GraphEngine::update_state(const std::string&, const json&, const std::string&) { pending("update_state"); }
void GraphEngine::update_state_writes(const std::string&, const std::vector<ChannelWrite>&, const std::string&) {
  pending("update_state");
}
std::string GraphEngine::fork(const std::string&, const std::string&, const std::string&) { pending("fork"); }
void GraphEngine::set_worker_count(std::size_t) {}
void GraphEngine::set_worker_count_auto() {}
std::size_t GraphEngine::worker_count() const { return 1; }
void GraphEngine::set_task_runner(std::shared_ptr<TaskRunner>) {}
void GraphEngine::set_retry_policy(const RetryPolicy&) {}
void GraphEngine::set_node_retry_policy(const std::string&, const RetryPolicy&) {}
void GraphEngine::set_node_cache_enabled(const std::string&, bool, CacheKeyPolicy) {}
void GraphEngine::clear_node_cache() { impl_->cache.clear(); }
void GraphEngine::set_node_cache_max_entries(std::size_t n) { impl_->cache.set_max_entries(n); }
const NodeCache& GraphEngine::node_cache() const { return impl_->cache; }
void GraphEngine::set_checkpoint_store(std::shared_ptr<CheckpointStore>) {}
std::shared_ptr<CheckpointStore> GraphEngine::get_checkpoint_store() const { return nullptr; }
void GraphEngine::set_store(std::shared_ptr<Store>) {}
std::shared_ptr<Store> GraphEngine::get_store() const { return nullptr; }
void GraphEngine::set_tool_gate(ToolGate) {}
void GraphEngine::set_tool_execution_controller(std::shared_ptr<ToolExecutionController>) {}
void GraphEngine::set_hook_runtime(std::shared_ptr<HookRuntime>) {}
void GraphEngine::set_runtime_interposition(std::shared_ptr<RuntimeInterpositionController>) {}
void GraphEngine::set_lifecycle_listener(std::shared_ptr<LifecycleListener>) {}

}  // namespace quillmar::graph
