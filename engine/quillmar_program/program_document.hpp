#pragma once
// The program document: {"program_schema_version", "name", "graphs", "steps"}. Its checks report
// findings at document paths ("$.steps[2].graph"); the compiler turns them into diagnostics, a
// parsed bundle into errors.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/json.hpp"

namespace quillmar::program::detail {

struct Finding {
  std::string code;
  std::string path;
  std::string message;
  json witness;
};

// Whether the UTF-8 `text` holds a control character (U+0000 to U+001F, U+007F to U+009F) or U+2028 or
// U+2029. The ids the host keeps and prints (source ids, step ids, graph names) hold none, so that none
// can break a line of an error or a trace.
bool holds_control_character(std::string_view text);

// The members and the shape of every step (codes DOC_SHAPE and DOC_SCHEMA_VERSION); step ids and
// graph names without control characters.
std::vector<Finding> check_document_shape(const json& document);
// The shape of a step list alone, as a bundle carries it.
std::vector<Finding> check_steps_shape(const json& steps);
// The steps against each other and the graphs: PROG_NO_STEPS, PROG_DUPLICATE_ID, PROG_UNKNOWN_GRAPH,
// PROG_UNBOUND_REF. Expects a list that passed check_steps_shape.
std::vector<Finding> check_steps(const json& steps, const std::function<bool(const std::string&)>& has_graph);

// The deepest a program document made by a script may nest: containers open at once, the document
// itself included. The authoring prelude refuses deeper values as it writes them; the host checks the
// text it receives again.
inline constexpr std::size_t kMaxScriptDocumentDepth = 256;

// The path ("$", "$.steps[0].value") of the first container of `document`, in document order, that
// lies deeper than `max_depth` containers; nullopt when there is none.
std::optional<std::string> first_too_deep(const json& document, std::size_t max_depth);

// A JSON pointer's reference tokens ("/a~1b/c" -> {"a/b", "c"}); nullopt for a malformed pointer.
std::optional<std::vector<std::string>> pointer_tokens(const std::string& pointer);

// Calls `visit(pointer, path)` for every {"$ref": pointer} inside `value`, not descending into
// {"$literal": ...}.
void for_each_ref(const json& value, const std::string& path,
                  const std::function<void(const std::string& pointer, const std::string& path)>& visit);

}  // namespace quillmar::program::detail
