/*
 * Checks a JSON value against a schema by walking the schema's keywords and recording a violation,
 * with its document path, for each keyword the value breaks. check_schema makes one Checker. Its
 * check treats a boolean schema as accept-all or accept-none and hands each member of an object
 * schema to apply, which recurses through check under an extended path. anyOf, oneOf and not run
 * their subschemas in a separate Checker through passes, so those violations decide the outcome
 * but are not reported. Keywords that are neither known nor annotations are collected in
 * unchecked_keywords instead of failing.
 */
#include "json_schema.hpp"

#include <cmath>

#include "quillmar_core/canonical.hpp"

namespace quillmar::program::detail {
namespace {

// Keywords that carry no constraint; apply skips them without listing them as unchecked.
bool is_annotation(const std::string& keyword) {
  static const std::set<std::string> kAnnotations{"$schema", "$id",      "$comment",  "title",    "description",
                                                  "default", "examples", "deprecated", "readOnly", "writeOnly"};
  return kAnnotations.count(keyword) > 0;
}

// Names a value's schema type for messages and for has_type. Both integer kinds map to "integer"
// and floats to "number"; every kind not listed falls to "object".
std::string type_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    default: return "object";
  }
}

// "number" accepts every numeric kind. "integer" also accepts a float with no fractional part, so
// 3.0 passes while 3.5, infinity and NaN fail. Other names are compared with type_of, so a type
// name it never returns matches nothing.
bool has_type(const json& value, const std::string& type) {
  if (type == "number") return value.is_number();
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double d = value.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return type_of(value) == type;
}

// Counts code points by counting the bytes that are not UTF-8 continuation bytes (10xxxxxx). For
// example, "é" is the two bytes 0xC3 0xA9 and counts as 1.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Compares the canonical_json text of both values. A depth error propagates to the caller; any
// other exception counts as not equal.
bool same(const json& a, const json& b) {
  try {
    return canonical_json(a) == canonical_json(b);
  } catch (const JsonDepthError&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// Appends violations to result as it walks. passes makes short-lived Checkers whose violations are
// only counted.
class Checker {
 public:
  SchemaCheck result;

  void check(const json& schema, const json& value, const std::string& path) {
    if (schema.is_boolean()) {
      // A false schema rejects every value; a true schema accepts every value.
      if (!schema.get<bool>()) fail(path, "no value is allowed here");
      return;
    }
    // A schema that is neither boolean nor object constrains nothing.
    if (!schema.is_object()) return;
    for (const auto& [keyword, argument] : schema.items()) apply(keyword, argument, schema, value, path);
  }

 private:
  void fail(const std::string& path, std::string message) { result.violations.push_back({path, std::move(message)}); }

  // Runs the schema in a fresh Checker so its violations stay out of result. Only its unchecked
  // keywords are merged back, so a report still lists what went unchecked inside anyOf, oneOf and
  // not.
  bool passes(const json& schema, const json& value, const std::string& path) {
    Checker nested;
    nested.check(schema, value, path);
    result.unchecked_keywords.insert(nested.result.unchecked_keywords.begin(), nested.result.unchecked_keywords.end());
    return nested.result.violations.empty();
  }

  void apply(const std::string& keyword, const json& arg, const json& schema, const json& value,
             const std::string& path) {
    // An argument that is neither string nor array accepts everything. In an array, non-string
    // entries are skipped, and the names are joined for the message: ["string","null"] against 5
    // gives "must be of type string or null, not integer".
    if (keyword == "type") {
      bool ok = false;
      std::string names;
      if (arg.is_string()) {
        ok = has_type(value, arg.get<std::string>());
        names = arg.get<std::string>();
      } else if (arg.is_array()) {
        for (const auto& t : arg) {
          if (!t.is_string()) continue;
          ok = ok || has_type(value, t.get<std::string>());
          names += (names.empty() ? "" : " or ") + t.get<std::string>();
        }
      } else {
        ok = true;
      }
      if (!ok) fail(path, "must be of type " + names + ", not " + type_of(value));
    } else if (keyword == "enum") {
      bool found = false;
      // A non-array argument leaves found false, so every value fails the enum.
      if (arg.is_array())
        for (const auto& option : arg) found = found || same(option, value);
      if (!found) fail(path, "must be one of " + arg.dump());
    } else if (keyword == "const") {
      if (!same(arg, value)) fail(path, "must be " + arg.dump());
    } else if (keyword == "properties") {
      // Only members the value actually has are checked; missing members are left to required.
      if (!value.is_object() || !arg.is_object()) return;
      for (const auto& [name, sub] : arg.items())
        if (value.contains(name)) check(sub, value[name], path + "." + name);
    } else if (keyword == "required") {
      if (!value.is_object() || !arg.is_array()) return;
      for (const auto& name : arg)
        if (name.is_string() && !value.contains(name.get<std::string>()))
          fail(path, "must have member '" + name.get<std::string>() + "'");
    } else if (keyword == "additionalProperties") {
      if (!value.is_object()) return;
      // Members named in the sibling properties are exempt; without a properties object, every
      // member is extra. A false argument rejects each extra member at its own path; any other
      // argument is applied to it as a schema.
      const json& declared = json_member(schema, "properties");
      for (const auto& [name, member] : value.items()) {
        if (declared.is_object() && declared.contains(name)) continue;
        if (arg.is_boolean() && !arg.get<bool>())
          fail(path + "." + name, "is not an allowed member");
        else
          check(arg, member, path + "." + name);
      }
    } else if (keyword == "items") {
      if (!value.is_array()) return;
      // The one schema applies to every element, at paths such as "$.list[3]".
      for (std::size_t i = 0; i < value.size(); ++i) check(arg, value[i], path + "[" + std::to_string(i) + "]");
    } else if (keyword == "minimum" || keyword == "maximum" || keyword == "exclusiveMinimum" ||
               keyword == "exclusiveMaximum") {
      if (!value.is_number() || !arg.is_number()) return;
      // Both sides are compared as doubles; a non-numeric value or bound makes the keyword do
      // nothing.
      const double v = value.get<double>(), bound = arg.get<double>();
      const bool ok = keyword == "minimum"            ? v >= bound
                      : keyword == "maximum"          ? v <= bound
                      : keyword == "exclusiveMinimum" ? v > bound
                                                      : v < bound;
      if (!ok) fail(path, "breaks " + keyword + " " + arg.dump());
    } else if (keyword == "minLength" || keyword == "maxLength") {
      // Length is counted in code points; a bound that is not a non-negative integer makes the
      // keyword do nothing.
      if (!value.is_string() || !arg.is_number_unsigned()) return;
      const std::size_t n = code_points(value.get<std::string>());
      if (keyword == "minLength" ? n < arg.get<std::size_t>() : n > arg.get<std::size_t>())
        fail(path, "breaks " + keyword + " " + arg.dump());
    } else if (keyword == "minItems" || keyword == "maxItems") {
      if (!value.is_array() || !arg.is_number_unsigned()) return;
      if (keyword == "minItems" ? value.size() < arg.get<std::size_t>() : value.size() > arg.get<std::size_t>())
        fail(path, "breaks " + keyword + " " + arg.dump());
    } else if (keyword == "allOf") {
      if (arg.is_array())
        for (const auto& sub : arg) check(sub, value, path);
    } else if (keyword == "anyOf" || keyword == "oneOf") {
      // Each subschema is tried in isolation. anyOf fails when none passes; oneOf fails unless
      // exactly one passes, so two passing branches out of three fail it.
      if (!arg.is_array()) return;
      std::size_t passed = 0;
      for (const auto& sub : arg) passed += passes(sub, value, path);
      if (keyword == "anyOf" ? passed == 0 : passed != 1)
        fail(path, keyword == "anyOf" ? "matches none of anyOf" : "must match exactly one of oneOf");
    } else if (keyword == "not") {
      // Passing the inner schema is the failure here; the inner violations are discarded either
      // way.
      if (passes(arg, value, path)) fail(path, "must not match the schema under 'not'");
    } else if (!is_annotation(keyword)) {
      // Recorded rather than failed, so callers can see which parts of the schema were not
      // enforced.
      result.unchecked_keywords.insert(keyword);
    }
  }
};

}  // namespace

// `path` prefixes every violation path, for example "$.config" gives "$.config.model" for a
// member.
SchemaCheck check_schema(const json& schema, const json& value, const std::string& path) {
  Checker checker;
  checker.check(schema, value, path);
  return std::move(checker.result);
}

}  // namespace quillmar::program::detail
