// The run options from the command line: token splitting and the option table.
#include "run_options.h"

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform.h"
#include "run_options_internal.h"
#include "trace_log.h"

// Splits on ';', collapsing runs of separators and dropping a trailing empty token; '"' groups
// text that holds ';' and is itself dropped. For example, a;;"b;c"; gives the tokens "a" and
// "b;c".
const TokenRules kCmdLineRules = {
    L';',   // separator
    L'"',   // quote
    0,      // no escape character
    true,   // collapse separators
    true,   // no trailing empty token
    false,  // quotes are not kept
};

// Copies at most dst_chars-1 characters and always terminates a non-empty dst; it returns false
// only when src was cut, so "abcd" into 3 characters gives "ab" and false. With no room at all, it
// returns true only for a null or empty source.
bool CopyWideCut(wchar_t* dst, size_t dst_chars, const wchar_t* src) {
  if (dst == nullptr || dst_chars == 0) return src == nullptr || *src == L'\0';
  size_t n = 0;
  if (src != nullptr) {
    while (n + 1 < dst_chars && src[n] != L'\0') {
      dst[n] = src[n];
      ++n;
    }
  }
  dst[n] = L'\0';
  return src == nullptr || src[n] == L'\0';
}

// ---------------------------------------------------------------------------
// Splitting

namespace {

// One pass over the text. Without a block it counts tokens and characters
// (terminators included); with one it fills the references and characters.
struct SplitPass {
  // One type serves both passes, so the sizes counted in the first pass match the writes of the
  // second exactly.
  const TokenRules& rules;
  const wchar_t** refs = nullptr;  // null in the counting pass
  wchar_t* chars = nullptr;
  size_t count = 0;
  // count is the number of tokens so far; used is the number of characters, each token's
  // terminator included.
  size_t used = 0;

  void Begin() {
    // Records the token's start before any of its characters; in the filling pass refs has count+1
    // slots.
    if (refs != nullptr) refs[count] = chars + used;
  }
  void Take(wchar_t c) {
    if (chars != nullptr) chars[used] = c;
    ++used;
  }
  void End() {
    Take(L'\0');
    ++count;
  }

  void Run(const wchar_t* p) {
    bool quoting = false;
    // A leading quote opens quoting before the first token. When the text is a single quote this
    // step is skipped, the loop toggles quoting instead, and one empty token results.
    if (*p == rules.quote && p[1] != L'\0') {
      quoting = true;
      ++p;
    }
    while (*p != L'\0') {
      Begin();
      bool ended_by_separator = false;
      while (*p != L'\0') {
        const wchar_t c = *p;
        if (rules.escape != 0 && c == rules.escape && p[1] != L'\0') {
          Take(p[1]);
          p += 2;
          continue;
        }
        if (c == rules.quote) {
          // Inside quotes, a doubled quote gives one literal quote and also ends quoting. For
          // example, "a""b;c" gives the token a"b, then the token c.
          if (quoting && p[1] == rules.quote) {
            // Two quotes inside quotes: one literal quote, and quoting ends.
            Take(c);
            quoting = false;
            p += 2;
            continue;
          }
          if (rules.keepQuotes) Take(c);
          quoting = !quoting;
          ++p;
          continue;
        }
        // An unquoted separator ends the token, and collapsing skips any separators that follow. A
        // leading separator still gives one empty first token.
        if (c == rules.separator && !quoting) {
          ++p;
          if (rules.collapseSeparators) {
            while (*p == rules.separator) ++p;
          }
          ended_by_separator = true;
          break;
        }
        Take(c);
        ++p;
      }
      End();
      // A separator at the very end would add a final empty token, unless noTrailingEmptyToken is
      // set.
      if (ended_by_separator && *p == L'\0' && !rules.noTrailingEmptyToken) {
        Begin();
        End();
      }
    }
  }
};

// Allocation goes through this pointer so tests can make it fail; passing null to the setter
// restores malloc.
app_testing::BlockAllocator g_allocateBlock = std::malloc;

}  // namespace

app_testing::BlockAllocator app_testing::SetTokenBlockAllocatorForTest(BlockAllocator allocator) {
  BlockAllocator previous = g_allocateBlock;
  g_allocateBlock = allocator != nullptr ? allocator : std::malloc;
  return previous;
}

CCmdLineTokens::~CCmdLineTokens() { Free(); }

void CCmdLineTokens::Free() {
  std::free(m_block);
  m_block = nullptr;
  m_tokens = nullptr;
  m_count = 0;
}

size_t CCmdLineTokens::Split(const wchar_t* text, const TokenRules& rules) {
  // Earlier tokens are freed first, so a failed or empty split leaves Count() at 0.
  Free();
  if (text == nullptr || *text == L'\0') return 0;

  SplitPass counting{rules};
  counting.Run(text);
  if (counting.count == 0) return 0;

  // The references (with their final null) first, then the characters: the
  // characters' alignment is no stricter than the references'.
  const size_t ref_bytes = (counting.count + 1) * sizeof(const wchar_t*);
  const size_t char_bytes = counting.used * sizeof(wchar_t);
  // One block holds count+1 pointers followed by every character. For "a" and "b;c" that is 3
  // pointers and 2+4=6 wide characters.
  void* block = g_allocateBlock(ref_bytes + char_bytes);
  if (block == nullptr) {
    TraceMsg(true, ZONE_ERROR, "CCmdLineTokens::Split - ERROR no memory for %zu tokens\r\n", counting.count);
    // Set after the trace, whose own platform calls leave their own values.
    plat::SetLastErrorCode(plat::kErrNoResources);
    return 0;
  }
  SplitPass filling{rules};
  filling.refs = static_cast<const wchar_t**>(block);
  filling.chars = reinterpret_cast<wchar_t*>(static_cast<char*>(block) + ref_bytes);
  filling.Run(text);
  // The null in the extra slot ends the list of references.
  filling.refs[filling.count] = nullptr;

  // The object owns the block until Free or destruction; every token pointer points into it.
  m_block = block;
  m_tokens = filling.refs;
  m_count = filling.count;
  return m_count;
}

// ---------------------------------------------------------------------------
// The option table

namespace {

// The rates that the baud option accepts; any other value falls back to kDefaultBaud.
constexpr int32_t kSupportedBauds[] = {38400, 57600, 115200, 230400, 256000, 260400, 460800};

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f'; }

// Copies an option's value into its field; a value too long for the field is
// cut to it and the cut is traced.
template <size_t N>
void SetField(wchar_t (&field)[N], wchar_t letter, const wchar_t* value) {
  if (!CopyWideCut(field, value)) {
    TraceMsg(true, ZONE_WARNING, "ParseToken - WARNING value of option %lc cut to %zu characters\r\n",
             static_cast<wint_t>(letter), N - 1);
  }
}

}  // namespace

bool IsSupportedBaud(int32_t baud) {
  for (int32_t supported : kSupportedBauds) {
    if (baud == supported) return true;
  }
  return false;
}

// Skips blanks, reads one optional sign, then digits up to the first non-digit; no digits gives 0.
// Values saturate: "99999999999" gives INT32_MAX and "-99999999999" gives INT32_MIN, because the
// limit of 2^31 negates to exactly INT32_MIN.
int32_t ReadDecimal(const wchar_t* text) {
  if (text == nullptr) return 0;
  while (IsBlank(*text)) ++text;
  bool negative = false;
  if (*text == L'+' || *text == L'-') negative = *text++ == L'-';
  int64_t value = 0;
  constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;
  while (*text >= L'0' && *text <= L'9') {
    value = value * 10 + (*text++ - L'0');
    if (value > kLimit) value = kLimit;  // saturate: no overflow however long
  }
  if (negative) return static_cast<int32_t>(-value);
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// The first character is matched against the letter fields of options, in the order below, and the
// rest is the value; empty tokens and unknown letters are ignored. The port becomes "COM" plus
// ReadDecimal of the value and ':', so "7" gives COM7: and "x" gives COM0:.
void ParseToken(CRunOptions& options, const wchar_t* token) {
  if (token == nullptr || *token == L'\0') return;
  const wchar_t letter = token[0];
  const wchar_t* value = token + 1;
  if (letter == options.letterScannerDriver) {
    SetField(options.scannerDriver, letter, value);
  } else if (letter == options.letterScannerImage) {
    SetField(options.scannerImage, letter, value);
  } else if (letter == options.letterSilent) {
    options.silent = 1;
  } else if (letter == options.letterPort) {
    // "COM" and any 32-bit number with ":" always fit the port field.
    swprintf(options.port, kPortChars, L"%ls%d:", L"COM", ReadDecimal(value));
  } else if (letter == options.letterBaud) {
    // An unsupported or unreadable rate gives kDefaultBaud; "115200" is kept, while "9600" falls
    // back.
    const int32_t baud = ReadDecimal(value);
    if (IsSupportedBaud(baud)) {
      options.baud = static_cast<uint32_t>(baud);
    } else {
      TraceMsg(true, ZONE_INFO, "ERROR: Unsupported baud. Using default: %d", static_cast<int>(kDefaultBaud));
      options.baud = kDefaultBaud;
    }
  } else if (letter == options.letterPsocDriver) {
    SetField(options.psocDriver, letter, value);
  } else if (letter == options.letterPsocImage) {
    SetField(options.psocImage, letter, value);
  } else if (letter == options.letterManifest) {
    SetField(options.manifest, letter, value);
  }
}

void ApplyCommandLine(const wchar_t* text, CCmdLineTokens& tokens, CRunOptions& options) {
  // A text of fewer than two characters is ignored whole, so a lone letter does nothing.
  if (text == nullptr || text[0] == L'\0' || text[1] == L'\0') return;
  tokens.Split(text, kCmdLineRules);
  // Tokens apply in order, so a later token with the same letter overrides an earlier one.
  for (size_t i = 0; i < tokens.Count(); ++i) ParseToken(options, tokens.Token(i));
}

// Recomputes from the split tokens which values ParseToken replaced: a baud value outside the
// supported list, and a port value with no digit after its blanks and sign.
std::vector<std::string> ReplacedValueWarnings(const CCmdLineTokens& tokens, const CRunOptions& options) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < tokens.Count(); ++i) {
    const wchar_t* token = tokens.Token(i);
    if (token == nullptr || token[0] == L'\0') continue;
    const std::string named = plat::Narrow(token);
    if (token[0] == options.letterBaud && !IsSupportedBaud(ReadDecimal(token + 1))) {
      lines.push_back("'" + named + "' names no supported rate (38400, 57600, 115200, 230400, 256000, 260400, " +
                      "460800); the rate " + std::to_string(kDefaultBaud) + " is used");
    } else if (token[0] == options.letterPort) {
      const wchar_t* value = token + 1;
      while (IsBlank(*value)) ++value;
      // Skips blanks and one sign as ReadDecimal does, so a port value of "-" is reported while
      // "-3" is not.
      if (*value == L'+' || *value == L'-') ++value;
      if (*value < L'0' || *value > L'9') lines.push_back("'" + named + "' holds no port number; the port COM0: is used");
    }
  }
  return lines;
}
