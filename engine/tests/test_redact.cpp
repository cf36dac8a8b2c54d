#include <gtest/gtest.h>

#include <string>

#include "quillmar_core/redact.hpp"

#include <vector>

using quillmar::redact_credentials;
using quillmar::redact_error_text;
using quillmar::redact_secret;
using quillmar::strip_traceback;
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

// Each row: text, what it becomes.
struct Shape {
  const char* text;
  const char* redacted;
};

class RedactCredentials : public ::testing::TestWithParam<Shape> {};

TEST_P(RedactCredentials, MasksTheValueAndKeepsTheRest) {
  EXPECT_EQ(redact_credentials(GetParam().text), GetParam().redacted);
  EXPECT_EQ(redact_credentials(GetParam().redacted), GetParam().redacted);  // masking again changes nothing
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RedactCredentials,
    ::testing::Values(
        Shape{"HTTP 401\nAuthorization: Bearer abcdef0123456789\nHost: x", "HTTP 401\nAuthorization: [redacted]\nHost: x"},
        Shape{R"({"headers": {"x-api-key": "k-123456", "accept": "json"}})",
              R"({"headers": {"x-api-key": "[redacted]", "accept": "json"}})"},
        Shape{"url?api_key=abc123&q=1; password = hunter2, next", "url?api_key=[redacted]&q=1; password = [redacted], next"},
        Shape{"token rejected: bearer eyJhbGciOiJIUzI1NiJ9.e30.x", "token rejected: bearer [redacted]"},
        Shape{"ValueError: token=abc.def-123", "ValueError: token=[redacted]"},
        Shape{"{'client_secret': 'it is a secret', 'n': 1}", "{'client_secret': '[redacted]', 'n': 1}"},
        Shape{R"({"api_key": "x\"y", "refresh_token": "r1"})", R"({"api_key": "[redacted]", "refresh_token": "[redacted]"})"},
        Shape{"clientSecret: abc accessToken=def DB_PASSWORD=ghi pwd=jkl", "clientSecret: [redacted] accessToken=[redacted] DB_PASSWORD=[redacted] pwd=[redacted]"},
        Shape{"Incorrect API key provided: wrong-key-1.", "Incorrect API key provided: [redacted]"},
        Shape{"connect https://user:p4ss@host.example/x failed", "connect https://user:[redacted]@host.example/x failed"},
        Shape{"postgresql://alice:s3cret@127.0.0.1:5432/db", "postgresql://alice:[redacted]@127.0.0.1:5432/db"},
        Shape{"clone https://ghtoken123@github.com/o/r", "clone https://[redacted]@github.com/o/r"},
        Shape{"Cookie: session=abc; other=1\nnext", "Cookie: [redacted]\nnext"},
        Shape{"keys sk-proj-0123456789abcdefXYZ and sk-ant-api03-0123456789abcdef", "keys [redacted] and [redacted]"},
        Shape{"ghp_0123456789abcdefABCDEF0123 github_pat_11AAAAAAA0123456789abcdef", "[redacted] [redacted]"},
        Shape{"slack xoxb-1234-5678-abcdefghijkl, aws AKIAIOSFODNN7EXAMPLE.", "slack [redacted], aws [redacted]."},
        Shape{"google AIzaSyA0123456789abcdefghijklmnopqrstu hf_abcdefghijklmnopqrstuv",
              "google [redacted] [redacted]"},
        Shape{"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl end", "jwt [redacted] end"}));

TEST(RedactCredentials, LeavesOrdinaryTextAlone) {
  for (const std::string text :
       {"bearer of bad news", "the secret of success", "apikeys are rotated", "no authorization given", "password",
        "KeyError: 'api_key'", "max_tokens=100, total_tokens: 7", "token_type: bearer", "https://host.example:8443/a?b=c",
        "sk-learn is not a key", "api_key=null", "see http://127.0.0.1:80/x"}) {
    EXPECT_EQ(redact_credentials(text), text);
  }
}

TEST(StripTraceback, KeepsTypeAndMessage) {
  EXPECT_EQ(strip_traceback("ValueError: boom\n\nAt:\n  /srv/app/provider.py(175): complete\n  /srv/x.py(3): <module>\n"),
            "ValueError: boom");
  EXPECT_EQ(strip_traceback("node 'a' failed: Traceback (most recent call last):\n  File \"/srv/a.py\", line 3, in f\n"
                            "    raise ValueError('x')\nValueError: x"),
            "node 'a' failed: ValueError: x");
  EXPECT_EQ(strip_traceback("plain message"), "plain message");
}

TEST(RedactErrorText, StripsRedactsSecretsAndShapes) {
  const std::string secret = "s3cr3t-configured-token";
  EXPECT_EQ(redact_error_text("RuntimeError: server said " + secret + " / " + secret.substr(0, 10) +
                                  " password=x\n\nAt:\n  /a/b.py(1): f\n",
                              {secret}),
            "RuntimeError: server said [redacted] / [redacted] password=[redacted]");
  EXPECT_EQ(redact_error_text("x " + secret, std::vector<std::string>{"", secret}), "x [redacted]");
}
