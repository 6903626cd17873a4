// What flashwright writes, byte for byte: for a silent upgrade on every
// terminal profile the simulator has, for each way a run can fail, and for an
// --if-changed skip, the trace log (flwright.log), the results record
// (KPXResults.xml), the history (flwright-history.jsonl), the --json events
// or the console's output, and the standard error are compared with the
// golden files in tests/app/golden/ (one per run and file kind). Only the
// fields that differ from run to run are masked (times, durations, process
// ids, the device root's temporary path, the build's git revision:
// tests/support/golden_files.cpp lists each and what stands in its place).
//
// FLASHWRIGHT_REGOLDEN=1 rewrites the golden files from this run, for a
// change meant to change what the program writes:
//   FLASHWRIGHT_REGOLDEN=1 ctest --test-dir build -R Golden
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "child_process.h"
#include "golden_files.h"
#include "platform.h"
#include "platform_testing.h"
#include "sample_firmware.h"
#include "sim_handheld.h"
#include "test_support.h"

namespace {

using childproc::ChildResult;

constexpr const char kSilent[] = "s;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin";
constexpr size_t kImageBytes = 40 * 256 + 17;  // forty whole blocks and a part of one

// What a run needs beyond a served terminal and its two firmware files.
enum class Before {
  kPlain,
  kOtherBoard,        // the firmware file lists another board
  kTooLarge,          // the image does not fit the engine's flash
  kNoEngine,          // the terminal reports a device code no engine has
  kPortHeld,          // p5: COM5: is a line this test process holds open
  kManifestRequired,  // the terminal requires a manifest; there is none
  kFlashedBefore,     // a successful run first (not compared), then this one
  kInterrupted,       // SIGINT once the write has begun
};

struct GoldenCase {
  const char* name;
  const char* profile;
  std::vector<std::string> serve;  // fwsim serve's options after the profile's
  std::vector<std::string> args;   // flashwright's command line
  Before setup = Before::kPlain;
};
void PrintTo(const GoldenCase& c, std::ostream* out) { *out << c.name; }

class FlashwrightGoldenTest : public ::testing::TestWithParam<GoldenCase> {
 protected:
  std::string Docs(const std::string& name) const { return root_.Host("My Documents/" + name); }

  void WriteFiles(Before setup) {
    const uint16_t board = setup == Before::kOtherBoard ? 0x0999 : sample::kSimBoardId;
    const size_t bytes = setup == Before::kTooLarge ? 256 * 1024 + 256 : kImageBytes;
    ASSERT_TRUE(sample::WriteBytes(Docs("drv.bin"), sample::DriverBytes(1024)));
    ASSERT_TRUE(sample::WriteBytes(Docs("fw.bin"),
                                   sample::BinFile({{sample::kSimScannerType, board}}, sample::ImageBytes(bytes))));
  }

  void Prepare(const GoldenCase& c, childproc::Background& fwsim) {
    if (c.setup == Before::kNoEngine) {
      sim::HandheldState* state = sim::MapHandheldState(root_.path().c_str());
      ASSERT_NE(state, nullptr);
      state->identity.hal_device_code = 0;
    } else if (c.setup == Before::kPortHeld) {
      ASSERT_TRUE(plat::OpenPseudoTerminal(&line_));
      master_.reset(line_.master);
      ASSERT_TRUE(plat::LinkComPort(L"COM5:", line_.slave_path));
      held_.reset(plat::OpenSerialPort(L"COM5:"));
      ASSERT_TRUE(held_.valid()) << plat::LastError();
    } else if (c.setup == Before::kManifestRequired) {
      std::string text = testsupport::ReadHostFile(root_.Host("registry.reg"));
      text += "\n[HKEY_LOCAL_MACHINE\\Software\\Norlith\\Flashwright]\n\"RequireManifest\"=dword:00000001\n";
      testsupport::WriteHostFile(root_.Host("registry.reg"), text);
    } else if (c.setup == Before::kFlashedBefore) {
      const ChildResult first = childproc::RunTool("flashwright", {"--console", kSilent});
      ASSERT_EQ(first.status, 0) << first;
      ASSERT_TRUE(fwsim.WaitForLine("warm boot: the terminal restarts", 20000));
    }
  }

  // The run itself; an interrupted one is stopped once the write has begun.
  ChildResult Run(const GoldenCase& c) {
    if (c.setup != Before::kInterrupted) return childproc::RunTool("flashwright", c.args);
    childproc::Background run("flashwright", c.args);
    std::string line;
    while (run.ReadLine(&line, childproc::kChildDeadline_ms)) {
      if (line.find("\"event\":\"progress\",\"block\":0,") != std::string::npos) break;
    }
    EXPECT_TRUE(run.Signal(SIGINT));
    return run.Finish(childproc::kChildDeadline_ms);
  }

  // The standard error; for an interrupted run with the line that
  // acknowledges the signal moved to the end: it is written when the signal
  // comes, between the upgrade's own lines at a point the signal's timing
  // chooses.
  static std::string OrderedErr(const GoldenCase& c, std::string err) {
    if (c.setup != Before::kInterrupted) return err;
    const std::string said =
        "\nflashwright: interrupted; stopping at the next safe point. Interrupt again to quit at once.\n";
    const size_t at = err.find(said);
    if (at == std::string::npos) return err;
    return err.erase(at, said.size()) + said;
  }

  void ExpectFile(const std::string& name, const std::string& text) const {
    golden::ExpectGolden("app/golden", name, golden::Masked(text, {{root_.path(), "ROOT"}}));
  }
  void ExpectHostFile(const std::string& name, const std::string& path) const {
    ExpectFile(name, testsupport::HostFileExists(path) ? testsupport::ReadHostFile(path) : "(no such file)\n");
  }

  testsupport::TempDeviceRoot root_{false};
  plat::PseudoTerminal line_;
  plat::UniqueHandle master_;
  plat::UniqueHandle held_;
};

TEST_P(FlashwrightGoldenTest, WritesWhatItWroteBefore) {
  const GoldenCase& c = GetParam();
  std::vector<std::string> serve = {"serve", "--profile", c.profile, "--boot-ms", "50"};
  serve.insert(serve.end(), c.serve.begin(), c.serve.end());
  childproc::Background fwsim("fwsim", serve);
  ASSERT_TRUE(fwsim.WaitForLine("ready", 20000)) << fwsim.Kill();
  WriteFiles(c.setup);
  Prepare(c, fwsim);
  if (HasFatalFailure()) return;

  const ChildResult run = Run(c);
  const bool json = c.args.front() == "--json";
  const std::string name = c.name;
  ExpectFile(name + (json ? ".events.jsonl" : ".out"), run.out);
  ExpectFile(name + ".err", OrderedErr(c, run.err) + "exit status " + std::to_string(run.status) + "\n");
  ExpectHostFile(name + ".log", Docs("flwright.log"));
  ExpectHostFile(name + ".xml", Docs("KPXResults.xml"));
  ExpectHostFile(name + ".history.jsonl", Docs("flwright-history.jsonl"));

  if (run.status == 0 && c.setup != Before::kFlashedBefore) {
    EXPECT_TRUE(fwsim.WaitForLine("warm boot: the terminal restarts", 20000));
  }
  ASSERT_TRUE(fwsim.Signal(SIGTERM));
  EXPECT_EQ(fwsim.Finish(20000).status, 0);
}

const std::vector<std::string> kJson = {"--json", kSilent};

INSTANTIATE_TEST_SUITE_P(
    Runs, FlashwrightGoldenTest,
    ::testing::Values(
        // A silent upgrade on every profile; the fallback and Tavo adapters
        // upgrade no engine.
        GoldenCase{"UpgradeOnFallback", "fallback", {}, kJson},
        GoldenCase{"UpgradeOnTavo", "tavo", {}, kJson},
        GoldenCase{"UpgradeOnTm7Qa71", "tm7-qa71", {}, kJson},
        GoldenCase{"UpgradeOnTm7Qe86", "tm7-qe86", {}, kJson},
        GoldenCase{"UpgradeOnTm40Ppc", "tm40-ppc", {}, kJson},
        GoldenCase{"UpgradeOnTm40Ce", "tm40-ce", {}, kJson},
        GoldenCase{"UpgradeOnTolvane", "tolvane", {}, kJson},
        GoldenCase{"UpgradeOnTheConsole", "tm7-qa71", {}, {"--console", kSilent}},
        // Each way a run ends in failure.
        GoldenCase{"MissingFile", "tm7-qa71", {}, {"--json", "s;b\\My Documents\\nothere.bin;a\\My Documents\\drv.bin"}},
        GoldenCase{"NoSuchPort", "tm7-qa71", {}, {"--json", std::string(kSilent) + ";p9"}},
        GoldenCase{"PortHeld", "tm7-qa71", {}, {"--json", std::string(kSilent) + ";p5"}, Before::kPortHeld},
        GoldenCase{"NoEngine", "tm7-qa71", {}, kJson, Before::kNoEngine},
        GoldenCase{"NoLink", "tm7-qe86", {"--autodetect", "0x72"}, kJson},
        GoldenCase{"BoardMismatch", "tm7-qa71", {}, kJson, Before::kOtherBoard},
        GoldenCase{"ImageTooLarge", "tm7-qa71", {}, kJson, Before::kTooLarge},
        // The erase command's answer is wrong (the fourth command: 0x10,
        // 0x11, 0x13, then the erase); the fifth block's answer is late. Both
        // wait out the line's real read timeouts (some seconds).
        GoldenCase{"EraseFailure", "tm7-qa71", {"--fault", "command-ack:wrong-byte=0x15@4"}, kJson},
        GoldenCase{"WriteFailure", "tm7-qa71", {"--fault", "write-done:stray-byte=0x00@5"}, kJson},
        GoldenCase{"Interrupted", "tm7-qa71", {"--pace", "38400"}, kJson, Before::kInterrupted},
        GoldenCase{"ManifestRefused", "tm7-qa71", {}, kJson, Before::kManifestRequired},
        GoldenCase{"BatteryTooLow", "tm7-qa71", {"--battery", "12", "--ac", "off"}, kJson},
        // The same image on the same board again.
        GoldenCase{"IfChangedSkip", "tm7-qa71", {}, {"--json", "--if-changed", kSilent}, Before::kFlashedBefore}),
    testsupport::CaseName());

}  // namespace
