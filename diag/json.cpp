// The JSON writer and reader.
#include "json.h"

#include <charconv>
#include <cmath>

namespace {

// Length of the well-formed UTF-8 sequence at text[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0 when the bytes there are not one.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong form
    if (b0 == 0xED) high = 0x9F;  // no surrogate
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // at most U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

void AppendUtf8(std::string* out, uint32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : m_text(text) {}

  bool Document(JsonValue* out) {
    SkipSpace();
    if (!Value(out, 0)) return false;
    SkipSpace();
    if (m_pos != m_text.size()) return Fail("text after the value");
    return true;
  }

  const std::string& error() const { return m_error; }

 private:
  bool Fail(const char* why) {
    if (m_error.empty()) m_error = "at byte " + std::to_string(m_pos) + ": " + why;
    return false;
  }
  bool AtEnd() const { return m_pos >= m_text.size(); }
  char Peek() const { return m_text[m_pos]; }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++m_pos;
  }
  bool Literal(std::string_view word) {
    if (m_text.substr(m_pos, word.size()) != word) return Fail("unknown word");
    m_pos += word.size();
    return true;
  }

  bool Value(JsonValue* out, int depth) {
    if (AtEnd()) return Fail("a value is missing");
    switch (Peek()) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"':
        out->kind = JsonValue::Kind::kString;
        return String(&out->string);
      case 't':
        out->kind = JsonValue::Kind::kBool;
        out->boolean = true;
        return Literal("true");
      case 'f':
        out->kind = JsonValue::Kind::kBool;
        out->boolean = false;
        return Literal("false");
      case 'n':
        out->kind = JsonValue::Kind::kNull;
        return Literal("null");
      default:
        return Number(out);
    }
  }

  bool Object(JsonValue* out, int depth) {
    if (depth > kJsonMaxDepth) return Fail("nested too deep");
    out->kind = JsonValue::Kind::kObject;
    ++m_pos;  // '{'
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++m_pos;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (AtEnd() || Peek() != '"') return Fail("expected a key");
      std::string key;
      if (!String(&key)) return false;
      if (out->Find(key) != nullptr) return Fail("a key given twice");
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Fail("expected ':'");
      ++m_pos;
      SkipSpace();
      out->members.push_back(JsonMember{std::move(key), JsonValue{}});
      if (!Value(&out->members.back().value, depth)) return false;
      SkipSpace();
      if (AtEnd()) return Fail("the object is not closed");
      if (Peek() == ',') {
        ++m_pos;
        continue;
      }
      if (Peek() == '}') {
        ++m_pos;
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  bool Array(JsonValue* out, int depth) {
    if (depth > kJsonMaxDepth) return Fail("nested too deep");
    out->kind = JsonValue::Kind::kArray;
    ++m_pos;  // '['
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++m_pos;
      return true;
    }
    for (;;) {
      SkipSpace();
      out->items.emplace_back();
      if (!Value(&out->items.back(), depth)) return false;
      SkipSpace();
      if (AtEnd()) return Fail("the array is not closed");
      if (Peek() == ',') {
        ++m_pos;
        continue;
      }
      if (Peek() == ']') {
        ++m_pos;
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  bool Hex4(uint32_t* code) {
    if (m_text.size() - m_pos < 4) return Fail("a short \\u escape");
    uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = m_text[m_pos++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail("a bad \\u escape");
      }
    }
    *code = value;
    return true;
  }

  bool String(std::string* out) {
    ++m_pos;  // '"'
    for (;;) {
      if (AtEnd()) return Fail("the string is not closed");
      const auto c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++m_pos;
        return true;
      }
      if (c < 0x20) return Fail("a control byte in a string");
      if (c == '\\') {
        ++m_pos;
        if (AtEnd()) return Fail("the string is not closed");
        const char e = m_text[m_pos++];
        switch (e) {
          case '"': out->push_back('"'); break;
          case '\\': out->push_back('\\'); break;
          case '/': out->push_back('/'); break;
          case 'b': out->push_back('\b'); break;
          case 'f': out->push_back('\f'); break;
          case 'n': out->push_back('\n'); break;
          case 'r': out->push_back('\r'); break;
          case 't': out->push_back('\t'); break;
          case 'u': {
            uint32_t code = 0;
            if (!Hex4(&code)) return false;
            if (code >= 0xDC00 && code <= 0xDFFF) return Fail("a lone surrogate");
            if (code >= 0xD800 && code <= 0xDBFF) {
              uint32_t low = 0;
              if (m_text.substr(m_pos, 2) != "\\u") return Fail("a lone surrogate");
              m_pos += 2;
              if (!Hex4(&low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return Fail("a lone surrogate");
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            AppendUtf8(out, code);
            break;
          }
          default:
            --m_pos;
            return Fail("an unknown escape");
        }
        continue;
      }
      if (c < 0x80) {
        // A run of plain characters goes in at once.
        size_t end = m_pos + 1;
        while (end < m_text.size()) {
          const auto b = static_cast<unsigned char>(m_text[end]);
          if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
          ++end;
        }
        out->append(m_text.data() + m_pos, end - m_pos);
        m_pos = end;
        continue;
      }
      const size_t length = Utf8SequenceLength(m_text, m_pos);
      if (length == 0) return Fail("a byte that is not UTF-8");
      out->append(m_text.substr(m_pos, length));
      m_pos += length;
    }
  }

  bool Number(JsonValue* out) {
    const size_t start = m_pos;
    const auto digit = [&] { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; };
    bool integral = true;
    if (!AtEnd() && Peek() == '-') ++m_pos;
    if (!digit()) return Fail("expected a value");
    if (Peek() == '0') {
      ++m_pos;
      if (digit()) return Fail("a number with a leading zero");
    } else {
      while (digit()) ++m_pos;
    }
    if (!AtEnd() && Peek() == '.') {
      integral = false;
      ++m_pos;
      if (!digit()) return Fail("a digit is missing after '.'");
      while (digit()) ++m_pos;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      integral = false;
      ++m_pos;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++m_pos;
      if (!digit()) return Fail("a digit is missing in the exponent");
      while (digit()) ++m_pos;
    }
    // from_chars, unlike strtod, does not follow the process's locale.
    const char* first = m_text.data() + start;
    const char* last = m_text.data() + m_pos;
    out->kind = JsonValue::Kind::kNumber;
    const auto parsed = std::from_chars(first, last, out->number);
    if (parsed.ec != std::errc() || !std::isfinite(out->number)) return Fail("a number out of range");
    if (integral) {
      int64_t value = 0;
      const auto exact = std::from_chars(first, last, value);
      if (exact.ec == std::errc() && exact.ptr == last) {
        out->isInteger = true;
        out->integer = value;
      }
    }
    return true;
  }

  std::string_view m_text;
  size_t m_pos = 0;
  std::string m_error;
};

}  // namespace

void AppendJsonString(std::string* out, std::string_view value) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
      }
      ++i;
    } else {
      const size_t length = Utf8SequenceLength(value, i);
      if (length == 0) {
        out->append("\xEF\xBF\xBD");  // U+FFFD for a byte that is not UTF-8
        ++i;
      } else {
        out->append(value.substr(i, length));
        i += length;
      }
    }
  }
  out->push_back('"');
}

void JsonWriter::Separate() {
  if (m_afterKey) {
    m_afterKey = false;
    return;
  }
  if (!m_hasValue.empty()) {
    if (m_hasValue.back()) m_text.push_back(',');
    m_hasValue.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  m_text.push_back('{');
  m_hasValue.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  m_text.push_back('}');
  if (!m_hasValue.empty()) m_hasValue.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  m_text.push_back('[');
  m_hasValue.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  m_text.push_back(']');
  if (!m_hasValue.empty()) m_hasValue.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(&m_text, key);
  m_text.push_back(':');
  m_afterKey = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  Separate();
  AppendJsonString(&m_text, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  Separate();
  m_text += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::UInt(uint64_t value) {
  Separate();
  m_text += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value, int decimals) {
  if (!std::isfinite(value)) return Null();
  Separate();
  if (decimals < 0) decimals = 0;
  if (decimals > 17) decimals = 17;
  char text[400];  // the widest double in fixed notation fits
  const auto written = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, decimals);
  m_text.append(text, written.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  m_text += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  m_text += "null";
  return *this;
}

const JsonValue* JsonValue::Find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  for (const auto& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

bool ParseJson(std::string_view text, JsonValue* out, std::string* error) {
  *out = JsonValue{};
  Parser parser(text);
  if (parser.Document(out)) return true;
  if (error != nullptr) *error = parser.error();
  return false;
}
