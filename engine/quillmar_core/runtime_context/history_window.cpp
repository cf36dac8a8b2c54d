/*
 * Derives one digest for a span of a feed's history. It hashes, with canonical_digest, a versioned
 * JSON object of the feed id, the from and through bounds and the ordered record ids. Changing any
 * id or their order changes the hashed input.
 */
#include "quillmar_core/runtime_context/history_window.hpp"

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar {

std::string history_window_digest(std::string_view feed_id, std::uint64_t from, std::uint64_t through,
                                  const std::vector<std::string>& record_ids) {
  json window = json::object();
  json_append_member(window, "record", "history_window");
  json_append_member(window, "v", 1);
  json_append_member(window, "feed_id", std::string(feed_id));
  json_append_member(window, "from", from);
  json_append_member(window, "through", through);
  json_append_member(window, "record_ids", record_ids);
  return canonical_digest(window);
}

}  // namespace quillmar
