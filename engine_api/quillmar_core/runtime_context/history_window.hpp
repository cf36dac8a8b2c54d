#pragma once
// The digest that names a stretch of a feed's history by the ids of its records.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

// canonical_digest of {"record": "history_window", "v": 1, "feed_id", "from", "through",
// "record_ids"}. The empty window is (0, 0, []). The owner is not part of it.
std::string history_window_digest(std::string_view feed_id, std::uint64_t from, std::uint64_t through,
                                  const std::vector<std::string>& record_ids);

}  // namespace quillmar
