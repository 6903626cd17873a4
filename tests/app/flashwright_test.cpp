// The flashwright program run from a shell against a simulated handheld
// served by fwsim: silent runs end with the documented exit status and leave
// their trace log and results record; silent and interactive runs stopped by
// a signal; --help tells the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <ostream>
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
};

void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

class FlashwrightSilentTest : public ::testing::TestWithParam<SilentCase> {};

TEST_P(FlashwrightSilentTest, EndsWithTheDocumentedStatus) {
  const SilentCase& c = GetParam();
  testsupport::TempDeviceRoot root(false);
  const std::string dump = root.Host("flash-dump.bin");
  childproc::Background fwsim("fwsim", {"serve", "--profile", c.profile, "--boot-ms", c.bootMs, "--dump-flash", dump});
  ASSERT_TRUE(fwsim.WaitForLine("ready", 20000)) << fwsim.Kill();
  if (c.deviceType != 0) {
    sim::HandheldState* state = sim::MapHandheldState(root.path().c_str());
    ASSERT_NE(state, nullptr);
    state->identity.device_type = c.deviceType;
  }
  const std::vector<uint8_t> image = sample::ImageBytes(kImageBytes);
  ASSERT_TRUE(sample::WriteBytes(root.Host("My Documents/drv.bin"), sample::DriverBytes(1024)));
  ASSERT_TRUE(sample::WriteBytes(root.Host("My Documents/fw.bin"),
                                 sample::BinFile({{sample::kSimScannerType, c.board}}, image)));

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
        SilentCase{"BoardMismatch", "tm7-qa71", "50", 0x0999, 0,
                   "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin", 2, {"<Hw_Cfg>", "<Serial_Num>", "<Flash_Ver>"},
                   {"<Firmware_Ver>"},
                   {"Upgrade - SCANNER ERROR: Validating board id: 0x0",
                    "FlashwrightFirmware - SCANNER ERROR.  Invalid board id"},
                   false},
        SilentCase{"MissingFirmwareFile", "tm7-qa71", "50", sample::kSimBoardId, 0,
                   "b\\My Documents\\nothere.bin;a\\My Documents\\drv.bin", 5,
                   {"<Hw_Cfg>", "<Serial_Num>", "<ErrStr>\\My Documents\\nothere.bin not found</ErrStr>"},
                   {"<Flash_Ver>"}, {"\\My Documents\\nothere.bin not found"}, false},
        // QB32 has neither rate nor port in the engine catalogue: start-up
        // stops before the port check, and the silent run ends there.
        SilentCase{"NoPortForTheEngine", "fallback", "50", sample::kSimBoardId, 28,
                   "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin", 5,
                   {"<Hw_Cfg>", "<ErrStr>Cannot setup scanner transport.  Must exit</ErrStr>"}, {"<Flash_Ver>"},
                   {}, false},
        // The engine's boot code never listens: link detection fails, and a
        // silent engine leaves no ErrStr of its own.
        SilentCase{"EngineNeverInDownloadMode", "tm7-qa71", "600000", sample::kSimBoardId, 0,
                   "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin", 5, {"<Hw_Cfg>", "<Serial_Num>"},
                   {"<Flash_Ver>"}, {"Upgrade - ERROR: data_rate_detect"}, false}),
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
        InterruptCase{"OnceStopsAtTheNextBlock", true, true, "", "Progress: 10%", {SIGINT}, 5,
                      {"interrupted at block ", "the engine's flash is erased and partly written"}, {}, nullptr},
        InterruptCase{"TwiceEndsAtOnce", true, true, "", "Progress: 10%", {SIGINT, SIGTERM}, 128 + SIGTERM,
                      {"interrupted again (signal 15)"}, {}, nullptr},
        InterruptCase{"HangupStopsToo", true, true, "", "Progress: 10%", {SIGHUP}, 5, {"interrupted at block "}, {},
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
                      128 + SIGTERM, {"interrupted again (signal 15)"}, {"<Firmware_Ver>"}, nullptr},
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
                           "  5   any other failure", "  1   an interactive run", "  64  a bad option",
                           "128+N  an interactive run", "SIGINT, SIGTERM or SIGHUP", "--console"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help;
  }
  const ChildResult bad = childproc::RunTool("flashwright", {"--bogus"});
  EXPECT_EQ(bad.status, 64) << bad;
  EXPECT_NE(bad.err.find("unknown option --bogus"), std::string::npos) << bad;
}

}  // namespace
