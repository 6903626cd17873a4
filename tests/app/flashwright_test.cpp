// The flashwright program run from a shell against a simulated handheld
// served by fwsim: silent runs end with the documented exit status and leave
// their trace log and results record; silent and interactive runs stopped by
// a signal; --help tells the truth.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform.h"
#include "sample_firmware.h"
#include "sim_handheld.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using childproc::ChildResult;
using testsupport::ReadHostFile;

constexpr size_t kImageBytes = 40 * 256 + 17;

struct SilentCase {
  const char* name;
  const char* profile;
  const char* bootMs;
  uint16_t board;           // the board in the firmware file's table
  int32_t deviceType;       // 0: the profile's
  const char* commandLine;  // after "s;"
  int exitStatus;
  std::vector<std::string> inResults;
  std::vector<std::string> notInResults;
  std::vector<std::string> inTrace;
  bool flashHoldsImage;
  // The one line a failed run ends with on standard error, after
  // "flashwright: " (its beginning; MY_ROOT stands for the device root).
  const char* closingLine = nullptr;
  int32_t halCode = -1;  // the HAL's device code a TM7 reports its engine by; -1: the profile's
  const char* autodetect = nullptr;  // the boot code's autodetect answer; nullptr: the profile's
};

void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

class FlashwrightSilentTest : public ::testing::TestWithParam<SilentCase> {};

// How often text occurs in haystack.
size_t CountOf(const std::string& haystack, const std::string& text) {
  size_t count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++count;
  return count;
}

// The last line of a program's output, without its "\n".
std::string LastLineOf(const std::string& text) {
  std::string body = text;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  const size_t end = body.rfind('\n');
  return end == std::string::npos ? body : body.substr(end + 1);
}

TEST_P(FlashwrightSilentTest, EndsWithTheDocumentedStatus) {
  const SilentCase& c = GetParam();
  testsupport::TempDeviceRoot root(false);
  const std::string dump = root.Host("flash-dump.bin");
  std::vector<std::string> serveArgs = {"serve", "--profile", c.profile, "--boot-ms", c.bootMs, "--dump-flash", dump};
  if (c.autodetect != nullptr) serveArgs.insert(serveArgs.end(), {"--autodetect", c.autodetect});
  childproc::Background fwsim("fwsim", serveArgs);
  ASSERT_TRUE(fwsim.WaitForLine("ready", 20000)) << fwsim.Kill();
  if (c.deviceType != 0) {
    sim::HandheldState* state = sim::MapHandheldState(root.path().c_str());
    ASSERT_NE(state, nullptr);
    state->identity.device_type = c.deviceType;
  }
  if (c.halCode >= 0) {
    sim::HandheldState* state = sim::MapHandheldState(root.path().c_str());
    ASSERT_NE(state, nullptr);
    state->identity.hal_device_code = static_cast<uint32_t>(c.halCode);
  }
  const std::vector<uint8_t> image = sample::ImageBytes(kImageBytes);
  ASSERT_TRUE(sample::WriteBytes(root.Host("My Documents/drv.bin"), sample::DriverBytes(1024)));
  ASSERT_TRUE(sample::WriteBytes(root.Host("My Documents/fw.bin"),
                                 sample::BinFile({{sample::kSimScannerType, c.board}}, image)));
  ASSERT_TRUE(sample::WriteBytes(root.Host("My Documents/empty.bin"), {}));

  // Two arguments, joined with a blank as the handheld passes them.
  std::string line = std::string("s;") + c.commandLine;
  for (size_t at; (at = line.find("MY_ROOT")) != std::string::npos;) line.replace(at, 7, root.path());
  const size_t blank = line.find(' ');
  std::vector<std::string> args = {"--console"};
  if (blank != std::string::npos) {
    args.push_back(line.substr(0, blank));
    args.push_back(line.substr(blank + 1));
  } else {
    args.push_back(line);
  }
  const ChildResult run = childproc::RunTool("flashwright", args);
  EXPECT_EQ(run.status, c.exitStatus) << run;
  if (c.closingLine == nullptr) {
    EXPECT_EQ(run.err, "") << run;
  } else {
    std::string expected = std::string("flashwright: ") + c.closingLine;
    for (size_t at; (at = expected.find("MY_ROOT")) != std::string::npos;) expected.replace(at, 7, root.path());
    EXPECT_EQ(LastLineOf(run.err).rfind(expected, 0), 0u) << "expected: " << expected << "\n" << run;
    // The files are named where the run wrote them.
    EXPECT_NE(run.out.find("Results record: " + root.Host("My Documents/KPXResults.xml")), std::string::npos) << run;
  }
  // The terminal restarts after the program has asked for it.
  if (c.flashHoldsImage) {
    EXPECT_TRUE(fwsim.WaitForLine("warm boot: the terminal restarts", 20000));
  }

  ASSERT_TRUE(fwsim.Signal(SIGTERM));
  const ChildResult served = fwsim.Finish(20000);
  EXPECT_EQ(served.status, 0) << served;
  // A correct upgrade breaches nothing of the terminal's contract.
  if (c.flashHoldsImage) {
    EXPECT_NE(served.out.find("\nviolations: 0\n"), std::string::npos) << served;
  }

  const std::string results = ReadHostFile(root.Host("My Documents/KPXResults.xml"));
  const std::string trace = ReadHostFile(root.Host("My Documents/flwright.log"));
  for (const std::string& text : c.inResults) EXPECT_NE(results.find(text), std::string::npos) << text << "\n" << results;
  for (const std::string& text : c.notInResults) {
    EXPECT_EQ(results.find(text), std::string::npos) << text << "\n" << results;
  }
  for (const std::string& text : c.inTrace) EXPECT_NE(trace.find(text), std::string::npos) << text << "\n" << trace;
  if (c.flashHoldsImage) {
    const std::string flash = ReadHostFile(dump);
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), reinterpret_cast<const uint8_t*>(flash.data())))
        << "the flash does not hold the image";
  } else {
    EXPECT_EQ(served.out.find("warm boot"), std::string::npos) << served;
  }
}

// Every run records the terminal's hardware configuration and serial number.
// The versions are recorded as far as the upgrade got: the driver's once it
// runs, the firmware's once the image is written.
INSTANTIATE_TEST_SUITE_P(
    Runs, FlashwrightSilentTest,
    ::testing::Values(
        SilentCase{"Success", "tm7-qa71", "50", sample::kSimBoardId, 0,
                   "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin", 0,
                   {"<Hw_Cfg>TM7-QA71</Hw_Cfg>", "<Serial_Num>TM7-", "<Flash_Ver>", "<Firmware_Ver>"},
                   {"<ErrStr>"},
                   {"FlashwrightFirmware - Upgrade(\\My Documents\\drv.bin, \\My Documents\\fw.bin) successful",
                    "Silent mode: Warm booting"},
                   true},
        SilentCase{"HostPathsAndBlanks", "tm7-qa71", "50", sample::kSimBoardId, 0,
                   "r115200;p2;bMY_ROOT/My Documents/fw.bin;aMY_ROOT/My Documents/drv.bin", 0, {"<Firmware_Ver>"},
                   {"<ErrStr>"}, {"Silent mode: Warm booting"}, true},
        // The engine's boot code detects the rate the program chose.
        SilentCase{"AtTheFastestRate", "tm7-qa71", "50", sample::kSimBoardId, 0,
                   "r460800;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin", 0, {"<Firmware_Ver>"}, {"<ErrStr>"},
                   {"transport_open - in.  sPort: COM2:, baud: 460800", "Silent mode: Warm booting"}, true},
        SilentCase{"BoardMismatch", "tm7-qa71", "50", 0x0999, 0,
                   "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin", 2, {"<Hw_Cfg>", "<Serial_Num>", "<Flash_Ver>"},
                   {"<Firmware_Ver>"},
                   {"Upgrade - SCANNER ERROR: Validating board id: 0x0",
                    "FlashwrightFirmware - SCANNER ERROR.  Invalid board id"},
                   false,
                   "the firmware file's board table (scanner type:board id 0x0A00:0x0999) does not list this engine "
                   "(scanner type 0x0A00, board id 0x0400); choose the firmware file made for this engine; the "
                   "engine's flash was not touched"},
        SilentCase{"MissingFirmwareFile", "tm7-qa71", "50", sample::kSimBoardId, 0,
                   "b\\My Documents\\nothere.bin;a\\My Documents\\drv.bin", 5,
                   {"<Hw_Cfg>", "<Serial_Num>", "<ErrStr>\\My Documents\\nothere.bin not found</ErrStr>"},
                   {"<Flash_Ver>"}, {"\\My Documents\\nothere.bin not found"}, false,
                   "the firmware image \\My Documents\\nothere.bin does not exist (MY_ROOT/My Documents/nothere.bin): "
                   "give an existing file with b<path>; nothing was changed"},
        SilentCase{"EmptyFlashDriver", "tm7-qa71", "50", sample::kSimBoardId, 0,
                   "b\\My Documents\\fw.bin;a\\My Documents\\empty.bin", 5, {"<ErrStr>Flash size error. filesize: 0"},
                   {"<Flash_Ver>"}, {}, false,
                   "the flash driver \\My Documents\\empty.bin is empty; the engine's flash was not touched"},
        SilentCase{"EmptyFirmwareFile", "tm7-qa71", "50", sample::kSimBoardId, 0,
                   "b\\My Documents\\empty.bin;a\\My Documents\\drv.bin", 2, {"<Flash_Ver>"}, {"<Firmware_Ver>"}, {},
                   false, "the firmware file \\My Documents\\empty.bin is empty; the engine's flash was not touched"},
        // QB32 has neither rate nor port in the engine catalogue: start-up
        // stops before the port check, and the silent run ends there.
        SilentCase{"NoPortForTheEngine", "fallback", "50", sample::kSimBoardId, 28,
                   "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin", 5,
                   {"<Hw_Cfg>", "<ErrStr>Cannot setup scanner transport.  Must exit</ErrStr>"}, {"<Flash_Ver>"},
                   {}, false,
                   "no serial rate or port is known for the engine QB32: give them with r<rate> and p<n>; nothing "
                   "was changed"},
        SilentCase{"NoSuchPort", "tm7-qa71", "50", sample::kSimBoardId, 0,
                   "p9;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin", 5, {"<Hw_Cfg>"}, {"<Flash_Ver>"},
                   {"transport_open - ERROR opening transport. win32err: 0x2"}, false,
                   "the port COM9: does not exist on this terminal; give the engine's port with p<n>, or leave p out "
                   "to use the terminal's own; the engine's flash was not touched"},
        // A device code no engine of the catalogue has.
        SilentCase{"NoEngineFound", "tm7-qa71", "50", sample::kSimBoardId, 0,
                   "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin", 5,
                   {"<ErrStr>Cannot determine or invalid scanner.  Must exit</ErrStr>"}, {"<Flash_Ver>"}, {}, false,
                   "no scan engine found: the terminal reports no engine that Flashwright upgrades", 0},
        // A terminal model no adapter upgrades on: the fallback adapter.
        SilentCase{"AdapterCannotUpgrade", "fallback", "50", sample::kSimBoardId, 0,
                   "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin", 5, {"<Hw_Cfg>"}, {"<Flash_Ver>"},
                   {"CFerrixInterface::UpgradeFirmware - ERROR upgrade not supported on this terminal"}, false,
                   "this terminal's adapter cannot upgrade an engine: "},
        // A Tavo terminal is served by that adapter: the line must not name
        // the Tavo among the families that are upgraded.
        SilentCase{"TavoCannotUpgrade", "tavo", "50", sample::kSimBoardId, 0,
                   "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin", 5, {"<Hw_Cfg>"}, {"<Flash_Ver>"},
                   {"CFerrixInterface::UpgradeFirmware - ERROR upgrade not supported on this terminal"}, false,
                   "this terminal's adapter cannot upgrade an engine: Flashwright upgrades the engines of TM7, TM40 "
                   "and Tolvane terminals only; the engine's flash was not touched"},
        // The engine's boot code never listens: link detection fails, and a
        // silent engine leaves no ErrStr of its own.
        SilentCase{"EngineNeverInDownloadMode", "tm7-qa71", "600000", sample::kSimBoardId, 0,
                   "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin", 5, {"<Hw_Cfg>", "<Serial_Num>"},
                   {"<Flash_Ver>"}, {"Upgrade - ERROR: data_rate_detect"}, false,
                   "link detection failed: nothing answered on COM2: at 115200 baud (the engine is not in download "
                   "mode, or the rate is wrong); the engine's flash was not touched"},
        // The engine answers link detection, but not as the engine the
        // terminal reports: a QE86 terminal whose engine's boot code answers
        // as a QA71's (fwsim serve --autodetect 0x72).
        SilentCase{"EngineAnswersAsAnother", "tm7-qe86", "50", sample::kSimBoardId, 0,
                   "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin", 5, {"<Hw_Cfg>"}, {"<Flash_Ver>"},
                   {"Upgrade - ERROR: data_rate_detect"}, false,
                   "link detection failed: the engine on COM2: answered 0x72, which is not the answer of a QE86 engine",
                   -1, "0x72"}),
    [](const auto& c) { return std::string(c.param.name); });

// A run stopped from the shell (Ctrl-C, kill, a closed terminal). The first
// signal stops the upgrade at its next safe point, the results record
// telling where; a second ends the program at once with 128 + the signal,
// the record closed. A silent run then ends with 5. An interactive console
// run, whose input stays open so that a run waiting on it would never end,
// closes its dialog without waiting on anybody and ends with 128 + the
// signal unless an upgrade had succeeded.
struct InterruptCase {
  const char* name;
  bool silent;
  bool paced;                 // the engine paced at its line rate, so the flash takes seconds
  const char* input;          // typed at once (interactive): commands and answers
  const char* signalAfter;    // the line of output after which the signals come
  std::vector<int> signals;
  int exitStatus;
  std::vector<std::string> inResults;
  std::vector<std::string> notInResults;
  const char* lastTrace;      // how the trace log's last line begins; nullptr: not checked
};

void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

class FlashwrightInterruptTest : public ::testing::TestWithParam<InterruptCase> {};

// What a run ended at once in mid-flash tells its user to do.
constexpr const char kLeftUnusable[] =
    "the scanner stays unusable until the terminal is warm-booted or Flashwright runs again";
constexpr const char kCommandsLine[] =
    "Commands: s Start, e Exit, b browse for the firmware, f PATH firmware path, q close";
// The caution box, shown on the line of the command prompt that started it.
constexpr const char kCautionLine[] =
    "> [Flashwright] Warning: This upgrade can take several minutes. Make sure the computer battery is fully charged "
    "or computer is powered CAUTION: Do not interrupt the upgrade.";

// The trace log's last line, without its line end.
std::string LastLine(const std::string& text) {
  std::string body = text;
  if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) body.resize(body.size() - 2);
  const size_t end = body.rfind("\r\n");
  return end == std::string::npos ? body : body.substr(end + 2);
}

TEST_P(FlashwrightInterruptTest, StopsTheRun) {
  const InterruptCase& c = GetParam();
  testsupport::TempDeviceRoot root(false);
  std::vector<std::string> serve = {"serve", "--profile", "tm7-qa71", "--boot-ms", "50"};
  if (c.paced) {
    serve.push_back("--pace");
    serve.push_back("115200");
  }
  childproc::Background fwsim("fwsim", serve);
  ASSERT_TRUE(fwsim.WaitForLine("ready", 20000)) << fwsim.Kill();
  ASSERT_TRUE(sample::WriteBytes(root.Host("My Documents/drv.bin"), sample::DriverBytes(1024)));
  ASSERT_TRUE(sample::WriteBytes(root.Host("My Documents/fw.bin"),
                                 sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}},
                                                 sample::ImageBytes(256 * 256))));

  const std::string files = "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin";
  childproc::Background run("flashwright", {"--console", c.silent ? "s;" + files : files}, !c.silent);
  if (!c.silent) {
    ASSERT_TRUE(run.SendInput(c.input));
  }
  ASSERT_TRUE(run.WaitForLine(c.signalAfter, childproc::kChildDeadline_ms)) << run.Kill();
  for (int signal_number : c.signals) ASSERT_TRUE(run.Signal(signal_number));
  const ChildResult r = run.Finish(childproc::kChildDeadline_ms);
  EXPECT_EQ(r.status, c.exitStatus) << r;
  if (c.exitStatus != 0) {
    EXPECT_EQ(r.out.find("Progress: 100%"), std::string::npos) << r;
    // The run ends with the line that says it was interrupted, and where.
    EXPECT_EQ(LastLineOf(r.err).rfind("flashwright: interrupted ", 0), 0u) << r;
  }
  if (c.signals.size() == 2) {
    // Ended at once in mid-flash: the line says what state the terminal is
    // left in and what to do.
    EXPECT_TRUE(std::regex_search(LastLineOf(r.err),
                                  std::regex("^flashwright: interrupted again by SIGTERM \\(15\\) and ended at once at "
                                             "block [0-9]+ of [0-9]+: the engine's flash is erased and partly written, "
                                             "the engine is left in download mode")))
        << r;
    EXPECT_NE(LastLineOf(r.err).find(kLeftUnusable), std::string::npos) << r;
    // The history keeps the run, written before the exit.
    const std::string history = ReadHostFile(root.Host("My Documents/flwright-history.jsonl"));
    EXPECT_NE(history.find("\"result\":\"interrupted\",\"exit_status\":143,\"reason\":\"interrupted again and ended "
                           "at once at block "),
              std::string::npos)
        << history;
  }

  ASSERT_TRUE(fwsim.Signal(SIGTERM));
  const ChildResult served = fwsim.Finish(20000);
  EXPECT_EQ(served.out.find("warm boot"), std::string::npos) << served;
  const std::string results = ReadHostFile(root.Host("My Documents/KPXResults.xml"));
  for (const std::string& text : c.inResults) {
    EXPECT_NE(results.find(text), std::string::npos) << text << "\n" << results;
  }
  for (const std::string& text : c.notInResults) {
    EXPECT_EQ(results.find(text), std::string::npos) << text << "\n" << results;
  }
  EXPECT_NE(results.find("</KPX_Results>"), std::string::npos) << "the record is closed: " << results;
  if (c.lastTrace != nullptr) {
    const std::string trace = ReadHostFile(root.Host("My Documents/flwright.log"));
    EXPECT_EQ(LastLine(trace).rfind(c.lastTrace, 0), 0u) << "last line: " << LastLine(trace);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FlashwrightInterruptTest,
    ::testing::Values(
        InterruptCase{"OnceStopsAtTheNextBlock", true, true, "", "Progress: 10%", {SIGINT}, 128 + SIGINT,
                      {"interrupted at block ", "the engine's flash is erased and partly written"}, {}, nullptr},
        InterruptCase{"TwiceEndsAtOnce", true, true, "", "Progress: 10%", {SIGINT, SIGTERM}, 128 + SIGTERM,
                      {"interrupted again (signal 15) and ended at once at block ", kLeftUnusable}, {}, nullptr},
        InterruptCase{"HangupStopsToo", true, true, "", "Progress: 10%", {SIGHUP}, 128 + SIGHUP, {"interrupted at block "}, {},
                      nullptr},
        // Nothing runs: the dialog closes as its close request does.
        InterruptCase{"InteractiveAtTheCommandPrompt", false, false, "", kCommandsLine, {SIGINT}, 128 + SIGINT,
                      {"<Hw_Cfg>TM7-QA71</Hw_Cfg>"}, {"<ErrStr>"}, "OnCmdMsg(id:0x2,code:0x0) - Upgrade NOT in progess"},
        // The caution box is answered Cancel: the engine is never touched.
        InterruptCase{"InteractiveAtTheCautionQuestion", false, false, "s\n", kCautionLine, {SIGTERM}, 128 + SIGTERM,
                      {"<Hw_Cfg>"}, {"<Flash_Ver>", "<ErrStr>"}, nullptr},
        // The flash stops between two blocks, the record says where, and
        // the adapter hands the port back before the dialog closes.
        InterruptCase{"InteractiveDuringTheFlash", false, true, "s\no\n", "Progress: 10%", {SIGINT}, 128 + SIGINT,
                      {"<Flash_Ver>", "write_flash_ex - ERROR interrupted at block ",
                       "it must be flashed again before use"},
                      {"<Firmware_Ver>"}, "Tavo::KeepAlive - Restore AC/DC autoshutoff."},
        InterruptCase{"InteractiveHangupDuringTheFlash", false, true, "s\no\n", "Progress: 10%", {SIGHUP},
                      128 + SIGHUP, {"write_flash_ex - ERROR interrupted at block "}, {"<Firmware_Ver>"}, nullptr},
        InterruptCase{"InteractiveTwiceEndsAtOnce", false, true, "s\no\n", "Progress: 10%", {SIGINT, SIGTERM},
                      128 + SIGTERM, {"interrupted again (signal 15) and ended at once at block ", kLeftUnusable},
                      {"<Firmware_Ver>"}, nullptr},
        // The upgrade has succeeded: the warm boot is declined, and the run
        // keeps its success.
        InterruptCase{"InteractiveAtTheWarmBootQuestion", false, false, "s\no\n",
                      "[Flashwright] Note: Warm boot to activate scanner?", {SIGINT}, 0, {"<Firmware_Ver>"},
                      {"<ErrStr>"}, nullptr}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(FlashwrightUsageTest, HelpTellsTokensAndExitStatuses) {
  const ChildResult help = childproc::RunTool("flashwright", {"--help"});
  EXPECT_EQ(help.status, 0) << help;
  for (const char* text : {"b<path>", "s ", "r<rate>", "p<n>", "  0   the upgrade succeeded", "  2   the firmware",
                           "  5   any other failure", "  1   an interactive run was closed without trying",
                           "  64  a bad argument", "  75  another Flashwright is running on this terminal",
                           "128+N  a run stopped by signal N", "SIGINT, SIGTERM or SIGHUP", "--console", "--version",
                           ".flashwright-lock", "--if-changed", "--json", "--history", "--csv", "--since DATE",
                           "--failed", "--port PORT", "flwright-history.jsonl"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help;
  }
}

// Arguments that cannot be meant, and a device root that is not there, end
// the run before it touches anything: no trace log is written.
TEST(FlashwrightUsageTest, RefusesWhatCannotBeMeantBeforeTouchingTheTerminal) {
  testsupport::TempDeviceRoot root;
  const childproc::ToolCase cases[] = {
      {"UnknownLongOption", {"--bogus"}, 64, "flashwright: unknown option --bogus"},
      {"UnknownShortOption", {"-s"}, 64, "flashwright: unknown option -s (a token that begins with '-' goes after --)"},
      {"DashAfterTokens", {"s;b\\My", "-", "Documents\\fw.bin"}, 64, "flashwright: unknown option - "},
      {"OptionAfterTokens", {"s;b\\fw.bin", "--verbose"}, 64, "flashwright: unknown option --verbose"},
      {"HistoryWithTokens", {"--history", "s;b\\fw.bin"}, 64, "flashwright: --history takes only"},
      {"FilterWithoutHistory", {"--since", "2026-12-01", "s;b\\fw.bin"}, 64,
       "flashwright: --csv, --since, --failed and --port go with --history"},
      {"BadDate", {"--history", "--since", "yesterday"}, 64, "flashwright: --since 'yesterday' is not a date"},
      {"SinceWithoutValue", {"--history", "--since"}, 64, "flashwright: --since needs a value"},
  };
  for (const childproc::ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = childproc::RunTool("flashwright", c.args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r;
  }
  EXPECT_FALSE(fs::exists(root.Host("My Documents/flwright.log")));

  const std::string missing = root.Host("no such root");
  setenv("FLASHWRIGHT_ROOT", missing.c_str(), 1);
  const ChildResult r = childproc::RunTool("flashwright", {"--console", "s;b\\fw.bin;a\\drv.bin"});
  setenv("FLASHWRIGHT_ROOT", root.path().c_str(), 1);
  EXPECT_EQ(r.status, 5) << r;
  EXPECT_EQ(r.err, "flashwright: the device root " + missing +
                       " does not exist: set FLASHWRIGHT_ROOT to the terminal's device root (fwsim serve lays one "
                       "out); nothing was changed\n")
      << r;
  EXPECT_EQ(r.out, "") << r;
}

// The files for a run against a served terminal: a driver and an image of
// image_bytes whose board table lists the simulated engine.
void WriteFirmware(const testsupport::TempDeviceRoot& root, size_t image_bytes) {
  ASSERT_TRUE(sample::WriteBytes(root.Host("My Documents/drv.bin"), sample::DriverBytes(1024)));
  ASSERT_TRUE(sample::WriteBytes(root.Host("My Documents/fw.bin"),
                                 sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}},
                                                 sample::ImageBytes(image_bytes))));
}

constexpr const char kFiles[] = "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin";

// An administrator's script runs two silent upgrades one right after the
// other, the first against an engine fault (which it may survive or not).
// The first ends with a warm boot; the second must still get the port from
// the data-collection service and succeed, whatever the fault was.
class FlashwrightBackToBackTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FlashwrightBackToBackTest, TheSecondRunGetsThePort) {
  testsupport::TempDeviceRoot root(false);
  childproc::Background fwsim(
      "fwsim", {"serve", "--profile", "tm7-qa71", "--boot-ms", "50", "--fault", std::string(GetParam()) + "@1"});
  ASSERT_TRUE(fwsim.WaitForLine("ready", 20000)) << fwsim.Kill();
  WriteFirmware(root, 4 * 256);
  const ChildResult first = childproc::RunTool("flashwright", {std::string("s;") + kFiles});
  const ChildResult second = childproc::RunTool("flashwright", {std::string("s;") + kFiles});
  EXPECT_EQ(second.status, 0) << "after a first run that ended with " << first.status << ":\n" << second;
  ASSERT_TRUE(fwsim.Signal(SIGTERM));
  const ChildResult served = fwsim.Finish(20000);
  EXPECT_EQ(served.status, 0) << served;
}

INSTANTIATE_TEST_SUITE_P(Faults, FlashwrightBackToBackTest,
                         // Every fault kind at link detection, and one after the driver
                         // load (the kinds there differ only in how long the first run takes).
                         ::testing::Values("autodetect:silence", "autodetect:wrong-byte=0x55",
                                           "autodetect:bad-checksum", "autodetect:stray-byte=0x55",
                                           "version-words:wrong-byte=0x55"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name;
                           for (const char* c = param.param; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// The engine's port goes away mid-write (its device node removed, as when a
// terminal's serial driver lets the device go): the silent run stops at once
// (no command follows the loss in the trace log) with status 5 and the
// reason line, and the record names the cause.
TEST(FlashwrightPortGoneTest, APortRemovedMidWriteEndsTheRunWithTheReason) {
  testsupport::TempDeviceRoot root(false);
  childproc::Background fwsim("fwsim", {"serve", "--profile", "tm7-qa71", "--boot-ms", "50", "--pace", "115200"});
  ASSERT_TRUE(fwsim.WaitForLine("ready", 20000)) << fwsim.Kill();
  WriteFirmware(root, 256 * 256);
  childproc::Background run("flashwright", {"--console", std::string("s;") + kFiles});
  ASSERT_TRUE(run.WaitForLine("Progress: 10%", childproc::kChildDeadline_ms)) << run.Kill();
  ASSERT_EQ(::unlink(plat::HostPath(L"COM2:").c_str()), 0);
  const ChildResult r = run.Finish(childproc::kChildDeadline_ms);

  EXPECT_EQ(r.status, 5) << r;
  EXPECT_NE(r.err.find("the port COM2: went away (unplugged?) at block "), std::string::npos) << r;
  EXPECT_NE(r.err.find(" of 256; the engine's flash is erased and partly written: flash it again\n"), std::string::npos)
      << r;
  const std::string results = ReadHostFile(root.Host("My Documents/KPXResults.xml"));
  EXPECT_NE(results.find("<ErrStr>the port COM2: went away (unplugged?) at block "), std::string::npos) << results;
  EXPECT_NE(results.find("</KPX_Results>"), std::string::npos) << "the record is well-formed: " << results;
  const std::string trace = ReadHostFile(root.Host("My Documents/flwright.log"));
  const size_t gone = trace.find("transport - ERROR the port went away. win32err: 0x13");
  ASSERT_NE(gone, std::string::npos) << trace;
  EXPECT_EQ(trace.find("cmd{0x0,0x12}", gone), std::string::npos) << "no command after the port went away";
  ASSERT_TRUE(fwsim.Signal(SIGTERM));
  EXPECT_EQ(fwsim.Finish(20000).status, 0);
}

// One upgrade per terminal: a second run on the device root while the first
// writes the flash ends at once with 75 and names the first; the first
// completes, and the engine holds its image.
TEST(FlashwrightLockTest, ASecondRunOnTheTerminalIsRefusedAndTheFirstCompletes) {
  testsupport::TempDeviceRoot root(false);
  const std::string dump = root.Host("flash-dump.bin");
  childproc::Background fwsim(
      "fwsim", {"serve", "--profile", "tm7-qa71", "--boot-ms", "50", "--pace", "115200", "--dump-flash", dump});
  ASSERT_TRUE(fwsim.WaitForLine("ready", 20000)) << fwsim.Kill();
  const size_t image_bytes = 256 * 256;
  WriteFirmware(root, image_bytes);

  childproc::Background first("flashwright", {"--console", std::string("s;") + kFiles});
  ASSERT_TRUE(first.WaitForLine("Progress: 10%", childproc::kChildDeadline_ms)) << first.Kill();
  const std::string holder = ReadHostFile(root.Host(".flashwright-lock"));
  ASSERT_FALSE(holder.empty());
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "interactive");
    const ChildResult second =
        childproc::RunTool("flashwright", {"--console", silent ? std::string("s;") + kFiles : kFiles});
    EXPECT_EQ(second.status, 75) << second;
    EXPECT_EQ(second.err, "flashwright: another Flashwright is running on this terminal, process " +
                              holder.substr(0, holder.find('\n')) + " (device root " + root.path() +
                              "); try again once it has ended\n")
        << second;
    EXPECT_EQ(second.out, "") << "no dialog, no closing lines: " << second;
  }

  const ChildResult done = first.Finish(childproc::kChildDeadline_ms);
  EXPECT_EQ(done.status, 0) << done;
  EXPECT_EQ(done.err, "") << done;
  ASSERT_TRUE(fwsim.WaitForLine("warm boot: the terminal restarts", 20000));
  ASSERT_TRUE(fwsim.Signal(SIGTERM));
  const ChildResult served = fwsim.Finish(20000);
  EXPECT_EQ(served.status, 0) << served;
  // One switch into download mode: the second runs never reached the engine.
  EXPECT_EQ(CountOf(served.out, "engine mode: download"), 1u) << served;
  EXPECT_NE(served.err.find("1 driver downloads, 1 erases"), std::string::npos) << served;
  const std::string flash = ReadHostFile(dump);
  const std::vector<uint8_t> image = sample::ImageBytes(image_bytes);
  ASSERT_GE(flash.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), reinterpret_cast<const uint8_t*>(flash.data())));
  // The lock went with the first run: the next one runs.
  const ChildResult next = childproc::RunTool("flashwright", {"--console", std::string("s;p9;") + kFiles});
  EXPECT_EQ(next.status, 5) << next;
}

// A port another program holds: the run names the port and its holder.
TEST(FlashwrightPortTest, APortHeldByAnotherProgramIsNamedWithItsHolder) {
  testsupport::TempDeviceRoot root(false);
  childproc::Background fwsim("fwsim", {"serve", "--profile", "tm7-qa71", "--boot-ms", "50"});
  ASSERT_TRUE(fwsim.WaitForLine("ready", 20000)) << fwsim.Kill();
  WriteFirmware(root, 4096);
  // COM5: leads to a line this process holds open.
  plat::PseudoTerminal line;
  ASSERT_TRUE(plat::OpenPseudoTerminal(&line));
  plat::UniqueHandle master(line.master);
  ASSERT_TRUE(plat::LinkComPort(L"COM5:", line.slave_path));
  plat::UniqueHandle held(plat::OpenSerialPort(L"COM5:"));
  ASSERT_TRUE(held.valid()) << plat::LastError();

  const ChildResult run = childproc::RunTool("flashwright", {"--console", std::string("s;p5;") + kFiles});
  EXPECT_EQ(run.status, 5) << run;
  EXPECT_EQ(LastLineOf(run.err), "flashwright: the port COM5: is held by another program (test_app, process " +
                                     std::to_string(::getpid()) +
                                     "); end that program and run again; the engine's flash was not touched")
      << run;
  ASSERT_TRUE(fwsim.Signal(SIGTERM));
  EXPECT_EQ(fwsim.Finish(20000).status, 0);
}

// A trace log or results record that cannot be written: the run says so
// (before anything is flashed), goes on, keeps the upgrade's exit status and
// never names the files as written.
struct UnwritableCase {
  const char* name;
  bool readOnlyFolder;  // "My Documents" read-only; else folders stand where the files would
  const char* reason;
};
void PrintTo(const UnwritableCase& c, std::ostream* out) { *out << c.name; }

class FlashwrightUnwritableTest : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(FlashwrightUnwritableTest, SaysSoAndKeepsTheUpgradesStatus) {
  const UnwritableCase& c = GetParam();
  if (c.readOnlyFolder && ::geteuid() == 0) GTEST_SKIP() << "the superuser writes into a read-only folder";
  testsupport::TempDeviceRoot root(false);
  childproc::Background fwsim("fwsim", {"serve", "--profile", "tm7-qa71", "--boot-ms", "50"});
  ASSERT_TRUE(fwsim.WaitForLine("ready", 20000)) << fwsim.Kill();
  WriteFirmware(root, 4096);
  const std::string log = root.Host("My Documents/flwright.log");
  const std::string record = root.Host("My Documents/KPXResults.xml");
  if (c.readOnlyFolder) {
    fs::remove(log);
    fs::remove(record);
    fs::permissions(root.Host("My Documents"), fs::perms::owner_read | fs::perms::owner_exec);
  } else {
    fs::remove(log);
    fs::remove(record);
    fs::create_directory(log);
    fs::create_directory(record);
  }
  const ChildResult ok = childproc::RunTool("flashwright", {"--console", std::string("s;") + kFiles});
  const ChildResult failed = childproc::RunTool("flashwright", {"--console", std::string("s;p9;") + kFiles});
  fs::permissions(root.Host("My Documents"), fs::perms::owner_all);
  ASSERT_TRUE(fwsim.Signal(SIGTERM));
  EXPECT_EQ(fwsim.Finish(20000).status, 0);

  const std::string warnings = "flashwright: warning: the trace log " + log + " cannot be written (" + c.reason +
                               "); the run goes on without it\nflashwright: warning: the results record " + record +
                               " cannot be written (" + c.reason + "); the run goes on without it\n" +
                               (c.readOnlyFolder ? "flashwright: warning: the history " +
                                                       root.Host("My Documents/flwright-history.jsonl") +
                                                       " cannot be written (" + c.reason + "); the run goes on without it\n"
                                                 : "");
  EXPECT_EQ(ok.status, 0) << ok;
  EXPECT_EQ(ok.err, warnings) << ok;
  EXPECT_NE(ok.out.find("flashwright: exit status 0: the upgrade succeeded\nTrace log:      not written: " + log +
                        " (" + c.reason + ")\nResults record: not written: " + record + " (" + c.reason + ")\n"),
            std::string::npos)
      << ok;
  EXPECT_EQ(failed.status, 5) << failed;
  EXPECT_EQ(failed.err.rfind(warnings, 0), 0u) << failed;
  EXPECT_EQ(LastLineOf(failed.err).rfind("flashwright: the port COM9: does not exist", 0), 0u) << failed;
  EXPECT_EQ(failed.out.find("Trace log:      /"), std::string::npos) << failed;
}

INSTANTIATE_TEST_SUITE_P(Files, FlashwrightUnwritableTest,
                         ::testing::Values(UnwritableCase{"ReadOnlyMyDocuments", true, "access denied"},
                                           UnwritableCase{"FoldersInTheirPlace", false, "access denied"}),
                         [](const auto& c) { return std::string(c.param.name); });

// An interactive run tells its script whether an upgrade was tried: closed
// without one it ends with 1, closed after its last upgrade failed with
// that failure's status, and both end with their line.
TEST(FlashwrightInteractiveTest, ClosedWithoutTryingIsToldApartFromAFailedUpgrade) {
  testsupport::TempDeviceRoot root(false);
  childproc::Background fwsim("fwsim", {"serve", "--profile", "tm7-qa71", "--boot-ms", "50"});
  ASSERT_TRUE(fwsim.WaitForLine("ready", 20000)) << fwsim.Kill();
  WriteFirmware(root, 4096);
  ASSERT_TRUE(sample::WriteBytes(root.Host("My Documents/other.bin"),
                                 sample::BinFile({{sample::kSimScannerType, 0x0999}}, sample::ImageBytes(4096))));

  const ChildResult closed = childproc::RunToolWithInput("flashwright", {"--console", kFiles}, "");
  EXPECT_EQ(closed.status, 1) << closed;
  EXPECT_EQ(closed.err, "flashwright: closed without an upgrade; nothing was changed\n") << closed;

  // Start, OK to the caution box; the board check fails; the input ends.
  const ChildResult board = childproc::RunToolWithInput(
      "flashwright", {"--console", "b\\My Documents\\other.bin;a\\My Documents\\drv.bin"}, "s\no\n");
  EXPECT_EQ(board.status, 2) << board;
  EXPECT_NE(board.out.find("BOARD ID ERROR!"), std::string::npos) << board;
  EXPECT_EQ(LastLineOf(board.err).rfind("flashwright: the firmware file's board table", 0), 0u) << board;

  const ChildResult failed = childproc::RunToolWithInput("flashwright", {"--console", std::string("p9;") + kFiles},
                                                         "s\no\n");
  EXPECT_EQ(failed.status, 5) << failed;
  EXPECT_EQ(LastLineOf(failed.err).rfind("flashwright: the port COM9: does not exist", 0), 0u) << failed;
  ASSERT_TRUE(fwsim.Signal(SIGTERM));
  EXPECT_EQ(fwsim.Finish(20000).status, 0);
}

}  // namespace
