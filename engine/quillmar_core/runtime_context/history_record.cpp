/*
 * Builds and reads the canonical ledger record for one message of a history feed. create validates
 * each field through a ledger::RecordWriter and seals it into an id and canonical text. parse
 * reads the same fields back and rebuilds through create, so a parsed record passes exactly the
 * checks a new one does before in.exact compares it with the input text.
 */
#include "quillmar_core/runtime_context/history_record.hpp"

#include "canonical_record.hpp"
#include "record_message.hpp"

namespace quillmar {
namespace {

constexpr std::string_view kTag = "runtime_history_record";
// The trust class's numeric value is written and read against this table's order, so reordering
// entries would change how stored records map to trust classes.
constexpr const char* kTrustNames[] = {"UntrustedInput", "ModelOutput", "ToolOutput", "Developer", "HostPolicy"};

}  // namespace

RuntimeHistoryRecord RuntimeHistoryRecord::create(RuntimeHistoryRecordData data) {
  ledger::RecordWriter out(kTag);
  out.required_text("feed_id", data.feed_id);
  if (data.sequence == 0) out.refuse("sequence must be at least 1");
  out.count("sequence", data.sequence);
  out.required_text("message_id", data.message_id);
  out.enumeration("trust", kTrustNames, static_cast<unsigned>(data.trust));
  if (data.message.role.empty()) out.refuse("message role must not be empty");
  out.value("message", ledger::message_json(data.message));
  out.optional_value("source_payload", data.source_payload);
  out.optional_text("source_media_type", data.source_media_type);
  // This links records into a chain. Sequence 1 must have no predecessor and every later sequence
  // must have one. For example, sequence 3 without predecessor_id, or sequence 1 with one, is
  // refused.
  if (data.predecessor_id.has_value() != (data.sequence > 1)) {
    out.refuse("predecessor_id must be given exactly when sequence is above 1");
  }
  out.optional_digest("predecessor_id", data.predecessor_id);

  auto sealed = out.seal();
  return RuntimeHistoryRecord(std::move(data), std::move(sealed.id), std::move(sealed.text));
}

RuntimeHistoryRecord RuntimeHistoryRecord::parse(std::string_view text) {
  ledger::RecordReader in(text, kTag);
  RuntimeHistoryRecordData data;
  data.feed_id = in.text("feed_id");
  data.sequence = in.count("sequence");
  data.message_id = in.text("message_id");
  data.trust = static_cast<RuntimeTrustClass>(in.enumeration("trust", kTrustNames));
  data.message = ledger::message_from_json(in.value("message"));
  data.source_payload = in.optional_value("source_payload");
  data.source_media_type = in.optional_text("source_media_type");
  data.predecessor_id = in.optional_text("predecessor_id");
  // Going back through create reapplies every rule, so stored text with, say, sequence 0 is
  // refused on read as well.
  return in.exact(text, create(std::move(data)));
}

}  // namespace quillmar
