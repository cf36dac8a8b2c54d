/*
 * Checks the text-redaction helpers: replacing a configured secret and its long fragments, and
 * cutting UTF-8 text at a byte limit without splitting a character. Also checks dropping traceback
 * lines from error text, and the combined redact_error_text against a shared table of cases that
 * must hold both ways.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "quillmar_core/json.hpp"
#include "quillmar_core/redact.hpp"

using quillmar::redact_error_text;
using quillmar::redact_secret;
using quillmar::strip_traceback;
using quillmar::utf8_prefix;

// The key is 19 characters. Fragments of 12 and 10 characters are redacted, the 7-character one is
// left, and the key twice in a row becomes one marker.
TEST(RedactSecret, ReplacesTheSecretAndItsLongFragments) {
  const std::string key = "sk-0123456789abcdef";
  EXPECT_EQ(redact_secret("bad key " + key + "!", key), "bad key [redacted]!");
  EXPECT_EQ(redact_secret("prefix " + key.substr(0, 12) + " and " + key.substr(9), key),
            "prefix [redacted] and [redacted]");
  EXPECT_EQ(redact_secret("short " + key.substr(3, 7), key), "short " + key.substr(3, 7));
  EXPECT_EQ(redact_secret(key + key, key), "[redacted]");
  EXPECT_EQ(redact_secret("nothing here", key), "nothing here");
}

// A 7-character secret is not redacted even where it appears whole, and an empty or one-character
// secret changes nothing.
TEST(RedactSecret, SecretsShorterThanAFragmentAreNoSecrets) {
  EXPECT_EQ(redact_secret("max_tokens exceeds the context window", "x"), "max_tokens exceeds the context window");
  EXPECT_EQ(redact_secret("pw=abcdefg; abcdefg", "abcdefg", "***"), "pw=abcdefg; abcdefg");
  EXPECT_EQ(redact_secret("text", ""), "text");
}

TEST(Utf8Prefix, CutsBeforeAPartialCharacter) {
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  // Cutting at 3 bytes would split the last character, so the result stops at 2.
  EXPECT_EQ(utf8_prefix("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(utf8_prefix("ab\xC3\xA9z", 4), "ab\xC3\xA9");
}

TEST(StripTraceback, KeepsTypeAndMessage) {
  EXPECT_EQ(strip_traceback("ValueError: boom\n\nAt:\n  /srv/app/provider.py(175): complete\n  /srv/x.py(3): <module>\n"),
            "ValueError: boom");
  EXPECT_EQ(strip_traceback("node 'a' failed: Traceback (most recent call last):\n  File \"/srv/a.py\", line 3, in f\n"
                            "    raise ValueError('x')\nValueError: x"),
            "node 'a' failed: ValueError: x");
  EXPECT_EQ(strip_traceback("plain message"), "plain message");
}

// Besides the configured secret and its 10-character fragment, a password=value shape is hidden
// without being configured. Empty entries in the secret list are ignored.
TEST(RedactErrorText, StripsRedactsSecretsAndShapes) {
  const std::string secret = "s3cr3t-configured-token";
  EXPECT_EQ(redact_error_text("RuntimeError: server said " + secret + " / " + secret.substr(0, 10) +
                                  " password=x\n\nAt:\n  /a/b.py(1): f\n",
                              {secret}),
            "RuntimeError: server said [redacted] / [redacted] password=[redacted]");
  EXPECT_EQ(redact_error_text("x " + secret, std::vector<std::string>{"", secret}), "x [redacted]");
}

// The table of cases both ways (credentials hidden, harmless lines kept as written) that the Python
// tests run through a provider error and an outcome receipt too.
TEST(RedactErrorText, KeepsWhatTheSharedTableKeepsAndHidesTheRest) {
  std::ifstream file(QUILLMAR_REDACTION_CASES);
  ASSERT_TRUE(file) << "cannot read " << QUILLMAR_REDACTION_CASES;
  const auto table = quillmar::json::parse(file);
  ASSERT_FALSE(table.at("cases").empty());
  for (const auto& row : table.at("cases")) {
    SCOPED_TRACE(row.at("name").get<std::string>());
    // A row may name its own key; a row without "redacted" must come back unchanged.
    const std::string key = row.value("configured_key", table.at("configured_key").get<std::string>());
    const std::string text = row.at("text");
    const std::string expected = row.value("redacted", text);
    EXPECT_EQ(redact_error_text(text, {key}), expected);
    EXPECT_EQ(redact_error_text(expected), expected);  // redacting again changes nothing
  }
}
