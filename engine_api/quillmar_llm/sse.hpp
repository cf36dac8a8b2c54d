#pragma once
// An incremental reader of server-sent events (text/event-stream).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quillmar::llm {

struct SseEvent {
  std::string event;  // the `event:` field; empty means "message"
  std::string data;   // `data:` lines joined with "\n"
  std::string id;
};

using SseHandler = std::function<void(const SseEvent&)>;

// Feed it the body as it arrives; it calls the handler for each complete event. Lines end with
// LF, CRLF or CR; comment lines and unknown fields are skipped.
class SseReader {
 public:
  explicit SseReader(std::size_t max_line_bytes = 65536) : max_line_bytes_(max_line_bytes) {}

  // Throws std::runtime_error when a line grows beyond the limit.
  void feed(std::string_view bytes, const SseHandler& on_event);

  // End of the stream: dispatches an event whose closing blank line never came.
  void finish(const SseHandler& on_event);

 private:
  void line(std::string_view text, const SseHandler& on_event);
  void dispatch(const SseHandler& on_event);

  std::size_t max_line_bytes_;
  std::string pending_;  // an unfinished line
  bool after_cr_ = false;
  bool has_data_ = false;
  SseEvent current_;
};

}  // namespace quillmar::llm
