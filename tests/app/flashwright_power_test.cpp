// flashwright and the terminal's power, run against a simulated handheld of
// every upgrading family served by fwsim: a battery that cannot hold the
// upgrade defers it (exit status 75, nothing erased), the charger or a lower
// threshold lets it go on, and a terminal that loses power mid-write is
// flashed whole by the next run, which says first that the last did not end.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "history.h"
#include "platform.h"
#include "sample_firmware.h"
#include "test_support.h"

namespace {

using childproc::ChildResult;

// The same silent command line as the other flashwright tests: image fw.bin, driver drv.bin.
constexpr const char kSilent[] = "s;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin";

// name labels the test case; profile is the fwsim profile served.
struct Family {
  const char* name;
  const char* profile;
};
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }
const Family kUpgradingFamilies[] = {
    {"TM7_QA71", "tm7-qa71"}, {"TM7_QE86", "tm7-qe86"}, {"TM40", "tm40-ppc"}, {"Tolvane", "tolvane"},
};

// Each test runs once per family in kUpgradingFamilies.
class FlashwrightPowerTest : public ::testing::TestWithParam<Family> {
 protected:
  // Always paced, with the test's power options last. image_ keeps only the image's bytes, without
  // the BIN header.
  void Serve(const std::vector<std::string>& power) {
    std::vector<std::string> args = {"serve", "--profile", GetParam().profile, "--boot-ms", "50", "--pace", "115200"};
    args.insert(args.end(), power.begin(), power.end());
    fwsim_ = std::make_unique<childproc::Background>("fwsim", args);
    ASSERT_TRUE(fwsim_->WaitForLine("ready", 20000)) << fwsim_->Kill();
    ASSERT_TRUE(sample::WriteBytes(root_.Host("My Documents/drv.bin"), sample::DriverBytes(1024)));
    image_ = sample::ImageBytes(64 * 256);
    ASSERT_TRUE(sample::WriteBytes(root_.Host("My Documents/fw.bin"),
                                   sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}}, image_)));
  }
  // When fwsim_ was started, its output must report "violations: 0" once it ends.
  void TearDown() override {
    if (fwsim_ != nullptr) {
      fwsim_->Signal(SIGTERM);
      const ChildResult served = fwsim_->Finish(20000);
      EXPECT_NE(served.out.find("violations: 0"), std::string::npos) << served;
    }
  }
  // Changes the served terminal's power while it runs. A failed ASSERT here returns from Power
  // only.
  static void Power(const std::vector<std::string>& change) {
    std::vector<std::string> args = {"power"};
    args.insert(args.end(), change.begin(), change.end());
    const ChildResult result = childproc::RunTool("fwsim", args);
    ASSERT_EQ(result.status, 0) << result;
  }
  // Every record of the history file, in file order; a reader warning fails the test without
  // stopping it.
  std::vector<HistoryRecord> History() const {
    std::vector<HistoryRecord> records;
    ReadHistory(
        root_.Host("My Documents/flwright-history.jsonl"),
        [&](const HistoryRecord& r, size_t) {
          records.push_back(r);
          return true;
        },
        [](const std::string& w) { ADD_FAILURE() << w; });
    return records;
  }
  // A run the power gate refused: 75, the reason, nothing erased, the record.
  void ExpectDeferred(const ChildResult& run, const std::string& battery, const std::string& source = "battery",
                      int needs = 30) {
    EXPECT_EQ(run.status, 75) << run;
    const std::string reason = "the battery is " + battery +
                               "; the upgrade needs " + std::to_string(needs) +
                               " %: put the terminal on its charger and run it again; the "
                               "engine was not touched";
    EXPECT_NE(run.err.find("flashwright: " + reason + "\n"), std::string::npos) << run;
    EXPECT_EQ(run.out.find("Erasing"), std::string::npos) << run;
    const std::vector<HistoryRecord> h = History();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back().result, HistoryResult::kDeferred);
    EXPECT_EQ(h.back().exit_status, 75);
    EXPECT_EQ(h.back().reason, reason);
    EXPECT_EQ(h.back().power_start.source, source);
    EXPECT_EQ(h.back().power_end.source, source);
    const std::string results = testsupport::ReadHostFile(root_.Host("My Documents/KPXResults.xml"));
    EXPECT_NE(results.find("<ErrStr>the battery is " + battery + "; the upgrade needs " + std::to_string(needs) + " %</ErrStr>"),
              std::string::npos)
        << results;
  }
  // Puts --console first and the file list last, with any options between them.
  ChildResult Flash(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"--console"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(kSilent);
    return childproc::RunTool("flashwright", args);
  }
  // The write is under way: a progress event past its first blocks.
  static bool AwaitWriting(childproc::Background& run) {
    std::string line;
    while (run.ReadLine(&line, 20000)) {
      const size_t at = line.find("\"block\":");
      if (line.find("\"progress\"") != std::string::npos && at != std::string::npos &&
          std::atoi(line.c_str() + at + 8) >= 16) {
        return true;
      }
    }
    return false;
  }
  void AwaitWarmBoot() { ASSERT_TRUE(fwsim_->WaitForLine("warm boot: the terminal restarts", 20000)); }

  testsupport::TempDeviceRoot root_{false};
  std::unique_ptr<childproc::Background> fwsim_;
  std::vector<uint8_t> image_;
};

TEST_P(FlashwrightPowerTest, ALowBatteryDefersTheUpgradeAndTheChargerLetsItGoOn) {
  Serve({"--battery", "12", "--ac", "off"});
  // 12 % is below the default threshold of 30 %.
  ExpectDeferred(Flash(), "at 12 % on battery power");
  EXPECT_EQ(History().back().power_start.battery, 12u);

  // Interactive: Start, OK to the warning; the refusal is a message box.
  const ChildResult dialog = childproc::RunToolWithInput(
      "flashwright", {"--console", "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin"}, "s\no\no\n");
  EXPECT_EQ(dialog.status, 75) << dialog;
  EXPECT_NE(dialog.out.find("[Flashwright] Warning: the battery is at 12 % on battery power; the upgrade needs 30 %"),
            std::string::npos)
      << dialog;
  EXPECT_EQ(dialog.out.find("Erasing"), std::string::npos) << dialog;

  // On the charger the same battery level no longer defers the upgrade, and the record's start
  // source is "charger".
  Power({"--ac", "on"});
  const ChildResult charged = Flash();
  EXPECT_EQ(charged.status, 0) << charged;
  AwaitWarmBoot();
  EXPECT_EQ(History().back().result, HistoryResult::kOk);
  EXPECT_EQ(History().back().power_start.source, "charger");
}

TEST_P(FlashwrightPowerTest, ABatteryThatCannotBeReadCountsAsLow) {
  Serve({"--battery", "unknown", "--ac", "off"});
  // Its drain is not known either: the upgrade is reckoned at 1 % a minute.
  ExpectDeferred(Flash(), "not readable and the power source is unknown", "unknown", 31);
}

TEST_P(FlashwrightPowerTest, TheThresholdComesFromTheRunOptionOrElseTheRegistry) {
  Serve({"--battery", "20", "--ac", "off"});
  // 20 % is at or above the option's 15 %, so the upgrade runs.
  const ChildResult option = Flash({"--min-battery", "15"});
  EXPECT_EQ(option.status, 0) << option;
  AwaitWarmBoot();

  // The registry's value is the administrator's; 0 turns the gate off.
  plat::Handle key = plat::kNoHandle;
  ASSERT_TRUE(plat::RegistryOpenKey(plat::RootKey::kLocalMachine, L"Software\\Norlith\\Flashwright", true, &key));
  // Closes the key when the test ends.
  plat::UniqueHandle owner(key);
  const uint32_t off = 0;
  // With 0 in the registry and no option, the gate is off and 20 % passes.
  ASSERT_TRUE(plat::RegistrySetValue(key, L"MinBatteryPercent", plat::kRegDword, &off, sizeof(off)));
  const ChildResult registry = Flash();
  EXPECT_EQ(registry.status, 0) << registry;
  AwaitWarmBoot();

  const uint32_t high = 25;
  // 25 in the registry is above the battery's 20 %, so the run is deferred.
  ASSERT_TRUE(plat::RegistrySetValue(key, L"MinBatteryPercent", plat::kRegDword, &high, sizeof(high)));
  const ChildResult refused = Flash();
  EXPECT_EQ(refused.status, 75) << refused;
  EXPECT_NE(refused.err.find("the battery is at 20 % on battery power; the upgrade needs 25 %"), std::string::npos)
      << refused;
}

TEST_P(FlashwrightPowerTest, APowerPulledMidWriteIsRiddenOutOnAFullBattery) {
  Serve({"--battery", "80", "--ac", "on", "--drain", "60"});
  childproc::Background run("flashwright", {"--json", kSilent});
  ASSERT_TRUE(AwaitWriting(run)) << run.Kill();
  // The charger is pulled only once the write is past block 16; the run still succeeds, and the
  // record ends on battery.
  Power({"--ac", "off"});
  const ChildResult done = run.Finish(60000);
  EXPECT_EQ(done.status, 0) << done;
  AwaitWarmBoot();
  EXPECT_EQ(History().back().result, HistoryResult::kOk);
  EXPECT_EQ(History().back().power_end.source, "battery");
}

TEST_P(FlashwrightPowerTest, ATerminalThatDiesMidWriteIsFlashedWholeByTheNextRun) {
  Serve({"--battery", "35", "--ac", "on", "--drain", "20000"});
  // The image is on the engine once: --if-changed would skip it from now on.
  const ChildResult first = Flash();
  ASSERT_EQ(first.status, 0) << first;
  AwaitWarmBoot();
  childproc::Background run("flashwright", {"--json", kSilent});
  ASSERT_TRUE(AwaitWriting(run)) << run.Kill();
  Power({"--ac", "off"});
  const ChildResult died = run.Finish(60000);
  // Finish reports -1 for a child that was ended by a kill rather than exiting with a status.
  EXPECT_EQ(died.status, -1) << "the program did not end as kill -9 ends it: " << died;
  ASSERT_TRUE(fwsim_->WaitForLine("power lost: the battery is empty; every program of the terminal ends", 20000));

  // On its charger again, the terminal starts; --if-changed does not skip
  // an engine whose last flash did not end.
  Power({"--ac", "on"});
  ASSERT_TRUE(fwsim_->WaitForLine("power back: the terminal starts again", 20000));
  const ChildResult next = Flash({"--if-changed"});
  EXPECT_EQ(next.status, 0) << next;
  // rfind at 0 checks that standard error begins with the notice about the last run.
  EXPECT_EQ(next.err.rfind("flashwright: the last run (started ", 0), 0u) << next;
  EXPECT_NE(next.err.find("did not end: the terminal lost power during it; the engine is flashed whole again"),
            std::string::npos)
      << next;
  AwaitWarmBoot();
  const std::vector<HistoryRecord> h = History();
  // The success, the run that lost power, and the flash after it.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1].result, HistoryResult::kInterrupted);
  EXPECT_NE(h[1].reason.find("power lost"), std::string::npos);
  EXPECT_EQ(h[2].result, HistoryResult::kOk);
  // The engine reads its version from its flash: written part-way, it holds
  // no firmware until the image is written whole again.
  EXPECT_NE(h[0].engine.firmware_after, "");
  // firmware_before is empty, so the engine reported no firmware while its flash held only part of
  // the image.
  EXPECT_EQ(h[2].engine.firmware_before, "") << "the engine reported a firmware its flash no longer holds whole";
  EXPECT_EQ(h[2].engine.firmware_after, h[0].engine.firmware_after);
  bool written = false;
  for (const HistoryPhase& phase : h[2].phases) written = written || phase.name == "write";
  EXPECT_TRUE(written) << "the image was not written again";
}

// Names each instance after its family, such as TM7_QA71.
INSTANTIATE_TEST_SUITE_P(Families, FlashwrightPowerTest, ::testing::ValuesIn(kUpgradingFamilies),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
