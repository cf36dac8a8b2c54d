/*
 * Parses a Server-Sent Events stream fed in arbitrary pieces. feed splits the bytes into lines at
 * CR, LF or CRLF and carries an unfinished line in pending_ across calls. line applies each field
 * to the event being built, and a blank line dispatches it. finish flushes the last line and event
 * at the end of the stream.
 */
#include "quillmar_llm/sse.hpp"

#include <stdexcept>

namespace quillmar::llm {

void SseReader::feed(std::string_view bytes, const SseHandler& on_event) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\n' && c != '\r') continue;
    // Example: a piece ending in "data: x\r" handles that line and sets after_cr_. If the next
    // piece starts with "\n", that byte is skipped here instead of being read as a blank line that
    // would dispatch the event early.
    if (c == '\n' && after_cr_ && i == start && pending_.empty()) {
      // The LF of a CRLF whose CR ended the previous piece.
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    std::string_view piece = bytes.substr(start, i - start);
    // The limit counts the carried part too, so a line split over many pieces is bounded as a
    // whole.
    if (pending_.size() + piece.size() > max_line_bytes_) {
      throw std::runtime_error("stream line exceeds " + std::to_string(max_line_bytes_) + " bytes");
    }
    if (pending_.empty()) {
      line(piece, on_event);
    } else {
      pending_.append(piece);
      std::string whole = std::move(pending_);
      pending_.clear();
      line(whole, on_event);
    }
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    after_cr_ = (c == '\r' && i + 1 == bytes.size());
    start = i + 1;
  }
  if (start < bytes.size()) {
    after_cr_ = false;
    std::string_view rest = bytes.substr(start);
    if (pending_.size() + rest.size() > max_line_bytes_) {
      throw std::runtime_error("stream line exceeds " + std::to_string(max_line_bytes_) + " bytes");
    }
    pending_.append(rest);
  }
}

void SseReader::finish(const SseHandler& on_event) {
  if (!pending_.empty()) {
    std::string whole = std::move(pending_);
    pending_.clear();
    line(whole, on_event);
  }
  dispatch(on_event);
}

void SseReader::line(std::string_view text, const SseHandler& on_event) {
  if (text.empty()) {
    dispatch(on_event);
    return;
  }
  if (text.front() == ':') return;
  std::string_view field = text;
  std::string_view value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Successive data lines are joined with a newline.
    if (has_data_) current_.data.push_back('\n');
    current_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    current_.event.assign(value);
  } else if (field == "id") {
    current_.id.assign(value);
  }
}

void SseReader::dispatch(const SseHandler& on_event) {
  if (has_data_) {
    SseEvent event = std::move(current_);
    current_ = SseEvent{};
    // The id carries over to later events, unlike the data and the event name.
    current_.id = event.id;
    has_data_ = false;
    on_event(event);
  } else {
    // An event with no data is dropped, and its name with it.
    current_.event.clear();
  }
}

}  // namespace quillmar::llm
