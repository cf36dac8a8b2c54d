// The program compiler's script phase under limits the Python module does not change.
#include <gtest/gtest.h>

#include <chrono>

#include "program_document.hpp"
#include "quillmar_program/compiler.hpp"

namespace quillmar::program {
namespace {

// Gives the code of the first diagnostic when compiling fails, "" if the error carries none, or
// "compiled" on success; any other exception passes through.
std::string first_code(const ProgramCompiler& compiler, const std::string& text) {
  try {
    compiler.compile(ProgramSource::from_javascript("t.js", text, {}, {}, {}));
  } catch (const ProgramCompileError& e) {
    return e.diagnostics().empty() ? "" : e.diagnostics().front().code;
  }
  return "compiled";
}

// Builds a compiler over an empty registry with the test defaults, changing only the operation
// count and the wall-clock budget in milliseconds.
ProgramCompiler with_limits(std::uint64_t operations, std::uint64_t time_ms) {
  ProgramCompilerConfig config = default_compiler_config("test");
  config.max_operations = operations;
  config.max_time_ms = time_ms;
  return ProgramCompiler(RegistrySnapshotBuilder().build(), config);
}

TEST(ProgramCompilerScript, TimeLimitStopsAScriptThatStaysUnderItsOperations) {
  // UINT64_MAX / 2 operations cannot be spent in 100 ms, so only the time limit can stop these
  // loops; together both must end well inside 5 s.
  const auto compiler = with_limits(UINT64_MAX / 2, 100);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(first_code(compiler, "for (;;) {}"), "JS_LIMIT_TIME");
  // Each pass does its work inside indexOf over a string of 1 << 20 = 1048576 characters, so few
  // script operations are counted per second.
  EXPECT_EQ(first_code(compiler, "const s = 'a'.repeat(1 << 20); for (;;) s.indexOf('b');"), "JS_LIMIT_TIME");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ProgramCompilerScript, PromiseJobsRunUnderTheLimits) {
  const auto compiler = with_limits(1000000, 60000);
  // The job schedules itself forever, so it ends only when queued promise jobs are counted against
  // the operation limit.
  EXPECT_EQ(first_code(compiler, "function again() { Promise.resolve().then(again); } again();"),
            "JS_LIMIT_OPERATIONS");
  EXPECT_EQ(first_code(compiler, "Promise.resolve().then(() => program({steps: [output(1)]}));"), "compiled");
}

TEST(ProgramCompilerScript, CaughtOutOfMemoryStillCounts) {
  const auto compiler = with_limits(1000000, 60000);
  // The script catches the failure and then calls program(), yet the compile still reports
  // JS_LIMIT_MEMORY.
  EXPECT_EQ(first_code(compiler,
                       "try { const a = []; for (;;) a.push('x'.repeat(1 << 16) + a.length); } catch (e) {}\n"
                       "program({steps: [output(1)]});"),
            "JS_LIMIT_MEMORY");
}

TEST(ProgramCompilerScript, ConfigurationsOfAnotherEngineAreRefused) {
  ProgramCompilerConfig config = default_compiler_config("test");
  config.javascript_profile = "other/1";
  EXPECT_THROW(ProgramCompiler(RegistrySnapshotBuilder().build(), config), std::invalid_argument);
  config = default_compiler_config("test");
  config.max_modules = 2;
  EXPECT_THROW(ProgramCompiler(RegistrySnapshotBuilder().build(), config), std::invalid_argument);
}

// The host's own check of the document a script hands over, whatever the prelude was made to write.
TEST(ProgramCompilerScript, DocumentsNestedDeeperThanTheLimitAreFound) {
  // nested(n) wraps 1 in n containers, an object {"a": …} for even i and an array for odd i, so
  // nested(2) is [{"a": 1}].
  const auto nested = [](std::size_t containers) {
    json value = 1;
    for (std::size_t i = 0; i < containers; ++i) value = (i % 2) ? json::array({value}) : json{{"a", value}};
    return value;
  };
  // The document root, the steps array and its element add 3 containers, so 253 + 3 = 256 sits
  // exactly at the limit and nothing is reported.
  json document = {{"steps", json::array({json{{"value", nested(253)}}})}};  // 256 containers
  EXPECT_EQ(detail::first_too_deep(document, 256), std::nullopt);
  document["steps"][0]["value"] = nested(254);
  std::string path = "$.steps[0].value";
  for (int i = 253; i >= 0; --i) path += (i % 2) ? "[0]" : ".a";
  // With 254 nested containers there are 257 in all. Dropping the final ".a" leaves the path to
  // the innermost container, the first one past 256.
  EXPECT_EQ(detail::first_too_deep(document, 256), path.substr(0, path.size() - 2));
  // With a limit of 0, an empty array is already one container too deep, while a scalar is no
  // container at all.
  EXPECT_EQ(detail::first_too_deep(json::array(), 0), "$");
  EXPECT_EQ(detail::first_too_deep(json(5), 0), std::nullopt);
}

}  // namespace
}  // namespace quillmar::program
