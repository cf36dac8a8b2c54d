/*
 * Tests canonical JSON. Keys are sorted by their bytes, whitespace is dropped, and escaping is
 * kept minimal. Doubles are written in a form that round-trips, and NaN or infinity is refused.
 * Tests also cover the size functions that must match the text, the `sha256:` digest, time-ordered
 * UUID text, and the depth limits on parsing and on walking values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "quillmar_core/canonical.hpp"

using quillmar::json;

TEST(CanonicalJson, SortsKeysByBytesAndDropsWhitespace) {
  json value = json::parse(R"({"b": 1, "a": [true, null, "x"], "\u00e9": 2.5, "A": {"z": 1, "y": -3}})");
  // Byte order puts "A" (0x41) before "a" (0x61) and "b", and puts "é" (0xC3 0xA9) last.
  EXPECT_EQ(quillmar::canonical_json(value), R"({"A":{"y":-3,"z":1},"a":[true,null,"x"],"b":1,"é":2.5})");
}

TEST(CanonicalJson, EscapesOnlyQuotesBackslashesAndControls) {
  json value = std::string("q\"b\\n\n\t/\x01");
  EXPECT_EQ(quillmar::canonical_json(value), "\"q\\\"b\\\\n\\u000a\\u0009/\\u0001\"");
}

TEST(CanonicalJson, DoublesRoundTripAndNonFiniteIsRefused) {
  // 0.1 prints as the shortest text that round-trips, and 1e300 keeps an exponent with its sign.
  EXPECT_EQ(quillmar::canonical_json(json(0.1)), "0.1");
  EXPECT_EQ(quillmar::canonical_json(json(1e300)), "1e+300");
  EXPECT_THROW(quillmar::canonical_json(json(std::nan(""))), std::invalid_argument);
  EXPECT_THROW(quillmar::canonical_json(json(INFINITY)), std::invalid_argument);
}

TEST(CanonicalJson, StringSizeIsTheSizeOfTheCanonicalText) {
  // The embedded NUL string has its length of 12 given explicitly so it is not cut short at the
  // NUL. Every case must size exactly to the text `canonical_json` produces.
  for (const std::string& text : std::vector<std::string>{"", "plain", "quote \" backslash \\",
                                                          std::string("nul \0 bell \x07", 12), "\xC3\xA9\x7F"})
    EXPECT_EQ(quillmar::canonical_string_size(text), quillmar::canonical_json(json(text)).size()) << text;
}

TEST(CanonicalJson, SizeIsTheSizeOfTheCanonicalText) {
  // 18446744073709551615 is the largest 64-bit unsigned value, so the size must also handle
  // unsigned numbers.
  for (const char* text : {"null", "true", "false", "0", "-12", "18446744073709551615", "0.1", "1e300", "-2.5e-7",
                           "\"a\\n\"", "[]", "{}", "[1,[2,[]],{}]",
                           R"({"b": 1, "a": [true, null, "x\u0001"], "\u00e9": 2.5, "A": {"z": 1, "y": -3}})"}) {
    const json value = json::parse(text);
    EXPECT_EQ(quillmar::canonical_json_size(value), quillmar::canonical_json(value).size()) << text;
  }
  // The size walk refuses a nested NaN just as the text writer does.
  EXPECT_THROW(quillmar::canonical_json_size(json::array({1, std::nan("")})), std::invalid_argument);
}

TEST(CanonicalJson, DigestIsSha256OfCanonicalText) {
  EXPECT_EQ(quillmar::sha256_digest(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Key order in the source text does not change the digest, because the digest is taken over the
  // canonical text.
  EXPECT_EQ(quillmar::canonical_digest(json::parse(R"({"b":1,"a":2})")),
            quillmar::canonical_digest(json::parse(R"({"a":2,"b":1})")));
}

TEST(Identifiers, UuidV7IsTimeOrderedText) {
  std::string a = quillmar::uuid_v7();
  ASSERT_EQ(a.size(), 36u);
  // In the 8-4-4-4-12 text form, index 14 is the first character of the third group, which holds
  // the UUID version.
  EXPECT_EQ(a[14], '7');
  // Two calls in a row must give different identifiers.
  EXPECT_NE(a, quillmar::uuid_v7());
}

namespace {

// `levels` arrays nested in one another, built without recursion.
json nested_arrays(std::size_t levels) {
  // One level gives `[]` and three give `[[[]]]`; zero levels also gives `[]`.
  json value = json::array();
  for (std::size_t i = 1; i < levels; ++i) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// For example, two levels gives `[[]]`.
std::string nested_text(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(JsonDepth, ParseRefusesTextDeeperThanItsLimit) {
  // Text exactly at the limit parses and dumps back unchanged.
  EXPECT_EQ(quillmar::parse_json(nested_text(quillmar::kMaxJsonDepth)).dump(), nested_text(quillmar::kMaxJsonDepth));
  EXPECT_THROW(quillmar::parse_json(nested_text(quillmar::kMaxJsonDepth + 1)), quillmar::JsonDepthError);
  // With `false`, malformed text comes back discarded (see the last check), yet text that is too
  // deep still throws.
  EXPECT_THROW(quillmar::parse_json(nested_text(100000), false), quillmar::JsonDepthError);
  // The third argument sets the limit to 2, and object, array, object is three levels.
  EXPECT_THROW(quillmar::parse_json("{\"a\":[{}]}", true, 2), quillmar::JsonDepthError);
  // Brackets inside strings do not count, and malformed text stays malformed.
  EXPECT_EQ(quillmar::parse_json("[\"[[[\\\"[[\"]", true, 1), json::array({"[[[\"[["}));
  // Unclosed brackets are malformed, not too deep, so they give a discarded value instead of a
  // depth error.
  EXPECT_TRUE(quillmar::parse_json("[[", false).is_discarded());
}

TEST(JsonDepth, WalksRefuseValuesDeeperThanTheWalkLimit) {
  // A value exactly at the walk limit still writes.
  EXPECT_NO_THROW(quillmar::canonical_json(nested_arrays(quillmar::kMaxJsonWalkDepth)));
  const json deep = nested_arrays(100000);
  EXPECT_THROW(quillmar::canonical_json(deep), quillmar::JsonDepthError);
  // Wrapping a value at the limit in an object adds one level, which is enough to exceed it.
  EXPECT_THROW(quillmar::canonical_digest(json{{"wrapped", nested_arrays(quillmar::kMaxJsonWalkDepth)}}),
               quillmar::JsonDepthError);
}
