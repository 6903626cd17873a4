// The JSON writer: streamed, so a record's fields stay in the order they are
// written and its numbers in the form chosen here.
#include "json.h"

#include <charconv>
#include <cmath>

namespace {

// Length of the well-formed UTF-8 sequence at text[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0 when the bytes there are not one.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  // The caller indexes only within the text, so byte(i) is valid. Later bytes are checked by the
  // length test first.
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Lead bytes C0 and C1 would only start overlong forms. Continuation bytes 80..BF and F5 or
  // above cannot start a sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // For example, E0 80 80 would encode U+0000 in three bytes and is rejected.
    if (b0 == 0xE0) low = 0xA0;   // no overlong form
    // ED A0 80 would be U+D800, a surrogate.
    if (b0 == 0xED) high = 0x9F;  // no surrogate
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    // F4 90 80 80 would be U+110000, past the Unicode range.
    if (b0 == 0xF4) high = 0x8F;  // at most U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

// The output is always a quoted JSON string of valid UTF-8, whatever bytes come in.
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
        // Each invalid byte gets its own replacement and the scan resumes at the next byte. A lone
        // C3 followed by A gives U+FFFD then A.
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

// m_hasValue holds one flag per open container. A value right after a key takes no comma.
// Otherwise a comma is written when the innermost container already has a value; at top level
// nothing is written.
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
  // Closing calls no Separate, because the container's slot in its parent was counted when it was
  // opened.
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
  // The key already took the member's slot, so the value that follows must skip the comma.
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
  // JSON has no NaN or infinity, so a non-finite value is written as null.
  if (!std::isfinite(value)) return Null();
  Separate();
  if (decimals < 0) decimals = 0;
  // Decimals are clamped to 0..17.
  if (decimals > 17) decimals = 17;
  // The largest double has 309 integer digits. With a sign, a point and 17 decimals that is 328
  // characters, which is under 400.
  char text[400];  // the widest double in fixed notation fits
  // Fixed notation with exactly the given number of decimals; for example, 0.1234 with 2 gives
  // "0.12".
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
