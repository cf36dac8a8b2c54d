/*
 * Writes and reads stored checkpoint JSON, where NaN, Infinity and -Infinity appear as bare words.
 * stored_json_text uses the library's plain dump unless has_non_finite finds such a number, and
 * only then builds the text with write. parse_stored_json tries the standard parser and falls back
 * to LenientReader only when that refuses the text. read_back_form brings a value in memory to the
 * form its read-back text yields.
 */
#include "graph/stored_json.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quillmar::graph {
namespace {

// Turns each signed integer of zero or more into unsigned, as read-back gives it: 5 becomes
// unsigned 5, while -5 stays signed.
void read_back_at(json& value, std::size_t depth) {
  switch (value.type()) {
    case json::value_t::number_integer:
      if (value.get<std::int64_t>() >= 0) value = static_cast<std::uint64_t>(value.get<std::int64_t>());
      return;
    case json::value_t::number_float:
      // Any NaN, whatever its sign or payload, becomes the one quiet NaN that reading the word NaN
      // gives.
      if (std::isnan(value.get<double>())) value = std::numeric_limits<double>::quiet_NaN();
      return;
    case json::value_t::array:
    case json::value_t::object:
      enter_json_level(depth + 1);
      for (auto& item : value) read_back_at(item, depth + 1);
      return;
    default: return;
  }
}

// Also refuses, with JsonDepthError, a value nested too deep to be written.
bool has_non_finite(const json& value, std::size_t depth) {
  switch (value.type()) {
    case json::value_t::number_float: return !std::isfinite(value.get<double>());
    case json::value_t::array:
    case json::value_t::object:
      enter_json_level(depth + 1);
      for (const auto& item : value) {
        if (has_non_finite(item, depth + 1)) return true;
      }
      return false;
    default: return false;
  }
}

// Only the three non-finite words differ from standard output; finite numbers, strings, booleans
// and null still come from dump().
void write(const json& value, std::string& out, std::size_t depth) {
  switch (value.type()) {
    case json::value_t::number_float: {
      const double number = value.get<double>();
      if (std::isnan(number)) {
        out += "NaN";
      } else if (std::isinf(number)) {
        out += number > 0 ? "Infinity" : "-Infinity";
      } else {
        out += value.dump();
      }
      return;
    }
    case json::value_t::array: {
      enter_json_level(depth + 1);
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write(item, out, depth + 1);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      enter_json_level(depth + 1);
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        // The key is dumped as a JSON string so its quoting and escapes match the standard
        // writer's.
        out += json(key).dump();
        out += ':';
        write(member, out, depth + 1);
      }
      out += '}';
      return;
    }
    default: out += value.dump();
  }
}

// A recursive reader for text that the standard parser refused; strings and numbers are handed to
// that parser one token at a time.
class LenientReader {
 public:
  explicit LenientReader(std::string_view text) : text_(text) {}

  // True only when one whole value is read and only whitespace follows; a depth error propagates,
  // while any other failure, malformed() included, becomes false.
  bool read(json& value) {
    try {
      value = next(1);
      skip_space();
      return at_ == text_.size();
    } catch (const JsonDepthError&) {
      throw;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  [[noreturn]] static void malformed() { throw std::runtime_error("malformed"); }

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  bool take(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // The standard parser checks the raw token, so it judges escapes, UTF-8 and number syntax; a
  // refusal becomes malformed().
  json token(std::size_t begin) {
    json value = json::parse(text_.substr(begin, at_ - begin), nullptr, false);
    if (value.is_discarded()) malformed();
    return value;
  }

  json next(std::size_t depth) {
    enter_json_level(depth);
    skip_space();
    if (at_ >= text_.size()) malformed();
    const char c = text_[at_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') return string();
    // Tried before the number scan, which would otherwise take the '-' of -Infinity as a number
    // token that then fails.
    if (take("NaN")) return json(std::numeric_limits<double>::quiet_NaN());
    if (take("Infinity")) return json(std::numeric_limits<double>::infinity());
    if (take("-Infinity")) return json(-std::numeric_limits<double>::infinity());
    if (take("true")) return json(true);
    if (take("false")) return json(false);
    if (take("null")) return json();
    // Collects number characters loosely, e.g. 1.5e-3; the parser then decides, so 1..2 is
    // malformed.
    const std::size_t begin = at_;
    while (at_ < text_.size() && std::string_view("+-.0123456789eE").find(text_[at_]) != std::string_view::npos) ++at_;
    if (at_ == begin) malformed();
    return token(begin);
  }

  json string() {
    // Steps over the character after each backslash so that an escaped quote does not end the
    // string; a trailing backslash pushes at_ past the end, which counts as unterminated.
    const std::size_t begin = at_++;
    while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    if (at_ >= text_.size()) malformed();
    ++at_;
    return token(begin);
  }

  json array(std::size_t depth) {
    ++at_;
    json out = json::array();
    skip_space();
    if (take("]")) return out;
    while (true) {
      out.push_back(next(depth + 1));
      skip_space();
      if (take("]")) return out;
      if (!take(",")) malformed();
    }
  }

  json object(std::size_t depth) {
    ++at_;
    json out = json::object();
    skip_space();
    if (take("}")) return out;
    while (true) {
      skip_space();
      if (at_ >= text_.size() || text_[at_] != '"') malformed();
      std::string key = string().get<std::string>();
      skip_space();
      if (!take(":")) malformed();
      json_append_member(out, std::move(key), next(depth + 1));
      skip_space();
      if (take("}")) return out;
      if (!take(",")) malformed();
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// has_non_finite runs on every call, so the depth check happens even when plain dump() is used.
std::string stored_json_text(const json& value, std::size_t depth) {
  if (!has_non_finite(value, depth)) return value.dump();
  std::string out;
  write(value, out, depth);
  return out;
}

bool parse_stored_json(std::string_view text, json& value) {
  value = parse_json(text, false, kMaxJsonWalkDepth);
  if (!value.is_discarded()) return true;
  return LenientReader(text).read(value);
}

void read_back_form(json& value) { read_back_at(value, 0); }

}  // namespace quillmar::graph
