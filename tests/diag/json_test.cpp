// The JSON writer and reader, and SHA-256 against the standard's vectors.
#include <gtest/gtest.h>

#include <string>

#include "json.h"
#include "sha256.h"
#include "test_support.h"

namespace {

struct TextCase {
  const char* name;
  std::string text;
  bool valid;
};

class JsonParseCase : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonParseCase, AcceptsExactlyTheGrammar) {
  JsonValue value;
  std::string error;
  EXPECT_EQ(ParseJson(GetParam().text, &value, &error), GetParam().valid) << error;
  if (!GetParam().valid) {
    EXPECT_NE(error.find("at byte "), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonParseCase,
    ::testing::Values(TextCase{"Object", R"( {"a": [1, -2.5e3, true, false, null, "x"]} )", true},
                      TextCase{"Empties", R"({"a":{},"b":[],"c":""})", true},
                      TextCase{"SurrogatePair", R"(["\ud83d\ude00"])", true},
                      TextCase{"Empty", "", false},
                      TextCase{"TrailingComma", R"({"a":1,})", false},
                      TextCase{"TrailingText", R"({"a":1} x)", false},
                      TextCase{"CutShort", R"({"a":"bc)", false},
                      TextCase{"LeadingZero", "[01]", false},
                      TextCase{"BareDot", "[1.]", false},
                      TextCase{"Infinity", "[1e999]", false},
                      TextCase{"DuplicateKey", R"({"a":1,"a":2})", false},
                      TextCase{"LoneHighSurrogate", R"(["\ud83d"])", false},
                      TextCase{"LoneLowSurrogate", R"(["\ude00"])", false},
                      TextCase{"RawControlByte", std::string("[\"a\tb\"]"), false},
                      TextCase{"OverlongUtf8", std::string("[\"\xC0\xAF\"]"), false},
                      TextCase{"EncodedSurrogate", std::string("[\"\xED\xA0\x80\"]"), false},
                      TextCase{"BeyondUnicode", std::string("[\"\xF4\x90\x80\x80\"]"), false},
                      TextCase{"NulInside", std::string("[1,\0 2]", 7), false},
                      TextCase{"SingleQuotes", "{'a':1}", false},
                      TextCase{"TooDeep", std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']'),
                               false},
                      TextCase{"DeepestAllowed", std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']'),
                               true}),
    testsupport::CaseName());

TEST(JsonTest, ValuesComeBackAsWritten) {
  JsonWriter w;
  w.BeginObject()
      .Key("text").String("quote \" backslash \\ tab \t nl \n bell \x07 del \x7F é")
      .Key("big").UInt(18446744073709551615ull)
      .Key("neg").Int(-9223372036854775807LL - 1)
      .Key("rate").Double(1234.5678, 2)
      .Key("list").BeginArray().Bool(true).Null().BeginObject().EndObject().EndArray()
      .EndObject();
  EXPECT_EQ(w.text().find('\n'), std::string::npos);
  JsonValue v;
  std::string error;
  ASSERT_TRUE(ParseJson(w.text(), &v, &error)) << error << "\n" << w.text();
  EXPECT_EQ(v.Find("text")->string, "quote \" backslash \\ tab \t nl \n bell \x07 del \x7F é");
  EXPECT_FALSE(v.Find("big")->isInteger);  // beyond int64_t: a number all the same
  EXPECT_TRUE(v.Find("neg")->isInteger);
  EXPECT_EQ(v.Find("neg")->integer, -9223372036854775807LL - 1);
  EXPECT_DOUBLE_EQ(v.Find("rate")->number, 1234.57);
  ASSERT_EQ(v.Find("list")->items.size(), 3u);
  EXPECT_EQ(v.Find("missing"), nullptr);
}

TEST(JsonTest, BytesThatAreNotUtf8AreReplacedSoTheOutputStaysValid) {
  std::string out;
  AppendJsonString(&out, std::string("a\xFF" "b\xC3", 4));
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  JsonValue v;
  EXPECT_TRUE(ParseJson(out, &v));
}

TEST(Sha256Test, MatchesTheStandardVectorsFedInAnyPieces) {
  struct Vector {
    std::string data;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    Sha256 whole;
    whole.Update(v.data.data(), v.data.size());
    EXPECT_EQ(whole.HexDigest(), v.digest);
    Sha256 pieces;  // pieces of 1, 2, 3 ... bytes cross every block boundary
    size_t at = 0;
    for (size_t step = 1; at < v.data.size(); ++step) {
      const size_t n = std::min(step % 97 + 1, v.data.size() - at);
      pieces.Update(v.data.data() + at, n);
      at += n;
    }
    EXPECT_EQ(pieces.HexDigest(), v.digest);
  }
}

}  // namespace
