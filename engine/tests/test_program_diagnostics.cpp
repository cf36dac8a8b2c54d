// Script text shown in a diagnostic stays on its line; the ids the host keeps hold no line breaks.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "diagnostics.hpp"
#include "program_document.hpp"

namespace quillmar::program {
namespace {

using namespace std::string_literals;

TEST(ProgramDiagnostics, OneLineTextEscapesEveryLineBreakAndControl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb", "a\\nb"},
      {"\r\n", "\\r\\n"},
      {"tab\there", "tab\\there"},
      {"nul\0x"s, "nul\\0x"},
      {"\x01\x1b\x1c\x1e\x1f\x7f", "\\u0001\\u001b\\u001c\\u001e\\u001f\\u007f"},
      {"next\xc2\x85line", "next\\u0085line"},
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
      // Kept as they are: what is not a break, a backslash, other characters near those escaped.
      {"no\xc2\xa0" "break \xe2\x80\xa7 \xe2\x80\xaa \\n \xc3\xa9", "no\xc2\xa0" "break \xe2\x80\xa7 \xe2\x80\xaa \\n \xc3\xa9"},
      // Ill-formed UTF-8 is shown as U+FFFD first, so no escaped form hides in a broken sequence.
      {"\xff\n", "\xef\xbf\xbd\\n"},
      {"\xe2\x80\n", "\xef\xbf\xbd\xef\xbf\xbd\\n"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(one_line_text(text), shown) << text;
}

TEST(ProgramDiagnostics, DiagnosticsAndLocationsAreOneLine) {
  const Diagnostic d = error_diagnostic("JS_ERROR", 2, "t.js", "t.js:1\nX", "boom\nJS_LIMIT_TIME x", json());
  EXPECT_EQ(d.location, "t.js:1\\nX");
  EXPECT_EQ(d.message, "boom\\nJS_LIMIT_TIME x");
  EXPECT_EQ(document_location("t.js", "$.graphs.a\u2028b"), "t.js#$.graphs.a\\u2028b");
}

TEST(ProgramDiagnostics, HostIdsHoldNoControlOrSeparator) {
  for (const std::string id : {"a\x1f"s, "\x7f"s, "\0"s, "x\xc2\x85"s, "\xc2\x9f"s, "\xe2\x80\xa8"s, "\xe2\x80\xa9"s})
    EXPECT_TRUE(detail::holds_control_character(id)) << id;
  for (const std::string id : {""s, "run-1"s, "\xc2\xa0"s, "\xe2\x80\xa7"s, "\xe2\x80\xaa"s, "\xc3\xa9t\xc3\xa9"s})
    EXPECT_FALSE(detail::holds_control_character(id)) << id;
}

}  // namespace
}  // namespace quillmar::program
