// The JSON writer and reader, and SHA-256 against the standard's vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "history.h"
#include "json.h"
#include "json_read_exact.h"
#include "sha256.h"
#include "test_support.h"

namespace {

// Tests ParseJson in several ways: it must accept exactly the JSON grammar, with a depth limit and
// strict UTF-8, and must name each fault with the byte offset where the text goes wrong. It must
// build the same tree as ParseJsonExactly, keeping zero's sign and whether a number is an integer.
// JsonWriter output must read back to the values written, and AppendJsonString must keep its
// output valid when the input is not UTF-8. Sha256 must give the same digest whether its input
// comes whole or in pieces of varying size.
struct TextCase {
  const char* name;
  std::string text;
  bool valid;
};

class JsonParseCase : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonParseCase, AcceptsExactlyTheGrammar) {
  JsonValue value;
  std::string error;
  // Every rejected text must also report an error that names a byte offset.
  EXPECT_EQ(ParseJson(GetParam().text, &value, &error), GetParam().valid) << error;
  if (!GetParam().valid) {
    EXPECT_NE(error.find("at byte "), std::string::npos);
  }
}

// DeepestAllowed nests exactly kJsonMaxDepth arrays and passes, while TooDeep adds one more and
// fails. NulInside passes an explicit length of 7 so the NUL byte stays inside the string.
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

// What a user sees of a line that is not JSON (the history's warning, the
// manifest's error): the fault in words, at the byte where the text goes
// wrong, for a line cut short and for each kind of fault.
TEST(JsonTest, AFaultIsNamedAtItsByte) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Offsets count bytes from 0. In "[1,]", byte 3 is the ']' standing where a value was expected.
  // In "{} x", byte 3 is the 'x' after the space. A cut-short text is faulted at its end, as the
  // first three rows show.
  const Case cases[] = {
      {R"({"schema":"flashwright.history/1","time":"2026-12)", "at byte 49: the string is not closed"},
      {R"({"a":1)", "at byte 6: the object is not closed"},
      {"[1,2", "at byte 4: the array is not closed"},
      {"", "at byte 0: a value is missing"},
      {R"({"a" 1})", "at byte 5: expected ':'"},
      {R"({"a":1 "b":2})", "at byte 7: expected ',' or '}'"},
      {"{\"a\":x}", "at byte 5: expected a value"},
      {"[1,]", "at byte 3: expected a value"},
      {"{} x", "at byte 3: text after the value"},
      {"[01]", "at byte 2: a number with a leading zero"},
      {"[tru]", "at byte 1: unknown word"},
      {"[1e999]", "at byte 6: a number out of range"},
      {"[1e-400]", "at byte 7: a number out of range"},
      {R"(["\ud83d\u0041"])", "at byte 14: a lone surrogate"},
      {R"(["\u12"])", "at byte 7: a bad \\u escape"},
      {R"("\q")", "at byte 2: an unknown escape"},
      {std::string("[\"a\xC3(\"]"), "at byte 3: a byte that is not UTF-8"},
      {R"({"a":1,"a":2})", "at byte 10: a key given twice"},
      {std::string(kJsonMaxDepth + 1, '['), "at byte 32: nested too deep"},
      {std::string("[1,\0 2]", 7), "at byte 3: expected a value"},
      {"\xEF\xBB\xBF{}", "at byte 0: expected a value"},  // no byte order mark
  };
  for (const Case& c : cases) {
    JsonValue value;
    std::string error;
    EXPECT_FALSE(ParseJson(c.text, &value, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// Compares two trees field by field and recursively, in order, so a tree with members in a
// different order is not the same.
bool SameTree(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.isInteger != b.isInteger || a.integer != b.integer ||
      a.string != b.string || a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
    return false;
  }
  // The sign is checked separately because -0.0 == 0.0 compares equal.
  if (a.number != b.number || std::signbit(a.number) != std::signbit(b.number)) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!SameTree(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].key != b.members[i].key || !SameTree(a.members[i].value, b.members[i].value)) return false;
  }
  return true;
}

// ParseJson reads most texts the quick way and leaves the rest to the exact
// reader: both give the same tree, numbers kept as written ("-0" a zero
// with its sign, 0.0 no integer, an integer beyond int64_t a number).
TEST(JsonTest, TheQuickAndTheExactReaderGiveTheSameTree) {
  HistoryRecord record;
  record.time = "2026-12-13T10:42:07Z";
  record.program = "fwflash";
  record.engine.name = "QA71";
  record.files = {{"image", "/srv/firmware/QA71-2.00.bin", 262164, std::string(64, 'a')}};
  record.phases = {{"detect", 12}, {"write", 24000}};
  record.result = HistoryResult::kOk;
  record.reason = "Download successful (27.4 s) \xE2\x80\x94 \"quoted\" \\ \t";
  // The texts cover a real history line with escapes and a multi-byte dash, the int64_t and
  // uint64_t limits, signed and fractional zeros, every escape form, and the deepest nesting
  // allowed.
  const std::string texts[] = {
      FormatHistoryLine(record),
      R"([0, -0, 1.5, -2.5e3, 9223372036854775807, -9223372036854775808, 18446744073709551615, 1e-300])",
      R"([0.0, -0.0, 0e5])",
      R"({"text":"\u00e9\ud83d\ude00\/\b\f\n\r\t\u0000","nested":{"list":[true,false,null,{}]},"e":"é€"})",
      std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']'),
  };
  for (const std::string& text : texts) {
    JsonValue quick;
    JsonValue exact;
    std::string error;
    const bool read = ParseJson(text, &quick, &error);
    // The two readers must also agree on whether the text is accepted at all.
    EXPECT_EQ(read, ParseJsonExactly(text, &exact, &error)) << text << ": " << error;
    EXPECT_TRUE(SameTree(quick, exact)) << text;
  }
  JsonValue numbers;
  // -0 is read as an integer yet keeps its sign in number. The uint64_t maximum is beyond int64_t,
  // so it is only a number. 0.0 has a fraction part and is not an integer.
  ASSERT_TRUE(ParseJson(R"([-0, 18446744073709551615, 0.0])", &numbers));
  EXPECT_TRUE(numbers.items[0].isInteger);
  EXPECT_TRUE(std::signbit(numbers.items[0].number));
  EXPECT_FALSE(numbers.items[1].isInteger);
  EXPECT_EQ(numbers.items[1].number, 18446744073709551615.0);
  EXPECT_FALSE(numbers.items[2].isInteger);
}

TEST(JsonTest, ValuesComeBackAsWritten) {
  JsonWriter w;
  // Double(1234.5678, 2) writes two decimals, so the value reads back as 1234.57.
  w.BeginObject()
      .Key("text").String("quote \" backslash \\ tab \t nl \n bell \x07 del \x7F é")
      .Key("big").UInt(18446744073709551615ull)
      .Key("neg").Int(-9223372036854775807LL - 1)
      .Key("rate").Double(1234.5678, 2)
      .Key("list").BeginArray().Bool(true).Null().BeginObject().EndObject().EndArray()
      .EndObject();
  // Newline and other control characters are written escaped, so a written value never spans
  // lines.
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
  // The explicit length 4 keeps the trailing lead byte, which the string literal would otherwise
  // end on.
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
      // Piece sizes run 2, 3, up to 97, then 1, 2 and so on, each capped at the bytes left.
      const size_t n = std::min(step % 97 + 1, v.data.size() - at);
      pieces.Update(v.data.data() + at, n);
      at += n;
    }
    EXPECT_EQ(pieces.HexDigest(), v.digest);
  }
}

}  // namespace
