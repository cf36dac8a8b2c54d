/*
 * Builds, checks, hashes and serializes program sources, each a kind, a source_id and a JSON
 * document. The constructor derives source_hash from those three, so from_javascript,
 * from_document and parse all hash the same content in the same way. A JavaScript source gets a
 * fixed document shape (text, imports, source_map, modules) from javascript_document, and
 * check_javascript_document re-checks that shape when a record is read. parse accepts a record
 * only when its text is exactly the canonical form of the source it decodes to, with or without
 * source_hash, while serialize_canonical always includes the hash.
 */
#include "quillmar_program/source.hpp"

#include <stdexcept>

#include "program_document.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/utf8.hpp"
#include "record_json.hpp"

#ifndef QUILLMAR_QUICKJS_SHA256
#error "QUILLMAR_QUICKJS_SHA256 must name the digest of the QuickJS source archive"
#endif

namespace quillmar::program {

const std::string ProgramSource::JAVASCRIPT_ENGINE_VERSION = "quickjs-ng-0.17.0";
const std::string ProgramSource::JAVASCRIPT_QUICKJS_ARCHIVE_DIGEST = "sha256:" QUILLMAR_QUICKJS_SHA256;
const std::string ProgramSource::JAVASCRIPT_QUICKJS_BUILD_OPTIONS =
    "libc=off;intrinsics=base,date,eval,regexp,json,mapset,promise;clock=frozen-0;tz=UTC;-O2;-fwrapv";
const std::string ProgramSource::JAVASCRIPT_PROFILE = "quillmar-js-authoring/1";

namespace {

constexpr const char* kRecordType = "quillmar.program.source";

// The size limit is checked before the UTF-8 scan, so an over-long text is reported for its
// length. A bad encoding is reported at the offset invalid_utf8_offset returns.
void check_text(std::string_view text) {
  if (text.size() > kMaxSourceTextBytes)
    throw std::invalid_argument("program source: the text is longer than " + std::to_string(kMaxSourceTextBytes) +
                                " bytes");
  if (const std::size_t bad = invalid_utf8_offset(text); bad != std::string_view::npos)
    throw std::invalid_argument("program source: the text is not valid UTF-8 at byte " + std::to_string(bad));
}

// Members go in the fixed order text, imports, source_map, modules. Each array keeps the caller's
// element order, and each entry becomes an object with the same member names that
// check_javascript_document expects.
json javascript_document(std::string text, const std::vector<ImportRef>& imports,
                         const std::vector<SourceMapEntry>& source_map,
                         const std::vector<SealedJavaScriptModule>& modules) {
  json import_list = json::array();
  for (const auto& ref : imports) import_list.push_back(json{{"specifier", ref.specifier}, {"module_id", ref.module_id}});
  json map = json::array();
  for (const auto& entry : source_map)
    map.push_back(json{{"generated_line", entry.generated_line},
                       {"original_source", entry.original_source},
                       {"original_line", entry.original_line}});
  json module_list = json::array();
  for (const auto& module : modules)
    module_list.push_back(json{{"module_id", module.module_id}, {"text", module.text}, {"digest", module.digest}});
  json document = json::object();
  json_append_member(document, "text", std::move(text));
  json_append_member(document, "imports", std::move(import_list));
  json_append_member(document, "source_map", std::move(map));
  json_append_member(document, "modules", std::move(module_list));
  return document;
}

// A JavaScript document read from a record: the same members, each checked.
void check_javascript_document(const json& document) {
  // Reads the shape javascript_document writes. Line numbers are bounded by UINT32_MAX. The main
  // text and each sealed module's text get the same check_text limits from_javascript applies,
  // while specifiers, module ids, source names and digests are only read as text.
  detail::RecordReader r(document, "program source document");
  r.expect_members({"text", "imports", "source_map", "modules"});
  check_text(r.text("text"));
  for (const auto& ref : r.array("imports")) {
    detail::RecordReader e(ref, "import reference");
    e.expect_members({"specifier", "module_id"});
    e.text("specifier");
    e.text("module_id");
  }
  for (const auto& entry : r.array("source_map")) {
    detail::RecordReader e(entry, "source map entry");
    e.expect_members({"generated_line", "original_source", "original_line"});
    e.count("generated_line", UINT32_MAX);
    e.text("original_source");
    e.count("original_line", UINT32_MAX);
  }
  for (const auto& module : r.array("modules")) {
    detail::RecordReader e(module, "sealed module");
    e.expect_members({"module_id", "text", "digest"});
    e.text("module_id");
    check_text(e.text("text"));
    e.text("digest");
  }
}

// The digested body carries the kind's name and the source_id beside the document, so the same
// document under another id or kind gives a different body to digest.
std::string hash_of(SourceKind kind, const std::string& source_id, const json& document) {
  json body = json::object();
  json_append_member(body, "kind", std::string(source_kind_name(kind)));
  json_append_member(body, "source_id", source_id);
  json_append_member(body, "document", document);
  return canonical_digest(body);
}

// The record of `source`; without its source_hash as parse also accepts it.
json source_record(const ProgramSource& source, bool with_hash) {
  json record = json::object();
  json_append_member(record, "type", kRecordType);
  json_append_member(record, "kind", std::string(source_kind_name(source.kind())));
  json_append_member(record, "source_id", source.source_id());
  json_append_member(record, "document", source.document());
  // Leaving the hash out lets parse rebuild the exact canonical text of a record that arrived
  // without source_hash.
  if (with_hash) json_append_member(record, "source_hash", source.source_hash());
  return record;
}

}  // namespace

// The checks run in this order: non-empty, at most kMaxSourceIdBytes, valid UTF-8, then no control
// character. An id that is both too long and badly encoded is reported for its length.
void check_source_id(std::string_view source_id) {
  if (source_id.empty()) throw std::invalid_argument("program source: source_id must not be empty");
  if (source_id.size() > kMaxSourceIdBytes)
    throw std::invalid_argument("program source: source_id is longer than " + std::to_string(kMaxSourceIdBytes) +
                                " bytes");
  if (const std::size_t bad = invalid_utf8_offset(source_id); bad != std::string_view::npos)
    throw std::invalid_argument("program source: source_id is not valid UTF-8 at byte " + std::to_string(bad));
  if (detail::holds_control_character(source_id))
    throw std::invalid_argument("program source: source_id holds a control character");
}

ProgramSource::ProgramSource(SourceKind kind, std::string source_id, json document)
    : kind_(kind), source_id_(std::move(source_id)), document_(std::move(document)) {
  // The members are already set by the initializer list, so the hash is taken over the stored
  // values.
  source_hash_ = hash_of(kind_, source_id_, document_);
}

// Checks the id, the main text and every module text before building the document. Import
// references and source map entries are taken as given.
ProgramSource ProgramSource::from_javascript(std::string source_id, std::string text, std::vector<ImportRef> imports,
                                             std::vector<SourceMapEntry> source_map,
                                             std::vector<SealedJavaScriptModule> modules) {
  check_source_id(source_id);
  check_text(text);
  for (const auto& module : modules) check_text(module.text);
  return ProgramSource(SourceKind::JavaScript, std::move(source_id),
                       javascript_document(std::move(text), imports, source_map, modules));
}

ProgramSource ProgramSource::from_document(SourceKind kind, std::string source_id, json document) {
  // Every JavaScript source must come through from_javascript or parse, so its document always has
  // the checked shape. Other kinds only need the document to be an object; its contents are not
  // examined here.
  if (kind == SourceKind::JavaScript)
    throw std::invalid_argument("program source: a JavaScript source is made with from_javascript");
  check_source_id(source_id);
  if (!document.is_object()) throw std::invalid_argument("program source: the program document must be an object");
  return ProgramSource(kind, std::move(source_id), std::move(document));
}

ProgramSource ProgramSource::parse(std::string_view text) {
  const json record = detail::parse_record_text(text, "program source");
  detail::require_record_type(record, kRecordType, "program source");
  detail::RecordReader r(record, "program source");
  // Any key outside the five known ones is rejected. Missing required members are left to the
  // reads that follow.
  for (const auto& [key, value] : record.items())
    if (key != "type" && key != "kind" && key != "source_id" && key != "document" && key != "source_hash")
      throw std::invalid_argument("program source: unexpected member '" + key + "'");
  const SourceKind kind = source_kind_from_name(r.text("kind"));
  std::string source_id = r.text("source_id");
  check_source_id(source_id);
  const json& document = r.any("document");
  // A JavaScript document is checked member by member. Any other kind only has to be an object.
  if (kind == SourceKind::JavaScript) {
    check_javascript_document(document);
  } else if (!document.is_object()) {
    r.fail("document", "must be an object");
  }
  ProgramSource source(kind, std::move(source_id), document);
  // source_hash is optional. When it is present, it must equal the hash recomputed from the
  // decoded content.
  const bool hashed = record.contains("source_hash");
  if (hashed && r.text("source_hash") != source.source_hash_)
    throw std::invalid_argument("program source: source_hash does not match the source's content");
  // The input must match, byte for byte, the canonical text rebuilt from the decoded source, with
  // source_hash present only if the input had it. Valid content in another spacing or member order
  // is refused.
  require_canonical_text(text, canonical_json(source_record(source, hashed)), "program source");
  return source;
}

// Always writes source_hash, so parsing this output also checks the hash.
std::string ProgramSource::serialize_canonical() const { return canonical_json(source_record(*this, true)); }

}  // namespace quillmar::program
