// flashwright's command line: the split into tokens (CCmdLineTokens::Split,
// under the program's rules and under rules the input picks), the options
// the tokens set (ApplyCommandLine, ParseToken, ReadDecimal) and the warnings
// about replaced values (ReplacedValueWarnings), each against a plain model.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform.h"
#include "run_options.h"

namespace {

using Tokens = std::vector<std::wstring>;

// The split, one character at a time: an escape takes the next character as
// it is; a quote switches quoting (two in a row inside quotes are one
// literal quote, and quoting ends); a separator outside quotes ends the
// token. A text starting with a quote and more starts quoted.
Tokens PlainSplit(const std::wstring& text, const TokenRules& rules) {
  Tokens tokens;
  const size_t n = text.size();
  size_t i = 0;
  bool quoting = false;
  if (n > 1 && text[0] == rules.quote) quoting = true, i = 1;
  while (i < n) {
    std::wstring token;
    bool separated = false;
    while (i < n && !separated) {
      const wchar_t c = text[i];
      const bool more = i + 1 < n;
      if (rules.escape != 0 && c == rules.escape && more) {
        token += text[i + 1];
        i += 2;
      } else if (c == rules.quote && quoting && more && text[i + 1] == rules.quote) {
        token += c;
        quoting = false;
        i += 2;
      } else if (c == rules.quote) {
        if (rules.keepQuotes) token += c;
        quoting = !quoting;
        ++i;
      } else if (c == rules.separator && !quoting) {
        ++i;
        while (rules.collapseSeparators && i < n && text[i] == rules.separator) ++i;
        separated = true;
      } else {
        token += c;
        ++i;
      }
    }
    tokens.push_back(token);
    if (separated && i == n && !rules.noTrailingEmptyToken) tokens.emplace_back();
  }
  return tokens;
}

void CheckSplit(const std::wstring& text, const TokenRules& rules, const CCmdLineTokens& split, const char* which) {
  const Tokens model = PlainSplit(text, rules);
  FUZZ_EXPECT(split.Count() == model.size(), "%s: %zu tokens, the model has %zu", which, split.Count(), model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    FUZZ_EXPECT(split.Token(i) != nullptr && model[i] == split.Token(i), "%s: token %zu differs", which, i);
  }
  FUZZ_EXPECT(split.Token(model.size()) == nullptr, "%s: a token past the end", which);
  FUZZ_EXPECT(model.empty() ? split.Tokens() == nullptr || split.Tokens()[0] == nullptr
                            : split.Tokens()[model.size()] == nullptr,
              "%s: the references are not ended by a null reference", which);
}

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f'; }

// Blanks, a sign, decimal digits; the value held to the 32-bit range.
int32_t PlainDecimal(const std::wstring& text, bool* has_digits) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  const bool negative = i < text.size() && text[i] == L'-';
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) ++i;
  long long value = 0;
  *has_digits = i < text.size() && text[i] >= L'0' && text[i] <= L'9';
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = std::min(value * 10 + (text[i] - L'0'), 1LL << 40);
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::max<long long>(INT32_MIN, std::min<long long>(INT32_MAX, value)));
}

bool Supported(int32_t baud) {
  for (int32_t rate : {38400, 57600, 115200, 230400, 256000, 260400, 460800}) {
    if (baud == rate) return true;
  }
  return false;
}

struct PlainOptions {
  std::wstring scannerDriver, scannerImage, psocDriver, psocImage, port;
  uint32_t silent = 0;
  uint32_t baud = 0;
  size_t warnings = 0;
};

// The program's letters: a, b, f, g a path (cut to 259 characters), s silent,
// p the port COM<n>:, r the rate (115200 for one not supported).
PlainOptions PlainApply(const Tokens& tokens) {
  PlainOptions o;
  for (const std::wstring& token : tokens) {
    if (token.empty()) continue;
    const std::wstring value = token.substr(1);
    const std::wstring path = value.substr(0, kPathChars - 1);
    bool digits = false;
    const int32_t number = PlainDecimal(value, &digits);
    switch (token[0]) {
      case L'a': o.scannerDriver = path; break;
      case L'b': o.scannerImage = path; break;
      case L'f': o.psocDriver = path; break;
      case L'g': o.psocImage = path; break;
      case L's': o.silent = 1; break;
      case L'p':
        o.port = L"COM" + std::to_wstring(number) + L":";
        o.warnings += digits ? 0 : 1;
        break;
      case L'r':
        o.baud = Supported(number) ? static_cast<uint32_t>(number) : kDefaultBaud;
        o.warnings += Supported(number) ? 0 : 1;
        break;
      default: break;
    }
  }
  return o;
}

// Rules the input picks: a separator, quote and escape from characters that
// make sense as one, and the three switches.
TokenRules PickRules(uint8_t a, uint8_t b) {
  static const wchar_t kChars[] = {L';', L'"', L' ', L',', L'\\', L'\'', L'a', L'\u00e9'};
  return TokenRules{kChars[a & 7], kChars[(a >> 3) & 7], (b & 8) != 0 ? kChars[b & 7] : L'\0',
                    (b & 16) != 0, (b & 32) != 0, (b & 64) != 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ScratchDir();  // the device root: traces reach no file
  const std::string narrow(reinterpret_cast<const char*>(data), size);
  std::wstring text = plat::Widen(narrow);
  text.resize(std::wcslen(text.c_str()));  // as the program hands it over: up to its first NUL

  bool digits = false;
  FUZZ_EXPECT(ReadDecimal(text.c_str()) == PlainDecimal(text, &digits), "ReadDecimal gives %d, the model %d",
              ReadDecimal(text.c_str()), PlainDecimal(text, &digits));

  // The program's command line.
  CCmdLineTokens tokens;
  CRunOptions options;
  ApplyCommandLine(text.c_str(), tokens, options);
  const Tokens model_tokens = text.size() < 2 ? Tokens() : PlainSplit(text, kCmdLineRules);
  CheckSplit(text.size() < 2 ? std::wstring() : text, kCmdLineRules, tokens, "the command line");
  const PlainOptions model = PlainApply(model_tokens);
  FUZZ_EXPECT(model.scannerDriver == options.scannerDriver && model.scannerImage == options.scannerImage &&
                  model.psocDriver == options.psocDriver && model.psocImage == options.psocImage,
              "a path differs from the model");
  FUZZ_EXPECT(model.port == options.port, "port %ls, the model has %ls", options.port, model.port.c_str());
  FUZZ_EXPECT(model.silent == options.silent && model.baud == options.baud, "silent %u rate %u, the model %u %u",
              options.silent, options.baud, model.silent, model.baud);
  const std::vector<std::string> warnings = ReplacedValueWarnings(tokens, options);
  FUZZ_EXPECT(warnings.size() == model.warnings, "%zu warnings, the model has %zu", warnings.size(), model.warnings);

  // Any rules, on the text after the first two bytes.
  if (size >= 2) {
    const std::wstring rest = plat::Widen(narrow.substr(2));
    const std::wstring until_nul = rest.substr(0, std::wcslen(rest.c_str()));
    const TokenRules rules = PickRules(data[0], data[1]);
    CCmdLineTokens split;
    split.Split(until_nul.c_str(), rules);
    CheckSplit(until_nul, rules, split, "picked rules");
  }
  return 0;
}
