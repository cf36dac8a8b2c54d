/*
 * Converts checkpoints and pending writes to and from stored rows. A checkpoint row holds a body
 * text with fixed members and a channel list naming each channel's value by sha256 digest, a list
 * value as several segment digests; the values go into blobs, each added once per row. Reading
 * parses the body, gathers the digests, fetches the missing blobs in one call, checks each blob
 * against its digest and parses each digest once per ChannelBlobs. RecordReader turns every flaw
 * into the store's damaged error, and pending writes are one JSON body checked by the same rules.
 */
#include "quillmar_core/graph/checkpoint_rows.hpp"

#include <functional>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <unordered_set>

#include "graph/stored_json.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/utf8.hpp"

namespace quillmar::graph {
namespace {

// A type error from writing the text surfaces as invalid_argument naming the value, as in channel
// segments.
std::string dump(const json& value) {
  try {
    return stored_json_text(value);
  } catch (const json::type_error& e) {
    throw std::invalid_argument(std::string("checkpoint value cannot be stored: ") + e.what());
  }
}

// The members of the JSON texts, in the order they are written.
constexpr std::string_view kCheckpointMembers[] = {"channel_versions", "current_node", "next_nodes",
                                                   "interrupt_phase",  "barrier_state", "metadata",
                                                   "timestamp",        "schema_version"};
constexpr std::string_view kWriteMembers[] = {"task_path", "node_name", "writes", "command",
                                              "sends",     "step",      "timestamp"};

// Accepts "sha256:" followed by exactly 64 lowercase hex digits; uppercase digits are rejected.
bool is_digest(const std::string& text) {
  constexpr std::string_view prefix = "sha256:";
  if (text.size() != prefix.size() + 64 || text.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads one stored record: the first flaw found ends the reading with the error naming the record
// (its name is built only then).
class RecordReader {
 public:
  RecordReader(std::string_view store, std::function<std::string()> record)
      : store_(store), record_(std::move(record)) {}

  // record_ runs only here, so a record's label is built only when it is found damaged.
  [[noreturn]] void damaged(std::string_view flaw) const { throw_damaged(store_, record_(), flaw); }
  void check(const std::string& flaw) const {
    if (!flaw.empty()) damaged(flaw);
  }

  // `text` parsed; damaged when it is not JSON or is nested deeper than the engine writes.
  json parse(std::string_view text, std::string_view what) const {
    json value;
    bool parsed = false;
    try {
      // parse_stored_json returns false for text that is not JSON and throws JsonDepthError past
      // kMaxJsonWalkDepth levels.
      parsed = parse_stored_json(text, value);
    } catch (const JsonDepthError&) {
      damaged("its " + std::string(what) + " is nested deeper than " + std::to_string(kMaxJsonWalkDepth) + " levels");
    }
    if (!parsed) damaged("its " + std::string(what) + " is not valid JSON");
    return value;
  }

  // `object` holds exactly `members`.
  void require_members(const json& object, std::span<const std::string_view> members, const char* what) const {
    if (!object.is_object()) damaged(std::string("its ") + what + " is " + shown_value(object) + ", not an object");
    for (std::string_view member : members) {
      if (!object.contains(member)) damaged(std::string("its ") + what + " has no " + std::string(member));
    }
    // Once every listed member is known present, an equal size rules out extras; otherwise the
    // first unknown key is named.
    if (object.size() == members.size()) return;
    for (const auto& [key, value] : object.items()) {
      bool known = false;
      for (std::string_view member : members) known = known || key == member;
      if (!known) damaged(std::string("its ") + what + " has a member " + quote_text(key) + " it is never written with");
    }
  }

  std::string string(const json& object, const char* key) const {
    const json& value = json_member(object, key);
    if (!value.is_string()) damaged(std::string("its ") + key + " is " + shown_value(value) + ", not a string");
    return value.get<std::string>();
  }

  std::vector<std::string> strings(const json& value, const std::string& what) const {
    if (!value.is_array()) damaged("its " + what + " are " + shown_value(value) + ", not a list of names");
    std::vector<std::string> names;
    names.reserve(value.size());
    for (const auto& name : value) {
      if (!name.is_string()) damaged("its " + what + " hold " + shown_value(name) + ", not a name");
      names.push_back(name.get<std::string>());
    }
    return names;
  }

  std::int64_t integer(const IntegerRule& rule, const json& value) const {
    std::int64_t number = 0;
    check(integer_flaw(rule, value, &number));
    return number;
  }

 private:
  std::string_view store_;
  std::function<std::string()> record_;
};

std::map<std::string, std::set<std::string>> barrier_state(const RecordReader& reader, const json& value) {
  if (!value.is_object()) reader.damaged("its barrier_state is " + shown_value(value) + ", not an object");
  std::map<std::string, std::set<std::string>> barriers;
  for (const auto& [join, seen] : value.items()) {
    auto names = reader.strings(seen, "barrier_state of join " + quote_text(join));
    // A join's names go into a set, so duplicates collapse and stored order is not kept.
    barriers[join].insert(names.begin(), names.end());
  }
  return barriers;
}

// The digests a [channel, digest] or [channel, [digest, ...]] pair names; damaged unless it is one.
std::vector<const std::string*> pair_digests(const RecordReader& reader, const json& ref) {
  const auto flaw = [&] {
    reader.damaged("its channel list holds " + shown_value(ref) + ", not a [channel, digest] pair");
  };
  // The pair must be a two-item array led by the channel name; its second item is one digest
  // string or an array of them, each a well-formed digest, and an empty array passes.
  if (!ref.is_array() || ref.size() != 2 || !ref[0].is_string()) flaw();
  std::vector<const std::string*> digests;
  if (ref[1].is_string()) {
    // The pointers point into `ref`, so they stay valid only while the parsed channel list lives.
    digests.push_back(&ref[1].get_ref<const std::string&>());
  } else if (ref[1].is_array()) {
    for (const auto& digest : ref[1]) {
      if (!digest.is_string()) flaw();
      digests.push_back(&digest.get_ref<const std::string&>());
    }
  } else {
    flaw();
  }
  for (const std::string* digest : digests)
    if (!is_digest(*digest)) flaw();
  return digests;
}

// The value stored under `digest` for `what` of channel `channel`, parsed once for every row read
// with `blobs`.
std::shared_ptr<const json> stored_value(const RecordReader& reader, ChannelBlobs& blobs, const std::string& channel,
                                         const std::string& digest, const std::string& what) {
  // A digest parsed before is shared, so channels or rows naming the same value share one parsed
  // copy.
  if (auto known = blobs.parsed(digest)) return known;
  const std::string* text = nullptr;
  try {
    // checked throws when the text does not hash to the digest and gives nullptr when no blob is
    // held under it.
    text = blobs.checked(digest);
  } catch (const std::runtime_error&) {
    reader.damaged("its " + what + " of channel " + quote_text(channel) + " does not hash to its digest " + digest);
  }
  if (!text) reader.damaged("its " + what + " of channel " + quote_text(channel) + " (" + digest + ") is missing");
  return blobs.keep_parsed(digest, reader.parse(*text, what + " of channel " + quote_text(channel)));
}

// The channel values of a row's channel list, in list order, each checked against its digest; a
// list stored as segments is their items in order. Sets in `layout` the segments of each list
// value; with `apart`, a list's member is null, its value in `layout` alone.
json channel_values(const RecordReader& reader, const json& list, ChannelBlobs& blobs, const FetchBlobs& fetch,
                    ChannelSegments& layout, bool apart) {
  // An object list is the {"inline": value} form written when channel_values was not an object; an
  // inline value that is an object is therefore taken as damage.
  if (list.is_object()) {
    const json& value = json_member(list, "inline");
    if (list.size() != 1 || !list.contains("inline") || value.is_object())
      reader.damaged("its channel list is " + shown_value(list) + ", not a list of [channel, digest] pairs");
    return value;
  }
  if (!list.is_array()) reader.damaged("its channel list is " + shown_value(list) + ", not a list of [channel, digest] pairs");
  std::vector<std::string> missing;
  for (const auto& ref : list) {
    // The first pass only checks the pairs and gathers missing digests, so one fetch loads them
    // all; without a fetch, a missing blob is reported as missing later.
    for (const std::string* digest : pair_digests(reader, ref))
      if (fetch && !blobs.has(*digest)) missing.push_back(*digest);
  }
  if (!missing.empty()) fetch(missing, blobs);
  json values = json::object();
  auto& members = values.get_ref<json::object_t&>();
  members.reserve(list.size());
  for (const auto& ref : list) {
    const std::string& channel = ref[0].get_ref<const std::string&>();
    if (members.contains(channel)) reader.damaged("its channel list names channel " + quote_text(channel) + " twice");
    if (ref[1].is_string()) {
      const std::string& digest = ref[1].get_ref<const std::string&>();
      std::shared_ptr<const json> value = stored_value(reader, blobs, channel, digest, "value");
      // A list stored under one digest is recorded as one segment so that the next save can extend
      // it.
      if (value->is_array()) layout[channel] = SegmentList{ChannelSegment{value, digest}};
      // With `apart`, a list channel gets a null placeholder and its items live only in `layout`.
      json_append_member(values, channel, apart && value->is_array() ? json() : *value);
      continue;
    }
    const auto& digests = ref[1].get_ref<const json::array_t&>();
    SegmentList segments;
    segments.reserve(digests.size());
    for (std::size_t i = 0; i < digests.size(); ++i) {
      const std::string& digest = digests[i].get_ref<const std::string&>();
      const std::string what = "segment " + std::to_string(i + 1) + " of " + std::to_string(digests.size());
      std::shared_ptr<const json> items = stored_value(reader, blobs, channel, digest, what);
      if (!items->is_array())
        reader.damaged("its " + what + " of channel " + quote_text(channel) + " is " + shown_value(*items) +
                       ", not a list");
      segments.push_back(ChannelSegment{std::move(items), digest});
    }
    json_append_member(values, channel, apart ? json() : join_segments(segments));
    layout[channel] = std::move(segments);
  }
  return values;
}

// Sets the fields a checkpoint row's body holds.
void read_body(const RecordReader& reader, std::string_view text, Checkpoint& checkpoint) {
  // Every body member is required and unknown ones are rejected before any field is read.
  json body = reader.parse(text, "body");
  reader.require_members(body, kCheckpointMembers, "body");
  checkpoint.channel_versions = std::move(body["channel_versions"]);
  checkpoint.current_node = reader.string(body, "current_node");
  checkpoint.next_nodes = reader.strings(body["next_nodes"], "next_nodes");
  // kPhaseRule bounds the number before it is cast to the phase.
  checkpoint.interrupt_phase = static_cast<CheckpointPhase>(reader.integer(kPhaseRule, body["interrupt_phase"]));
  checkpoint.barrier_state = barrier_state(reader, body["barrier_state"]);
  checkpoint.metadata = std::move(body["metadata"]);
  checkpoint.timestamp = reader.integer(kTimestampRule, body["timestamp"]);
  checkpoint.schema_version = static_cast<std::uint32_t>(reader.integer(kSchemaVersionRule, body["schema_version"]));
}

}  // namespace

void read_checkpoint_body(std::string_view store, std::string_view body, Checkpoint& checkpoint) {
  const RecordReader reader(store, [&checkpoint] { return checkpoint_label(checkpoint.id, checkpoint.thread_id); });
  read_body(reader, body, checkpoint);
}

// JSON object text built member by member: the same text as dumping the whole object, without
// copying the members into one first.
class ObjectText {
 public:
  ObjectText& member(std::string_view key, const json& value) {
    // A size of 1 means only "{" so far, so the first member gets no comma: after member("a", 1)
    // the text is {"a":1 and the next member adds ,"b":...
    text_ += text_.size() == 1 ? "\"" : ",\"";
    text_ += key;  // plain ASCII names
    text_ += "\":";
    text_ += dump(value);
    return *this;
  }
  // Leaves text_ moved from, so take is called once, after the last member.
  std::string take() { return std::move(text_ += '}'); }

 private:
  std::string text_ = "{";
};

std::string encode_checkpoint_body(const Checkpoint& checkpoint) {
  json barrier = json::object();
  // Joins are written in map order and each join's names in set order, both sorted.
  for (const auto& [join, seen] : checkpoint.barrier_state) {
    json names = json::array();
    for (const auto& name : seen) names.push_back(name);
    json_append_member(barrier, join, std::move(names));
  }
  // Members follow the order of kCheckpointMembers.
  return ObjectText()
      .member("channel_versions", checkpoint.channel_versions)
      .member("current_node", checkpoint.current_node)
      .member("next_nodes", checkpoint.next_nodes)
      .member("interrupt_phase", static_cast<std::int32_t>(checkpoint.interrupt_phase))
      .member("barrier_state", barrier)
      .member("metadata", checkpoint.metadata)
      .member("timestamp", checkpoint.timestamp)
      .member("schema_version", checkpoint.schema_version)
      .take();
}

CheckpointRow encode_checkpoint(const Checkpoint& checkpoint, const StoredLists* previous) {
  // An invalid checkpoint throws before anything is encoded.
  check_checkpoint_to_save(checkpoint);
  CheckpointRow row;
  row.body = encode_checkpoint_body(checkpoint);

  // Values that are not an object are stored inline, with no blobs: null gives {"inline":null}.
  if (!checkpoint.channel_values.is_object()) {
    row.channels = ObjectText().member("inline", checkpoint.channel_values).take();
    return row;
  }
  // [[channel, digest or [digest, ...]], ...]
  std::unordered_set<std::string> seen;
  auto segments = std::make_shared<StoredLists>();
  segments->checkpoint_id = checkpoint.id;
  row.channels = "[";
  for (const auto& [channel, value] : checkpoint.channel_values.items()) {
    // A size above 1 means at least one pair follows "[" already.
    if (row.channels.size() > 1) row.channels += ',';
    row.channels += '[';
    row.channels += dump(channel);
    row.channels += ',';
    if (value.is_array()) {
      const SegmentList* before = nullptr;
      if (previous) {
        auto found = previous->segments.find(channel);
        if (found != previous->segments.end()) before = &found->second;
      }
      std::vector<NewSegment> written;
      // known_items counts only when lists_kept was taken against the previous row's checkpoint;
      // otherwise it is 0 and every reused item is compared.
      SegmentList list = extend_segments(before, value, true, &written,
                                         previous ? known_items(checkpoint, previous->checkpoint_id, channel) : 0);
      row.channels += '[';
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) row.channels += ',';
        row.channels += '"' + list[i].digest + '"';
      }
      row.channels += "]]";
      // `seen` spans all channels: a new segment's text goes into blobs once, and a digest already
      // added there is not listed as reused as well.
      for (auto& segment : written)
        if (seen.insert(segment.digest).second) row.blobs.push_back(ChannelBlob{std::move(segment.digest), std::move(segment.text)});
      for (const auto& segment : list)
        if (seen.insert(segment.digest).second) row.reused.push_back(segment.digest);
      segments->segments.emplace(channel, std::move(list));
      continue;
    }
    std::string text = dump(value);
    // A value that is not a list is hashed whole, as one blob.
    std::string digest = sha256_digest(text);
    row.channels += '"';
    row.channels += digest;  // "sha256:" and hex digits
    row.channels += "\"]";
    if (seen.insert(digest).second) row.blobs.push_back(ChannelBlob{std::move(digest), std::move(text)});
  }
  row.channels += ']';
  // The layout is handed back so the next save of this thread can pass it as `previous`.
  row.segments = std::move(segments);
  return row;
}

// Finds digests by scanning for the quoted "sha256: prefix rather than parsing, giving each once
// in the order first seen; the +1 skips the opening quote.
std::vector<std::string> named_digests(std::string_view channels) {
  constexpr std::string_view prefix = "\"sha256:";
  constexpr std::size_t kDigestSize = 7 + 64;  // "sha256:" and 64 hex digits
  std::vector<std::string> digests;
  std::unordered_set<std::string_view> named;
  for (std::size_t at = channels.find(prefix); at != std::string_view::npos; at = channels.find(prefix, at + 1)) {
    const std::string_view digest = channels.substr(at + 1, kDigestSize);
    if (named.insert(digest).second) digests.emplace_back(digest);
  }
  return digests;
}

// try_emplace keeps the first text added under a digest and ignores later ones.
void ChannelBlobs::add(std::string digest, std::string text) { blobs_.try_emplace(std::move(digest), Blob{std::move(text)}); }

bool ChannelBlobs::has(const std::string& digest) const { return blobs_.count(digest) != 0; }

const std::string* ChannelBlobs::checked(const std::string& digest) {
  auto found = blobs_.find(digest);
  if (found == blobs_.end()) return nullptr;
  Blob& blob = found->second;
  // A blob is hashed at most once; on a mismatch it throws and stays unchecked.
  if (!blob.checked) {
    if (sha256_digest(blob.text) != digest) throw std::runtime_error("the value does not hash to its digest");
    blob.checked = true;
  }
  return &blob.text;
}

std::shared_ptr<const json> ChannelBlobs::parsed(const std::string& digest) const {
  auto found = blobs_.find(digest);
  return found == blobs_.end() ? nullptr : found->second.parsed;
}

std::shared_ptr<const json> ChannelBlobs::keep_parsed(const std::string& digest, json value) {
  auto parsed = std::make_shared<const json>(std::move(value));
  auto found = blobs_.find(digest);
  // When no blob is held under the digest, the parsed value is returned but not remembered.
  if (found != blobs_.end()) found->second.parsed = parsed;
  return parsed;
}

Checkpoint read_checkpoint_row(std::string_view store, const CheckpointQuery& query, StoredCheckpointRow row,
                               ChannelBlobs& blobs, const FetchBlobs& fetch, bool lists_apart) {
  const RecordReader reader(store, [&row] { return checkpoint_label(row.id, row.thread_id); });
  // The ids are checked for UTF-8 before they are used as text.
  for (const auto& [name, text] : {std::pair{"thread_id", &row.thread_id}, std::pair{"checkpoint_id", &row.id},
                                   std::pair{"parent_id", &row.parent_id}}) {
    if (!is_valid_utf8(*text)) reader.damaged(std::string("its ") + name + " is not valid UTF-8");
  }
  // A row whose step is absent is damaged.
  if (!row.step) reader.damaged("its step is not an integer");
  Checkpoint checkpoint;
  // The step goes through JSON so that it gets the same range check and message as a body integer.
  checkpoint.step = reader.integer(kStepRule, json(*row.step));
  read_body(reader, row.body, checkpoint);

  const json list = reader.parse(row.channels, "channel list");
  auto layout = std::make_shared<StoredLists>();
  checkpoint.channel_values = channel_values(reader, list, blobs, fetch, layout->segments, lists_apart);
  // The ids move out of `row` only after channel reading, because the reader's label reads them
  // from `row` whenever a flaw is found; check_read_checkpoint labels from the checkpoint itself.
  checkpoint.id = std::move(row.id);
  checkpoint.thread_id = std::move(row.thread_id);
  checkpoint.parent_id = std::move(row.parent_id);
  check_read_checkpoint(store, query, checkpoint);
  // stored_lists is set only when some channel holds a list, and lists_apart only with it, so a
  // checkpoint without lists is never marked apart.
  if (!layout->segments.empty()) {
    layout->checkpoint_id = checkpoint.id;
    checkpoint.stored_lists = std::move(layout);
    checkpoint.lists_apart = lists_apart;
  }
  return checkpoint;
}

std::string encode_pending_write(const PendingWrite& write) {
  check_write_to_file(write);
  // Members are appended in the order of kWriteMembers.
  json body = json::object();
  json_append_member(body, "task_path", write.task_path);
  json_append_member(body, "node_name", write.node_name);
  json_append_member(body, "writes", write.writes);
  json_append_member(body, "command", write.command);
  json_append_member(body, "sends", write.sends);
  json_append_member(body, "step", write.step);
  json_append_member(body, "timestamp", write.timestamp);
  return dump(body);
}

PendingWrite read_pending_write_row(std::string_view store, std::string_view thread_id, std::string_view parent_id,
                                    std::string task_id, std::string_view body_text) {
  // The label captures task_id by reference, so task_id is moved into the write only after the
  // last check.
  const RecordReader reader(store, [&] { return pending_write_label(task_id, parent_id, thread_id); });
  if (!is_valid_utf8(task_id)) reader.damaged("its task_id is not valid UTF-8");
  json body = reader.parse(body_text, "body");
  reader.require_members(body, kWriteMembers, "body");
  PendingWrite write;
  write.task_path = reader.string(body, "task_path");
  write.node_name = reader.string(body, "node_name");
  write.writes = std::move(body["writes"]);
  write.command = std::move(body["command"]);
  write.sends = std::move(body["sends"]);
  write.step = reader.integer(kStepRule, body["step"]);
  write.timestamp = reader.integer(kTimestampRule, body["timestamp"]);
  // Structure is checked after the field types, so a body of the wrong types is named by its first
  // bad field.
  reader.check(pending_write_flaw(write));
  write.task_id = std::move(task_id);
  return write;
}

}  // namespace quillmar::graph
