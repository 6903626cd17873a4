// The exact JSON reader: nlohmann's strict parser (its SAX events) builds
// the JsonValue tree; duplicate keys and the nesting depth are checked here
// as the events arrive, and the library's report of a fault is said in this
// reader's words at the byte where the text goes wrong.
#include "json_read_exact.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

namespace {

// The text as the library reads it, one byte at a time, keeping the count of
// bytes read for the faults found here (a key given twice, nesting too deep).
// A NUL byte reads as another control byte (0x01): the library would take it
// for the end of the text, where JSON allows it nowhere.
class TextIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  TextIterator(const char* at, const char** read) : m_at(at), m_read(read) {}
  char operator*() const { return *m_at == '\0' ? '\x01' : *m_at; }
  TextIterator& operator++() {
    *m_read = ++m_at;
    return *this;
  }
  bool operator==(const TextIterator& other) const { return m_at == other.m_at; }
  bool operator!=(const TextIterator& other) const { return m_at != other.m_at; }

 private:
  const char* m_at;
  const char** m_read;
};

struct Fault {
  size_t at;
  const char* why;
};

// Where a literal cut short or misspelled ("tru", "nul!") begins, looking
// back from the byte that broke it; npos when the broken token is no literal.
size_t LiteralStart(std::string_view text, size_t at) {
  for (size_t back = 1; back <= 4 && back <= at; ++back) {
    const size_t start = at - back;
    const char first = text[start];
    const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : first == 'n' ? "null" : "";
    if (!word.empty() && word.size() > back && word.substr(0, back) == text.substr(start, back)) return start;
  }
  return std::string_view::npos;
}

// The first byte of the UTF-8 sequence that the byte at `at` breaks.
size_t SequenceStart(std::string_view text, size_t at) {
  for (size_t back = 1; back <= 3 && back <= at; ++back) {
    const auto b = static_cast<unsigned char>(text[at - back]);
    if (b >= 0x80 && b <= 0xBF) continue;
    const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    return back < length ? at - back : at;
  }
  return at;
}

// A lone surrogate: the reader stops after the high half when no "\u"
// follows it, or after the escape that is no low half.
size_t LoneSurrogateEnd(std::string_view text, size_t at, bool lowHalf) {
  if (lowHalf) return at + 1;
  if (at < text.size() && at >= 5 && text[at - 5] == '\\' && text[at - 4] == 'u') return at + 1;
  if (at >= 7 && text[at - 1] == '\\' && text[at - 7] == '\\' && text[at - 6] == 'u') return at - 1;
  return at;
}

// A string's fault, from the library's words for it; `at` is the byte it
// stopped at (the text's size at its end).
Fault StringFault(std::string_view text, size_t at, std::string_view words) {
  const auto says = [&](std::string_view what) { return words.find(what) != std::string_view::npos; };
  if (says("missing closing quote")) return {text.size(), "the string is not closed"};
  if (says("after backslash")) {
    return at >= text.size() ? Fault{at, "the string is not closed"} : Fault{at, "an unknown escape"};
  }
  if (says("4 hex digits")) {
    size_t digits = at;  // just after the "\u"
    while (digits > 1 && !(text[digits - 1] == 'u' && text[digits - 2] == '\\')) --digits;
    if (text.size() - digits < 4) return {digits, "a short \\u escape"};
    return {at + 1, "a bad \\u escape"};
  }
  if (says("surrogate U+DC00..U+DFFF must follow")) return {LoneSurrogateEnd(text, at, true), "a lone surrogate"};
  if (says("surrogate")) return {LoneSurrogateEnd(text, at, false), "a lone surrogate"};
  if (says("control character")) return {at, "a control byte in a string"};
  return {SequenceStart(text, at), "a byte that is not UTF-8"};
}

// A number's or a word's fault, from the library's words for it.
Fault TokenFault(std::string_view text, size_t at, std::string_view words, const char* stray) {
  if (words.find("after '.'") != std::string_view::npos) return {at, "a digit is missing after '.'"};
  if (words.find("exponent") != std::string_view::npos) return {at, "a digit is missing in the exponent"};
  if (words.find("after '-'") != std::string_view::npos) return {at, "expected a value"};
  const size_t word = LiteralStart(text, at);
  if (word != std::string_view::npos) return {word, "unknown word"};
  return {at, stray};
}

// What the library's report says: where it was (the value, a key, the ':',
// the array or object after a value, the end of the text), and either the
// token it did not expect or, for a token it could not read, why.
struct Report {
  std::string context;
  std::string unexpected;  // a token's name, or empty
  std::string why;         // a broken token's fault, or empty
  bool endExpected = false;
};

Report ReadReport(const std::string& what) {
  Report r;
  const size_t context = what.find("while parsing ");
  const size_t dash = what.find(" - ", context);
  if (context == std::string::npos || dash == std::string::npos) {
    r.why = what;
    return r;
  }
  r.context = what.substr(context + 14, dash - context - 14);
  std::string rest = what.substr(dash + 3);
  // The expected token comes last, after what was read of the broken one.
  r.endExpected = rest.ends_with("; expected end of input");
  if (rest.rfind("unexpected ", 0) == 0) {
    r.unexpected = rest.substr(11, rest.find(';') == std::string::npos ? std::string::npos : rest.find(';') - 11);
  } else {
    r.why = rest.substr(0, rest.find("; last read: "));
  }
  return r;
}

// The first byte of the token the library stopped in or on; `read` is the
// number of bytes it had read, `token` what it read of the token.
size_t TokenStart(std::string_view text, size_t read, const std::string& token, const Report& r) {
  const size_t at = read - 1;
  if (r.unexpected == "end of input") return text.size();
  if (r.unexpected == "true literal" || r.unexpected == "null literal") return at - 3;
  if (r.unexpected == "false literal") return at - 4;
  if (r.unexpected == "string literal" || r.unexpected == "number literal") return at + 1 - token.size();
  if (r.why.rfind("invalid string", 0) == 0 || r.why.rfind("invalid number", 0) == 0) {
    if (at >= text.size()) return text.size() - token.size();
    // The library shows the control byte it stopped at as "<U+0001>".
    const size_t shown = static_cast<unsigned char>(text[at]) < 0x20 ? 8 : 1;
    return at + 1 - (token.size() - shown + 1);
  }
  if (!r.why.empty()) {
    const size_t word = LiteralStart(text, at);
    return word == std::string_view::npos ? at : word;
  }
  return at;
}

// A token where a ',' and the close of the array or object, the ':' or the
// end of the text belongs; "01" is one number with a leading zero.
Fault MisplacedFault(std::string_view text, size_t start, const char* why) {
  if (start > 0 && start < text.size() && text[start - 1] == '0' && text[start] >= '0' && text[start] <= '9') {
    return {start, "a number with a leading zero"};
  }
  return {start, why};
}

Fault Explain(std::string_view text, size_t read, const std::string& token, const std::string& what) {
  const Report r = ReadReport(what);
  const size_t at = read - 1;
  const bool broken = !r.why.empty();
  const bool brokenString = r.why.rfind("invalid string", 0) == 0;
  if (r.context == "value" && !r.endExpected) {
    if (brokenString) return StringFault(text, at, r.why);
    if (broken) return TokenFault(text, at, r.why, "expected a value");
    return r.unexpected == "end of input" ? Fault{text.size(), "a value is missing"} : Fault{at, "expected a value"};
  }
  if (r.context == "object key" && brokenString) return StringFault(text, at, r.why);
  const size_t start = std::min(TokenStart(text, read, token, r), text.size());
  const bool atEnd = start == text.size();
  if (r.context == "object key") return {start, "expected a key"};
  if (r.context == "object separator") return {start, "expected ':'"};
  if (r.context == "array") {
    return atEnd ? Fault{start, "the array is not closed"} : MisplacedFault(text, start, "expected ',' or ']'");
  }
  if (r.context == "object") {
    return atEnd ? Fault{start, "the object is not closed"} : MisplacedFault(text, start, "expected ',' or '}'");
  }
  if (r.endExpected) return MisplacedFault(text, start, "text after the value");
  return {at, "not JSON"};
}

// Builds the tree from the library's events.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, JsonValue* root, const char* const* read)
      : m_text(text), m_root(root), m_read(read) {}

  bool null() { return Put(JsonValue::Kind::kNull) != nullptr; }
  bool boolean(bool value) {
    JsonValue* v = Put(JsonValue::Kind::kBool);
    v->boolean = value;
    return true;
  }
  bool number_integer(int64_t value) {
    JsonValue* v = Put(JsonValue::Kind::kNumber);
    // "-0" is an integer 0 whose number keeps its sign.
    const size_t end = NumberEnd();
    v->number = value == 0 && end >= 2 && m_text[end - 2] == '-' ? -0.0 : static_cast<double>(value);
    v->isInteger = true;
    v->integer = value;
    return true;
  }
  bool number_unsigned(uint64_t value) {
    if (value <= static_cast<uint64_t>(INT64_MAX)) return number_integer(static_cast<int64_t>(value));
    Put(JsonValue::Kind::kNumber)->number = static_cast<double>(value);
    return true;
  }
  // A fraction, or an integer beyond 64 bits, is read again from the text:
  // from_chars follows no locale, and refuses a number too small to be held
  // as it refuses one too large.
  bool number_float(double, const std::string& digits) {
    const size_t end = NumberEnd();
    const char* last = m_text.data() + end;
    double value = 0;
    const auto parsed = std::from_chars(last - digits.size(), last, value);
    if (parsed.ec != std::errc() || !std::isfinite(value)) return Fail(end, "a number out of range");
    Put(JsonValue::Kind::kNumber)->number = value;
    return true;
  }
  bool string(std::string& value) {
    Put(JsonValue::Kind::kString)->string = std::move(value);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return Fail(Read(), "not JSON"); }
  bool start_object(size_t) { return Open(JsonValue::Kind::kObject); }
  bool start_array(size_t) { return Open(JsonValue::Kind::kArray); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& key) {
    JsonValue* object = m_open.back();
    if (object->Find(key) != nullptr) return Fail(Read(), "a key given twice");
    object->members.push_back(JsonMember{std::move(key), JsonValue{}});
    return true;
  }
  bool parse_error(size_t read, const std::string& token, const nlohmann::json::exception& e) {
    if (e.id == 406) return Fail(read, "a number out of range");  // the end of the number
    const Fault fault = Explain(m_text, read, token, e.what());
    return Fail(fault.at, fault.why);
  }

  const std::string& error() const { return m_error; }

 private:
  size_t Read() const { return static_cast<size_t>(*m_read - m_text.data()); }
  // Where the number just read ends: the library has read one byte past it
  // (none at the end of the text; the byte after a number is no digit, but
  // for the second digit of "01").
  size_t NumberEnd() const {
    const size_t read = Read();
    if (read < m_text.size()) return read - 1;
    const char lastByte = m_text[read - 1];
    return lastByte >= '0' && lastByte <= '9' ? read : read - 1;
  }
  bool Fail(size_t at, const char* why) {
    m_error = "at byte " + std::to_string(at) + ": " + why;
    return false;
  }
  // The value the event gives: the document, an array's next item or the
  // value of the object's last key.
  JsonValue* Put(JsonValue::Kind kind) {
    JsonValue* v = m_root;
    if (!m_open.empty()) {
      JsonValue* parent = m_open.back();
      if (parent->kind == JsonValue::Kind::kArray) {
        v = &parent->items.emplace_back();
      } else {
        v = &parent->members.back().value;
      }
    }
    v->kind = kind;
    return v;
  }
  bool Open(JsonValue::Kind kind) {
    if (m_open.size() >= static_cast<size_t>(kJsonMaxDepth)) return Fail(Read() - 1, "nested too deep");
    m_open.push_back(Put(kind));
    return true;
  }
  bool Close() {
    m_open.pop_back();
    return true;
  }

  std::string_view m_text;
  JsonValue* m_root;
  const char* const* m_read;
  std::vector<JsonValue*> m_open;  // the arrays and objects not yet closed
  std::string m_error;
};

}  // namespace

bool ParseJsonExactly(std::string_view text, JsonValue* out, std::string* error) {
  *out = JsonValue{};
  const char* read = text.data();
  TreeBuilder builder(text, out, &read);
  const TextIterator first(text.data(), &read);
  const TextIterator last(text.data() + text.size(), &read);
  if (nlohmann::json::sax_parse(first, last, &builder)) return true;
  *out = JsonValue{};
  if (error != nullptr) *error = builder.error();
  return false;
}
