#include <gtest/gtest.h>

#include <string>

#include "quillmar_core/redact.hpp"

using quillmar::redact_secret;
using quillmar::utf8_prefix;

TEST(RedactSecret, ReplacesTheSecretAndItsLongFragments) {
  const std::string key = "sk-0123456789abcdef";
  EXPECT_EQ(redact_secret("bad key " + key + "!", key), "bad key [redacted]!");
  EXPECT_EQ(redact_secret("prefix " + key.substr(0, 12) + " and " + key.substr(9), key),
            "prefix [redacted] and [redacted]");
  EXPECT_EQ(redact_secret("short " + key.substr(3, 7), key), "short " + key.substr(3, 7));
  EXPECT_EQ(redact_secret(key + key, key), "[redacted]");
  EXPECT_EQ(redact_secret("nothing here", key), "nothing here");
}

TEST(RedactSecret, ShortSecretsAreReplacedWhereTheyOccurWhole) {
  EXPECT_EQ(redact_secret("pw=abc; abc", "abc", "***"), "pw=***; ***");
  EXPECT_EQ(redact_secret("ab", "abc"), "ab");
  EXPECT_EQ(redact_secret("text", ""), "text");
}

TEST(Utf8Prefix, CutsBeforeAPartialCharacter) {
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(utf8_prefix("ab\xC3\xA9z", 4), "ab\xC3\xA9");
}
