// The JSON reader. simdjson reads a text quickly; what it reads whole is
// checked for what it lets through (a key given twice, nesting too deep, a
// lone surrogate) and becomes the JsonValue tree. Every other text, and a
// text with a value whose form simdjson does not keep (a fraction that is
// zero or too small to hold, "-0"), goes to the exact reader, which also says
// where a text goes wrong.
#include <simdjson.h>

#include <cmath>
#include <cstring>

#include "json.h"
#include "json_read_exact.h"

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Whether text that simdjson decoded holds a surrogate (ED A0..BF): an
// escaped lone half, which JSON text here may not carry.
bool HoldsSurrogate(std::string_view text) {
  const char* at = text.data();
  const char* end = at + text.size();
  while ((at = static_cast<const char*>(std::memchr(at, '\xED', static_cast<size_t>(end - at)))) != nullptr) {
    if (end - at < 2 || static_cast<unsigned char>(at[1]) >= 0xA0) return true;
    ++at;
  }
  return false;
}

// Whether the text may hold the number "-0" (a '-', a '0', then no more of
// the number), which simdjson reads as the integer 0, its sign lost.
bool MayHoldNegativeZero(std::string_view text) {
  for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    const char next = at + 2 < text.size() ? text[at + 2] : ' ';
    if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

// simdjson's tree as a JsonValue tree.
class QuickTree {
 public:
  explicit QuickTree(std::string_view text) : m_text(text) {}

  // False where the exact reader must decide.
  bool Convert(element e, JsonValue* out, int depth) {
    switch (e.type()) {
      case element_type::ARRAY:
        return depth < kJsonMaxDepth && Array(e, out, depth + 1);
      case element_type::OBJECT:
        return depth < kJsonMaxDepth && Object(e, out, depth + 1);
      case element_type::INT64:
        out->kind = JsonValue::Kind::kNumber;
        out->integer = e.get_int64().value_unsafe();
        out->isInteger = true;
        out->number = static_cast<double>(out->integer);
        return out->integer != 0 || !NegativeZero();
      case element_type::UINT64:  // beyond int64_t: a number all the same
        out->kind = JsonValue::Kind::kNumber;
        out->number = static_cast<double>(e.get_uint64().value_unsafe());
        return true;
      case element_type::DOUBLE:
        out->kind = JsonValue::Kind::kNumber;
        out->number = e.get_double().value_unsafe();
        return std::isnormal(out->number);
      case element_type::STRING:
        out->kind = JsonValue::Kind::kString;
        out->string = e.get_string().value_unsafe();
        return !HoldsSurrogate(out->string);
      case element_type::BOOL:
        out->kind = JsonValue::Kind::kBool;
        out->boolean = e.get_bool().value_unsafe();
        return true;
      case element_type::NULL_VALUE:
        out->kind = JsonValue::Kind::kNull;
        return true;
    }
    return false;
  }

 private:
  bool Array(element e, JsonValue* out, int depth) {
    out->kind = JsonValue::Kind::kArray;
    simdjson::dom::array items;
    if (e.get_array().get(items) != simdjson::SUCCESS) return false;
    for (element item : items) {
      if (!Convert(item, &out->items.emplace_back(), depth)) return false;
    }
    return true;
  }

  bool Object(element e, JsonValue* out, int depth) {
    out->kind = JsonValue::Kind::kObject;
    simdjson::dom::object members;
    if (e.get_object().get(members) != simdjson::SUCCESS) return false;
    for (simdjson::dom::key_value_pair field : members) {
      if (out->Find(field.key) != nullptr || HoldsSurrogate(field.key)) return false;
      out->members.push_back(JsonMember{std::string(field.key), JsonValue{}});
      if (!Convert(field.value, &out->members.back().value, depth)) return false;
    }
    return true;
  }

  // Looked for once, at the first integer 0.
  bool NegativeZero() {
    if (m_negativeZero < 0) m_negativeZero = MayHoldNegativeZero(m_text) ? 1 : 0;
    return m_negativeZero == 1;
  }

  std::string_view m_text;
  int m_negativeZero = -1;  // not looked for yet
};

bool ParseJsonQuickly(std::string_view text, JsonValue* out) {
  // One parser a thread, its buffers kept from one text to the next.
  thread_local simdjson::dom::parser parser;
  element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return false;
  return QuickTree(text).Convert(root, out, 0);
}

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  for (const auto& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

bool ParseJson(std::string_view text, JsonValue* out, std::string* error) {
  *out = JsonValue{};
  // nlohmann's parser skips a byte order mark; JSON text here has none.
  if (!text.empty() && text[0] == '\xEF') {
    if (error != nullptr) *error = "at byte 0: expected a value";
    return false;
  }
  if (ParseJsonQuickly(text, out)) return true;
  return ParseJsonExactly(text, out, error);
}
