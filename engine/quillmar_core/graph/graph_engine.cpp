#include "quillmar_core/graph/graph_engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "graph/engine_impl.hpp"
#include "graph/nodes/node_support.hpp"
#include "graph/run_loop.hpp"
#include "graph/run_owner.hpp"
#include "graph/waiting_tool_calls.hpp"
#include "graph/step_logic.hpp"
#include "graph/store_calls.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/dispatch_lineage.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/linked_cancel_token.hpp"
#include "quillmar_core/pool_size.hpp"
#include "quillmar_core/thread_pool.hpp"
#include "quillmar_core/wait_watch.hpp"
#include "quillmar_core/graph/checkpoint_checks.hpp"
#include "quillmar_core/graph/graph_compiler.hpp"
#include "quillmar_core/graph/graph_validator.hpp"
#include "quillmar_core/graph/node_factory.hpp"
#include "quillmar_core/graph/nodes/builtin_nodes.hpp"
#include "quillmar_core/graph/worker_pool.hpp"
#include "quillmar_core/runtime_context/interposition_controller.hpp"

namespace quillmar::graph {
namespace {

// Drives a run to completion on the calling thread, which the thread's wait watch may stop.
RunResult run_to_completion(asio::awaitable<RunResult> (*start)(GraphEngine::Impl&, RunRequest),
                            GraphEngine::Impl& impl, RunRequest request) {
  prepare_thread_locals();  // the caller's thread may be new to the engine
  request.watch_stop = current_wait_stop_token();
  request.watch_takes_signals = request.watch_stop && current_wait_watch()->takes_signals();
  asio::io_context io;
  std::optional<RunResult> result;
  std::exception_ptr failure;
  asio::co_spawn(io, start(impl, std::move(request)), [&](std::exception_ptr e, RunResult r) {
    failure = e;
    if (!e) result = std::move(r);
  });
  run_watched(io);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

RunRequest fresh_request(const RunConfig& config, const RunMetadata& metadata, EventCallback on_event) {
  RunRequest request;
  request.dispatch_lineage = current_dispatch_lineage();
  request.config = config;
  request.metadata = metadata;
  request.on_event = std::move(on_event);
  return request;
}

RunRequest resume_request(const std::string& thread_id, const json& value, EventCallback on_event) {
  RunRequest request;
  request.dispatch_lineage = current_dispatch_lineage();
  request.kind = RunRequest::Kind::Resume;
  request.config.thread_id = thread_id;
  request.resume_value = value;
  request.on_event = std::move(on_event);
  return request;
}

// An asynchronous run's request, with what the run reads from the engine read now, at its call.
RunRequest async_request(const GraphEngine::Impl& impl, RunRequest request) {
  request.shared_thread = true;
  request.settings = impl.snapshot();
  const auto& services = request.settings->services;
  if (services && services->runtime_interposition)
    request.served_activation = services->runtime_interposition->activation();
  return request;
}

// Copy-on-write: runs in flight keep the services they started with. What is replaced is released
// after the lock, since it may hold host objects whose release calls out.
void mutate_services(GraphEngine::Impl& impl, const std::function<void(RunServices&)>& change) {
  std::shared_ptr<const RunServices> old;
  std::lock_guard lock(impl.mutex);
  auto services = impl.settings.services ? std::make_shared<RunServices>(*impl.settings.services)
                                         : std::make_shared<RunServices>();
  change(*services);
  old = std::exchange(impl.settings.services, std::move(services));
}

// Tasks that had finished at `from`'s step stay finished at `to`, which continues the same step:
// filed under `to` before it is saved (a save that fails leaves them under no checkpoint), so a `to`
// that is saved carries them. Returns whether there were any.
bool copy_pending_writes(CheckpointStore& store, const Checkpoint& from, const Checkpoint& to, const WriteFence& fence) {
  std::vector<PendingWrite> filed = store.get_writes(from.thread_id, from.id);
  for (PendingWrite write : filed) {
    write.task_id = to.id + "/" + write.task_path;
    store.put_writes_fenced(to.thread_id, to.id, write, fence);
  }
  return !filed.empty();
}

// Clears the writes filed under `checkpoint_id`, which a checkpoint saved after it superseded:
// cleanup that never fails the call that saved it (writes it leaves stay with that checkpoint,
// whose step they describe).
void drop_writes(CheckpointStore& store, const std::string& thread_id, const std::string& checkpoint_id) {
  try {
    store.clear_writes(thread_id, checkpoint_id);
  } catch (const std::exception&) {
  }
}

// Runs `work`, naming `operation` in the error of a fenced write that found its thread changed.
template <class Work>
auto as_operation(const char* operation, Work&& work) {
  try {
    return work();
  } catch (const ThreadChangedError& changed) {
    throw std::runtime_error(std::string(operation) + ": " + changed.what());
  }
}

std::shared_ptr<CheckpointStore> require_store(const GraphEngine::Impl& impl, const char* operation) {
  auto store = impl.snapshot().checkpoint_store;
  if (!store)
    throw std::runtime_error(std::string(operation) + ": the engine has no checkpoint store; call set_checkpoint_store first");
  return store;
}

// Runs and state updates that append to one thread of one checkpoint store never overlap, whichever
// engine makes them: a second one is refused while the first is in progress, so the thread's history
// stays a chain. The claim is kept in this process and, for stores whose data others can reach
// (another process, another store object over the same database), in the store as well. Without a
// store nothing is appended and nothing is claimed.
class ThreadClaim {
 public:
  // Claims the thread in this process; hold_in_store or hold_in_store_async adds the store's claim.
  ThreadClaim(CheckpointStore* store, std::string thread_id, const char* operation) : operation_(operation) {
    if (!store) return;
    {
      std::lock_guard lock(mutex());
      if (!claimed().emplace(store, thread_id).second)
        throw std::runtime_error(std::string(operation) + ": " + ThreadBusyError(thread_id).what());
    }
    key_ = {store, std::move(thread_id)};
    store_ = store;
  }
  ~ThreadClaim() {
    lease_.reset();
    release();
  }
  ThreadClaim(const ThreadClaim&) = delete;
  ThreadClaim& operator=(const ThreadClaim&) = delete;

  void hold_in_store() {
    if (!key_.first) return;
    try {
      lease_ = store_->claim_thread(key_.second);
    } catch (...) {
      refused(std::current_exception());
    }
  }

  // The store's lease; null when the store gave none (its data is the claiming object's alone).
  const ThreadLease* lease() const noexcept { return lease_.get(); }

  // The store's claim of a run, whose stop (`run`) ends the store's waits.
  asio::awaitable<void> hold_in_store_async(const RunContext& run) {
    if (!key_.first) co_return;
    std::exception_ptr failure;
    try {
      lease_ = co_await await_store(run, [&] { return store_->claim_thread_async(key_.second); });
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) refused(failure);
  }

 private:
  using Key = std::pair<const CheckpointStore*, std::string>;
  // Guarded inside the fork gate. A forked child starts with no claim: the parent's runs go on only
  // there (the set is emptied on the child's first use).
  struct Claims {
    ForkSafeMutex mutex;
    std::set<Key> keys;
    std::uint64_t generation = fork_generation();
  };
  static Claims& claims() {
    static Claims* const made = new Claims();  // never destroyed: runs may end around static destruction
    return *made;
  }
  // The claims of this process; needs the mutex.
  static std::set<Key>& claimed() {
    Claims& all = claims();
    if (all.generation != fork_generation()) {
      all.keys.clear();
      all.generation = fork_generation();
    }
    return all.keys;
  }
  static ForkSafeMutex& mutex() { return claims().mutex; }
  // The store's claim failed: the in-process claim goes too, and a busy thread is reported as here.
  [[noreturn]] void refused(std::exception_ptr failure) {
    release();
    try {
      std::rethrow_exception(failure);
    } catch (const ThreadBusyError& busy) {
      throw std::runtime_error(std::string(operation_) + ": " + busy.what());
    }
  }
  void release() noexcept {
    if (!key_.first) return;
    std::lock_guard lock(mutex());
    claimed().erase(key_);
    key_.first = nullptr;
  }
  const char* operation_;
  CheckpointStore* store_ = nullptr;
  Key key_{nullptr, {}};
  std::unique_ptr<ThreadLease> lease_;
};

// A run that holds its thread's claim from start to end. resume_from without a thread id runs on
// the thread of its checkpoint.
asio::awaitable<RunResult> claimed_run(GraphEngine::Impl& impl, RunRequest request) {
  auto store = settings_of(impl, request).checkpoint_store;
  // The run's stop, as the store calls made before its loop starts see it.
  LinkedCancelToken stop({request.config.cancel_token, request.resources.stop_token, request.watch_stop},
                         request.metadata.deadline);
  RunContext run;
  run.cancel_token = stop.token();
  run.given_cancel_token = request.config.cancel_token;
  run.deadline = request.metadata.deadline;
  if (store && request.kind == RunRequest::Kind::ResumeFrom && request.config.thread_id.empty()) {
    auto exact = co_await await_store(run, [&] { return store->load_by_id_async(request.checkpoint_id); });
    if (exact) request.config.thread_id = exact->thread_id;
  }
  const char* operation = operation_name(request);
  ThreadClaim claim(store.get(), request.config.thread_id, operation);
  co_await claim.hold_in_store_async(run);
  WriteFence fence{{}, claim.lease()};
  if (store) request.fence = &fence;
  try {
    co_return co_await execute_run(impl, std::move(request));
  } catch (const ThreadChangedError& changed) {
    throw std::runtime_error(std::string(operation) + ": " + changed.what());
  }
}

}  // namespace

GraphEngine::GraphEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GraphEngine::~GraphEngine() = default;

void GraphEngine::own_tools(std::vector<std::unique_ptr<Tool>> tools) {
  std::lock_guard lock(impl_->mutex);
  for (auto& tool : tools) impl_->owned_tools.push_back(std::move(tool));
}

const std::string& GraphEngine::get_graph_name() const { return impl_->graph.name; }
const CompiledGraph& GraphEngine::graph() const { return impl_->graph; }
const NodeContext& GraphEngine::context() const { return impl_->context; }

// ---- runs ---------------------------------------------------------------------------------------

RunResult GraphEngine::run(const RunConfig& config) { return run(config, RunMetadata{}); }

RunResult GraphEngine::run(const RunConfig& config, const RunMetadata& metadata) {
  return run_to_completion(claimed_run, *impl_, fresh_request(config, metadata, {}));
}

RunResult GraphEngine::run_stream(const RunConfig& config, const EventCallback& on_event) {
  return run_stream(config, on_event, RunMetadata{});
}

RunResult GraphEngine::run_stream(const RunConfig& config, const EventCallback& on_event, const RunMetadata& metadata) {
  return run_to_completion(claimed_run, *impl_, fresh_request(config, metadata, on_event));
}

RunResult GraphEngine::run_stream(const RunConfig& config, const EventCallback& on_event, const RunMetadata& metadata,
                                  RunResources resources) {
  RunRequest request = fresh_request(config, metadata, on_event);
  request.resources = std::move(resources);
  return run_to_completion(execute_run, *impl_, std::move(request));
}

RunResult GraphEngine::resume(const std::string& thread_id, const json& resume_value, const EventCallback& on_event) {
  return run_to_completion(claimed_run, *impl_, resume_request(thread_id, resume_value, on_event));
}

RunResult GraphEngine::resume_from(RunConfig config, std::string checkpoint_id, json resume_value,
                                   EventCallback on_event, RunMetadata metadata, RunResources resources) {
  RunRequest request = fresh_request(config, metadata, std::move(on_event));
  request.kind = RunRequest::Kind::ResumeFrom;
  request.checkpoint_id = std::move(checkpoint_id);
  request.resume_value = std::move(resume_value);
  request.resources = std::move(resources);
  return run_to_completion(claimed_run, *impl_, std::move(request));
}

// The asynchronous runs share the caller's I/O thread with every other run spawned there. They are
// not coroutines themselves: what the run reads from the engine is read here, when it is called, and
// the coroutine that runs it later gets the request.
asio::awaitable<RunResult> GraphEngine::run_async(RunConfig config) {
  return claimed_run(*impl_, async_request(*impl_, fresh_request(config, RunMetadata{}, {})));
}

asio::awaitable<RunResult> GraphEngine::run_stream_async(RunConfig config, EventCallback on_event) {
  return claimed_run(*impl_, async_request(*impl_, fresh_request(config, RunMetadata{}, std::move(on_event))));
}

asio::awaitable<RunResult> GraphEngine::run_async(RunConfig config, RunMetadata metadata, EventCallback on_event,
                                                 RunResources resources) {
  RunRequest request = fresh_request(config, metadata, std::move(on_event));
  request.resources = std::move(resources);
  return claimed_run(*impl_, async_request(*impl_, std::move(request)));
}

asio::awaitable<RunResult> GraphEngine::resume_async(const std::string& thread_id, const json& resume_value,
                                                     const EventCallback& on_event) {
  return claimed_run(*impl_, async_request(*impl_, resume_request(thread_id, resume_value, on_event)));
}

std::shared_ptr<void> GraphEngine::lend_thread_for_run(const std::shared_ptr<const DispatchLineage>& lineage) const {
  const std::shared_ptr<TaskRunner> runner = impl_->snapshot().task_runner;
  if (!runner || !holds_place(lineage, runner.get(), kTaskRunnerPlace)) return nullptr;
  return runner->lend_thread();
}

// ---- thread state -------------------------------------------------------------------------------

std::optional<json> GraphEngine::get_state(const std::string& thread_id) {
  auto store = impl_->snapshot().checkpoint_store;
  if (!store) return std::nullopt;
  auto latest = store->load_latest(thread_id);
  if (!latest) return std::nullopt;
  ChannelTable table = channels_from_checkpoint(impl_->graph, *latest);
  return take_state_json(table);
}

std::vector<Checkpoint> GraphEngine::get_state_history(const std::string& thread_id, int limit) {
  auto store = impl_->snapshot().checkpoint_store;
  if (!store) return {};
  return store->list(thread_id, limit);
}

void GraphEngine::update_state(const std::string& thread_id, const json& values, const std::string& as_node) {
  if (!values.is_object()) throw std::invalid_argument("update_state: values must be an object {channel: value}");
  std::vector<ChannelWrite> writes;
  for (const auto& [channel, value] : values.items()) writes.push_back(ChannelWrite{channel, value, ChannelWrite::REDUCE});
  update_state_writes(thread_id, writes, as_node);
}

void GraphEngine::update_state_writes(const std::string& thread_id, const std::vector<ChannelWrite>& writes,
                                      const std::string& as_node) {
  auto store = require_store(*impl_, "update_state");
  ThreadClaim claim(store.get(), thread_id, "update_state");
  claim.hold_in_store();
  if (!as_node.empty() && !impl_->graph.find_node(as_node))
    throw std::invalid_argument("update_state: as_node " + quote_text(as_node) + " is not a node of the graph");
  auto latest = store->load_latest(thread_id);
  ChannelTable table = latest ? channels_from_checkpoint(impl_->graph, *latest) : initial_channels(impl_->graph);
  for (const auto& write : writes)
    if (!impl_->graph.find_channel(write.channel))
      throw std::invalid_argument("update_state: channel " + quote_text(write.channel) + " is not declared");
  // A note added while a failed or stopped step's tool calls wait must leave the resume to find them.
  // At a tool gate's pause the resume finds them by the call its pause names.
  const bool calls_may_wait = as_node.empty() && latest && !latest->next_nodes.empty() &&
                              json_member(json_member(latest->metadata, "interrupt"), "kind") != run_loop_detail::kKindGate &&
                              impl_->graph.find_channel("messages");
  const json messages_before = calls_may_wait ? table.slots.at("messages").value : json();
  apply_writes(table, impl_->graph, as_node.empty() ? "update_state" : as_node, writes);
  if (calls_may_wait) check_note_leaves_calls_waiting(messages_before, table.slots.at("messages").value);

  Checkpoint checkpoint;
  checkpoint.id = Checkpoint::generate_id();
  checkpoint.thread_id = thread_id;
  checkpoint.channel_values = channel_values_json(table);
  checkpoint.channel_versions = channel_versions_json(table);
  checkpoint.interrupt_phase = CheckpointPhase::Updated;
  json metadata = json::object();
  json_append_member(metadata, "source", "update");
  if (latest) {
    checkpoint.parent_id = latest->id;
    checkpoint.next_nodes = latest->next_nodes;
    checkpoint.barrier_state = latest->barrier_state;
    checkpoint.current_node = latest->current_node;
    checkpoint.step = latest->step;
    const json& frontier = json_member(latest->metadata, "frontier");
    if (!frontier.is_null()) json_append_member(metadata, "frontier", frontier);
    // An update of a paused run keeps the pause: the next resume answers it.
    const json& interrupt = json_member(latest->metadata, "interrupt");
    if (!interrupt.is_null()) json_append_member(metadata, "interrupt", interrupt);
    // The update edits the run that wrote the latest checkpoint: a continuation keeps its id and owner.
    for (const char* kept : {"run_id", "owner_scope"}) {
      const json& value = json_member(latest->metadata, kept);
      if (value.is_string()) json_append_member(metadata, kept, value);
    }
  }
  if (!as_node.empty()) {
    checkpoint.current_node = as_node;
    // Written as that node: the run continues along its edges.
    std::vector<std::string> reached = edge_targets(impl_->graph, as_node,
                                                    GraphState(std::make_shared<const ChannelTable>(table)));
    auto next = next_tasks(impl_->graph, reached, {});
    checkpoint.next_nodes = task_names(next);
    metadata.erase("frontier");
    metadata.erase("interrupt");
  }
  json_append_member(metadata, "step", checkpoint.step);
  json_append_member(metadata, "as_node", as_node);
  checkpoint.metadata = std::move(metadata);
  checkpoint.timestamp = now_ms();
  WriteFence fence{latest ? latest->id : std::string(), claim.lease()};
  as_operation("update_state", [&] {
    // The finished tasks of the step move to the update, which continues that step; written as a
    // node, the update starts another step and they are dropped.
    const bool filed = latest && (as_node.empty() ? copy_pending_writes(*store, *latest, checkpoint, fence)
                                                  : !store->get_writes(thread_id, latest->id).empty());
    store->save_fenced(checkpoint, fence);
    if (filed) drop_writes(*store, thread_id, latest->id);
  });
}

std::string GraphEngine::fork(const std::string& source_thread_id, const std::string& new_thread_id,
                              const std::string& checkpoint_id) {
  auto store = require_store(*impl_, "fork");
  if (new_thread_id.empty()) throw std::invalid_argument("fork: new_thread_id must not be empty");
  ThreadClaim claim(store.get(), new_thread_id, "fork");
  claim.hold_in_store();
  std::optional<Checkpoint> source =
      checkpoint_id.empty() ? store->load_latest(source_thread_id) : store->load_by_id(checkpoint_id);
  if (!source && !checkpoint_id.empty())
    throw std::runtime_error("fork: checkpoint " + quote_text(checkpoint_id) + " does not exist");
  if (!source) throw std::runtime_error("fork: no checkpoint to fork from in thread " + quote_text(source_thread_id));
  if (!checkpoint_id.empty() && source->thread_id != source_thread_id)
    throw std::runtime_error("fork: checkpoint " + quote_text(checkpoint_id) + " belongs to thread " +
                             quote_text(source->thread_id));
  // The copy belongs to the owner of the thread it comes from, as a resume_from of it would, and
  // goes only onto a new or unowned thread or onto one of that owner.
  RunOwnerSources owners;
  if (auto newest = store->load_latest(source->thread_id)) owners.recorded.push_back(recorded_owner_scope(*newest));
  owners.recorded.push_back(recorded_owner_scope(*source));
  const std::string owner = decide_run_owner(owners, "fork", source->thread_id);
  auto target_latest = store->load_latest(new_thread_id);
  const std::string target_owner = target_latest ? recorded_owner_scope(*target_latest) : std::string();
  if (!target_owner.empty() && target_owner != owner)
    throw BoundaryError("fork: thread " + quote_text(new_thread_id) + " belongs to owner scope " +
                        quote_text(target_owner) +
                        (owner.empty() ? ", and checkpoint " + quote_text(source->id) + " has no owner"
                                       : ", not " + quote_text(owner)));
  Checkpoint copy = *source;
  copy.id = Checkpoint::generate_id();
  copy.thread_id = new_thread_id;
  copy.parent_id = target_latest ? target_latest->id : std::string();
  json metadata = copy.metadata.is_object() ? copy.metadata : json::object();
  metadata["source"] = "fork";
  metadata["forked_from"] = source->id;
  if (owner.empty()) {
    metadata.erase("owner_scope");
  } else {
    metadata["owner_scope"] = owner;
  }
  copy.metadata = std::move(metadata);
  copy.timestamp = now_ms();
  WriteFence fence{copy.parent_id, claim.lease()};
  as_operation("fork", [&] {
    copy_pending_writes(*store, *source, copy, fence);
    store->save_fenced(copy, fence);
  });
  return copy.id;
}

// ---- tuning -------------------------------------------------------------------------------------

void GraphEngine::set_worker_count(std::size_t n) {
  check_pool_size(n, "set_worker_count: the worker count");
  n = std::max<std::size_t>(n, 1);
  std::shared_ptr<TaskRunner> old;  // a replaced pool is joined after the lock
  std::lock_guard lock(impl_->mutex);
  // Runs take their runner when they start, after counting themselves in, under this mutex.
  if (impl_->active_runs.load() > 0)
    throw std::runtime_error("set_worker_count: cannot resize the worker pool while a run is in flight");
  if (n == impl_->worker_count && static_cast<bool>(impl_->settings.task_runner) == (n > 1)) return;
  old = std::exchange(impl_->settings.task_runner, n > 1 ? WorkerPool::create(n) : nullptr);
  impl_->worker_count = n;
}

void GraphEngine::set_worker_count_auto() {
  const unsigned n = std::thread::hardware_concurrency();
  set_worker_count(n == 0 ? 4 : std::min<std::size_t>(n, kMaxPoolSize));
}

std::size_t GraphEngine::worker_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->worker_count;
}

void GraphEngine::set_task_runner(std::shared_ptr<TaskRunner> runner) {
  std::shared_ptr<TaskRunner> old;
  std::lock_guard lock(impl_->mutex);
  if (impl_->active_runs.load() > 0) throw std::runtime_error("set_task_runner: a run is in flight");
  impl_->worker_count = runner ? runner->concurrency() : 1;
  old = std::exchange(impl_->settings.task_runner, std::move(runner));
}

void GraphEngine::set_retry_policy(const RetryPolicy& policy) {
  std::lock_guard lock(impl_->mutex);
  impl_->settings.retry_policy = policy;
}

void GraphEngine::set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy) {
  if (!impl_->graph.find_node(node_name))
    throw std::invalid_argument("set_node_retry_policy: " + quote_text(node_name) + " is not a node of the graph");
  std::lock_guard lock(impl_->mutex);
  impl_->settings.node_retry_policies[node_name] = policy;
}

void GraphEngine::set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy) {
  if (!impl_->graph.find_node(node_name))
    throw std::invalid_argument("set_node_cache_enabled: " + quote_text(node_name) + " is not a node of the graph");
  CacheKeyPolicy replaced;  // released after the lock: its key function may hold host objects
  // The identities are worked out once, outside the lock, and set before any node is cached.
  std::unordered_map<std::string, std::string> identities;
  bool identified = true;
  if (enabled) {
    std::lock_guard lock(impl_->mutex);
    identified = !impl_->node_identity.empty();
  }
  if (!identified) identities = node_identities(impl_->graph);
  std::lock_guard lock(impl_->mutex);
  if (impl_->node_identity.empty()) impl_->node_identity = std::move(identities);
  auto& nodes = impl_->settings.cached_nodes;
  if (auto it = nodes.find(node_name); it != nodes.end()) {
    replaced = std::move(it->second);
    nodes.erase(it);
  }
  if (enabled) nodes.emplace(node_name, std::move(policy));
}

void GraphEngine::clear_node_cache() { impl_->cache.clear(); }
void GraphEngine::set_node_cache_max_entries(std::size_t max_entries) { impl_->cache.set_max_entries(max_entries); }
const NodeCache& GraphEngine::node_cache() const { return impl_->cache; }

// ---- attachments --------------------------------------------------------------------------------

void GraphEngine::set_checkpoint_store(std::shared_ptr<CheckpointStore> store) {
  std::shared_ptr<CheckpointStore> old;
  {
    std::lock_guard lock(impl_->mutex);
    old = std::exchange(impl_->settings.checkpoint_store, std::move(store));
  }
}  // `old` is released here, outside the lock

std::shared_ptr<CheckpointStore> GraphEngine::get_checkpoint_store() const { return impl_->snapshot().checkpoint_store; }

void GraphEngine::set_store(std::shared_ptr<Store> store) {
  std::shared_ptr<Store> old;
  {
    std::lock_guard lock(impl_->mutex);
    old = std::exchange(impl_->settings.store, std::move(store));
  }
}

std::shared_ptr<Store> GraphEngine::get_store() const { return impl_->snapshot().store; }

void GraphEngine::set_tool_gate(ToolGate gate) {
  mutate_services(*impl_, [&](RunServices& services) { services.tool_gate = std::move(gate); });
}

void GraphEngine::set_tool_execution_controller(std::shared_ptr<ToolExecutionController> controller) {
  mutate_services(*impl_, [&](RunServices& services) { services.tool_execution_controller = std::move(controller); });
}

void GraphEngine::set_hook_runtime(std::shared_ptr<HookRuntime> runtime) {
  mutate_services(*impl_, [&](RunServices& services) { services.hook_runtime = std::move(runtime); });
}

void GraphEngine::set_runtime_interposition(std::shared_ptr<RuntimeInterpositionController> controller) {
  mutate_services(*impl_, [&](RunServices& services) { services.runtime_interposition = std::move(controller); });
}

void GraphEngine::set_lifecycle_listener(std::shared_ptr<LifecycleListener> listener) {
  mutate_services(*impl_, [&](RunServices& services) { services.lifecycle = std::move(listener); });
}

}  // namespace quillmar::graph
