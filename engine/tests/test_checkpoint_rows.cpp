/*
 * Tests that `encode_checkpoint` and `read_checkpoint_row` round-trip every checkpoint field.
 * Equal channel values share one content-addressed blob, and values other than objects stay inline
 * with no blobs. A missing blob or over-deep text fails with an error naming the store, checkpoint
 * and thread. Pending writes also round-trip through their own row form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "quillmar_core/graph/checkpoint_rows.hpp"

using quillmar::json;
using quillmar::graph::Checkpoint;
using quillmar::graph::CheckpointPhase;
using quillmar::graph::PendingWrite;

namespace {

// Pools a row's blobs by digest, ready for reading the row back.
quillmar::graph::ChannelBlobs blob_map(const quillmar::graph::CheckpointRow& row) {
  quillmar::graph::ChannelBlobs blobs;
  for (const auto& blob : row.blobs) blobs.add(blob.digest, blob.value);
  return blobs;
}

Checkpoint read_row(const std::string& thread_id, const std::string& id, const std::string& parent_id, std::int64_t step,
                    const std::string& body, const std::string& channels, quillmar::graph::ChannelBlobs blobs = {}) {
  // Rebuilds the stored record from the id columns together with the encoded body and channel
  // list.
  return quillmar::graph::read_checkpoint_row("test store", {thread_id, {}},
                                              {thread_id, id, parent_id, step, body, channels}, blobs);
}

}  // namespace

TEST(CheckpointRows, RoundTripKeepsEveryFieldAndChannelOrder) {
  Checkpoint cp;
  // The id holds a quote and a semicolon, and the thread id holds UTF-8 bytes, so both must
  // survive as plain data.
  cp.id = "c'1;";
  cp.thread_id = "t\xC3\xA9";
  cp.parent_id = "p";
  // Channels come in non-alphabetical order, and `m` is the largest 64-bit unsigned value.
  cp.channel_values = json::parse(R"({"z": [1, 2.5, {"b": 1, "a": null}], "a": "x", "m": 18446744073709551615})");
  cp.channel_versions = json::parse(R"({"z": 3, "a": 1})");
  cp.current_node = "node";
  // The node order `b`, `a` must be kept, not sorted.
  cp.next_nodes = {"b", "a"};
  cp.interrupt_phase = CheckpointPhase::NodeInterrupt;
  // A barrier with an empty list must still round-trip.
  cp.barrier_state = {{"join", {"y", "x"}}, {"empty", {}}};
  cp.metadata = json::parse(R"({"source": "loop"})");
  cp.step = 7;
  cp.timestamp = 1700000000123;
  cp.schema_version = 3;

  auto row = quillmar::graph::encode_checkpoint(cp);
  Checkpoint back = read_row(cp.thread_id, cp.id, cp.parent_id, cp.step, row.body, row.channels, blob_map(row));
  // Compared as text, so channel order and number forms must match too.
  EXPECT_EQ(back.channel_values.dump(), cp.channel_values.dump());
  EXPECT_EQ(back.channel_versions, cp.channel_versions);
  EXPECT_EQ(back.current_node, cp.current_node);
  EXPECT_EQ(back.next_nodes, cp.next_nodes);
  EXPECT_EQ(back.interrupt_phase, cp.interrupt_phase);
  EXPECT_EQ(back.barrier_state, cp.barrier_state);
  EXPECT_EQ(back.metadata, cp.metadata);
  EXPECT_EQ(back.step, cp.step);
  EXPECT_EQ(back.timestamp, cp.timestamp);
  EXPECT_EQ(back.schema_version, cp.schema_version);
}

TEST(CheckpointRows, EqualChannelValuesShareOneBlob) {
  Checkpoint cp;
  cp.channel_values = json::parse(R"({"a": {"k": 1}, "b": {"k": 1}, "c": 2})");
  auto row = quillmar::graph::encode_checkpoint(cp);
  // `a` and `b` hold equal values, so there is one blob for them and one for `c`.
  EXPECT_EQ(row.blobs.size(), 2u);
  std::set<std::string> digests;
  // The channel list holds name and digest pairs; only two distinct digests appear.
  for (const auto& ref : json::parse(row.channels)) digests.insert(ref[1].get<std::string>());
  EXPECT_EQ(digests.size(), 2u);
}

TEST(CheckpointRows, ValuesThatAreNotAnObjectStayInline) {
  for (const char* text : {"null", "[1, 2]", "\"s\""}) {
    Checkpoint cp;
    cp.channel_values = json::parse(text);
    auto row = quillmar::graph::encode_checkpoint(cp);
    // A non-object value produces no blobs and reads back from the row alone.
    EXPECT_TRUE(row.blobs.empty());
    EXPECT_EQ(read_row("t", "c", "", 0, row.body, row.channels).channel_values, cp.channel_values);
  }
}

TEST(CheckpointRows, MissingBlobIsAnError) {
  Checkpoint cp;
  cp.channel_values = json::parse(R"({"a": 1})");
  auto row = quillmar::graph::encode_checkpoint(cp);
  // Reading without the blob pool fails, because the blob for `a` cannot be found.
  EXPECT_THROW(read_row("t", "c", "", 0, row.body, row.channels), std::runtime_error);
}

TEST(CheckpointRows, TooDeepValuesAndRowsAreRefused) {
  // Built without copying: copying a value this deep would itself recurse.
  for (const double number : {1.0, std::nan("")}) {  // both ways of writing stored text
    json deep = json::array();
    for (int i = 0; i < 100000; ++i) {
      json outer = json::array();
      outer.push_back(std::move(deep));
      deep = std::move(outer);
    }
    Checkpoint cp;
    cp.channel_values = json::object();
    // `x` goes in before the deep member, so the encoder meets it first.
    quillmar::json_append_member(cp.channel_values, "x", number);
    quillmar::json_append_member(cp.channel_values, "deep", std::move(deep));
    // Encoding refuses the over-deep channel with a depth error.
    EXPECT_THROW(quillmar::graph::encode_checkpoint(cp), quillmar::JsonDepthError);
  }
  Checkpoint cp;
  cp.channel_values = json::parse(R"({"a": 1})");
  auto row = quillmar::graph::encode_checkpoint(cp);
  const std::string deep_text = std::string(100000, '[') + std::string(100000, ']');
  // A stored row nested too deep is damaged like any other, named by its record.
  const auto damage = [](const std::function<void()>& read) {
    try {
      // Tells a raw depth error apart from a runtime error. Returns the message, or "read" if
      // nothing fails.
      read();
    } catch (const quillmar::JsonDepthError&) {
      return std::string("JsonDepthError");
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string("read");
  };
  EXPECT_EQ(damage([&] { read_row("t", "c", "", 0, deep_text, row.channels, blob_map(row)); }),
            "test store: stored checkpoint 'c' of thread 't' is damaged: its body is nested deeper than 2000 levels");
  // The NaN inside makes this channel-list text lenient JSON, and it is still refused as too deep.
  const std::string lenient_deep = std::string(100000, '[') + "NaN" + std::string(100000, ']');
  EXPECT_EQ(damage([&] { read_row("t", "c", "", 0, row.body, "{\"inline\":" + lenient_deep + "}"); }),
            "test store: stored checkpoint 'c' of thread 't' is damaged: its channel list is nested deeper than 2000 "
            "levels");
}

TEST(CheckpointRows, PendingWriteRoundTrip) {
  PendingWrite write;
  write.task_path = "1/0/a";
  write.node_name = "a";
  write.writes = json::parse(R"([{"channel": "x", "value": 1, "mode": "overwrite"}])");
  write.command = json::parse(R"({"goto_node": "b"})");
  write.sends = json::array();
  write.step = 3;
  write.timestamp = 42;
  PendingWrite back =
      quillmar::graph::read_pending_write_row("test store", "t", "p", "task", quillmar::graph::encode_pending_write(write));
  EXPECT_EQ(back.task_id, "task");
  EXPECT_EQ(back.task_path, write.task_path);
  EXPECT_EQ(back.node_name, write.node_name);
  EXPECT_EQ(back.writes, write.writes);
  EXPECT_EQ(back.command, write.command);
  EXPECT_EQ(back.sends, write.sends);
  EXPECT_EQ(back.step, 3);
  EXPECT_EQ(back.timestamp, 42);
}
