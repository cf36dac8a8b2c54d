/*
 * Tests the streaming server-sent-events reader and the URL parser. `SseReader` takes text through
 * `feed`, which calls the handler for each complete event; `finish` then delivers any event left
 * without a closing blank line. The reader's constructor argument bounds a line's length.
 * `parse_url` splits a URL into host, port and target, and throws `std::invalid_argument` on URLs
 * it refuses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmar_llm/http_client.hpp"
#include "quillmar_llm/sse.hpp"

using quillmar::llm::parse_url;
using quillmar::llm::SseEvent;
using quillmar::llm::SseReader;

namespace {

// `substr` clamps the last slice, so text whose length is not a multiple of `piece` still arrives
// whole.
std::vector<SseEvent> read_in_pieces(const std::string& text, std::size_t piece) {
  std::vector<SseEvent> events;
  SseReader reader(64);
  auto handler = [&](const SseEvent& e) { events.push_back(e); };
  for (std::size_t i = 0; i < text.size(); i += piece) reader.feed(std::string_view(text).substr(i, piece), handler);
  reader.finish(handler);
  return events;
}

}  // namespace

TEST(SseReader, SplitsEventsWhateverThePieceSize) {
  // The comment line yields no event, and "a" and "b" join with a newline. CRLF and LF both end
  // lines, and the unterminated "data: last" comes only from `finish`.
  const std::string text = ": comment\r\nevent: delta\r\ndata: a\r\ndata:b\r\n\r\ndata: {\"x\":1}\n\ndata: last";
  // A piece of 1 splits each CRLF pair across two feeds.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
    auto events = read_in_pieces(text, piece);
    ASSERT_EQ(events.size(), 3u) << piece;
    EXPECT_EQ(events[0].event, "delta");
    EXPECT_EQ(events[0].data, "a\nb");
    EXPECT_EQ(events[1].event, "");
    EXPECT_EQ(events[1].data, "{\"x\":1}");
    EXPECT_EQ(events[2].data, "last");
  }
}

TEST(SseReader, RefusesOverlongLines) {
  SseReader reader(8);
  auto ignore = [](const SseEvent&) {};
  EXPECT_THROW(reader.feed("data: 0123456789\n", ignore), std::runtime_error);
  SseReader split(8);
  // "data: 01" is exactly 8 bytes; the next feed grows the same line to 16, so the bound is
  // counted across feeds.
  split.feed("data: 01", ignore);
  EXPECT_THROW(split.feed("23456789", ignore), std::runtime_error);
}

TEST(Url, ParsesHostsPortsAndTargets) {
  auto u = parse_url("https://API.example.com/v1?x=1#frag");
  EXPECT_EQ(u.host, "api.example.com");
  EXPECT_EQ(u.port, 443);
  EXPECT_EQ(u.target, "/v1?x=1");
  auto v = parse_url("http://[::1]:8080");
  EXPECT_EQ(v.host, "::1");
  EXPECT_EQ(v.port, 8080);
  EXPECT_EQ(v.target, "/");
  // Each of these is refused: another scheme, user info, CR/LF, a port above 65535, an empty host
  // and a missing scheme.
  for (const char* bad : {"ftp://x/", "https://user:pw@x/", "https://x/a\r\nb", "https://x:99999/", "https:///p",
                          "x.com/v1"}) {
    EXPECT_THROW(parse_url(bad), std::invalid_argument) << bad;
  }
}
