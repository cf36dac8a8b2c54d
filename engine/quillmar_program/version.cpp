/*
 * Builds, parses and checks program-version records held as JSON. create appends the members in a
 * fixed order and seals the record; parse reads text, verifies the record id and requires the text
 * to already be canonical. Both paths end in the constructor, so a record built here and one read
 * back pass the same checks on type, members and the two reference shapes.
 */
#include "quillmar_program/version.hpp"

#include "quillmar_core/canonical.hpp"
#include "record_json.hpp"

namespace quillmar::program {
namespace {

constexpr const char* kRecordType = "quillmar.program.version";
constexpr const char* kWhat = "program version";

// A reference must have exactly id, semantic_version and digest, each as text; nothing else about
// it is checked here.
void check_reference(const json& value, const char* what) {
  detail::RecordReader r(value, what);
  r.expect_members({"id", "semantic_version", "digest"});
  r.text("id");
  r.text("semantic_version");
  r.text("digest");
}

}  // namespace

ProgramVersion::ProgramVersion(json record) : record_(std::move(record)) {
  detail::require_record_type(record_, kRecordType, kWhat);
  detail::RecordReader r(record_, kWhat);
  // The constructor requires the id member as well, which create does not append itself, so a
  // record reaches here only after seal_record or a parsed text.
  r.expect_members({"type", "bundle_id", "owner_scope", "admission_profile", "policy", "execution_guarantee", "id"});
  bundle_id_ = r.text("bundle_id");
  owner_scope_ = r.text("owner_scope");
  check_reference(r.any("admission_profile"), "admission profile reference");
  check_reference(r.any("policy"), "policy reference");
  guarantee_ = guarantee_from_name(r.text("execution_guarantee"));
  id_ = r.text("id");
}

ProgramVersion ProgramVersion::create(std::string bundle_id, std::string owner_scope, json admission_profile,
                                      json policy, ExecutionGuarantee guarantee) {
  json record = json::object();
  json_append_member(record, "type", kRecordType);
  json_append_member(record, "bundle_id", std::move(bundle_id));
  json_append_member(record, "owner_scope", std::move(owner_scope));
  json_append_member(record, "admission_profile", std::move(admission_profile));
  json_append_member(record, "policy", std::move(policy));
  json_append_member(record, "execution_guarantee", std::string(guarantee_name(guarantee)));
  // Sealing runs last, on the complete record, and the result then goes through the constructor's
  // checks like a parsed record.
  detail::seal_record(record, kWhat);
  return ProgramVersion(std::move(record));
}

ProgramVersion ProgramVersion::parse(std::string_view text) {
  json record = detail::parse_record_text(text, kWhat);
  detail::verify_record_id(record, kWhat);
  ProgramVersion version(std::move(record));
  // Text that parses into a valid record but differs from its canonical serialization, for example
  // in spacing or member order, is rejected, so each version has one accepted text form.
  require_canonical_text(text, version.serialize_canonical(), kWhat);
  return version;
}

std::string ProgramVersion::serialize_canonical() const { return canonical_json(record_); }

}  // namespace quillmar::program
