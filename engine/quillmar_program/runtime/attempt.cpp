// One attempt of a program run: the steps in order, each completed one reused from the journal, the
// first unfinished one continued from where it stopped.
#include <algorithm>
#include <chrono>
#include <cxxabi.h>
#include <set>
#include <tuple>

#include "program_document.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/node_execution_error.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_core/usage.hpp"
#include "quillmar_core/utf8.hpp"
#include "record_json.hpp"
#include "runtime/program_values.hpp"
#include "runtime/runtime_impl.hpp"

namespace quillmar::program {
namespace {

using Clock = std::chrono::steady_clock;
// The value left() reports for a limit of 0, which means no limit.
constexpr std::uint64_t kUnlimited = UINT64_MAX;
// Super-step limit of a run step that has no max_steps member.
constexpr std::int32_t kDefaultMaxSteps = 50;
// A graph step's input and output are objects of channel values, each a program value; a step's
// data wraps its output or value once more.
constexpr std::size_t kStepOutputLevels = 1;
// Passed to measure_value for a step's data: one level for the data wrapper plus one for the
// channel object.
constexpr std::size_t kStepDataLevels = 2;

// Ends the attempt with a status other than Completed. The failure's message is kept in the
// journal and the result, so it never keeps a credential or a traceback.
struct Stop {
  // Interrupted for a pause, or a failure status otherwise.
  ProgramTerminalStatus status;
  std::optional<ProgramFailure> failure;
  // Set only by pause(), where it carries the pending record. failure_stop leaves it null.
  json output;
};

// The message passes through redact_error_text before it is stored. The node and attempts defaults
// mean the failure is not tied to a node.
Stop failure_stop(ProgramTerminalStatus status, std::string code, std::string message, std::string op,
                  json witness = json(), std::string node = "", std::uint32_t attempts = 0) {
  return Stop{status, ProgramFailure{std::move(code), redact_error_text(message), std::move(op), std::move(node),
                                     attempts, std::move(witness)},
              json()};
}

// Thrown from GraphStep::on_event on an engine thread. It reaches run_graph's catch (...) and
// fail_graph turns it into an AmbiguousEffect status.
class AmbiguousEffect : public std::runtime_error {
 public:
  AmbiguousEffect(std::string node, json effects)
      : std::runtime_error("node " + quote_text(node) +
                           " may have had its effect already: its earlier call did not return"),
        node(std::move(node)),
        effects(std::move(effects)) {}
  std::string node;
  json effects;
};

// Remaining allowance, clamped at zero. For example, limit 10 with 3 used leaves 7, and 12 used
// leaves 0. A limit of 0 leaves kUnlimited.
std::uint64_t left(std::uint64_t limit, std::uint64_t used) {
  if (limit == 0) return kUnlimited;
  return used >= limit ? 0 : limit - used;
}

// The Python exception name when the message starts "Name: ...", else the C++ type.
std::string exception_name(const std::exception& e) {
  // For example, "ValueError: bad input" gives "ValueError". "bad input: x" contains a space
  // before the colon, so it falls back to the C++ type. colon > 0 rejects a message that starts
  // with ": ".
  const std::string what = e.what();
  const auto colon = what.find(": ");
  if (colon != std::string::npos && colon > 0 &&
      std::all_of(what.begin(), what.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }))
    return what.substr(0, colon);
  int status = 0;
  // The demangled buffer is malloc'd by the ABI, hence std::free. The mangled name is used if
  // demangling fails.
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  return name;
}

// ---- the journal's projection ----------------------------------------------------------------------

using EffectKey = std::tuple<std::string, std::int64_t, std::string>;  // thread, step, node

// What the stored journal says about earlier attempts of this run, rebuilt at the start of each
// attempt.
struct Projection {
  std::map<std::string, json> completed;  // op -> op_completed data
  std::set<std::string> started;
  // Pause count per op. It numbers pending ids, so numbering continues across attempts.
  std::map<std::string, std::uint64_t> pauses;
  // An op_completed for the same op clears it, so a pause that was later resolved is not treated
  // as pending.
  std::string paused_op;  // the op of the last pause not completed since
  // Effects started but never finished, possibly by a crashed attempt. on_event checks these
  // before re-running an unmanaged node.
  std::set<EffectKey> open_effects;
};

// A non-integer step maps to 0, the same as in on_event, so start and finish keys match.
EffectKey effect_key(const json& data) {
  const json& step = json_member(data, "step");
  return {json_member(data, "thread").get<std::string>(), step.is_number_integer() ? step.get<std::int64_t>() : 0,
          json_member(data, "node").get<std::string>()};
}

// Transitions are applied in journal order, so a later op_paused of the same op overrides an
// earlier op_completed's clearing.
Projection project(const std::vector<ProgramTransition>& journal) {
  Projection p;
  for (const auto& t : journal) {
    if (t.kind == "op_started") {
      p.started.insert(t.operation_id);
    } else if (t.kind == "op_completed") {
      p.completed[t.operation_id] = t.data;
      if (p.paused_op == t.operation_id) p.paused_op.clear();
    } else if (t.kind == "op_paused") {
      ++p.pauses[t.operation_id];
      p.paused_op = t.operation_id;
    } else if (t.kind == "effect_started") {
      p.open_effects.insert(effect_key(t.data));
    } else if (t.kind == "effect_finished") {
      p.open_effects.erase(effect_key(t.data));
    }
  }
  return p;
}

// ---- references --------------------------------------------------------------------------------------

json resolve(const json& value, const json& context, std::size_t depth = 0) {
  // Each array or object level is passed to enter_json_level before its members are resolved.
  if (value.is_array() || value.is_object()) enter_json_level(depth + 1);
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(resolve(item, context, depth + 1));
    return out;
  }
  if (!value.is_object()) return value;
  // Only an object with exactly one string $ref member is a reference. It is looked up in context,
  // whose members are input and steps, and an unreadable pointer resolves to null.
  if (value.size() == 1 && value.contains("$ref") && value["$ref"].is_string()) {
    auto tokens = detail::pointer_tokens(value["$ref"].get<std::string>());
    return tokens ? detail::lookup_pointer(context, *tokens) : json();
  }
  // $literal returns its content unresolved, so a literal may carry objects that look like
  // references.
  if (value.size() == 1 && value.contains("$literal")) return value["$literal"];
  json out = json::object();
  for (const auto& [key, member] : value.items()) json_append_member(out, key, resolve(member, context, depth + 1));
  return out;
}

// The failure of a step whose value is not a program value or is too large.
Stop value_stop(const detail::ValueRefusal& refusal, const std::string& what, const std::string& op) {
  // limit is added only when nonzero, and path is cut to 256 bytes with a trailing "...".
  json witness = json::object();
  json_append_member(witness, "value", what);
  if (refusal.limit != 0) json_append_member(witness, "limit", refusal.limit);
  if (!refusal.path.empty()) json_append_member(witness, "path", bounded_utf8(refusal.path, 256, "..."));
  return failure_stop(ProgramTerminalStatus::Failed, refusal.code, detail::refusal_text(what, refusal), op,
                      std::move(witness));
}

// ---- one attempt ---------------------------------------------------------------------------------------

class AttemptRun {
 public:
  // The usage of earlier attempts is copied under the run's mutex. This attempt adds its own share
  // on top and writes the total in finish().
  AttemptRun(const RuntimeConfig& config, ProgramHandle::State& attempt)
      : config_(config), attempt_(attempt), run_(*attempt.run), bundle_(*run_.program->bundle) {
    std::lock_guard lock(run_.mutex);
    before_ = run_.usage;
  }

  // Links the caller's cancel token to the attempt's own while the steps run and unlinks it
  // afterwards. Any Stop or exception ends up as a result through finish(), so every attempt
  // journals attempt_finished.
  ProgramResult run() {
    started_ = Clock::now();
    std::uint64_t link = 0;
    if (attempt_.caller_token)
      link = attempt_.caller_token->on_cancel([token = attempt_.cancel] { token->cancel(); });
    journal("attempt_started", "", json{{"trace_id", attempt_.trace_id}, {"resumed", attempt_.resumed}});
    std::optional<Stop> stop;
    json output;
    try {
      // The projection is read once, before any step, so steps journalled during this attempt
      // update it in memory.
      projection_ = project(config_.transitions->transitions(run_.run_id));
      context_ = json{{"input", run_.input}, {"steps", json::object()}};
      // Run values start with the input's bytes, and each step's data is added on top in
      // record_step.
      values_bytes_ = run_.input_bytes;
      output = run_steps();
    } catch (const Stop& s) {
      stop = s;
    } catch (const std::exception& e) {
      // Engine errors are attributed to the op that was running, or to none once all steps are
      // done.
      stop = failure_stop(ProgramTerminalStatus::Failed, "ENGINE_ERROR", e.what(), current_op_);
    }
    if (attempt_.caller_token) attempt_.caller_token->remove_callback(link);
    return finish(std::move(stop), std::move(output));
  }

 private:
  // ---- steps -----------------------------------------------------------------------------------

  json run_steps() {
    json output_value;
    bool has_output = false;
    json last_run_output;
    bool has_run_output = false;
    for (const auto& step : bundle_.steps()) {
      const std::string op = step["id"].get<std::string>();
      const std::string kind = step["op"].get<std::string>();
      current_op_ = op;
      // A completed op is not run again: its journalled data is put back into context_ so later
      // $refs see it.
      if (auto done = projection_.completed.find(op); done != projection_.completed.end()) {
        trace_.push_back("replay:" + op);
        record_step(op, json_member(done->second, "data"));
      } else {
        // Cancellation and the deadline are checked only before steps that still need work.
        // Replayed steps cost nothing.
        check_stop(op);
        // An op started but not completed by an earlier attempt is continued, and run_graph may
        // then load its checkpoint.
        fresh_ = !projection_.started.count(op);
        if (fresh_) {
          // Only a fresh op counts against max_program_operations, so continuing an op does not
          // count it twice.
          if (left(run_.budget.max_program_operations, usage_.program_operations + before_.program_operations) == 0)
            throw failure_stop(ProgramTerminalStatus::BudgetExhausted, "BUDGET_OPERATIONS",
                               "the run has used its " + std::to_string(run_.budget.max_program_operations) +
                                   " program operations",
                               op, json{{"limit", run_.budget.max_program_operations}});
          ++usage_.program_operations;
          projection_.started.insert(op);
          journal("op_started", op, json{{"op", kind}});
        }
        // Any op kind other than run and interrupt is treated as an output step.
        json data = kind == "run" ? run_graph(step, op) : kind == "interrupt" ? interrupt(step, op) : output(step, op);
        record_step(op, data);
        json digest = canonical_digest(data);
        journal("op_completed", op, json{{"data", std::move(data)}, {"digest", digest}});
        check_deadline(op);  // a step that used up the wall time ends the run, the last one too
      }
      // Read back from context_ so replayed and fresh steps feed the result the same way.
      const json& data = json_member(context_["steps"], op);
      if (kind == "output") {
        output_value = json_member(data, "value");
        has_output = true;
      } else if (kind == "run") {
        last_run_output = json_member(data, "output");
        has_run_output = true;
      }
    }
    current_op_.clear();
    // The last output step's value wins, then the last run step's output, else null. For example,
    // steps run a, output b, run c return b's value.
    return has_output ? output_value : has_run_output ? last_run_output : json();
  }

  // The run keeps what each step made: together with its input, at most max_run_value_bytes.
  void record_step(const std::string& op, const json& data) {
    // Clamped so the subtraction cannot wrap. For example, max 100 with 120 bytes already kept
    // gives room 0.
    const std::uint64_t room = config_.max_run_value_bytes - std::min(values_bytes_, config_.max_run_value_bytes);
    try {
      values_bytes_ += detail::measure_value(data, room, kStepDataLevels);
    } catch (const detail::ValueRefusal& refusal) {
      // Only VALUE_TOO_LARGE means the run as a whole is full. Any other refusal is a problem with
      // the value itself.
      if (refusal.code != "VALUE_TOO_LARGE") throw value_stop(refusal, "the value of step " + quote_text(op), op);
      throw failure_stop(ProgramTerminalStatus::Failed, "RUN_VALUES_TOO_LARGE",
                         "the values of the run are larger than " + std::to_string(config_.max_run_value_bytes) +
                             " bytes with what step " + quote_text(op) + " made",
                         op, json{{"limit", config_.max_run_value_bytes}});
    }
    // Stored only after the size check passed, so values_bytes_ always matches context_.
    context_["steps"][op] = data;
  }

  // A value a step receives or produces, measured before it is made.
  json resolve_checked(const json& value, const std::string& what, const std::string& op,
                       std::size_t wrapping_levels = 0) {
    try {
      // The value is measured as it would resolve, so an oversized result is refused before
      // resolve builds it.
      detail::measure_resolved(value, context_, config_.max_value_bytes, wrapping_levels);
    } catch (const detail::ValueRefusal& refusal) {
      throw value_stop(refusal, what, op);
    }
    return resolve(value, context_);
  }

  void check_value(const json& value, const std::string& what, const std::string& op,
                   std::size_t wrapping_levels = 0) const {
    try {
      // Used for values the engine has already built, which cannot be measured in advance.
      detail::measure_value(value, config_.max_value_bytes, wrapping_levels);
    } catch (const detail::ValueRefusal& refusal) {
      throw value_stop(refusal, what, op);
    }
  }

  json output(const json& step, const std::string& op) {
    trace_.push_back("output:" + op);
    return json{{"value", resolve_checked(step["value"], "the output of step " + quote_text(op), op)}};
  }

  json interrupt(const json& step, const std::string& op) {
    trace_.push_back("interrupt:" + op);
    // On resume, the caller's value becomes the step's data only for the op that actually paused.
    // Any other interrupt pauses anew.
    if (attempt_.resumed && projection_.paused_op == op) return json{{"value", attempt_.resume_value}};
    pause(op, "", "program_interrupt", resolve_checked(step["prompt"], "the prompt of step " + quote_text(op), op));
    // pause() always throws.
    return json();  // not reached
  }

  [[noreturn]] void pause(const std::string& op, const std::string& node, const std::string& reason, json value) {
    // The counter comes from the journal projection. For example, the second pause of op "ask"
    // across attempts gets pending id "ask#2".
    const std::uint64_t n = ++projection_.pauses[op];
    const std::string pending_id = op + "#" + std::to_string(n);
    json out = json::object();
    json_append_member(out, "pending_id", pending_id);
    json_append_member(out, "operation_id", op);
    json_append_member(out, "node", node);
    json_append_member(out, "reason", reason);
    json_append_member(out, "value", std::move(value));
    journal("op_paused", op, out);
    // The pending record becomes the result's output, so the caller sees what to answer.
    throw Stop{ProgramTerminalStatus::Interrupted, std::nullopt, std::move(out)};
  }

  // ---- budgets and stops -----------------------------------------------------------------------

  std::uint64_t wall_used() const {
    // Includes earlier attempts' wall time, so the limit covers the whole run.
    return before_.wall_time_ms +
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count());
  }

  std::uint64_t tokens_used() const {
    const auto spent = tokens_->snapshot().total_tokens;
    // A negative token total from the accumulator counts as 0.
    return before_.model_tokens + static_cast<std::uint64_t>(std::max(0, spent));
  }

  Stop cancelled(const std::string& op) {
    std::string reason;
    {
      // The reason is read under the attempt's mutex.
      std::lock_guard lock(attempt_.mutex);
      reason = attempt_.cancel_reason;
    }
    return failure_stop(ProgramTerminalStatus::Cancelled, "CANCELLED", reason, op);
  }

  void check_stop(const std::string& op) {
    if (attempt_.cancel->is_cancelled()) throw cancelled(op);
    check_deadline(op);
  }

  void check_deadline(const std::string& op) {
    // wall_used() already includes earlier attempts.
    if (left(run_.budget.wall_time_ms, wall_used()) == 0)
      throw failure_stop(ProgramTerminalStatus::TimedOut, "DEADLINE",
                         "the run has used its " + std::to_string(run_.budget.wall_time_ms) + " ms of wall time", op,
                         json{{"limit_ms", run_.budget.wall_time_ms}});
  }

  // What a graph step needs besides check_stop: tokens and core steps left.
  void check_graph_budget(const std::string& op) {
    // Checked before a graph step starts. These limits are also handed to the engine so it can
    // stop mid-run.
    if (left(run_.budget.model_tokens, tokens_used()) == 0)
      throw budget_stop("BUDGET_MODEL_TOKENS", "model tokens", run_.budget.model_tokens, op);
    if (left(run_.budget.max_core_steps, before_.core_steps + usage_.core_steps) == 0)
      throw budget_stop("BUDGET_CORE_STEPS", "core steps", run_.budget.max_core_steps, op);
  }

  static Stop budget_stop(const char* code, const char* what, std::uint64_t limit, const std::string& op) {
    return failure_stop(ProgramTerminalStatus::BudgetExhausted, code,
                        "the run has used its " + std::to_string(limit) + " " + what, op, json{{"limit", limit}});
  }

  // ---- graph steps -----------------------------------------------------------------------------

  json run_graph(const json& step, const std::string& op);
  [[noreturn]] void fail_graph(std::exception_ptr failure, const std::string& op, const std::string& graph_name);

  void journal(const char* kind, const std::string& op, json data) {
    // Every transition carries this attempt's number.
    config_.transitions->append(run_.run_id, ProgramTransition{kind, attempt_.attempt, op, std::move(data)});
  }

  ProgramResult finish(std::optional<Stop> stop, json output);

  friend class GraphStep;
  const RuntimeConfig& config_;
  ProgramHandle::State& attempt_;
  RunRecord& run_;
  const ProgramBundle& bundle_;
  // Run usage as it stood when this attempt began.
  ProgramUsage before_;
  ProgramUsage usage_;  // this attempt's share (wall time and tokens are measured at the end)
  Clock::time_point started_;
  // Shared with the engine through RunConfig::usage, which adds model tokens to it while graphs
  // run.
  std::shared_ptr<UsageAccumulator> tokens_ = std::make_shared<UsageAccumulator>();
  Projection projection_;
  json context_;
  std::uint64_t values_bytes_ = 0;  // canonical bytes of the input and of the steps' data in context_
  std::vector<std::string> trace_;
  // The op that failures and engine errors are attributed to.
  std::string current_op_;
  bool fresh_ = false;  // the current op starts for the first time: nothing of it is saved yet
};

// ---- a graph step: events, effects, the run and what it used ----------------------------------------

class GraphStep {
 public:
  // Nodes whose type has no manifest in the registry, or that declare no effects, are not tracked
  // as effect nodes but are still counted as node names.
  GraphStep(AttemptRun& attempt, const SealedCoreDefinition& sealed, std::string op, std::string thread)
      : a_(attempt), sealed_(sealed), op_(std::move(op)), thread_(std::move(thread)) {
    const RegistrySnapshot& registry = a_.config_.catalog->config().registry;
    const json& nodes = json_member(sealed_.definition, "nodes");
    for (const auto& [name, spec] : nodes.items()) {
      const ExecutableManifest* m = registry.find(ExecutableKind::Node, json_member(spec, "type").get<std::string>());
      if (m && !m->declared_effects.empty()) effect_nodes_.emplace(name, m);
      node_names_.insert(name);
    }
  }

  const std::set<std::string>& node_names() const { return node_names_; }

  // On the engine's threads, before and after each node call.
  void on_event(const graph::GraphEvent& event) {
    using Type = graph::GraphEvent::Type;
    // Called on engine worker threads, so the shared state below is touched only under mutex_.
    if (event.type != Type::NODE_START && event.type != Type::NODE_END) return;
    const json& step = json_member(event.data, "step");
    const std::int64_t n = step.is_number_integer() ? step.get<std::int64_t>() : 0;
    std::lock_guard lock(mutex_);
    // Nested runs' nodes (named "<subgraph node>/<node>", their steps numbered apart) run inside
    // their subgraph node's task and add no concurrency of their own.
    if (event.type == Type::NODE_START && json_member(event.data, "attempt") == 1 && node_names_.count(event.node_name)) {
      // Counts starts per super-step and is never decremented. For example, 5 nodes starting in
      // step 3 with 2 workers give peak 2.
      const std::uint32_t running = ++starts_[n];
      peak_ = std::max(peak_, std::min<std::uint32_t>(running, workers_));
    }
    auto effect = effect_nodes_.find(event.node_name);
    if (effect == effect_nodes_.end()) return;
    const EffectKey key{thread_, n, event.node_name};
    json data = json{{"thread", thread_}, {"step", n}, {"node", event.node_name}};
    if (event.type == Type::NODE_START) {
      // An open key means an earlier attempt started this node at the same step without finishing.
      // An Unmanaged node is refused rather than run twice, while other guarantees proceed.
      if (a_.projection_.open_effects.count(key) &&
          effect->second->execution_guarantee == ExecutionGuarantee::Unmanaged)
        throw AmbiguousEffect(event.node_name, detail::string_array(effect->second->declared_effects));
      a_.projection_.open_effects.insert(key);
      // Remembered so close_effects_of can finish effects that this run, and not an earlier
      // attempt, opened.
      started_here_.insert(key);
      json_append_member(data, "guarantee", std::string(guarantee_name(effect->second->execution_guarantee)));
      a_.journal("effect_started", op_, std::move(data));
    } else {
      a_.projection_.open_effects.erase(key);
      a_.journal("effect_finished", op_, std::move(data));
    }
  }

  // A node that paused the run returned cleanly.
  void close_effects_of(const std::string& node) {
    // Without this, the paused node's effect would stay open and a resume would throw
    // AmbiguousEffect for an Unmanaged node.
    std::lock_guard lock(mutex_);
    for (const auto& key : started_here_) {
      if (std::get<2>(key) != node || !a_.projection_.open_effects.count(key)) continue;
      a_.projection_.open_effects.erase(key);
      a_.journal("effect_finished", op_, json{{"thread", thread_}, {"step", std::get<1>(key)}, {"node", node}});
    }
  }

  void set_workers(std::uint32_t workers) { workers_ = workers; }
  std::uint32_t peak() const { return peak_; }

 private:
  AttemptRun& a_;
  const SealedCoreDefinition& sealed_;
  std::string op_;
  std::string thread_;
  std::map<std::string, const ExecutableManifest*> effect_nodes_;
  std::set<std::string> node_names_;
  // Guards starts_, peak_, started_here_ and the journal calls made from on_event.
  std::mutex mutex_;
  std::map<std::int64_t, std::uint32_t> starts_;
  std::set<EffectKey> started_here_;
  std::uint32_t workers_ = 1;
  std::uint32_t peak_ = 0;
};

// Runs or continues one sealed graph and returns its channel values as the step's data. Pauses,
// budget exhaustion and failures leave as a thrown Stop.
json AttemptRun::run_graph(const json& step, const std::string& op) {
  check_graph_budget(op);
  const std::string graph_name = step["graph"].get<std::string>();
  const SealedCoreDefinition* sealed = bundle_.definition(graph_name);
  if (!sealed)
    throw failure_stop(ProgramTerminalStatus::Failed, "GRAPH_FAILED",
                       "graph " + quote_text(graph_name) + " is not sealed", op);
  // The thread id is stable across attempts, so a later attempt finds the same checkpoints.
  const std::string thread = run_.run_id + "/" + op;
  // A max_concurrency of 0 runs with one worker.
  const std::uint32_t workers = std::max<std::uint32_t>(1, run_.budget.max_concurrency);
  auto engine = config_.catalog->engines().engine(*sealed, run_.program->registry_fingerprint, workers,
                                                  config_.checkpoint_store);
  GraphStep events(*this, *sealed, op, thread);
  events.set_workers(workers);

  const std::uint64_t steps_left = left(run_.budget.max_core_steps, before_.core_steps + usage_.core_steps);
  const std::int64_t own_limit =
      step.contains("max_steps") ? step["max_steps"].get<std::int64_t>() : static_cast<std::int64_t>(kDefaultMaxSteps);
  // Records which limit is tighter so step exhaustion can be reported as a budget stop or as
  // MAX_STEPS. For example, own 50 with 20 steps left gives max_steps 20 and budget_limits true.
  const bool budget_limits = static_cast<std::uint64_t>(own_limit) > steps_left;

  graph::RunConfig rc;
  rc.thread_id = thread;
  rc.max_steps = static_cast<std::int32_t>(budget_limits ? static_cast<std::int64_t>(steps_left) : own_limit);
  rc.stream_mode = graph::StreamMode::EVENTS | graph::StreamMode::DEBUG;
  rc.cancel_token = attempt_.cancel;
  rc.usage = tokens_;
  // Set only when the run has a token limit.
  if (run_.budget.model_tokens != 0) rc.model_token_budget = left(run_.budget.model_tokens, tokens_used());
  rc.store = config_.store;
  graph::RunMetadata metadata;
  metadata.trace_id = attempt_.trace_id;
  metadata.run_id = run_.run_id;
  metadata.owner_scope = run_.owner_scope;
  if (run_.budget.wall_time_ms != 0) metadata.set_timeout_ms(left(run_.budget.wall_time_ms, wall_used()));
  graph::RunResources resources;
  // Counts the steps of the run and of the runs nested in its subgraph nodes, which its limit bounds.
  const auto steps = std::make_shared<graph::StepTally>(rc.max_steps);
  resources.steps = steps;
  resources.checkpoint_metadata = json{{"definition_hash", sealed->definition_hash}, {"op_id", op}};
  // Captures events by reference. events lives until run_graph returns, after the engine calls
  // have ended.
  const graph::EventCallback on_event = [&events](const graph::GraphEvent& e) { events.on_event(e); };

  std::optional<graph::Checkpoint> latest;
  // A fresh op never reuses a checkpoint, even if one exists for the thread.
  if (!fresh_) latest = config_.checkpoint_store->load_latest(thread);
  if (latest) {
    json found = json();
    // The first mismatch found goes into the witness: schema version, then definition hash, then
    // any next node this graph does not have.
    if (latest->schema_version != graph::kCheckpointSchemaVersion) {
      found = json{{"schema_version", latest->schema_version}};
    } else if (json_member(json_member(latest->metadata, "program"), "definition_hash") != sealed->definition_hash) {
      found = json{{"definition_hash", json_member(json_member(latest->metadata, "program"), "definition_hash")}};
    } else {
      for (const auto& next : latest->next_nodes)
        if (!events.node_names().count(next)) found = json{{"next_nodes", latest->next_nodes}};
    }
    if (!found.is_null())
      throw failure_stop(ProgramTerminalStatus::CheckpointIncompatible, "CHECKPOINT_INCOMPATIBLE",
                         "the checkpoint of step " + quote_text(op) + " does not belong to its sealed graph", op,
                         json{{"expected", {{"schema_version", graph::kCheckpointSchemaVersion},
                                            {"definition_hash", sealed->definition_hash}}},
                              {"found", found}});
  }
  trace_.push_back("run:" + op);
  graph::RunResult result;
  try {
    if (latest) {
      // The resume value is passed only to the op that paused, and null otherwise.
      const json value = attempt_.resumed && projection_.paused_op == op ? attempt_.resume_value : json();
      result = engine->resume_from(rc, latest->id, value, on_event, metadata, resources);
    } else {
      // Input is resolved only for a new run. A resume continues from the checkpoint's state.
      rc.input = resolve_checked(step["input"], "the input of step " + quote_text(op), op, kStepOutputLevels);
      if (!rc.input.is_object())
        throw failure_stop(ProgramTerminalStatus::Failed, "GRAPH_FAILED",
                           "the input of step " + quote_text(op) + " is not an object", op, rc.input);
      result = engine->run_stream(rc, on_event, metadata, resources);
    }
  } catch (const Stop&) {
    throw;
  } catch (...) {
    // Steps and concurrency are counted even when the graph failed, so the usage stays accurate.
    usage_.core_steps += static_cast<std::uint64_t>(steps->taken());
    usage_.peak_concurrency = std::max(usage_.peak_concurrency, events.peak());
    fail_graph(std::current_exception(), op, graph_name);
  }
  usage_.core_steps += static_cast<std::uint64_t>(steps->taken());
  usage_.peak_concurrency = std::max(usage_.peak_concurrency, events.peak());
  for (const auto& node : result.execution_trace) trace_.push_back("node:" + op + "/" + node);
  // The paused node's effects are closed before the value checks, because a check that throws
  // still ends the attempt.
  if (result.interrupted) {
    events.close_effects_of(result.interrupt_node);
    check_value(json_member(result.interrupt_value, "value"), "the interrupt value of step " + quote_text(op), op);
    const json& reason = json_member(result.interrupt_value, "reason");
    check_value(reason, "the interrupt reason of step " + quote_text(op), op);
    pause(op, result.interrupt_node, reason.is_string() ? reason.get<std::string>() : "",
          json_member(result.interrupt_value, "value"));
  }
  // The engine marks in its output that the step limit ran out with work left.
  if (json_member(json_member(result.output, "_quillmar"), "max_steps_exhausted") == true) {
    // When the budget cut the limit below the step's own, the run's core-step budget is what ran
    // out.
    if (budget_limits) throw budget_stop("BUDGET_CORE_STEPS", "core steps", run_.budget.max_core_steps, op);
    // The graph still had work when its own step limit ran out: its state is partial.
    throw failure_stop(ProgramTerminalStatus::Failed, "MAX_STEPS",
                       "graph " + quote_text(graph_name) + " of step " + quote_text(op) +
                           " did not finish within its " + std::to_string(own_limit) + " super-steps",
                       op, json{{"max_steps", own_limit}, {"graph", graph_name}});
  }
  json values = json::object();
  // Only each channel's value is kept. Any other slot fields are dropped.
  for (const auto& [channel, slot] : json_member(result.output, "channels").items())
    json_append_member(values, channel, json_member(slot, "value"));
  check_value(values, "the output of step " + quote_text(op), op, kStepOutputLevels);
  return json{{"output", std::move(values)}};
}

// Maps a graph failure to a Stop. Each branch throws, so the function never returns.
void AttemptRun::fail_graph(std::exception_ptr failure, const std::string& op, const std::string& graph_name) {
  try {
    std::rethrow_exception(failure);
  } catch (const AmbiguousEffect& e) {
    throw failure_stop(ProgramTerminalStatus::AmbiguousEffect, "AMBIGUOUS_EFFECT", e.what(), op,
                       json{{"node", e.node}, {"effects", e.effects}}, e.node);
  } catch (const graph::CancelledError& e) {
    // Attribution order: the caller's cancel first, then the run's wall time and operation limits,
    // then tokens and core steps, and only then the engine's message prefix.
    if (attempt_.cancel->is_cancelled()) throw cancelled(op);
    check_stop(op);  // the run's own limits
    check_graph_budget(op);
    const std::string what = e.what();
    if (what.rfind("deadline", 0) == 0)
      throw failure_stop(ProgramTerminalStatus::TimedOut, "DEADLINE", what, op, json{{"limit_ms", run_.budget.wall_time_ms}});
    if (what.rfind("budget", 0) == 0) throw budget_stop("BUDGET_MODEL_TOKENS", "model tokens", run_.budget.model_tokens, op);
    throw failure_stop(ProgramTerminalStatus::Cancelled, "CANCELLED", what, op);
  } catch (const graph::NodeExecutionError& e) {
    // The wrapped cause supplies the exception name and message when it is a std::exception.
    // Otherwise "unknown" and the node error's own text are kept.
    std::string exception = "unknown";
    std::string message = redact_error_text(e.what());
    try {
      if (e.cause()) std::rethrow_exception(e.cause());
    } catch (const std::exception& cause) {
      exception = exception_name(cause);
      message = redact_error_text(cause.what());
    } catch (...) {
    }
    throw failure_stop(ProgramTerminalStatus::Failed, "NODE_FAILED", e.what(), op,
                       json{{"exception", exception}, {"message", message}, {"graph", graph_name}}, e.node_name(),
                       static_cast<std::uint32_t>(std::max(0, e.attempts())));
  } catch (const graph::RouteMissingError& e) {
    throw failure_stop(ProgramTerminalStatus::Failed, "ROUTE_MISSING", e.what(), op,
                       json{{"condition", e.condition()}, {"key", redact_error_text(e.key())}, {"graph", graph_name}},
                       e.node());
  } catch (const std::exception& e) {
    throw failure_stop(ProgramTerminalStatus::Failed, "GRAPH_FAILED", e.what(), op, json{{"graph", graph_name}});
  } catch (...) {
    throw failure_stop(ProgramTerminalStatus::Failed, "GRAPH_FAILED", "the graph run failed", op,
                       json{{"graph", graph_name}});
  }
}

// Writes this attempt's usage into the run's total and builds the result. The journal ends with
// attempt_finished whatever the status.
ProgramResult AttemptRun::finish(std::optional<Stop> stop, json output) {
  ProgramUsage total;
  {
    std::lock_guard lock(run_.mutex);
    ProgramUsage& u = run_.usage;
    // wall_used() and tokens_used() already include earlier attempts, so they are assigned, not
    // added.
    u.wall_time_ms = wall_used();
    u.model_tokens = tokens_used();
    u.program_operations = before_.program_operations + usage_.program_operations;
    u.core_steps = before_.core_steps + usage_.core_steps;
    u.peak_concurrency = std::max(before_.peak_concurrency, usage_.peak_concurrency);
    total = u;
  }
  ProgramResultContent content;
  content.run_id = run_.run_id;
  content.attempt = attempt_.attempt;
  content.program_version_id = run_.program->version.id();
  content.trace_id = attempt_.trace_id;
  content.status = stop ? stop->status : ProgramTerminalStatus::Completed;
  // For a pause this is the pending record. For other stops it is null.
  content.output = stop ? stop->output : std::move(output);
  content.usage = total;
  content.remaining_budget = remaining_budget(run_.budget, total);
  content.execution_trace = trace_;
  if (stop) content.failure = stop->failure;
  std::optional<ProgramResult> result;
  // A result that cannot be identified is replaced with ENGINE_ERROR without output, and then also
  // without trace if it still fails.
  try {
    result = ProgramResult::create(content);
  } catch (const std::exception& e) {
    // A result that could not be read back is never made: the attempt fails without its output (and
    // without its trace when that is what does not fit).
    content.status = ProgramTerminalStatus::Failed;
    content.output = json();
    content.failure = ProgramFailure{"ENGINE_ERROR", redact_error_text(e.what()), current_op_, "", 0, json()};
    try {
      result = ProgramResult::create(content);
    } catch (const std::exception&) {
      content.execution_trace.clear();
      result = ProgramResult::create(content);
    }
  }
  journal("attempt_finished", "", json{{"status", std::string(status_name(result->status()))},
                                       {"result_id", result->id()}});
  return std::move(*result);
}

}  // namespace

// Remaining allowance for each limit, with 0 meaning unlimited. For example, a wall limit of 1000
// ms with 400 used leaves 600. A 32-bit limit of 0 reports UINT32_MAX. Compiles and children are
// not counted here, so their full limit is reported.
RunBudget remaining_budget(const RunBudget& b, const ProgramUsage& u) {
  const auto wide = [](std::uint64_t limit, std::uint64_t used) { return limit == 0 ? kUnlimited : left(limit, used); };
  const auto narrow = [](std::uint32_t limit) { return limit == 0 ? UINT32_MAX : limit; };
  RunBudget r;
  r.wall_time_ms = wide(b.wall_time_ms, u.wall_time_ms);
  r.model_tokens = wide(b.model_tokens, u.model_tokens);
  r.monetary_microunits = wide(b.monetary_microunits, u.monetary_microunits);
  r.max_concurrency = narrow(b.max_concurrency);
  r.max_program_operations = wide(b.max_program_operations, u.program_operations);
  r.max_core_steps = wide(b.max_core_steps, u.core_steps);
  r.max_dynamic_compiles = wide(b.max_dynamic_compiles, 0);
  r.max_child_depth = narrow(b.max_child_depth);
  r.max_total_children = wide(b.max_total_children, 0);
  return r;
}

// Runs one attempt to its end. Every outcome comes back as a ProgramResult.
ProgramResult execute_attempt(const RuntimeConfig& config, ProgramHandle::State& attempt) {
  return AttemptRun(config, attempt).run();
}

// A result for an attempt that ran no step. It carries the run's usage so far with no output or
// trace, and nothing is journalled.
ProgramResult unstarted_result(ProgramHandle::State& attempt, ProgramTerminalStatus status, ProgramFailure failure) {
  RunRecord& run = *attempt.run;
  ProgramResultContent content;
  content.run_id = run.run_id;
  content.attempt = attempt.attempt;
  content.program_version_id = run.program->version.id();
  content.trace_id = attempt.trace_id;
  content.status = status;
  {
    std::lock_guard lock(run.mutex);
    content.usage = run.usage;
  }
  content.remaining_budget = remaining_budget(run.budget, content.usage);
  content.failure = std::move(failure);
  return ProgramResult::create(std::move(content));
}

}  // namespace quillmar::program
