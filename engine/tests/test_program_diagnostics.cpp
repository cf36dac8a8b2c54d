// Script text shown in a diagnostic stays on its line; the ids the host keeps hold no line breaks.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "compile_context.hpp"
#include "diagnostics.hpp"
#include "program_document.hpp"
#include "quillmar_program/compiler.hpp"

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

TEST(ProgramDiagnostics, LongTextsAreCutAtACharacterSayingHowMuch) {
  EXPECT_EQ(one_line_text("abc", 3), "abc");
  EXPECT_EQ(one_line_text("", 64, 5), " [cut: 5 more characters]");
  // 302 characters, 52 of which fit beside the note in 100 bytes.
  const std::string long_text = std::string(200, 'x') + "\xc3\xa9\n" + std::string(100, 'y');
  EXPECT_EQ(one_line_text(long_text, 100), std::string(52, 'x') + " [cut: 250 more characters]");
  // An escape is never split, and what is cut is counted in characters (here 1 + 2 + 100 of them
  // after the 52 escaped control characters shown, and 7 more left out by the caller).
  const std::string controls = std::string(60, '\x01') + "\xc3\xa9" + std::string(100, 'y');
  const std::string shown = one_line_text(controls, 6 * 52 + 48, 7);
  EXPECT_EQ(shown, [] {
    std::string s;
    for (int i = 0; i < 52; ++i) s += "\\u0001";
    return s + " [cut: " + std::to_string(8 + 1 + 100 + 7) + " more characters]";
  }());
  const std::string whole(kMaxDiagnosticTextBytes, 'z');
  EXPECT_EQ(one_line_text(whole), whole);
  EXPECT_LE(one_line_text(whole + "z").size(), kMaxDiagnosticTextBytes);
}

TEST(ProgramDiagnostics, LargeWitnessesAreReplacedByTheirSize) {
  EXPECT_EQ(bounded_witness(json{{"node", "n"}}), (json{{"node", "n"}}));
  const json big = json{{"value", std::string(kMaxDiagnosticTextBytes, 'v')}};
  const json shown = bounded_witness(big);
  ASSERT_TRUE(shown.is_string());
  EXPECT_EQ(shown.get<std::string>().rfind("[cut: a value of about ", 0), 0u);
  const Diagnostic d = error_diagnostic("X", 2, "t.js", "t.js", std::string(1 << 20, 'm'), big);
  EXPECT_LE(d.message.size(), kMaxDiagnosticTextBytes);
  EXPECT_TRUE(d.witness.is_string());
}

TEST(ProgramDiagnostics, ACompileListsItsDiagnosticsUpToABudget) {
  const ProgramSource source = ProgramSource::from_javascript("t.js", "", {}, {}, {});
  const RegistrySnapshot registry = RegistrySnapshotBuilder().build();
  const std::string long_name(4000, 'n');
  const auto finding = [&](int i) {
    return detail::Finding{"GRAPH_E4", "$.graphs.g.nodes.n" + std::to_string(i), "node '" + long_name + "'", json()};
  };
  // Warnings only: the bundle carries those listed and W_DIAG_OMITTED for the rest.
  detail::CompileContext warned(source, registry);
  for (int i = 0; i < 1000; ++i) warned.report(detail::kPhaseGraph, finding(i), true);
  EXPECT_NO_THROW(warned.stop_on_errors());
  const auto warnings = warned.bundle_warnings();
  ASSERT_GT(warnings.size(), 100u);
  ASSERT_LT(warnings.size(), 1000u);
  EXPECT_EQ(warnings.back().code, "W_DIAG_OMITTED");
  EXPECT_EQ(warnings.back().severity, kSeverityWarning);
  EXPECT_EQ(warnings.back().witness, (json{{"errors", 0}, {"warnings", 1000 - (warnings.size() - 1)}}));
  // An error found once the budget is spent on warnings still fails the compile.
  warned.report(detail::kPhaseSteps, finding(0));
  try {
    warned.stop_on_errors();
    FAIL() << "an error was found";
  } catch (const ProgramCompileError& e) {
    EXPECT_EQ(e.diagnostics().back().code, "DIAG_OMITTED");
    EXPECT_EQ(e.diagnostics().back().severity, kSeverityError);
    EXPECT_EQ(e.diagnostics().back().phase, detail::kPhaseGraph);
    EXPECT_EQ(e.diagnostics().back().witness["errors"], 1);
  }
}

TEST(ProgramDiagnostics, HostIdsHoldNoControlOrSeparator) {
  for (const std::string id : {"a\x1f"s, "\x7f"s, "\0"s, "x\xc2\x85"s, "\xc2\x9f"s, "\xe2\x80\xa8"s, "\xe2\x80\xa9"s})
    EXPECT_TRUE(detail::holds_control_character(id)) << id;
  for (const std::string id : {""s, "run-1"s, "\xc2\xa0"s, "\xe2\x80\xa7"s, "\xe2\x80\xaa"s, "\xc3\xa9t\xc3\xa9"s})
    EXPECT_FALSE(detail::holds_control_character(id)) << id;
}

}  // namespace
}  // namespace quillmar::program
