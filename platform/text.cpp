// UTF-8 <-> wide text, standing in for the terminal's ANSI code page. Our own
// codec: it neither depends on the locale nor allocates.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <strings.h>

#include "platform_internal.h"

namespace plat {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// A byte that is not part of valid UTF-8 (0x80 to 0xFF) travels through wide
// text as the lone surrogate U+DC80 to U+DCFF and is encoded back to itself,
// so a host path with such bytes survives the round trip byte for byte.
constexpr char32_t kEscapeBase = 0xDC00;
constexpr char32_t kEscapeFirst = 0xDC80;
constexpr char32_t kEscapeLast = 0xDCFF;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr int kMaxUtf8Units = 4;

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }
bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsEscapedByte(char32_t c) { return c >= kEscapeFirst && c <= kEscapeLast; }

// Decodes one character starting at s (n > 0 units left). *used gets the
// units consumed. The first byte of a malformed sequence yields its escape
// (U+DC80 to U+DCFF) and decoding resumes at the byte after it.
char32_t DecodeUtf8(const char* s, size_t n, size_t* used) {
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  unsigned char lead = u[0];
  *used = 1;
  if (lead < 0x80) return lead;
  const char32_t escaped = kEscapeBase + lead;
  int extra = 0;
  char32_t cp = 0;
  // Range allowed for the second byte: rules out overlong forms, surrogates
  // and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return escaped;
  }
  for (int i = 1; i <= extra; ++i) {
    unsigned char b = static_cast<size_t>(i) < n ? u[i] : 0;
    bool ok = static_cast<size_t>(i) < n && ((i == 1) ? (b >= lo && b <= hi) : IsContinuation(b));
    if (!ok) {
      *used = 1;
      return escaped;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  *used = static_cast<size_t>(extra) + 1;
  return cp;
}

}  // namespace

namespace detail {

int EncodeUtf8(char32_t cp, char* out) {
  if (IsEscapedByte(cp)) {
    out[0] = static_cast<char>(cp - kEscapeBase);
    return 1;
  }
  if (cp > kMaxCodePoint || IsSurrogate(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace detail

namespace {

// Wide text is UTF-32 here; a UTF-16 surrogate pair that found its way into
// it is joined, a lone surrogate becomes U+FFFD when encoded (except the
// escapes of undecodable bytes, which become their byte again).
char32_t DecodeWide(const wchar_t* s, size_t n, size_t* used) {
  auto c = static_cast<char32_t>(s[0]);
  *used = 1;
  if (c >= 0xD800 && c <= 0xDBFF && n > 1) {
    auto low = static_cast<char32_t>(s[1]);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      *used = 2;
      return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return c;
}

int EncodeWide(char32_t cp, wchar_t* out) {
  if (cp > kMaxCodePoint || (IsSurrogate(cp) && !IsEscapedByte(cp))) cp = kReplacement;
  out[0] = static_cast<wchar_t>(cp);
  return 1;
}

size_t Length(const char* s) { return std::strlen(s); }
size_t Length(const wchar_t* s) { return std::wcslen(s); }

// The shared conversion loop. Characters are written whole: a too-small
// buffer ends at the last character that fits before the terminating NUL.
template <class In, class Out, class Decode, class Encode>
int Convert(const In* src, int src_len, Out* dst, int dst_cap, Decode decode, Encode encode) {
  if (src == nullptr || src_len < -1 || dst_cap < 0 || (dst == nullptr && dst_cap != 0)) {
    SetLastErrorCode(kErrInvalidParameter);
    return 0;
  }
  size_t n = (src_len == -1) ? Length(src) + 1 : static_cast<size_t>(src_len);
  bool size_only = (dst == nullptr);
  size_t written = 0;
  size_t boundary = 0;  // end of the last whole character written
  for (size_t pos = 0; pos < n;) {
    size_t used = 0;
    char32_t cp = decode(src + pos, n - pos, &used);
    pos += used;
    Out units[kMaxUtf8Units];
    int count = encode(cp, units);
    if (!size_only) {
      if (written + static_cast<size_t>(count) > static_cast<size_t>(dst_cap)) {
        if (dst_cap > 0) dst[written < static_cast<size_t>(dst_cap) ? written : boundary] = Out(0);
        SetLastErrorCode(kErrBufferTooSmall);
        return 0;
      }
      boundary = written;
      std::memcpy(dst + written, units, sizeof(Out) * static_cast<size_t>(count));
    }
    written += static_cast<size_t>(count);
  }
  SetLastErrorCode(kErrNone);
  return static_cast<int>(written);
}

}  // namespace

int NarrowToWide(const char* src, int src_len, wchar_t* dst, int dst_cap) {
  return Convert(src, src_len, dst, dst_cap, DecodeUtf8, EncodeWide);
}

int WideToNarrow(const wchar_t* src, int src_len, char* dst, int dst_cap) {
  return Convert(src, src_len, dst, dst_cap, DecodeWide, detail::EncodeUtf8);
}

size_t Utf8CutLength(const char* text, size_t length, size_t max) {
  if (length <= max) return length;
  // Find where the last character before the cut starts and drop it if the
  // cut splits it.
  size_t start = max;
  while (start > 0 && max - start < 3 && IsContinuation(static_cast<unsigned char>(text[start - 1]))) --start;
  if (start == 0) return max;
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  const size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return max - (start - 1) < needed ? start - 1 : max;
}

std::wstring Widen(const std::string& narrow) {
  if (narrow.empty()) return {};
  int len = static_cast<int>(narrow.size());
  std::wstring wide(static_cast<size_t>(NarrowToWide(narrow.data(), len, nullptr, 0)), L'\0');
  NarrowToWide(narrow.data(), len, wide.data(), static_cast<int>(wide.size()));
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int len = static_cast<int>(wide.size());
  std::string narrow(static_cast<size_t>(WideToNarrow(wide.data(), len, nullptr, 0)), '\0');
  WideToNarrow(wide.data(), len, narrow.data(), static_cast<int>(narrow.size()));
  return narrow;
}

namespace {

// The formatted text as it grows: what fits the caller's buffer is written,
// the rest only counted.
struct FormatSink {
  char* out;
  size_t capacity;
  size_t length = 0;

  size_t Room() const { return length < capacity ? capacity - length : 0; }
  void Put(const char* bytes, size_t n) {
    const size_t room = Room();
    std::memcpy(out + length, bytes, n < room ? n : room);
    length += n;
  }
  void Pad(int count) {
    for (int i = 0; i < count; ++i) Put(" ", 1);
  }
  // One conversion of a narrow or numeric argument, by the C library.
  template <class Value>
  void Printf(const char* spec, Value value) {
    const size_t room = Room();
    const int n = std::snprintf(room != 0 ? out + length : nullptr, room, spec, value);
    if (n > 0) length += static_cast<size_t>(n);
  }
};

enum class Modifier { kNone, kChar, kShort, kLong, kLongLong, kMax, kSize, kPtrdiff, kLongDouble };

// A wide text (or one wide character: count 1) as narrow text, whole
// characters only, at most `precision` bytes (-1: no limit), padded to
// `width`.
void PutWide(FormatSink& sink, const wchar_t* text, size_t count, int width, int precision, bool left) {
  size_t bytes = 0;
  for (size_t pos = 0; pos < count;) {
    size_t used = 0;
    char units[kMaxUtf8Units];
    const size_t n = static_cast<size_t>(detail::EncodeUtf8(DecodeWide(text + pos, count - pos, &used), units));
    if (precision >= 0 && bytes + n > static_cast<size_t>(precision)) break;
    bytes += n;
    pos += used;
  }
  const int padding = width > static_cast<int>(bytes) ? width - static_cast<int>(bytes) : 0;
  if (!left) sink.Pad(padding);
  size_t put = 0;
  for (size_t pos = 0; put < bytes;) {
    size_t used = 0;
    char units[kMaxUtf8Units];
    const size_t n = static_cast<size_t>(detail::EncodeUtf8(DecodeWide(text + pos, count - pos, &used), units));
    sink.Put(units, n);
    put += n;
    pos += used;
  }
  if (left) sink.Pad(padding);
}

// Reads a field width or precision: digits, or '*' from the arguments.
// Appends what the C library is to see to spec.
int ReadNumber(const char*& p, va_list& args, char* spec, size_t& k, size_t spec_size) {
  int value = 0;
  if (*p == '*') {
    ++p;
    value = va_arg(args, int);
  } else {
    while (*p >= '0' && *p <= '9') {
      if (value < INT_MAX / 10) value = value * 10 + (*p - '0');
      ++p;
    }
  }
  if (value >= 0 && k < spec_size) {
    const int n = std::snprintf(spec + k, spec_size - k, "%d", value);
    if (n > 0) k += static_cast<size_t>(n);
  }
  return value;
}

// One conversion as read from the format: what the C library is to see in
// `text` (flags, width, precision, length modifier and conversion), and what
// this code needs of it itself.
struct Conversion {
  char text[48];
  size_t k = 0;
  bool left = false;
  int width = 0;
  int precision = -1;
  Modifier length = Modifier::kNone;
  char letter = '\0';
};

void ReadFlags(const char*& p, Conversion& c) {
  while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr && c.k < 8) {
    if (*p == '-') c.left = true;
    c.text[c.k++] = *p++;
  }
}

void ReadWidth(const char*& p, va_list& args, Conversion& c) {
  if (*p != '*' && (*p < '0' || *p > '9')) return;
  c.width = ReadNumber(p, args, c.text, c.k, sizeof(c.text));
  if (c.width < 0) {  // a negative width taken from the arguments: left-justified
    c.left = true;
    c.width = -c.width;
    const int n = std::snprintf(c.text + c.k, sizeof(c.text) - c.k, "-%d", c.width);
    if (n > 0) c.k += static_cast<size_t>(n);
  }
}

void ReadPrecision(const char*& p, va_list& args, Conversion& c) {
  if (*p != '.') return;
  ++p;
  const size_t dot = c.k;
  c.text[c.k++] = '.';
  c.precision = ReadNumber(p, args, c.text, c.k, sizeof(c.text));
  if (c.precision < 0) c.k = dot;  // a negative precision counts as none
}

Modifier ReadModifier(const char*& p) {
  Modifier length = Modifier::kNone;
  switch (*p) {
    case 'h':
      length = p[1] == 'h' ? Modifier::kChar : Modifier::kShort;
      p += p[1] == 'h' ? 2 : 1;
      break;
    case 'l':
      length = p[1] == 'l' ? Modifier::kLongLong : Modifier::kLong;
      p += p[1] == 'l' ? 2 : 1;
      break;
    case 'q': length = Modifier::kLongLong; ++p; break;
    case 'j': length = Modifier::kMax; ++p; break;
    case 'z': length = Modifier::kSize; ++p; break;
    case 't': length = Modifier::kPtrdiff; ++p; break;
    case 'L': length = Modifier::kLongDouble; ++p; break;
    default: break;
  }
  return length;
}

// The length modifier that matches the value read here, as the C library is
// to see it.
const char* ModifierText(Modifier length) {
  switch (length) {
    case Modifier::kLong: return "l";
    case Modifier::kLongLong: return "ll";
    case Modifier::kMax: return "j";
    case Modifier::kSize: return "z";
    case Modifier::kPtrdiff: return "t";
    case Modifier::kLongDouble: return "L";
    case Modifier::kChar: return "hh";
    case Modifier::kShort: return "h";
    case Modifier::kNone: break;
  }
  return "";
}

// Reads one conversion after its '%' up to and with its letter; false when
// the format ends first (p then stays on the terminating NUL).
bool ReadConversion(const char*& p, va_list& args, Conversion& c) {
  c.text[c.k++] = '%';
  ReadFlags(p, c);
  ReadWidth(p, args, c);
  ReadPrecision(p, args, c);
  c.length = ReadModifier(p);
  c.letter = *p;
  if (c.letter == '\0') return false;
  ++p;
  const int n = std::snprintf(c.text + c.k, sizeof(c.text) - c.k, "%s%c", ModifierText(c.length), c.letter);
  if (n > 0) c.k += static_cast<size_t>(n);
  return true;
}

void PutSigned(FormatSink& sink, const Conversion& c, va_list& args) {
  if (c.length == Modifier::kLong) sink.Printf(c.text, va_arg(args, long));
  else if (c.length == Modifier::kLongLong) sink.Printf(c.text, va_arg(args, long long));
  else if (c.length == Modifier::kMax) sink.Printf(c.text, va_arg(args, intmax_t));
  else if (c.length == Modifier::kSize) sink.Printf(c.text, va_arg(args, size_t));
  else if (c.length == Modifier::kPtrdiff) sink.Printf(c.text, va_arg(args, ptrdiff_t));
  else sink.Printf(c.text, va_arg(args, int));
}

void PutUnsigned(FormatSink& sink, const Conversion& c, va_list& args) {
  if (c.length == Modifier::kLong) sink.Printf(c.text, va_arg(args, unsigned long));
  else if (c.length == Modifier::kLongLong) sink.Printf(c.text, va_arg(args, unsigned long long));
  else if (c.length == Modifier::kMax) sink.Printf(c.text, va_arg(args, uintmax_t));
  else if (c.length == Modifier::kSize) sink.Printf(c.text, va_arg(args, size_t));
  else if (c.length == Modifier::kPtrdiff) sink.Printf(c.text, va_arg(args, ptrdiff_t));
  else sink.Printf(c.text, va_arg(args, unsigned int));
}

void PutCharacter(FormatSink& sink, const Conversion& c, va_list& args) {
  if (c.length == Modifier::kLong) {
    const wchar_t wide = static_cast<wchar_t>(va_arg(args, wint_t));
    PutWide(sink, &wide, 1, c.width, -1, c.left);
  } else {
    sink.Printf(c.text, va_arg(args, int));
  }
}

void PutString(FormatSink& sink, const Conversion& c, va_list& args) {
  if (c.length == Modifier::kLong) {
    const wchar_t* text = va_arg(args, const wchar_t*);
    if (text == nullptr) text = L"(null)";
    PutWide(sink, text, std::wcslen(text), c.width, c.precision, c.left);
  } else {
    const char* text = va_arg(args, const char*);
    sink.Printf(c.text, text != nullptr ? text : "(null)");
  }
}

// Writes one conversion with its argument; false when its letter is not one
// this knows.
bool PutConversion(FormatSink& sink, const Conversion& c, va_list& args) {
  switch (c.letter) {
    case '%':
      sink.Put("%", 1);
      return true;
    case 'd':
    case 'i':
      PutSigned(sink, c, args);
      return true;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      PutUnsigned(sink, c, args);
      return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (c.length == Modifier::kLongDouble) sink.Printf(c.text, va_arg(args, long double));
      else sink.Printf(c.text, va_arg(args, double));
      return true;
    case 'p':
      sink.Printf(c.text, va_arg(args, void*));
      return true;
    case 'c':
      PutCharacter(sink, c, args);
      return true;
    case 's':
      PutString(sink, c, args);
      return true;
    default:
      return false;
  }
}

}  // namespace

int FormatText(char* out, size_t capacity, const char* format, va_list args_in) {
  FormatSink sink{out, capacity};
  va_list args;
  va_copy(args, args_in);
  const char* p = format != nullptr ? format : "";
  while (*p != '\0') {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      const size_t n = next != nullptr ? static_cast<size_t>(next - p) : std::strlen(p);
      sink.Put(p, n);
      p += n;
      continue;
    }
    const char* start = p++;
    Conversion conversion;
    if (!ReadConversion(p, args, conversion)) {
      sink.Put(start, std::strlen(start));
      break;
    }
    if (!PutConversion(sink, conversion, args)) {
      // Not a conversion this knows: its type, and so every later argument,
      // is unknown. The rest is written as it stands.
      sink.Put(start, std::strlen(start));
      p = start + std::strlen(start);
    }
  }
  va_end(args);
  if (capacity > 0) out[sink.length < capacity ? sink.length : capacity - 1] = '\0';
  return sink.length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(sink.length);
}

bool EqualsIgnoringCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b) { return wcscasecmp(a, b) == 0; }

bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b, size_t n) { return wcsncasecmp(a, b, n) == 0; }

}  // namespace plat
