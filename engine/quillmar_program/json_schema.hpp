#pragma once
// The part of JSON Schema (Draft 2020-12) that node configurations are checked against: type,
// enum, const, properties, required, additionalProperties, items, the numeric, length and size
// bounds, allOf, anyOf, oneOf and not. Annotations are ignored; other keywords are reported as not
// checked.
#include <set>
#include <string>
#include <vector>

#include "quillmar_core/json.hpp"

namespace quillmar::program::detail {

struct SchemaViolation {
  std::string path;  // "$.config.model"
  std::string message;
};

struct SchemaCheck {
  std::vector<SchemaViolation> violations;
  std::set<std::string> unchecked_keywords;
};

SchemaCheck check_schema(const json& schema, const json& value, const std::string& path);

}  // namespace quillmar::program::detail
