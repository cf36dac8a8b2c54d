#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "quillmar_core/canonical.hpp"

using quillmar::json;

TEST(CanonicalJson, SortsKeysByBytesAndDropsWhitespace) {
  json value = json::parse(R"({"b": 1, "a": [true, null, "x"], "\u00e9": 2.5, "A": {"z": 1, "y": -3}})");
  EXPECT_EQ(quillmar::canonical_json(value), R"({"A":{"y":-3,"z":1},"a":[true,null,"x"],"b":1,"é":2.5})");
}

TEST(CanonicalJson, EscapesOnlyQuotesBackslashesAndControls) {
  json value = std::string("q\"b\\n\n\t/\x01");
  EXPECT_EQ(quillmar::canonical_json(value), "\"q\\\"b\\\\n\\u000a\\u0009/\\u0001\"");
}

TEST(CanonicalJson, DoublesRoundTripAndNonFiniteIsRefused) {
  EXPECT_EQ(quillmar::canonical_json(json(0.1)), "0.1");
  EXPECT_EQ(quillmar::canonical_json(json(1e300)), "1e+300");
  EXPECT_THROW(quillmar::canonical_json(json(std::nan(""))), std::invalid_argument);
  EXPECT_THROW(quillmar::canonical_json(json(INFINITY)), std::invalid_argument);
}

TEST(CanonicalJson, DigestIsSha256OfCanonicalText) {
  EXPECT_EQ(quillmar::sha256_digest(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(quillmar::canonical_digest(json::parse(R"({"b":1,"a":2})")),
            quillmar::canonical_digest(json::parse(R"({"a":2,"b":1})")));
}

TEST(Identifiers, UuidV7IsTimeOrderedText) {
  std::string a = quillmar::uuid_v7();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '7');
  EXPECT_NE(a, quillmar::uuid_v7());
}
