// A JSON writer and reader for the run's records and the programs'
// machine-readable output (the history, the --json events). The writer is
// our own, streamed (json.cpp); the reader rests on simdjson and nlohmann's
// parser (json_read.cpp).
//
// The writer escapes what JSON requires (quote, backslash, every control
// byte) and replaces a byte that is not UTF-8 with U+FFFD, so its output is
// always valid JSON text on one line. The reader is strict: RFC 8259
// grammar, UTF-8 only (an escaped lone surrogate is refused), duplicate keys
// refused, nesting at most kJsonMaxDepth deep; it never throws and never
// reads past the text it is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

constexpr int kJsonMaxDepth = 32;

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next value inside an object.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& UInt(uint64_t value);
  // A fraction with at most `decimals` digits after the point (a value
  // that is not finite is written as null).
  JsonWriter& Double(double value, int decimals = 3);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  const std::string& text() const { return m_text; }
  std::string Take() { return std::move(m_text); }

 private:
  void Separate();

  std::string m_text;
  // One entry per open object or array: whether it holds a value yet.
  std::vector<bool> m_hasValue;
  bool m_afterKey = false;
};

// Appends `value` as a JSON string (quotes included).
void AppendJsonString(std::string* out, std::string_view value);

struct JsonMember;

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  // Whether the number was written as an integer that fits int64_t (then
  // `integer` holds it exactly).
  bool isInteger = false;
  int64_t integer = 0;
  std::string string;
  std::vector<JsonValue> items;                              // an array
  std::vector<JsonMember> members;                           // an object, in text order

  // The member named `key` of an object, or nullptr (also for a non-object).
  const JsonValue* Find(std::string_view key) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Parses one JSON text (surrounding white space allowed). On failure returns
// false and sets *error (when given) to a short reason with the byte offset:
// "at byte 17: expected ':'".
bool ParseJson(std::string_view text, JsonValue* out, std::string* error = nullptr);
