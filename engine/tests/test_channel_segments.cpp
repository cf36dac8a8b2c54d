/*
 * Tests how list channels are stored as digest-named segments of items. `extend_segments` keeps
 * the earlier segments a value still starts with and writes only the new ones. `encode_checkpoint`
 * names a list's segments in the row's channel list and emits blobs only for segments not reused.
 * `read_checkpoint_row` rebuilds lists from a `ChannelBlobs` pool, either joined or kept apart so
 * that rows share segment memory. `lists_to_extend` picks the previous lists a save builds on:
 * those carried by the checkpoint, then those in the `NewestCheckpoints` cache, then the store's
 * newest checkpoint.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/graph/channel_segments.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/checkpoint_rows.hpp"
#include "quillmar_core/graph/in_memory_checkpoint_store.hpp"
#include "quillmar_core/graph/newest_checkpoints.hpp"
#include "quillmar_core/graph/store_wait.hpp"

using quillmar::json;
using quillmar::graph::Checkpoint;
using quillmar::graph::ChannelSegments;
using quillmar::graph::NewSegment;
using quillmar::graph::SegmentList;

namespace {

// For example, `items(0, 3)` is three objects with turns 0, 1 and 2.
json items(int first, int count) {
  json out = json::array();
  for (int i = first; i < first + count; ++i) out.push_back(json{{"turn", i}, {"text", "message " + std::to_string(i)}});
  return out;
}

// Totals the items across all segments of a list.
std::size_t count_of(const SegmentList& list) {
  std::size_t total = 0;
  for (const auto& segment : list) total += segment.items->size();
  return total;
}

// Each checkpoint has one list channel, `log`, and one plain channel, `n`, so every row carries a
// list and a non-list blob.
Checkpoint with_log(const json& log, const std::string& id = "c") {
  Checkpoint cp;
  cp.id = id;
  cp.thread_id = "t";
  cp.channel_values = json{{"log", log}, {"n", 1}};
  cp.channel_versions = json::object();
  cp.metadata = json::object();
  return cp;
}

Checkpoint read_back(const Checkpoint& cp, const quillmar::graph::CheckpointRow& row,
                     quillmar::graph::ChannelBlobs& blobs) {
  // Rebuilds the stored record with an empty parent and step 0 from the checkpoint's own thread
  // and id.
  return quillmar::graph::read_checkpoint_row("test store", {cp.thread_id, {}},
                                              {cp.thread_id, cp.id, "", 0, row.body, row.channels}, blobs);
}

}  // namespace

TEST(ChannelSegments, AListGrownOneItemAtATimeHasFewSegmentsAndWritesEachItemLogTimes) {
  SegmentList list;
  std::size_t written_items = 0;
  std::set<std::string> digests;
  // The log grows by one item in each of 1000 rounds, and each round extends the previous round's
  // segments.
  for (int n = 1; n <= 1000; ++n) {
    std::vector<NewSegment> written;
    SegmentList next = quillmar::graph::extend_segments(&list, items(0, n), true, &written);
    // Each written segment's text is parsed to count how many items were rewritten.
    for (const auto& segment : written) written_items += json::parse(segment.text).size();
    // The segments kept are the earlier ones; only those after them are written.
    std::size_t same = 0;
    while (same < list.size() && same < next.size() && list[same].digest == next[same].digest) ++same;
    EXPECT_EQ(written.size(), next.size() - same) << n;
    list = std::move(next);
    ASSERT_EQ(count_of(list), static_cast<std::size_t>(n));
    // Segment sizes at least halve from each segment to the next, so the 1000 items stay in at
    // most 12 segments.
    EXPECT_LE(list.size(), 12u) << n;
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].items->size(), 2 * list[i].items->size());
  }
  // On average each item is written fewer than 12 times over the 1000 saves.
  EXPECT_LT(written_items, 1000u * 12);
  EXPECT_EQ(quillmar::graph::join_segments(list), items(0, 1000));
}

TEST(ChannelSegments, AValueThatDoesNotExtendTheSegmentsStartsOneFreshSegment) {
  SegmentList list = quillmar::graph::extend_segments(nullptr, items(0, 8), true);
  list = quillmar::graph::extend_segments(&list, items(0, 9), true);
  // The first call stores eight items as one segment. The second keeps that segment and adds one
  // holding the ninth item.
  ASSERT_EQ(list.size(), 2u);  // eight items, then one
  json changed = items(0, 9);
  // After item 3 is edited, the value no longer starts with the stored segments, so all nine items
  // go into one new segment.
  changed[3]["text"] = "edited";
  std::vector<NewSegment> written;
  SegmentList fresh = quillmar::graph::extend_segments(&list, changed, true, &written);
  ASSERT_EQ(fresh.size(), 1u);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(json::parse(written[0].text), changed);
  // A shorter value cannot extend the segments either, so its three items form one fresh segment.
  SegmentList shorter = quillmar::graph::extend_segments(&list, items(0, 3), true);
  ASSERT_EQ(shorter.size(), 1u);
  EXPECT_EQ(*shorter[0].items, items(0, 3));
}

TEST(ChannelSegments, ItemsStoredAsADifferentTextAreNotTheSame) {
  // Items count as equal only if they store as the same text. Signed and unsigned 1 both write
  // `1`, but `1.0` and `-0.0` write differently. NaN matches NaN, and objects whose keys come in a
  // different order do not match.
  EXPECT_TRUE(quillmar::graph::same_stored_json(json(1), json(1u)));
  EXPECT_FALSE(quillmar::graph::same_stored_json(json(1), json(1.0)));
  EXPECT_FALSE(quillmar::graph::same_stored_json(json(0.0), json(-0.0)));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(quillmar::graph::same_stored_json(json(nan), json(nan)));
  EXPECT_FALSE(quillmar::graph::same_stored_json(json::parse(R"({"a":1,"b":2})"), json::parse(R"({"b":2,"a":1})")));
  SegmentList list = quillmar::graph::extend_segments(nullptr, json::array({1, 2}), true);
  // Because `1.0` is not the stored `1`, the list is not extended. The single new segment keeps
  // `1.0` as written.
  SegmentList next = quillmar::graph::extend_segments(&list, json::array({1.0, 2, 3}), true);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].items->dump(), "[1.0,2,3]");
}

TEST(ChannelSegments, KnownItemsAreTakenWithoutComparingThem) {
  SegmentList list = quillmar::graph::extend_segments(nullptr, items(0, 4), true);
  json value = items(0, 5);
  value[0]["text"] = "not compared";
  // Told that the first four items are the previous ones, the encoder keeps their segment.
  SegmentList kept = quillmar::graph::extend_segments(&list, value, true, nullptr, 4);
  // The old segment's digest is kept even though item 0 changed, because the four known items are
  // not compared.
  EXPECT_EQ(kept[0].digest, list[0].digest);
  // Without being told, it compares and starts afresh.
  SegmentList fresh = quillmar::graph::extend_segments(&list, value, true, nullptr, 0);
  ASSERT_EQ(fresh.size(), 1u);
  // The fresh segment holds the edited item, so its digest differs.
  EXPECT_NE(fresh[0].digest, list[0].digest);
}

TEST(ChannelSegments, RowsNameSegmentsAndReadBackTheWholeList) {
  Checkpoint first = with_log(items(0, 40), "c1");
  auto row1 = quillmar::graph::encode_checkpoint(first);
  Checkpoint second = with_log(items(0, 41), "c2");
  // Passing the first row's segments lets the second row reuse its 40-item segment.
  auto row2 = quillmar::graph::encode_checkpoint(second, row1.segments.get());
  // The second row names the first one's segment and adds one for the new item.
  const json refs = json::parse(row2.channels);
  // Each channel entry is a pair of name and reference. For a segmented list the reference is an
  // array of segment digests.
  ASSERT_TRUE(refs[0][1].is_array());
  EXPECT_EQ(refs[0][1].size(), 2u);
  // The one reused entry is the first row's 40-item segment, which the second row does not emit
  // again.
  EXPECT_EQ(row2.reused.size(), 1u);
  EXPECT_EQ(row2.blobs.size(), 2u);  // the new segment and the value of `n`
  quillmar::graph::ChannelBlobs blobs;
  // Blobs from both rows are pooled, because the second row alone lacks the reused segment.
  for (const auto* row : {&row1, &row2})
    for (const auto& blob : row->blobs) blobs.add(blob.digest, blob.value);
  Checkpoint back = quillmar::graph::read_checkpoint_row("test store", {"t", {}},
                                                         {"t", "c2", "", 0, row2.body, row2.channels}, blobs);
  EXPECT_EQ(back.channel_values, second.channel_values);
  ASSERT_TRUE(back.stored_lists);
  // `stored_lists` records the checkpoint it came from and the segments of each list channel.
  EXPECT_EQ(back.stored_lists->checkpoint_id, "c2");
  EXPECT_EQ(quillmar::graph::join_segments(back.stored_lists->segments.at("log")), items(0, 41));
}

TEST(ChannelSegments, CheckpointsReadWithTheirListsApartShareTheirSegments) {
  Checkpoint first = with_log(items(0, 40), "c1");
  auto row1 = quillmar::graph::encode_checkpoint(first);
  Checkpoint second = with_log(items(0, 41), "c2");
  auto row2 = quillmar::graph::encode_checkpoint(second, row1.segments.get());
  quillmar::graph::ChannelBlobs blobs;
  for (const auto* row : {&row1, &row2})
    for (const auto& blob : row->blobs) blobs.add(blob.digest, blob.value);
  std::vector<Checkpoint> read;
  // Reads the newest checkpoint first, then the older one.
  for (const auto& [id, row] : {std::pair{"c2", &row2}, std::pair{"c1", &row1}})
    read.push_back(quillmar::graph::read_checkpoint_row("test store", {"t", {}}, {"t", id, "", 0, row->body, row->channels},
                                                        blobs, {}, true));
  for (auto& cp : read) {
    EXPECT_TRUE(cp.lists_apart);
    // The list channel reads as null while its items stay in segments, and non-list channels read
    // as usual.
    EXPECT_TRUE(cp.channel_values["log"].is_null());
    EXPECT_EQ(cp.channel_values["n"], 1);
  }
  // The segment both rows name is one value in memory.
  EXPECT_EQ(read[0].stored_lists->segments.at("log")[0].items, read[1].stored_lists->segments.at("log")[0].items);
  EXPECT_EQ(quillmar::graph::joined_channel_values(read[0]), second.channel_values);
  // A checkpoint with its lists apart is refused for saving until `join_lists` puts them back into
  // `channel_values`.
  EXPECT_THROW(quillmar::graph::check_checkpoint_to_save(read[1]), std::invalid_argument);
  quillmar::graph::join_lists(read[1]);
  EXPECT_FALSE(read[1].lists_apart);
  EXPECT_EQ(read[1].channel_values, first.channel_values);
}

TEST(ChannelSegments, TheInMemoryStoresHistorySharesEachSegmentKeptAsTextOnce) {
  quillmar::graph::InMemoryCheckpointStore store;
  std::vector<Checkpoint> saved;
  // Three saves hold 40, 41 and 42 items, each extending the one before it.
  for (int count : {40, 41, 42}) {
    saved.push_back(with_log(items(0, count), "c" + std::to_string(count)));
    store.save(saved.back());
  }
  for (int round = 0; round < 2; ++round) {  // a second list parses the kept text again
    // A limit of 0 lists the whole history, newest first, so index `i` matches `saved[2 - i]`.
    std::vector<Checkpoint> history = store.list("t", 0);
    ASSERT_EQ(history.size(), 3u);
    for (std::size_t i = 0; i < history.size(); ++i) {
      const Checkpoint& cp = history[i];
      EXPECT_TRUE(cp.lists_apart);
      EXPECT_TRUE(cp.channel_values["log"].is_null());
      EXPECT_EQ(cp.stored_lists->checkpoint_id, cp.id);
      EXPECT_EQ(quillmar::graph::joined_channel_values(cp), saved[2 - i].channel_values) << i;
      // The first 40 items are one segment, kept as JSON by the newest checkpoint alone and as
      // text by the older ones: one value in memory for all three.
      EXPECT_EQ(cp.stored_lists->segments.at("log")[0].items, history[0].stored_lists->segments.at("log")[0].items);
    }
  }
  // Loading the latest checkpoint returns its lists joined, not apart.
  const Checkpoint latest = *store.load_latest("t");
  EXPECT_FALSE(latest.lists_apart);
  EXPECT_EQ(latest.channel_values, saved[2].channel_values);
  // Loading by id also returns the lists joined.
  EXPECT_EQ(store.load_by_id("c40")->channel_values, saved[0].channel_values);
}

TEST(ChannelSegments, ARowOfAListStoredWholeReadsAsBefore) {
  Checkpoint cp = with_log(items(0, 3));
  const std::string text = cp.channel_values["log"].dump();
  const std::string digest = quillmar::sha256_digest(text);
  quillmar::graph::ChannelBlobs blobs;
  auto row = quillmar::graph::encode_checkpoint(cp);
  for (const auto& blob : row.blobs) blobs.add(blob.digest, blob.value);
  blobs.add(digest, text);
  // Rewrites the channel list so that `log` names one digest of the whole list's text, as a row
  // written without segments does. `n` names the digest of its text `1`.
  row.channels = R"([["log",")" + digest + R"("],["n",")" + quillmar::sha256_digest("1") + R"("]])";
  EXPECT_EQ(read_back(cp, row, blobs).channel_values, cp.channel_values);
}

TEST(ChannelSegments, AMissingOrDamagedSegmentIsAnErrorNamingTheCheckpoint) {
  Checkpoint first = with_log(items(0, 40), "c1");
  auto row1 = quillmar::graph::encode_checkpoint(first);
  Checkpoint second = with_log(items(0, 41), "c2");
  auto row2 = quillmar::graph::encode_checkpoint(second, row1.segments.get());
  // The digest of the 40-item segment that the second row reuses.
  const std::string kept = row2.reused.at(0);
  // Pools every blob except `digest`. When `replacement` is given, it is stored under that digest
  // in its place. The lambda returns the read error's message, or "read" if the read succeeds.
  const auto read_without = [&](const std::string& digest, const std::string& replacement) {
    quillmar::graph::ChannelBlobs blobs;
    for (const auto* row : {&row1, &row2})
      for (const auto& blob : row->blobs)
        if (blob.digest != digest) blobs.add(blob.digest, blob.value);
    if (!replacement.empty()) blobs.add(digest, replacement);
    try {
      read_back(second, row2, blobs);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("read");
  };
  const std::string missing = read_without(kept, "");
  EXPECT_NE(missing.find("checkpoint 'c2' of thread 't'"), std::string::npos) << missing;
  // The message gives the segment's position, its count, the channel and the missing digest.
  EXPECT_NE(missing.find("its segment 1 of 2 of channel 'log' (" + kept + ") is missing"), std::string::npos) << missing;
  const std::string forged = read_without(kept, "[1]");
  // Text stored under the digest that does not hash to it is reported as damaged.
  EXPECT_NE(forged.find("its segment 1 of 2 of channel 'log' does not hash to its digest"), std::string::npos) << forged;
}

TEST(ChannelSegments, OnlyTheCheckpointARunSavesKnowsWhatItsListsKept) {
  Checkpoint cp = with_log(items(0, 4));
  cp.lists_kept.base = "b";
  cp.lists_kept.items["log"] = 3;
  // The kept count is given only when asked with the same base.
  EXPECT_EQ(quillmar::graph::known_items(cp, "b", "log"), 3u);
  EXPECT_EQ(quillmar::graph::known_items(cp, "other", "log"), 0u);
  Checkpoint copy = cp;
  // A copy of the checkpoint carries no kept counts, even though it copies the values.
  EXPECT_EQ(quillmar::graph::known_items(copy, "b", "log"), 0u);
  Checkpoint assigned = with_log(items(0, 1));
  assigned.lists_kept.base = "b";
  assigned.lists_kept.items["log"] = 1;
  assigned = cp;
  // Assigning over a checkpoint drops the counts it held and brings none from the source.
  EXPECT_EQ(quillmar::graph::known_items(assigned, "b", "log"), 0u);
  EXPECT_EQ(assigned.channel_values, cp.channel_values);
}

namespace {

// A store whose history read of a thread's newest checkpoint answers as `answer` says.
class NewestOnly : public quillmar::graph::CheckpointStore {
 public:
  // Supplies the history answer, and may throw to simulate a failed read.
  std::function<std::vector<Checkpoint>()> answer;
  int reads = 0;
  std::vector<Checkpoint> list(const std::string&, int limit) override {
    ++reads;
    // Only the newest checkpoint is asked for.
    EXPECT_EQ(limit, 1);
    return answer();
  }
};

// Holds only the checkpoint id and no segments, which is enough to tell which lists were picked.
std::shared_ptr<const quillmar::graph::StoredLists> lists_of(const std::string& id) {
  auto lists = std::make_shared<quillmar::graph::StoredLists>();
  lists->checkpoint_id = id;
  return lists;
}

// An entry of thread `thread` whose lists are those of checkpoint `id`.
std::shared_ptr<quillmar::graph::NewestCheckpoint> entry_of(const std::string& thread, const std::string& id) {
  auto entry = std::make_shared<quillmar::graph::NewestCheckpoint>();
  entry->checkpoint.thread_id = thread;
  entry->checkpoint.id = id;
  entry->lists = lists_of(id);
  return entry;
}

}  // namespace

TEST(ChannelSegments, ASaveExtendsTheListsItCarriesElseTheRememberedElseTheNewestRead) {
  quillmar::graph::NewestCheckpoints cache;
  NewestOnly store;
  Checkpoint newest = with_log(items(0, 2), "newest");
  newest.stored_lists = lists_of("newest");
  store.answer = [&] { return std::vector<Checkpoint>{newest}; };
  Checkpoint cp = with_log(items(0, 3), "next");

  // Nothing is carried or cached, so the store is read once.
  EXPECT_EQ(quillmar::graph::lists_to_extend(cp, cache, store)->checkpoint_id, "newest");
  cache.put(entry_of("t", "remembered"));
  // The limit is set to 1.5 times the bytes of one entry, so only one entry fits.
  cache.set_limit_bytes(cache.bytes() * 3 / 2);  // one entry
  // The cached entry for thread `t` wins over reading the store.
  EXPECT_EQ(quillmar::graph::lists_to_extend(cp, cache, store)->checkpoint_id, "remembered");
  cp.stored_lists = lists_of("carried");
  // Lists carried by the checkpoint itself win over the cache.
  EXPECT_EQ(quillmar::graph::lists_to_extend(cp, cache, store)->checkpoint_id, "carried");
  // Only the first of the three picks read the store.
  EXPECT_EQ(store.reads, 1);

  // Past the bytes it keeps, the store reads the thread again; a checkpoint without a list needs
  // nothing read.
  cache.put(entry_of("other", "other"));
  // Adding the entry for `other` evicted the one for `t`.
  ASSERT_EQ(cache.size(), 1u);
  Checkpoint plain = with_log(items(0, 1), "plain");
  plain.channel_values = json{{"n", 2}};
  // `plain` has no list channel, so nothing is picked and nothing is read.
  EXPECT_EQ(quillmar::graph::lists_to_extend(plain, cache, store), nullptr);
  EXPECT_EQ(store.reads, 1);
  cp.stored_lists.reset();
  // With `t` no longer cached, the store is read again.
  EXPECT_EQ(quillmar::graph::lists_to_extend(cp, cache, store)->checkpoint_id, "newest");
  EXPECT_EQ(store.reads, 2);
}

TEST(ChannelSegments, AFailedReadOfTheNewestListsLeavesThemToBeWrittenWholeButAStopEndsTheSave) {
  quillmar::graph::NewestCheckpoints cache;
  NewestOnly store;
  Checkpoint cp = with_log(items(0, 3), "next");
  store.answer = []() -> std::vector<Checkpoint> { throw std::runtime_error("damaged row"); };
  // An ordinary read failure yields no lists, so the save writes them whole.
  EXPECT_EQ(quillmar::graph::lists_to_extend(cp, cache, store), nullptr);
  store.answer = []() -> std::vector<Checkpoint> { return {}; };
  // An empty history also yields no lists.
  EXPECT_EQ(quillmar::graph::lists_to_extend(cp, cache, store), nullptr);
  store.answer = []() -> std::vector<Checkpoint> { throw quillmar::graph::CancelledError("checkpoint store wait stopped"); };
  // A stop and a store-wait timeout are not absorbed; they end the save.
  EXPECT_THROW(quillmar::graph::lists_to_extend(cp, cache, store), quillmar::graph::CancelledError);
  store.answer = []() -> std::vector<Checkpoint> { throw quillmar::graph::StoreWaitTimeout("time-out"); };
  EXPECT_THROW(quillmar::graph::lists_to_extend(cp, cache, store), quillmar::graph::StoreWaitTimeout);
}
