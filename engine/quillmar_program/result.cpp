/*
 * Builds, identifies and reads back the durable result record of a program attempt. record_of lays
 * out the content's members in a fixed order, and create digests that record into the id. parse
 * accepts text only when it has the right type and a matching id, holds exactly the expected
 * members, and re-serializes byte for byte to the same canonical text.
 */
#include "quillmar_program/result.hpp"

#include "quillmar_core/canonical.hpp"
#include "record_json.hpp"

namespace quillmar::program {
namespace {

constexpr const char* kRecordType = "quillmar.program.result";
constexpr const char* kWhat = "program result";

// Member order here is the canonical order that serialize_canonical and parse's final text
// comparison both rely on.
json record_of(const ProgramResultContent& c) {
  json record = json::object();
  json_append_member(record, "type", kRecordType);
  json_append_member(record, "run_id", c.run_id);
  json_append_member(record, "attempt", c.attempt);
  json_append_member(record, "program_version_id", c.program_version_id);
  json_append_member(record, "trace_id", c.trace_id);
  json_append_member(record, "status", std::string(status_name(c.status)));
  json_append_member(record, "output", c.output);
  json_append_member(record, "usage", usage_json(c.usage));
  json_append_member(record, "remaining_budget", budget_json(c.remaining_budget));
  json_append_member(record, "execution_trace", detail::string_array(c.execution_trace));
  // An absent failure is stored as JSON null, and parse turns null back into no failure.
  json_append_member(record, "failure", c.failure ? failure_json(*c.failure) : json());
  return record;
}

}  // namespace

ProgramResult::ProgramResult(ProgramResultContent content, std::string id)
    : content_(std::move(content)), id_(std::move(id)) {}

ProgramResult ProgramResult::create(ProgramResultContent content) {
  std::string id = detail::record_id(record_of(content), kWhat);
  return ProgramResult(std::move(content), std::move(id));
}

// Checks run in order: size and depth, type, id, then exact members. The final text comparison
// rejects any input that parses but is not the canonical form of what was read, such as extra
// whitespace.
ProgramResult ProgramResult::parse(std::string_view text) {
  const json record = detail::parse_record_text(text, kWhat);
  detail::require_record_type(record, kRecordType, kWhat);
  detail::verify_record_id(record, kWhat);
  detail::RecordReader r(record, kWhat);
  r.expect_members({"type", "run_id", "attempt", "program_version_id", "trace_id", "status", "output", "usage",
                    "remaining_budget", "execution_trace", "failure", "id"});
  ProgramResultContent c;
  c.run_id = r.text("run_id");
  c.attempt = r.count("attempt");
  c.program_version_id = r.text("program_version_id");
  c.trace_id = r.text("trace_id");
  c.status = status_from_name(r.text("status"));
  c.output = r.any("output");
  c.usage = usage_from_json(r.any("usage"));
  c.remaining_budget = budget_from_json(r.any("remaining_budget"));
  c.execution_trace = r.texts("execution_trace");
  if (const json& failure = r.any("failure"); !failure.is_null()) c.failure = failure_from_json(failure);
  ProgramResult result(std::move(c), r.text("id"));
  require_canonical_text(text, result.serialize_canonical(), kWhat);
  return result;
}

std::string ProgramResult::serialize_canonical() const {
  json record = record_of(content_);
  // The id is appended last, after all content members, matching how seal_record places it.
  json_append_member(record, "id", id_);
  return canonical_json(record);
}

}  // namespace quillmar::program
