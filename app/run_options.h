// Run options of the Flashwright program and where they come from: the
// command line, the registry's firmware-file values and the user's browsing.
//
// This is the public header of the program's toolkit-independent logic: the
// window (or the console front) only shows what this logic decides, through
// CUpgradeView (upgrade_view.h).
//
// Wide text is wchar_t, one whole character per unit, so a text cut to a
// buffer's capacity is always cut at a character boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "upgrade_view.h"

// Result codes of the program's front operations: negative means failure.
using UpgradeResult = int32_t;
constexpr UpgradeResult kResultOk = 0;
constexpr UpgradeResult kResultFail = static_cast<UpgradeResult>(0x80004005u);     // E_FAIL
constexpr UpgradeResult kResultNotImpl = static_cast<UpgradeResult>(0x80004001u);  // E_NOTIMPL

// Capacities in wide characters, terminator included.
constexpr size_t kPathChars = 260;        // every firmware path: at most 259 characters
constexpr size_t kPortChars = 256;        // the port name
constexpr size_t kEngineNameChars = 128;  // the engine name ("QA71")
constexpr size_t kValueNameChars = 128;   // a registry value name

constexpr uint32_t kDefaultBaud = 115200;

// Registry value names of the four firmware files, under
// HKEY_LOCAL_MACHINE\Software\Norlith\ADCDevices\<engine>.
constexpr const wchar_t* kValueFirmwareImage = L"FirmwareImage";
constexpr const wchar_t* kValueFlashDriver = L"FlashDriver";
constexpr const wchar_t* kValuePsocDriver = L"PsocDriver";
constexpr const wchar_t* kValuePsocImage = L"PsocImage";

// Filter of the firmware file dialog: description and pattern pairs
// separated by "|", the list ended by "||".
constexpr const wchar_t* kFirmwareFileFilter =
    L"Firmware (*.bin)|*.bin|Scanner firmware (*.raw)|*.raw|All Files (*.*)|*.*||";

// Copies src into dst (capacity dst_chars, terminator included), cutting it
// to dst_chars - 1 characters if it is longer; writes nothing past
// dst[dst_chars - 1]. A null src copies as the empty text. Returns false when
// the text was cut.
bool CopyWideCut(wchar_t* dst, size_t dst_chars, const wchar_t* src);
template <size_t N>
bool CopyWideCut(wchar_t (&dst)[N], const wchar_t* src) {
  return CopyWideCut(dst, N, src);
}

// ---------------------------------------------------------------------------
// The split command line

// How the command line is split into tokens.
struct TokenRules {
  wchar_t separator;
  wchar_t quote;
  wchar_t escape;            // 0: no escape character
  bool collapseSeparators;   // a run of separators ends one token
  bool noTrailingEmptyToken; // separators at the end give no empty last token
  bool keepQuotes;           // quote characters stay in the token
};

// The program's rules: ";"-separated, double quotes, no escape.
extern const TokenRules kCmdLineRules;

// The split command line: one block holding the token references (ended by
// a null reference) followed by the token characters.
class CCmdLineTokens {
 public:
  CCmdLineTokens() = default;
  ~CCmdLineTokens();
  CCmdLineTokens(const CCmdLineTokens&) = delete;
  CCmdLineTokens& operator=(const CCmdLineTokens&) = delete;

  // Splits text (replacing any earlier split) and returns the token count:
  // 0 for an absent or empty text, and 0 with LastError() ==
  // plat::kErrNoResources when the block cannot be allocated.
  //  - A text that begins with a quote followed by more characters starts
  //    quoted, and that quote is skipped.
  //  - A quote switches quoting on or off and is not taken (unless
  //    keepQuotes); inside quotes two quotes in a row give one literal quote
  //    and end the quoting.
  //  - A separator outside quotes ends the token; with collapseSeparators
  //    every separator directly after it is skipped too. A separator at the
  //    very start gives an empty first token.
  //  - Every other character, blanks included, is taken unchanged: tokens
  //    are not trimmed.
  size_t Split(const wchar_t* text, const TokenRules& rules);

  size_t Count() const { return m_count; }
  // Set when the last split gave at least one token.
  bool Given() const { return m_count != 0; }
  // Token i (i < Count()); nullptr past the end.
  const wchar_t* Token(size_t i) const { return i < m_count ? m_tokens[i] : nullptr; }
  // The token references, ended by a null reference (nullptr when none).
  const wchar_t* const* Tokens() const { return m_tokens; }

 private:
  void Free();

  void* m_block = nullptr;
  const wchar_t** m_tokens = nullptr;
  size_t m_count = 0;
};

// ---------------------------------------------------------------------------
// The run options

struct CRunOptions {
  // Option letters: the command-line vocabulary, one letter per option.
  wchar_t letterScannerDriver = L'a';
  wchar_t letterScannerImage = L'b';
  wchar_t letterSilent = L's';
  wchar_t letterPort = L'p';
  wchar_t letterBaud = L'r';
  wchar_t letterPsocDriver = L'f';
  wchar_t letterPsocImage = L'g';
  wchar_t letterManifest = L'm';

  wchar_t psocDriver[kPathChars] = {};
  wchar_t psocImage[kPathChars] = {};
  wchar_t scannerDriver[kPathChars] = {};
  wchar_t scannerImage[kPathChars] = {};
  // The package's manifest; empty: "<scanner image>.manifest.json" if there is one.
  wchar_t manifest[kPathChars] = {};
  wchar_t port[kPortChars] = {};
  uint32_t silent = 0;
  uint32_t baud = 0;
};

// Applies one token: its first character selects the option (case-sensitive),
// the rest is the value.
//  a, b, f, g: the path = value; m: the manifest's path = value;
//  s: silent = 1 (the value is not read);
//  p: port = "COM<n>:" with the value read as a decimal integer;
//  r: baud = the value read as a decimal integer if the rate is supported,
//     otherwise 115200 with a trace line.
// An empty token or one with another first character is ignored. A value
// longer than its field is cut to the field (traced as a warning).
void ParseToken(CRunOptions& options, const wchar_t* token);

// Reads the text after the program name: a text of fewer than 2 characters
// is ignored (tokens left empty); otherwise it is split with kCmdLineRules
// into tokens and every token is applied in order, so a later token
// overrides an earlier one with the same letter.
void ApplyCommandLine(const wchar_t* text, CCmdLineTokens& tokens, CRunOptions& options);

// The rates an engine can be flashed at.
bool IsSupportedBaud(int32_t baud);

// The tokens whose value the program replaces with its own, one line each
// naming the token: a rate outside the supported list (115200 is used) and
// a port value without digits (COM0: is used).
std::vector<std::string> ReplacedValueWarnings(const CCmdLineTokens& tokens, const CRunOptions& options);

// Reads a decimal integer as the handheld's C library does: leading blanks
// skipped, an optional sign, digits up to the first other character; no
// digits gives 0. A value beyond the 32-bit range saturates.
int32_t ReadDecimal(const wchar_t* text);

// ---------------------------------------------------------------------------
// Firmware files: existence and registry look-ups

// kResultOk if a directory search for path finds an entry (wildcards in the
// last component match any matching entry), kResultFail if not. A missing
// file is traced and recorded as an ErrStr result ("<path> not found").
UpgradeResult VerifyFile(const wchar_t* path);

// Reads the firmware file path of valueName for the engine from
// HKEY_LOCAL_MACHINE\Software\Norlith\ADCDevices\<engine> and checks that the
// file exists; on success the path is copied to out (kPathChars). out is
// left unchanged on failure. Result: that of the last step run.
UpgradeResult LocateFileBasedOnScanType(const wchar_t* engine, const wchar_t* valueName,
                                        wchar_t (&out)[kPathChars]);
// The key of the engine's firmware file values:
// Software\Norlith\ADCDevices\<engine>.
void EngineFilesKey(const wchar_t* engine, wchar_t (&keyPath)[kPathChars]);
// The path valueName names for the engine, read without a trace (for the
// words that tell the user why a file was not found); false when the key or
// the value is missing or empty.
bool RegisteredFilePath(const wchar_t* engine, const wchar_t* valueName, wchar_t (&out)[kPathChars]);
// The same, arguments in the caller's order.
UpgradeResult VerifyExistance(const wchar_t* valueName, const wchar_t* engine, wchar_t (&out)[kPathChars]);

// Reads a value under HKEY_LOCAL_MACHINE\keyPath as text, whatever its type,
// into out (out_chars, at most kPathChars are used; the text is cut to fit
// and always terminated). A missing key, a missing value, a value of 0 bytes
// or one longer than kPathChars characters is traced and gives kResultFail;
// out is then unchanged. A string holding only its terminator reads as the
// empty text.
UpgradeResult ReadStringFromReg(const wchar_t* keyPath, const wchar_t* valueName, wchar_t* out,
                                size_t out_chars);
// The same read, with its own trace texts; used for the firmware file values.
UpgradeResult FileLocationFromReg(const wchar_t* keyPath, const wchar_t* valueName, wchar_t* out,
                                  size_t out_chars);

// ---------------------------------------------------------------------------
// Browsing for the firmware file

// The browse button: opens the file dialog in the folder of the path in the
// firmware edit box (the empty text: the dialog's default folder); a chosen
// file that exists becomes the scanner image and enables Start.
// View thread only.
void OnButtonBrowse(CUpgradeView& view, CRunOptions& options);

// Shows the open-file dialog with filter, starting in initialFolder. OK with
// a path: the control editId shows it, out (kPathChars) gets it, Start is
// enabled, kResultOk. OK with an empty path: Start is disabled, kResultFail.
// Cancel: kResultNotImpl. View thread only.
UpgradeResult BrowseForFile(CUpgradeView& view, int editId, const wchar_t* initialFolder,
                            wchar_t (&out)[kPathChars], const wchar_t* filter);

// ---------------------------------------------------------------------------
// The engine's serial link

// Settles the rate and the port for the engine at start-up, continuing the
// running result of start-up:
//  - no rate in the options: the running result fails unless the engine has
//    a row in the engine catalogue, whose rate is then taken;
//  - no port in the options: the running result fails unless the port is
//    found, first as the engine's value under the ports key
//    (HKEY_LOCAL_MACHINE, Software\Norlith\ADCPorts\1\Devices), then in
//    the engine's catalogue row.
// A rate or port from the command line is kept as it is.
UpgradeResult SettleEngineLink(CRunOptions& options, const wchar_t* engine, UpgradeResult running);
