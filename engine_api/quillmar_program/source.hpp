#pragma once
// A program's text (or document) with its identity and content hash.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/json.hpp"
#include "quillmar_program/values.hpp"

namespace quillmar::program {

// Parts of a JavaScript source that name further modules. A program is one script: compiling a
// source that carries imports or modules reports JS_IMPORT.
struct ImportRef {
  std::string specifier;
  std::string module_id;
};

struct SourceMapEntry {
  std::uint32_t generated_line = 0;
  std::string original_source;
  std::uint32_t original_line = 0;
};

struct SealedJavaScriptModule {
  std::string module_id;
  std::string text;
  std::string digest;
};

inline constexpr std::size_t kMaxSourceIdBytes = 256;
inline constexpr std::size_t kMaxSourceTextBytes = 16u << 20;

class ProgramSource {
 public:
  // What the JavaScript kind is compiled with; a bundle records them.
  static const std::string JAVASCRIPT_ENGINE_VERSION;
  static const std::string JAVASCRIPT_QUICKJS_ARCHIVE_DIGEST;
  static const std::string JAVASCRIPT_QUICKJS_BUILD_OPTIONS;
  static const std::string JAVASCRIPT_PROFILE;

  // std::invalid_argument for a source id that is empty, longer than kMaxSourceIdBytes, not UTF-8
  // or holding control characters, and for a text that is not UTF-8 or longer than
  // kMaxSourceTextBytes.
  static ProgramSource from_javascript(std::string source_id, std::string text, std::vector<ImportRef> imports,
                                       std::vector<SourceMapEntry> source_map,
                                       std::vector<SealedJavaScriptModule> modules);
  // A program document given as JSON (kind CanonicalJson or CppBuilder).
  static ProgramSource from_document(SourceKind kind, std::string source_id, json document);
  // Checks the record as from_javascript does; an absent source_hash is computed, a present one
  // must match. std::invalid_argument otherwise.
  static ProgramSource parse(std::string_view text);

  SourceKind kind() const { return kind_; }
  const std::string& source_id() const { return source_id_; }
  const std::string& source_hash() const { return source_hash_; }
  // JavaScript: {"text", "imports", "source_map", "modules"}; otherwise the program document.
  const json& document() const { return document_; }
  std::string serialize_canonical() const;

 private:
  ProgramSource(SourceKind kind, std::string source_id, json document);
  SourceKind kind_ = SourceKind::JavaScript;
  std::string source_id_;
  json document_;
  std::string source_hash_;
};

// std::invalid_argument when `source_id` breaks the rules of from_javascript.
void check_source_id(std::string_view source_id);

}  // namespace quillmar::program
