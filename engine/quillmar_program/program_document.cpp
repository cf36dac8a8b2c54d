/*
 * Validates a program document in two passes, each appending Findings (code, "$..." path, message,
 * offending value) and continuing past problems rather than stopping at the first.
 * check_document_shape checks the top-level members, schema version, name and graphs. Through
 * check_steps_shape and check_step_shape it also checks each step's op, id and members, and the
 * form of every {"$ref"} and {"$literal"} inside step values. check_steps then assumes that shape
 * and checks the steps against each other: ids are unique, graphs are defined, and every reference
 * points at the input or at what an earlier step makes. pointer_tokens and for_each_ref serve both
 * passes; first_too_deep and holds_control_character are also exported.
 */
#include "program_document.hpp"

#include <set>

#include "quillmar_program/bundle.hpp"

namespace quillmar::program::detail {
namespace {

// Upper bound for max_steps, so an accepted value fits a 32-bit signed integer.
constexpr std::int64_t kMaxStepLimit = INT32_MAX;

// ("$.steps", 2) gives "$.steps[2]".
std::string index_path(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Any object with a "$ref" member counts as a reference, whatever else it holds; check_value_shape
// reports the extra members.
bool is_ref(const json& value) { return value.is_object() && value.contains("$ref"); }

// {"$ref": "<pointer>"} and {"$literal": value} take no other members.
void check_value_shape(const json& value, const std::string& path, std::vector<Finding>& out, std::size_t depth = 0) {
  // depth counts the containers open at once, and each container is counted through
  // enter_json_level before its members are visited.
  if (value.is_array() || value.is_object()) enter_json_level(depth + 1);
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) check_value_shape(value[i], index_path(path, i), out, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  // A reference must be a one-member object whose string parses as a JSON pointer; its contents
  // are not descended into. A $literal's value is never inspected, so it may hold anything,
  // including objects shaped like references.
  if (value.contains("$ref")) {
    if (value.size() != 1 || !value["$ref"].is_string() || !pointer_tokens(value["$ref"].get<std::string>()))
      out.push_back({"DOC_SHAPE", path, "a reference is {\"$ref\": \"<JSON pointer>\"} and nothing else", value});
    return;
  }
  if (value.contains("$literal")) {
    if (value.size() != 1)
      out.push_back({"DOC_SHAPE", path, "a quoted value is {\"$literal\": <value>} and nothing else", value});
    return;
  }
  for (const auto& [key, member] : value.items()) check_value_shape(member, path + "." + key, out, depth + 1);
}

// Reports every member that is not allowed, then every allowed member the step lacks except
// max_steps, the one optional member. For example, a run step without input gets "the step has no
// 'input'".
void check_members(const json& step, const std::string& path, std::initializer_list<const char*> allowed,
                   std::vector<Finding>& out) {
  for (const auto& [key, value] : step.items()) {
    bool known = false;
    for (const char* name : allowed) known = known || key == name;
    if (!known)
      out.push_back({"DOC_SHAPE", path + "." + key, "step member '" + key + "' is not known for this operation",
                     json(key)});
  }
  for (const char* name : allowed) {
    if (std::string(name) == "max_steps" || step.contains(name)) continue;
    out.push_back({"DOC_SHAPE", path, std::string("the step has no '") + name + "'", json()});
  }
}

void check_step_shape(const json& step, const std::string& path, std::vector<Finding>& out) {
  if (!step.is_object()) {
    out.push_back({"DOC_SHAPE", path, "a step must be an object made by run(), interrupt() or output()", step});
    return;
  }
  const json& op = json_member(step, "op");
  const json& id = json_member(step, "id");
  // The id is checked before the op is looked at, so a step with an unknown op still has its id
  // reported.
  if (!id.is_string() || id.get_ref<const std::string&>().empty())
    out.push_back({"DOC_SHAPE", path + ".id", "a step id must be a non-empty string", id});
  else if (holds_control_character(id.get_ref<const std::string&>()))
    out.push_back({"DOC_SHAPE", path + ".id", "a step id must not hold a control character", id});
  if (op == "run") {
    check_members(step, path, {"op", "id", "graph", "input", "max_steps"}, out);
    if (step.contains("graph") && !step["graph"].is_string())
      out.push_back({"DOC_SHAPE", path + ".graph", "a run step names its graph by a string", step["graph"]});
    if (step.contains("input")) {
      const json& input = step["input"];
      // A reference is itself an object, so it passes here and check_value_shape then checks its
      // form.
      if (!input.is_object())
        out.push_back({"DOC_SHAPE", path + ".input", "a run's input must be an object or a reference", input});
      else
        check_value_shape(input, path + ".input", out);
    }
    if (step.contains("max_steps")) {
      const json& limit = step["max_steps"];
      // max_steps must be an integer from 1 to INT32_MAX; 0, 2.5 and 2147483648 are refused.
      if (!limit.is_number_integer() || limit.get<std::int64_t>() < 1 || limit.get<std::int64_t>() > kMaxStepLimit)
        out.push_back({"DOC_SHAPE", path + ".max_steps", "max_steps must be a positive integer", limit});
    }
  } else if (op == "interrupt") {
    check_members(step, path, {"op", "id", "prompt"}, out);
    if (step.contains("prompt")) check_value_shape(step["prompt"], path + ".prompt", out);
  } else if (op == "output") {
    check_members(step, path, {"op", "id", "value"}, out);
    if (step.contains("value")) check_value_shape(step["value"], path + ".value", out);
  } else {
    // An unknown op skips the member checks, so only the op and the id are reported for that step.
    out.push_back({"DOC_SHAPE", path + ".op", "a step's op must be \"run\", \"interrupt\" or \"output\"", op});
  }
}

// depth counts the containers above `value`; scalars never count. The search is depth first in the
// order items() visits, and it returns the path of the first container reached at depth max_depth.
// With max_depth 1, "$" at depth 0 passes and its first nested container is returned.
std::optional<std::string> too_deep_under(const json& value, const std::string& path, std::size_t depth,
                                          std::size_t max_depth) {
  if (!value.is_array() && !value.is_object()) return std::nullopt;
  if (depth >= max_depth) return path;
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto at = too_deep_under(value[i], index_path(path, i), depth + 1, max_depth)) return at;
    return std::nullopt;
  }
  for (const auto& [key, member] : value.items())
    if (auto at = too_deep_under(member, path + "." + key, depth + 1, max_depth)) return at;
  return std::nullopt;
}

}  // namespace

// next gives 0 past the end, so a truncated two- or three-byte sequence at the end of the text
// never matches.
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;                     // U+0080 to U+009F
    if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return true;  // U+2028, U+2029
  }
  return false;
}

std::optional<std::string> first_too_deep(const json& document, std::size_t max_depth) {
  return too_deep_under(document, "$", 0, max_depth);
}

// The empty pointer names the whole document and has no tokens. After the leading slash, each "/"
// or the end closes a token, so "/a//b" gives {"a", "", "b"} and "/" gives {""}. "~0" becomes "~"
// and "~1" becomes "/"; any other "~", or a trailing one, makes the pointer malformed.
std::optional<std::vector<std::string>> pointer_tokens(const std::string& pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') return std::nullopt;
  std::string token;
  // The loop runs to i == size so the end of the text closes the last token.
  for (std::size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      tokens.push_back(std::move(token));
      token.clear();
    } else if (pointer[i] == '~') {
      if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return std::nullopt;
      token.push_back(pointer[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      token.push_back(pointer[i]);
    }
  }
  return tokens;
}

// A reference whose pointer is not a string is skipped silently. Neither a reference's members nor
// a $literal's value are searched, so a $ref inside a quoted value is never visited.
void for_each_ref(const json& value, const std::string& path,
                  const std::function<void(const std::string&, const std::string&)>& visit) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) for_each_ref(value[i], index_path(path, i), visit);
  } else if (value.is_object()) {
    if (is_ref(value)) {
      const json& pointer = value["$ref"];
      if (pointer.is_string()) visit(pointer.get<std::string>(), path);
      return;
    }
    if (value.contains("$literal")) return;
    for (const auto& [key, member] : value.items()) for_each_ref(member, path + "." + key, visit);
  }
}

std::vector<Finding> check_steps_shape(const json& steps) {
  std::vector<Finding> out;
  if (!steps.is_array()) {
    out.push_back({"DOC_SHAPE", "$.steps", "steps must be an array", steps});
    return out;
  }
  std::size_t outputs = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    check_step_shape(steps[i], index_path("$.steps", i), out);
    // Only the second output step is flagged; later extra ones add no further finding.
    if (json_member(steps[i], "op") == "output" && ++outputs == 2)
      out.push_back({"DOC_SHAPE", index_path("$.steps", i), "a program has at most one output step", json()});
  }
  return out;
}

std::vector<Finding> check_document_shape(const json& document) {
  std::vector<Finding> out;
  // Only a non-object document stops early; otherwise every check below runs and findings
  // accumulate.
  if (!document.is_object()) {
    out.push_back({"DOC_SHAPE", "$", "the program document must be an object", json()});
    return out;
  }
  for (const auto& [key, value] : document.items())
    if (key != "program_schema_version" && key != "name" && key != "graphs" && key != "steps")
      out.push_back({"DOC_SHAPE", "$." + key, "member '" + key + "' is not part of a program document", json(key)});
  const json& version = json_member(document, "program_schema_version");
  // The version must be an integer equal to kProgramSchemaVersion; a float of the same value is
  // refused.
  if (!version.is_number_integer() || version.get<std::int64_t>() != static_cast<std::int64_t>(kProgramSchemaVersion))
    out.push_back({"DOC_SCHEMA_VERSION", "$.program_schema_version",
                   "this compiler reads program_schema_version " + std::to_string(kProgramSchemaVersion), version});
  const json& name = json_member(document, "name");
  if (!name.is_string() || name.get_ref<const std::string&>().empty())
    out.push_back({"DOC_SHAPE", "$.name", "the program's name must be a non-empty string", name});
  else if (holds_control_character(name.get_ref<const std::string&>()))
    out.push_back({"DOC_SHAPE", "$.name", "the program's name must not hold a control character", name});
  const json& graphs = json_member(document, "graphs");
  if (!graphs.is_object()) {
    out.push_back({"DOC_SHAPE", "$.graphs", "graphs must be an object {name: graph definition}", graphs});
  } else {
    for (const auto& [key, graph] : graphs.items()) {
      if (holds_control_character(key))
        out.push_back({"DOC_SHAPE", "$.graphs." + key, "a graph name must not hold a control character", json(key)});
      // Here a graph definition is only checked to be an object.
      if (!graph.is_object())
        out.push_back({"DOC_SHAPE", "$.graphs." + key, "a graph definition must be an object", json()});
    }
  }
  for (auto& finding : check_steps_shape(json_member(document, "steps"))) out.push_back(std::move(finding));
  return out;
}

// Reads id, op and graph without checking their types, so the steps must have passed
// check_steps_shape first.
std::vector<Finding> check_steps(const json& steps, const std::function<bool(const std::string&)>& has_graph) {
  std::vector<Finding> out;
  // An empty list yields only PROG_NO_STEPS.
  if (steps.empty()) {
    out.push_back({"PROG_NO_STEPS", "$.steps", "the program has no steps", json()});
    return out;
  }
  std::set<std::string> seen;
  std::set<std::string> runs;
  std::set<std::string> interrupts;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const json& step = steps[i];
    const std::string path = index_path("$.steps", i);
    const std::string id = step["id"].get<std::string>();
    const std::string op = step["op"].get<std::string>();
    // A reference is bound when its first token is "input", or when it has at least three tokens
    // "steps", id, then "output" for a run or "value" for an interrupt recorded earlier. runs and
    // interrupts are filled only after this step's references are checked, so "/steps/a/output/x"
    // inside step a is unbound. A malformed pointer is unbound too.
    const auto check_refs = [&](const char* member) {
      if (!step.contains(member)) return;
      for_each_ref(step[member], path + "." + member, [&](const std::string& pointer, const std::string& at) {
        const auto tokens = pointer_tokens(pointer);
        bool bound = tokens && !tokens->empty() && (*tokens)[0] == "input";
        if (!bound && tokens && tokens->size() >= 3 && (*tokens)[0] == "steps") {
          const std::string& target = (*tokens)[1];
          bound = ((*tokens)[2] == "output" && runs.count(target)) || ((*tokens)[2] == "value" && interrupts.count(target));
        }
        if (!bound)
          out.push_back({"PROG_UNBOUND_REF", at,
                         "reference '" + pointer +
                             "' names nothing an earlier step makes: use /input/..., /steps/<run id>/output/... or "
                             "/steps/<interrupt id>/value/...",
                         json(pointer)});
      });
    };
    if (op == "run") {
      const std::string graph = step["graph"].get<std::string>();
      if (!has_graph(graph))
        out.push_back({"PROG_UNKNOWN_GRAPH", path + ".graph",
                       "step '" + id + "' runs graph '" + graph + "', which the program does not define", json(graph)});
      check_refs("input");
    } else if (op == "interrupt") {
      check_refs("prompt");
    } else {
      check_refs("value");
    }
    // A duplicate is reported at the later step, and that step still enters runs or interrupts, so
    // later references to the id are treated as bound.
    if (!seen.insert(id).second)
      out.push_back({"PROG_DUPLICATE_ID", path + ".id", "step id '" + id + "' is used by an earlier step", json(id)});
    if (op == "run") runs.insert(id);
    if (op == "interrupt") interrupts.insert(id);
  }
  return out;
}

}  // namespace quillmar::program::detail
