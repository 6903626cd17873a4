// Run options: command-line splitting and the option table, firmware files
// found by directory search and in the registry, the engine's link settings.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "engine_protocol.h"
#include "run_options.h"
#include "run_options_internal.h"
#include "test_support.h"
#include "trace_log.h"

namespace {

using testsupport::ReadHostFile;
using testsupport::WriteHostFile;

// Copies the Count() tokens in index order into owned wide strings, so a split result compares
// with the expected vector by value.
std::vector<std::wstring> TokensOf(const CCmdLineTokens& tokens) {
  std::vector<std::wstring> out;
  for (size_t i = 0; i < tokens.Count(); ++i) out.emplace_back(tokens.Token(i));
  return out;
}

// Renders tokens for failure messages, each narrowed and bracketed: for {L"", L"s"} it builds "{"
// then " []" then " [s]" then " }", giving "{ [] [s] }".
std::string Show(const std::vector<std::wstring>& tokens) {
  std::string out = "{";
  for (const std::wstring& t : tokens) out += " [" + plat::Narrow(t) + "]";
  return out + " }";
}

// A device root with a fresh trace log and results record per test.
class RunOptionsTest : public ::testing::Test {
 protected:
  // The trace log is closed both before and after each test, so no test starts or ends with one
  // left open.
  void SetUp() override { CloseTraceLog(); }
  void TearDown() override { CloseTraceLog(); }

  // Closes the trace log before reading the results record, so the record is read only once the
  // log is no longer open; the ErrStr checks below read it this way.
  std::string Results() {
    CloseTraceLog();
    return ReadHostFile(root_.Host("My Documents/KPXResults.xml"));
  }

  testsupport::TempDeviceRoot root_;
  // Collects the debug trace that tests search with Contains and Count; loops call Clear before
  // each case so counts and matches belong to that case alone.
  testsupport::DebugCapture debug_;
};

// ---------------------------------------------------------------------------
// Splitting

struct SplitCase {
  const char* name;
  // May be null; the Absent case passes nullptr to Split.
  const wchar_t* text;
  std::vector<std::wstring> expected;
};
// Prints only the case name, so gtest reports the case by name rather than dumping the struct.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class CmdLineSplitTest : public ::testing::TestWithParam<SplitCase> {};

// Checks the returned count against the tokens, that Given is true exactly when at least one token
// came out, and that the reference array ends with a null after the last token.
TEST_P(CmdLineSplitTest, SplitsWithTheProgramsRules) {
  const SplitCase& c = GetParam();
  CCmdLineTokens tokens;
  const size_t count = tokens.Split(c.text, kCmdLineRules);
  const std::vector<std::wstring> got = TokensOf(tokens);
  EXPECT_EQ(got, c.expected) << "got " << Show(got) << " expected " << Show(c.expected);
  EXPECT_EQ(count, c.expected.size());
  EXPECT_EQ(tokens.Given(), !c.expected.empty());
  if (tokens.Given()) {
    EXPECT_EQ(tokens.Tokens()[count], nullptr) << "the references end with a null reference";
  }
}

// The cases pin down kCmdLineRules: ';' separates and '"' quotes; ";;s;;b\fw.bin;" gives "", "s",
// "b\fw.bin", so leading separators give one empty token, repeated inner ones give none, and
// trailing ones give none; blanks stay, and an unclosed quote runs to the end.
INSTANTIATE_TEST_SUITE_P(
    Texts, CmdLineSplitTest,
    ::testing::Values(
        SplitCase{"LeadingSeparatorsGiveOneEmptyToken", L";;s;;b\\fw.bin;", {L"", L"s", L"b\\fw.bin"}},
        SplitCase{"QuotedFirstToken", L"\"b\\My Documents\\fw.bin\";s", {L"b\\My Documents\\fw.bin", L"s"}},
        SplitCase{"QuotedSeparatorIsTaken", L"bx\";\"y;s", {L"bx;y", L"s"}},
        SplitCase{"DoubledQuoteInsideQuotesIsLiteral", L"b\"say \"\"hi\";s", {L"bsay \"hi;s"}},
        SplitCase{"BlanksAreKept", L"s; b\\My Documents\\fw.bin", {L"s", L" b\\My Documents\\fw.bin"}},
        SplitCase{"TrailingSeparatorsGiveNoEmptyToken", L"s;;;", {L"s"}},
        SplitCase{"LoneSeparator", L";", {L""}},
        SplitCase{"LoneQuoteIsNotStartedQuoting", L"\"", {L""}},
        SplitCase{"UnclosedQuoteRunsToTheEnd", L"\"b\\a;b", {L"b\\a;b"}},
        SplitCase{"Empty", L"", {}},
        SplitCase{"Absent", nullptr, {}}),
    [](const ::testing::TestParamInfo<SplitCase>& param) { return std::string(param.param.name); });

// With these rules, as the expected tokens show, ',' separates, the quoted 'b,c' stays one token
// with its quotes, '^' makes the next comma literal, and empty tokens, the trailing one included,
// are kept.
TEST(CmdLineTokensTest, OtherRulesKeepEmptyTokensAndQuotes) {
  const TokenRules keep = {L',', L'\'', L'^', false, false, true};
  CCmdLineTokens tokens;
  tokens.Split(L"a,,'b,c',d^,e,", keep);
  const std::vector<std::wstring> expected = {L"a", L"", L"'b,c'", L"d,e", L""};
  EXPECT_EQ(TokensOf(tokens), expected) << Show(TokensOf(tokens));
}

// A second Split drops the earlier tokens instead of adding to them: splitting "" after three
// tokens leaves Given false and Token(0) null, and a later split starts again from index 0.
TEST(CmdLineTokensTest, SplittingAgainReplacesTheTokens) {
  CCmdLineTokens tokens;
  ASSERT_EQ(tokens.Split(L"a;b;c", kCmdLineRules), 3u);
  EXPECT_EQ(tokens.Split(L"", kCmdLineRules), 0u);
  EXPECT_FALSE(tokens.Given());
  EXPECT_EQ(tokens.Token(0), nullptr);
  ASSERT_EQ(tokens.Split(L"x", kCmdLineRules), 1u);
  EXPECT_STREQ(tokens.Token(0), L"x");
}

// Every allocation through the token hook fails; ApplyCommandLine must then report no-resources,
// clear the tokens a previous Split filled, and set no option, so silent stays 0 although the line
// holds "s".
TEST_F(RunOptionsTest, FailedAllocationGivesNoTokens) {
  CCmdLineTokens tokens;
  ASSERT_EQ(tokens.Split(L"s;b\\fw.bin", kCmdLineRules), 2u);
  const app_testing::BlockAllocator previous =
      app_testing::SetTokenBlockAllocatorForTest([](size_t) -> void* { return nullptr; });
  // Clearing the error first means any kErrNoResources seen afterwards comes from this one call.
  plat::SetLastErrorCode(plat::kErrNone);
  CRunOptions options;
  ApplyCommandLine(L"s;b\\fw.bin", tokens, options);
  // The previous allocator goes back right after the call it is meant for, before any check runs.
  app_testing::SetTokenBlockAllocatorForTest(previous);
  EXPECT_EQ(plat::LastError(), plat::kErrNoResources);
  EXPECT_FALSE(tokens.Given());
  EXPECT_EQ(tokens.Token(0), nullptr);
  EXPECT_EQ(options.silent, 0u);
  // The trace names the count of tokens wanted: "s;b\fw.bin" splits into 2.
  EXPECT_TRUE(debug_.Contains("CCmdLineTokens::Split - ERROR no memory for 2 tokens")) << debug_.Text();
}

// ---------------------------------------------------------------------------
// The option table

struct OptionsCase {
  // Each field after the command line is the value the options must hold after ApplyCommandLine;
  // "" and 0 mean the option was not set.
  const char* name;
  const wchar_t* commandLine;
  const wchar_t* scannerImage;
  const wchar_t* scannerDriver;
  const wchar_t* psocImage;
  const wchar_t* psocDriver;
  const wchar_t* port;
  uint32_t baud;
  uint32_t silent;
};
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

// Takes the fixture's trace and device root together with the parameter.
class CommandLineTest : public RunOptionsTest, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(CommandLineTest, FillsTheOptions) {
  const OptionsCase& c = GetParam();
  CCmdLineTokens tokens;
  CRunOptions options;
  ApplyCommandLine(c.commandLine, tokens, options);
  EXPECT_STREQ(options.scannerImage, c.scannerImage);
  EXPECT_STREQ(options.scannerDriver, c.scannerDriver);
  EXPECT_STREQ(options.psocImage, c.psocImage);
  EXPECT_STREQ(options.psocDriver, c.psocDriver);
  EXPECT_STREQ(options.port, c.port);
  EXPECT_EQ(options.baud, c.baud);
  EXPECT_EQ(options.silent, c.silent);
}

// The first letter of a token picks the option and the rest is its value: b, a, g and f fill the
// two image and driver paths, p becomes "COM<n>:", r the rate, s silent; the later of two tokens
// for one letter wins, letters are case sensitive, a leading blank voids the token, a port that is
// no number gives COM0:, an overflowing one saturates at COM2147483647:, a negative one is kept,
// and "r 260400baud" still reads 260400.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineTest,
    ::testing::Values(
        OptionsCase{"EmptyTokensAndSilent", L";;s;;b\\fw.bin;", L"\\fw.bin", L"", L"", L"", L"", 0, 1},
        OptionsCase{"QuotedFirstToken", L"\"b\\My Documents\\fw.bin\";s", L"\\My Documents\\fw.bin", L"", L"", L"",
                    L"", 0, 1},
        OptionsCase{"CompleteSilentLine", L"s;r460800;p7;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin",
                    L"\\My Documents\\fw.bin", L"\\My Documents\\drv.bin", L"", L"", L"COM7:", 460800, 1},
        OptionsCase{"CoProcessorFiles", L"f\\p.drv;g\\p.img", L"", L"", L"\\p.img", L"\\p.drv", L"", 0, 0},
        OptionsCase{"SecondTokenWins", L"b\\one.bin;b\\two.bin", L"\\two.bin", L"", L"", L"", L"", 0, 0},
        OptionsCase{"OneCharacterIsIgnored", L"s", L"", L"", L"", L"", L"", 0, 0},
        OptionsCase{"LettersAreCaseSensitive", L"S;B\\x.bin;R57600", L"", L"", L"", L"", L"", 0, 0},
        OptionsCase{"BlankBeforeLetterIgnoresToken", L"s; b\\fw.bin", L"", L"", L"", L"", L"", 0, 1},
        OptionsCase{"BothOddRatesAreSupported", L"r256000;s", L"", L"", L"", L"", L"", 256000, 1},
        OptionsCase{"RateWithTrailingText", L"r 260400baud", L"", L"", L"", L"", L"", 260400, 0},
        OptionsCase{"PortNotANumber", L"px", L"", L"", L"", L"", L"COM0:", 0, 0},
        OptionsCase{"PortTooLargeSaturates", L"p99999999999999999999", L"", L"", L"", L"", L"COM2147483647:", 0, 0},
        OptionsCase{"NegativePort", L"p-3", L"", L"", L"", L"", L"COM-3:", 0, 0}),
    [](const ::testing::TestParamInfo<OptionsCase>& param) { return std::string(param.param.name); });

// Each unsupported rate, including 0 and text that is no number, falls back to 115200 with exactly
// one error trace per call, since the capture is cleared for each line.
TEST_F(RunOptionsTest, UnsupportedRateFallsBackTo115200WithATrace) {
  for (const wchar_t* line : {L"r9600", L"r0", L"rfast"}) {
    CCmdLineTokens tokens;
    CRunOptions options;
    debug_.Clear();
    ApplyCommandLine(line, tokens, options);
    EXPECT_EQ(options.baud, 115200u) << plat::Narrow(line);
    EXPECT_EQ(debug_.Count("ERROR: Unsupported baud. Using default: 115200"), 1) << debug_.Text();
  }
}

// A whole command line of one character is not split at all: ";" leaves Given false, while "s;"
// splits and sets silent.
TEST_F(RunOptionsTest, OneCharacterLeavesTheTokensEmpty) {
  CCmdLineTokens tokens;
  CRunOptions options;
  ApplyCommandLine(L";", tokens, options);
  EXPECT_FALSE(tokens.Given());
  ApplyCommandLine(L"s;", tokens, options);
  EXPECT_TRUE(tokens.Given());
  EXPECT_EQ(options.silent, 1u);
}

// A value longer than its field is cut to 259 characters and a terminator;
// nothing after the field is written.
TEST_F(RunOptionsTest, LongValuesAreCutNeverOverrun) {
  // guard follows options in the same struct, so a write running past the end of options would
  // show in it.
  struct Guarded {
    CRunOptions options;
    wchar_t guard[8];
  };
  for (const size_t valueLength : {258u, 259u, 260u, 300u, 5000u}) {
    Guarded g;
    // Filling the fields and the guard with '#' makes every written character visible afterwards.
    wmemset(g.options.scannerImage, L'#', kPathChars);
    wmemset(g.options.port, L'#', kPortChars);
    wmemset(g.options.psocImage, L'#', kPathChars);
    wmemset(g.guard, L'#', 8);
    const std::wstring value(valueLength, L'v');
    // "b" and "g" fill scannerImage and psocImage with the same long value; port is never named,
    // so it must stay all '#'.
    const std::wstring line = L"b" + value + L";g" + value;
    CCmdLineTokens tokens;
    debug_.Clear();
    ApplyCommandLine(line.c_str(), tokens, g.options);

    // kPathChars-1 is the 259 the trace names: a value of 258 or 259 is kept whole with no
    // warning, 260, 300 or 5000 is cut to 259 with one warning.
    const size_t kept = valueLength < kPathChars ? valueLength : kPathChars - 1;
    EXPECT_EQ(std::wstring(g.options.scannerImage), value.substr(0, kept)) << valueLength;
    EXPECT_EQ(std::wstring(g.options.psocImage), value.substr(0, kept)) << valueLength;
    EXPECT_EQ(wcsspn(g.options.port, L"#"), kPortChars) << "the port field was written";
    EXPECT_EQ(wcsspn(g.guard, L"#"), 8u) << "written past the options";
    // Only the warning for option b is counted; the cut of g's value is checked through psocImage.
    EXPECT_EQ(debug_.Count("ParseToken - WARNING value of option b cut to 259 characters"),
              valueLength > kPathChars - 1 ? 1 : 0)
        << valueLength;
  }
}

// ---------------------------------------------------------------------------
// Firmware files by directory search

class VerifyFileTest : public RunOptionsTest {
 protected:
  void SetUp() override {
    RunOptionsTest::SetUp();
    WriteHostFile(root_.Host("My Documents/fw.bin"), "image");
    WriteHostFile(root_.Host("My Documents/drv.bin"), "driver");
  }
};

// VerifyFile matches names without regard to case and accepts * and ? wildcards and a host path;
// an empty path fails; each call traces the search and then "found" or "not found".
TEST_F(VerifyFileTest, FindsFilesByDirectorySearch) {
  const std::string host = root_.Host("My Documents/fw.bin");
  // hostWide must outlive cases, because its c_str() is stored in the table below.
  const std::wstring hostWide = plat::Widen(host);
  struct Case {
    const wchar_t* path;
    bool exists;
  } cases[] = {
      {L"\\My Documents\\fw.bin", true},
      {L"\\my documents\\FW.BIN", true},
      {L"\\My Documents\\*.bin", true},
      {L"\\My Documents\\f?.bin", true},
      {L"\\My Documents\\*.raw", false},
      {L"\\My Documents\\gone.bin", false},
      {L"\\Nowhere\\fw.bin", false},
      {hostWide.c_str(), true},
      {L"", false},
  };
  for (const Case& c : cases) {
    debug_.Clear();
    const std::string path = plat::Narrow(c.path);
    EXPECT_EQ(VerifyFile(c.path), c.exists ? kResultOk : kResultFail) << path;
    EXPECT_TRUE(debug_.Contains("Verify existance of " + path + "\r\n")) << debug_.Text();
    if (c.exists) {
      EXPECT_TRUE(debug_.Contains(path + " found\r\n")) << debug_.Text();
    } else {
      EXPECT_TRUE(debug_.Contains(path + " not found\r\n")) << debug_.Text();
    }
  }
}

// Only the missing file leaves an ErrStr in the results record; the file that is found leaves
// nothing there.
TEST_F(VerifyFileTest, MissingFileIsRecordedAsErrStr) {
  EXPECT_EQ(VerifyFile(L"\\My Documents\\gone.bin"), kResultFail);
  EXPECT_EQ(VerifyFile(L"\\My Documents\\fw.bin"), kResultOk);
  const std::string results = Results();
  EXPECT_NE(results.find("<ErrStr>\\My Documents\\gone.bin not found</ErrStr>"), std::string::npos) << results;
  EXPECT_EQ(results.find("fw.bin"), std::string::npos) << results;
}

// ---------------------------------------------------------------------------
// The registry

constexpr const char* kRegistry =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Norlith\\ADCDevices\\QA71]\r\n"
    "\"FirmwareImage\"=\"\\\\My Documents\\\\fw.bin\"\r\n"
    "\"FlashDriver\"=\"\\\\My Documents\\\\drv.bin\"\r\n"
    "\"PsocImage\"=hex(0):\r\n"
    "\"PsocDriver\"=\"\"\r\n"
    "\"Moved\"=\"\\\\My Documents\\\\gone.bin\"\r\n"
    "\"Wild\"=\"\\\\My Documents\\\\*.bin\"\r\n"
    "\"Unended\"=hex:41,00,00,00,42,00,00,00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Norlith\\ADCPorts\\1\\Devices]\r\n"
    "\"QA71\"=\"COM9:\"\r\n"
    "\"QB32\"=\"COM5:\"\r\n";

// The key as the functions take it, without the HKEY_LOCAL_MACHINE prefix the .reg text carries.
constexpr const wchar_t* kQa71Key = L"Software\\Norlith\\ADCDevices\\QA71";

class RegistryFilesTest : public VerifyFileTest {
 protected:
  void SetUp() override {
    VerifyFileTest::SetUp();
    // The second section repeats the QA71 key, and the TooLong case reads it through kQa71Key, so
    // the two sections add up to one key.
    std::string registry = kRegistry;
    // A value of 300 characters: longer than any path.
    registry += "\r\n[HKEY_LOCAL_MACHINE\\Software\\Norlith\\ADCDevices\\QA71]\r\n\"TooLong\"=\"" +
                std::string(300, 'x') + "\"\r\n";
    // Written where the registry functions read, before any test case runs.
    WriteHostFile(plat::RegistryFilePath(), registry);
  }
};

// Value names match without regard to case and an empty text reads as ""; a hex(0) value, the
// 300-character value and an absent value each fail with an ERROR reading trace, and an absent key
// fails with ERROR opening.
TEST_F(RegistryFilesTest, ReadsTextValuesAndReportsWhatIsMissing) {
  struct Case {
    const wchar_t* key;
    const wchar_t* value;
    UpgradeResult result;
    const wchar_t* text;    // on success
    const char* trace;      // on failure
  } cases[] = {
      {kQa71Key, L"FirmwareImage", kResultOk, L"\\My Documents\\fw.bin", nullptr},
      {kQa71Key, L"firmwareimage", kResultOk, L"\\My Documents\\fw.bin", nullptr},
      {kQa71Key, L"PsocDriver", kResultOk, L"", nullptr},
      {kQa71Key, L"Unended", kResultOk, L"AB", nullptr},
      {kQa71Key, L"PsocImage", kResultFail, nullptr,
       "ReadStringFromReg - ERROR reading Software\\Norlith\\ADCDevices\\QA71\\PsocImage\r\n"},
      {kQa71Key, L"TooLong", kResultFail, nullptr,
       "ReadStringFromReg - ERROR reading Software\\Norlith\\ADCDevices\\QA71\\TooLong\r\n"},
      {kQa71Key, L"Absent", kResultFail, nullptr,
       "ReadStringFromReg - ERROR reading Software\\Norlith\\ADCDevices\\QA71\\Absent\r\n"},
      {L"Software\\Norlith\\ADCDevices\\QZ99", L"FirmwareImage", kResultFail, nullptr,
       "ReadStringFromReg - ERROR opening Software\\Norlith\\ADCDevices\\QZ99\r\n"},
  };
  for (const Case& c : cases) {
    wchar_t out[kPathChars];
    wmemset(out, L'#', kPathChars);
    debug_.Clear();
    const std::string what = plat::Narrow(c.value);
    EXPECT_EQ(ReadStringFromReg(c.key, c.value, out, kPathChars), c.result) << what;
    if (c.result == kResultOk) {
      EXPECT_STREQ(out, c.text) << what;
    } else {
      // On failure out must be left exactly as it was, so no partial text is ever seen by the
      // caller.
      EXPECT_EQ(wcsspn(out, L"#"), kPathChars) << what << ": out changed on failure";
      EXPECT_TRUE(debug_.Contains(c.trace)) << what << "\n" << debug_.Text();
    }
  }
}

// FileLocationFromReg gives the same results as ReadStringFromReg but traces its errors under its
// own name.
TEST_F(RegistryFilesTest, FileLocationReadsWithItsOwnTexts) {
  wchar_t out[kPathChars] = {};
  EXPECT_EQ(FileLocationFromReg(kQa71Key, L"FlashDriver", out, kPathChars), kResultOk);
  EXPECT_STREQ(out, L"\\My Documents\\drv.bin");
  EXPECT_EQ(FileLocationFromReg(kQa71Key, L"PsocImage", out, kPathChars), kResultFail);
  EXPECT_EQ(FileLocationFromReg(L"Software\\Nope", L"X", out, kPathChars), kResultFail);
  EXPECT_TRUE(debug_.Contains("FileLocationFromReg - ERROR reading Software\\Norlith\\ADCDevices\\QA71\\PsocImage\r\n"))
      << debug_.Text();
  EXPECT_TRUE(debug_.Contains("FileLocationFromReg - ERROR opening Software\\Nope\r\n")) << debug_.Text();
}

// A buffer of 5 gets 4 characters and a terminator, "\My ", and the 3 characters past it keep
// their '#'.
TEST_F(RegistryFilesTest, ShortBufferGetsTheTextCut) {
  wchar_t out[8];
  wmemset(out, L'#', 8);
  EXPECT_EQ(ReadStringFromReg(kQa71Key, L"FirmwareImage", out, 5), kResultOk);
  EXPECT_STREQ(out, L"\\My ");
  EXPECT_EQ(wcsspn(out + 5, L"#"), 3u);
}

// VerifyExistance reads the value under the engine's key and then looks for the file: out is
// replaced only when both succeed, a wildcard value is stored as the pattern, and "Moved" reads
// fine but its file is missing, so out stays and an ErrStr is recorded.
TEST_F(RegistryFilesTest, LocatesEachEnginesFilesThroughTheRegistry) {
  struct Case {
    const wchar_t* value;
    UpgradeResult result;
    const wchar_t* located;  // nullptr: out unchanged
    const char* trace;
  } cases[] = {
      {L"FirmwareImage", kResultOk, L"\\My Documents\\fw.bin", "\\My Documents\\fw.bin found"},
      {L"Wild", kResultOk, L"\\My Documents\\*.bin", "\\My Documents\\*.bin found"},
      {L"Moved", kResultFail, nullptr, "\\My Documents\\gone.bin not found"},
      {L"PsocImage", kResultFail, nullptr,
       "FileLocationFromReg - ERROR reading Software\\Norlith\\ADCDevices\\QA71\\PsocImage"},
  };
  for (const Case& c : cases) {
    wchar_t out[kPathChars];
    // Starts out as a command-line path, so each case shows whether the registry value replaced
    // it.
    wcscpy(out, L"\\from\\command line.bin");
    debug_.Clear();
    const std::string what = plat::Narrow(c.value);
    EXPECT_EQ(VerifyExistance(c.value, L"QA71", out), c.result) << what;
    EXPECT_STREQ(out, c.located != nullptr ? c.located : L"\\from\\command line.bin") << what;
    EXPECT_TRUE(debug_.Contains("LocateFileBasedOnScanType - Locating Software\\Norlith\\ADCDevices\\QA71\\" + what +
                                "\r\n"))
        << debug_.Text();
    EXPECT_TRUE(debug_.Contains(c.trace)) << what << "\n" << debug_.Text();
  }
  EXPECT_NE(Results().find("<ErrStr>\\My Documents\\gone.bin not found</ErrStr>"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The engine's link: the command line over the registry over the catalogue

TEST_F(RegistryFilesTest, CommandLineRateAndPortWinOverRegistryAndCatalogue) {
  // Order of precedence the cases show: the command line's port and rate, then the port under
  // ADCPorts\1\Devices for the engine, then the catalogue for whatever is still missing; "qf27" is
  // found in the catalogue in lower case, and QA71 without a rate gets 115200.
  struct Case {
    const char* name;
    const wchar_t* commandLine;
    const wchar_t* engine;
    UpgradeResult running;
    UpgradeResult result;
    const wchar_t* port;
    uint32_t baud;
  } cases[] = {
      {"command line wins", L"p4;r57600", L"QA71", kResultOk, kResultOk, L"COM4:", 57600},
      {"registry port before catalogue", L"r57600;s", L"QA71", kResultOk, kResultOk, L"COM9:", 57600},
      {"catalogue fills both", nullptr, L"qf27", kResultOk, kResultOk, L"COM7:", 460800},
      {"no rate, registry port", L"s", L"QA71", kResultOk, kResultOk, L"COM9:", 115200},
      {"QB32 without a rate, registry port", L"s", L"QB32", kResultOk, kResultOk, L"COM5:", 0},
      {"QB32 without a rate, port given", L"p4;s", L"QB32", kResultOk, kResultFail, L"COM4:", 0},
      {"unknown engine with nothing", nullptr, L"QZ99", kResultOk, kResultFail, L"", 0},
      {"unknown engine, port given", L"p4;s", L"QZ99", kResultOk, kResultFail, L"COM4:", 0},
      {"rate and port given keep the running result", L"p4;r57600", L"QZ99", kResultFail, kResultFail, L"COM4:",
       57600},
  };
  for (const Case& c : cases) {
    CCmdLineTokens tokens;
    CRunOptions options;
    ApplyCommandLine(c.commandLine, tokens, options);
    // The third argument is the result so far: when the command line gives both port and rate,
    // that result comes back unchanged, so kResultFail stays kResultFail even for an unknown
    // engine.
    EXPECT_EQ(SettleEngineLink(options, c.engine, c.running), c.result) << c.name;
    EXPECT_STREQ(options.port, c.port) << c.name;
    EXPECT_EQ(options.baud, c.baud) << c.name;
  }
}

}  // namespace
