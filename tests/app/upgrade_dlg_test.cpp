// The main dialog's logic against a scripted terminal front and a recording
// view: start-up and discovery, the upgrade run with its status texts and
// progress, the command gating, the dialog's end and the program's exit
// status.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_protocol.h"
#include "fake_view.h"
#include "test_support.h"
#include "trace_log.h"
#include "console_view.h"
#include "quit_request.h"
#include "upgrade_dlg.h"

namespace {

using testsupport::ReadHostFile;
using testsupport::WriteHostFile;

// A terminal front that answers from a script. Its upgrade sets the
// protocol's block counters as the flash writer does and posts a status
// text for each block.
class FakeFront final : public CTerminalFront {
 public:
  // One record per FlashwrightFirmware call; each file flag tells only whether that request
  // pointer was non-null.
  struct Upgrade {
    std::wstring port;
    uint32_t baud;
    std::wstring engine;
    bool scannerDriver, psocDriver, psocImage, scannerImage;
  };

  // A negative result makes the matching start-up query fail and leaves its output text unwritten,
  // as each `>= 0` check below shows.
  UpgradeResult hwResult = kResultOk, serialResult = kResultOk, typeResult = kResultOk;
  UpgradeResult transportResult = kResultOk, stateResult = kResultOk;
  std::wstring engine = L"QA71";
  std::wstring transport = L"COM2:";
  // 2 is the state start-up accepts; the port-state test sets 3, and its failure reason reads "not
  // 2".
  uint32_t portState = 2;
  std::deque<UpgradeResult> results;  // one per upgrade; none: S_OK
  std::deque<int32_t> totals{10};     // block totals, one per upgrade; the last repeats
  std::function<void()> duringUpgrade;  // runs on the worker in mid-upgrade
  // Kept from the latest upgrade so that duringUpgrade can post extra status texts through the
  // dialog's own callback mid-run.
  StatusCallback callback = nullptr;
  std::vector<Upgrade> upgrades;
  // Counters the tests read: port-name queries, warm boots and releases of the terminal interface.
  int transportAsked = 0, boots = 0, releases = 0;

  UpgradeResult GetHardwareConfiguration(wchar_t* text) override {
    if (hwResult >= 0) std::wcscpy(text, L"HW-CFG 42");
    return hwResult;
  }
  UpgradeResult GetSerialNumber(wchar_t* text) override {
    if (serialResult >= 0) std::wcscpy(text, L"SN-0007");
    return serialResult;
  }
  UpgradeResult DetermineScannerType(int32_t* type, wchar_t* name, uint32_t* size) override {
    // Checks that the dialog presets the type to 254 and offers a 128-character name buffer before
    // asking.
    EXPECT_EQ(*type, 254) << "the type is preset to 254";
    EXPECT_EQ(*size, 128u);
    if (typeResult >= 0) std::wcscpy(name, engine.c_str());
    return typeResult;
  }
  UpgradeResult AcquireScanTransportName(wchar_t* out, uint32_t* size) override {
    ++transportAsked;
    // The dialog must offer a 512-character buffer for the transport name.
    EXPECT_EQ(*size, 512u);
    if (transportResult >= 0) std::wcscpy(out, transport.c_str());
    return transportResult;
  }
  UpgradeResult AcquirePortState(uint32_t* state) override {
    *state = portState;
    return stateResult;
  }
  // Plays the flash writer: one "Erasing" text, then the block total, and for each block its
  // number and a "Writing" text, with duringUpgrade run at block total / 2 (block 5 of 10); then
  // the counter at the total, a version read and "9.9.9" copied into the request's buffer.
  UpgradeResult FlashwrightFirmware(const UpgradeRequest& request) override {
    upgrades.push_back({request.port, request.baud, request.engine, request.scanner_driver != nullptr,
                        request.psoc_driver != nullptr, request.psoc_image != nullptr,
                        request.scanner_image != nullptr});
    StatusCallback cb = request.callback;
    char* version = request.scanner_version;
    callback = cb;
    EXPECT_EQ(*request.scanner_version_len, 256);
    // The front total is popped only while more remain, so the last one repeats: {10, 4} gives 10,
    // then 4 for every later upgrade.
    const int32_t total = totals.front();
    if (totals.size() > 1) totals.pop_front();
    cb("Erasing flash...", 17, 17);
    KpxSetTotalBlocks(total);
    for (int32_t i = 0; i < total; ++i) {
      KpxSetCurrentBlock(i);
      cb("Writing flash...", 17, 17);
      if (i == total / 2 && duringUpgrade) duringUpgrade();
    }
    KpxSetCurrentBlock(total);
    cb("Reading version...", 19, 19);
    std::strcpy(version, "9.9.9");
    // One queued result is used per upgrade; with the queue empty the upgrade succeeds.
    UpgradeResult result = kResultOk;
    if (!results.empty()) {
      result = results.front();
      results.pop_front();
    }
    return result;
  }
  void BootTerminal() override { ++boots; }
  void ReleaseTerminalInterface() override { ++releases; }
};

class UpgradeDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trace log and the protocol's block counters are global, so each test starts by closing
    // the log and zeroing both counters.
    CloseTraceLog();
    KpxSetTotalBlocks(0);
    KpxSetCurrentBlock(0);
    // Creates the one-byte files that the command lines and registry values name, since start-up
    // checks that they exist.
    for (const char* name : {"fw.bin", "drv.bin", "psoc.hex", "psocdrv.bin"}) {
      WriteHostFile(root_.Host(std::string("My Documents/") + name), "x");
    }
  }
  void TearDown() override {
    // A worker may still be running; JoinServing keeps serving the view queue while joining, so a
    // worker blocked on a view call can finish.
    if (dlg_.Worker().joinable()) view_.queue.JoinServing(dlg_.Worker());
    CloseTraceLog();
  }

  // Start-up with a command line (nullptr: none), serving a silent worker.
  void StartUp(const wchar_t* commandLine) {
    // ApplyCommandLine must come before OnInitDialog, which uses the options during start-up.
    if (commandLine != nullptr) dlg_.ApplyCommandLine(commandLine);
    dlg_.OnInitDialog(view_);
    Serve();
  }
  void Serve() {
    // The worker's view calls wait in the view's queue; JoinServing runs them on this thread until
    // the worker ends, so afterwards every change it made is visible.
    if (dlg_.Worker().joinable()) view_.queue.JoinServing(dlg_.Worker());
  }
  // A command as the window delivers it, then the worker it started served.
  bool Command(int id, int code = BN_CLICKED_CODE) {
    // The return tells whether the dialog handled the command itself; false leaves default
    // processing to the window.
    const bool handled = dlg_.OnCommand(id, code);
    Serve();
    return handled;
  }
  void WriteRegistry(const std::string& devicesValues) {
    // Writes a one-key REGEDIT4 file named after front_.engine, so a test must set the engine
    // before calling this.
    WriteHostFile(plat::RegistryFilePath(),
                  "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norlith\\ADCDevices\\" + plat::Narrow(front_.engine) +
                      "]\r\n" + devicesValues + "\r\n");
  }
  std::string Results() {
    // Closing the trace log first makes sure everything logged is in the results file before it is
    // read.
    CloseTraceLog();
    return ReadHostFile(root_.Host("My Documents/KPXResults.xml"));
  }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const FakeView::Box& b : view_.boxes) texts.push_back(b.text);
    return texts;
  }
  std::string Status() const {
    // find, unlike operator[], leaves the map untouched and yields "" when the status was never
    // set.
    auto it = view_.texts.find(IDC_STATUS);
    return it == view_.texts.end() ? "" : plat::Narrow(it->second);
  }
  int Count(const std::string& call) const {
    // Counts exact matches among the view's recorded calls, such as "font 1005 Arial 15 700".
    return static_cast<int>(std::count(view_.calls.begin(), view_.calls.end(), call));
  }

  // The leading "s" token is silent mode, in which start-up runs the upgrade itself;
  // kInteractiveLine is the same line without it.
  static constexpr const wchar_t* kFullLine =
      L"s;p2;r115200;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin";
  static constexpr const wchar_t* kInteractiveLine = L"p2;r115200;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin";

  testsupport::TempDeviceRoot root_;
  testsupport::DebugCapture debug_;
  FakeFront front_;
  FakeView view_;
  // Declared after front_, which it is given, and after root_, so both exist when the dialog is
  // built and outlive it.
  CUpgradeDlg dlg_{front_};
};

// ---------------------------------------------------------------------------
// Start-up

TEST_F(UpgradeDlgTest, InteractiveStartUpShowsTheEngineAndWaitsForStart) {
  StartUp(kInteractiveLine);
  EXPECT_TRUE(view_.boxes.empty()) << view_.boxes[0].text;
  EXPECT_EQ(view_.caption, L"Flashwright - QA71");
  EXPECT_EQ(view_.texts[IDC_SCANNER_NAME], L"Internal QA71");
  EXPECT_EQ(view_.texts[IDC_BUTTON_EXIT], L"Exit");
  EXPECT_EQ(view_.texts[IDC_EDIT_FIRMWARE], L"\\My Documents\\fw.bin");
  EXPECT_TRUE(view_.Enabled(IDC_BUTTON_START));
  EXPECT_FALSE(view_.endCode.has_value());
  EXPECT_EQ(Count("font 1005 Arial 15 700"), 1);
  // A range of 0 to 100 with step 1: the bar shows a percentage, not a block count.
  EXPECT_EQ(view_.progressHigh, 100);
  EXPECT_EQ(view_.progressStep, 1);
  EXPECT_TRUE(front_.upgrades.empty());
  EXPECT_EQ(front_.transportAsked, 0) << "a port from the command line is not asked for";
  EXPECT_TRUE(debug_.Contains("OnInitDialog - Caption: Flashwright - QA71\r\n"));
  // Start-up writes the hardware configuration and serial number into the results record.
  const std::string results = Results();
  EXPECT_NE(results.find("HW-CFG 42"), std::string::npos) << results;
  EXPECT_NE(results.find("SN-0007"), std::string::npos) << results;
  EXPECT_EQ(results.find("<ErrStr>"), std::string::npos) << "no co-processor image asked for, none looked for\n"
                                                          << results;
}

// The co-processor check, with the image present and its driver missing
// both in the registry and on the command line: engines without a
// co-processor are never checked, with or without a command line; QA71 is,
// except when the command line names no co-processor image or one that does
// not exist (the check is then skipped without a message).
struct PsocCase {
  // Used as the test's name suffix through PrintTo and the instantiation's name generator.
  const char* name;
  const wchar_t* engine;
  const wchar_t* commandLine;  // nullptr: the files come from the registry
  bool looksAtDriver;          // the missing co-processor driver is looked for
  bool box;                    // the PSOC box is shown and Start disabled
};
// Makes gtest print just the case name instead of dumping the struct's bytes.
void PrintTo(const PsocCase& c, std::ostream* os) { *os << c.name; }

constexpr const wchar_t* kPsocLine =
    L"p2;r115200;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin;g\\My Documents\\psoc.hex;"
    L"f\\My Documents\\gone.bin";

class PsocCheckTest : public UpgradeDlgTest, public ::testing::WithParamInterface<PsocCase> {};

TEST_P(PsocCheckTest, ChecksOnlyEnginesWithACoProcessor) {
  const PsocCase& c = GetParam();
  front_.engine = c.engine;
  // The registry names an existing co-processor image and a missing driver; a case with a null
  // commandLine takes its files from here.
  WriteRegistry(
      "\"FirmwareImage\"=\"\\\\My Documents\\\\fw.bin\"\r\n\"FlashDriver\"=\"\\\\My Documents\\\\drv.bin\"\r\n"
      "\"PsocImage\"=\"\\\\My Documents\\\\psoc.hex\"\r\n\"PsocDriver\"=\"\\\\My Documents\\\\gone.bin\"\r\n");
  StartUp(c.commandLine);
  // The "not found" trace shows whether the driver was looked for at all, apart from whether a box
  // followed.
  EXPECT_EQ(debug_.Contains("\\My Documents\\gone.bin not found"), c.looksAtDriver) << debug_.Text();
  if (c.box) {
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"ERROR Cannot locate PSOC driver. Contact admin.  Must exit."});
    EXPECT_FALSE(view_.Enabled(IDC_BUTTON_START));
  } else {
    EXPECT_TRUE(view_.boxes.empty()) << view_.boxes[0].text;
    EXPECT_TRUE(view_.Enabled(IDC_BUTTON_START));
  }
  // Every case, even one with the box, reaches the caption, so start-up went past the scanner
  // checks.
  EXPECT_EQ(view_.caption, L"Flashwright - " + std::wstring(c.engine)) << "the scanner checks passed";
  EXPECT_FALSE(view_.endCode.has_value());
}

// The last lambda names each instantiated test after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Engines, PsocCheckTest,
    ::testing::Values(
        PsocCase{"QF27WithCommandLine", L"QF27", kPsocLine, false, false},
        PsocCase{"QF27FromRegistry", L"QF27", nullptr, false, false},
        PsocCase{"QE86WithCommandLine", L"QE86", kPsocLine, false, false},
        PsocCase{"QE86FromRegistry", L"QE86", nullptr, false, false},
        PsocCase{"QA71WithCommandLine", L"QA71", kPsocLine, true, true},
        PsocCase{"QA71FromRegistry", L"QA71", nullptr, true, true},
        PsocCase{"QA71CommandLineWithoutImageToken", L"QA71",
                 L"p2;r115200;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin;f\\My Documents\\gone.bin", false,
                 false},
        PsocCase{"QA71CommandLineImageMissing", L"QA71",
                 L"p2;r115200;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin;g\\My Documents\\nothere.hex;"
                 L"f\\My Documents\\gone.bin",
                 false, false}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(UpgradeDlgTest, CommandLineWithoutCoProcessorImageShowsNoMessage) {
  StartUp(kInteractiveLine);
  EXPECT_TRUE(view_.boxes.empty());
  EXPECT_TRUE(view_.Enabled(IDC_BUTTON_START));
}

TEST_F(UpgradeDlgTest, MissingCoProcessorDriverFromTheRegistryDisablesStart) {
  WriteRegistry(
      "\"FirmwareImage\"=\"\\\\My Documents\\\\fw.bin\"\r\n\"FlashDriver\"=\"\\\\My Documents\\\\drv.bin\"\r\n"
      "\"PsocImage\"=\"\\\\My Documents\\\\psoc.hex\"\r\n\"PsocDriver\"=\"\\\\My Documents\\\\nothere.bin\"\r\n");
  StartUp(nullptr);
  // The registry names a co-processor driver that does not exist; the box is shown but start-up
  // keeps the dialog open.
  ASSERT_EQ(BoxTexts(), std::vector<std::string>{"ERROR Cannot locate PSOC driver. Contact admin.  Must exit."});
  EXPECT_EQ(view_.boxes[0].icon, BoxIcon::kError);
  EXPECT_FALSE(view_.Enabled(IDC_BUTTON_START));
  EXPECT_FALSE(view_.endCode.has_value()) << "the scanner checks then decide; the dialog stays";
  EXPECT_EQ(view_.texts[IDC_EDIT_FIRMWARE], L"\\My Documents\\fw.bin") << "filled from the registry";
  // rfind(prefix, 0) == 0 checks that FailureReason begins with the prefix; what follows the host
  // path is not compared.
  EXPECT_EQ(dlg_.FailureReason().rfind("the co-processor driver \\My Documents\\nothere.bin that the registry names "
                                       "for the engine QA71 does not exist (" + root_.Host("My Documents/nothere.bin"),
                                       0),
            0u)
      << dlg_.FailureReason();
}

TEST_F(UpgradeDlgTest, MissingScannerImageOnTheCommandLineEndsTheDialog) {
  // A missing scanner image on the command line gives two boxes, ends the dialog with a failure
  // and releases the terminal interface once.
  StartUp(L"p2;r115200;b\\My Documents\\nothere.bin;a\\My Documents\\drv.bin");
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"ERROR Cannot locate Blackfin driver. Contact admin.  Must exit.",
                                                  "Cannot setup scanner transport.  Must exit"}));
  EXPECT_EQ(view_.endCode, kEndCodeFailure);
  EXPECT_EQ(front_.releases, 1);
  // ExitStatusFor turns the way the dialog ended into the program's exit status.
  EXPECT_EQ(ExitStatusFor(dlg_), kExitFailure);
  const std::string results = Results();
  EXPECT_NE(results.find("\\My Documents\\nothere.bin not found"), std::string::npos) << results;
  EXPECT_NE(results.find("Cannot setup scanner transport.  Must exit"), std::string::npos) << results;
  EXPECT_EQ(dlg_.FailureReason(), "the firmware image \\My Documents\\nothere.bin does not exist (" +
                                      root_.Host("My Documents/nothere.bin") +
                                      "): give an existing file with b<path>; nothing was changed");
}

TEST_F(UpgradeDlgTest, MissingFirmwareInTheRegistryNamesTheFirmware) {
  // FirmwareImage is missing from the key while the other three values are present.
  WriteRegistry("\"FlashDriver\"=\"\\\\My Documents\\\\drv.bin\"\r\n\"PsocImage\"=\"\\\\My Documents\\\\psoc.hex\"\r\n"
                "\"PsocDriver\"=\"\\\\My Documents\\\\psocdrv.bin\"\r\n");
  StartUp(nullptr);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"ERROR Cannot locate Blackfin firmware. Contact admin.  Must exit.",
                                                  "Cannot setup scanner transport.  Must exit"}));
  EXPECT_EQ(view_.endCode, kEndCodeFailure);
  EXPECT_EQ(dlg_.FailureReason(),
            "the registry names no firmware image for the engine QA71 (HKEY_LOCAL_MACHINE\\Software\\Norlith\\"
            "ADCDevices\\QA71, value FirmwareImage): register it, or give the files on the command line; nothing was "
            "changed");
}

TEST_F(UpgradeDlgTest, UndeterminedEngineEndsTheDialog) {
  // When the engine type cannot be determined, no engine is ever known, so the caption is never
  // set.
  front_.typeResult = kResultFail;
  StartUp(kInteractiveLine);
  ASSERT_EQ(BoxTexts(), std::vector<std::string>{"Cannot determine or invalid scanner.  Must exit"});
  EXPECT_EQ(view_.boxes[0].icon, BoxIcon::kWarning);
  EXPECT_TRUE(view_.boxes[0].foregroundTopmost);
  EXPECT_EQ(view_.endCode, kEndCodeFailure);
  EXPECT_TRUE(view_.caption.empty());
  EXPECT_EQ(dlg_.FailureReason().rfind("no scan engine found: ", 0), 0u) << dlg_.FailureReason();
}

// QB32 has no row in the engine catalogue: without a rate, start-up stops at
// the link settings. Interactive: silently, the dialog as laid out. Silent:
// nobody would close that dialog, so the run ends as a transport failure.
TEST_F(UpgradeDlgTest, Qb32WithoutRateStopsAtTheLinkSettings) {
  front_.engine = L"QB32";
  StartUp(L"p5;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin");
  EXPECT_TRUE(view_.boxes.empty());
  EXPECT_TRUE(view_.caption.empty());
  // Start-up stopped before filling in the file fields, so the firmware field stays empty.
  EXPECT_TRUE(view_.texts[IDC_EDIT_FIRMWARE].empty());
  EXPECT_FALSE(view_.endCode.has_value());
  EXPECT_TRUE(view_.Enabled(IDC_BUTTON_START));
}

TEST_F(UpgradeDlgTest, Qb32WithoutRateInSilentModeEndsWithAFailure) {
  front_.engine = L"QB32";
  StartUp(L"s;p5;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin");
  EXPECT_TRUE(view_.boxes.empty());
  EXPECT_EQ(view_.endCode, kEndCodeFailure);
  EXPECT_EQ(ExitStatusFor(dlg_), kExitFailure);
  EXPECT_TRUE(front_.upgrades.empty());
  const std::string results = Results();
  EXPECT_NE(results.find("Cannot setup scanner transport.  Must exit"), std::string::npos) << results;
  EXPECT_EQ(dlg_.FailureReason(),
            "no serial rate or port is known for the engine QB32: give them with r<rate> and p<n>; nothing was "
            "changed");
}

TEST_F(UpgradeDlgTest, Qb32WithARegistryPortGoesOnWithRateZero) {
  front_.engine = L"QB32";
  // With no port or rate on the command line, the port comes from the registry's port entry for
  // QB32 and the rate stays 0.
  WriteHostFile(plat::RegistryFilePath(),
                "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norlith\\ADCPorts\\1\\Devices]\r\n\"QB32\"=\"COM5:\"\r\n");
  StartUp(L"b\\My Documents\\fw.bin;a\\My Documents\\drv.bin");
  EXPECT_EQ(view_.caption, L"Flashwright - QB32");
  EXPECT_EQ(std::wstring(dlg_.Options().port), L"COM5:");
  EXPECT_EQ(dlg_.Options().baud, 0u);
  EXPECT_FALSE(view_.endCode.has_value());
}

TEST_F(UpgradeDlgTest, FailedSerialNumberIsRecordedInItsPlace) {
  // Both queries fail; start-up goes on, and the results record holds an error text in place of
  // each value.
  front_.serialResult = kResultFail;
  front_.hwResult = kResultFail;
  StartUp(kInteractiveLine);
  EXPECT_FALSE(view_.endCode.has_value()) << "neither failure stops start-up";
  const std::string results = Results();
  EXPECT_NE(results.find("<Serial_Num>ERROR acquiring Serial Num"), std::string::npos) << results;
  EXPECT_NE(results.find("<ErrStr>ERROR acquiring Hw Cfg string"), std::string::npos) << results;
}

TEST_F(UpgradeDlgTest, PortStateNotInUseEndsTheDialog) {
  // 3 is not the accepted state; the empty port value in the registry makes the dialog ask the
  // adapter for the transport.
  front_.portState = 3;
  WriteHostFile(plat::RegistryFilePath(),
                "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norlith\\ADCPorts\\1\\Devices]\r\n\"QA71\"=\"\"\r\n");
  StartUp(L"r115200;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin");
  EXPECT_EQ(front_.transportAsked, 1) << "an empty port value leaves the port to the adapter";
  EXPECT_EQ(BoxTexts(),
            (std::vector<std::string>{"ERROR port state", "Cannot setup scanner transport.  Must exit"}));
  EXPECT_EQ(view_.endCode, kEndCodeFailure);
  const std::string results = Results();
  EXPECT_NE(results.find("ERROR port state.  state: 3"), std::string::npos) << results;
  EXPECT_NE(dlg_.FailureReason().find("does not hold the port"), std::string::npos) << dlg_.FailureReason();
  EXPECT_NE(dlg_.FailureReason().find("(port state 3, not 2)"), std::string::npos) << dlg_.FailureReason();
}

TEST_F(UpgradeDlgTest, SilentStartUpWithAllFilesUpgradesWithoutABox) {
  // In silent mode the upgrade runs during start-up; no co-processor file is named, so those
  // request pointers stay null.
  StartUp(kFullLine);
  EXPECT_TRUE(view_.boxes.empty());
  ASSERT_EQ(front_.upgrades.size(), 1u);
  const FakeFront::Upgrade& u = front_.upgrades[0];
  EXPECT_EQ(u.port, L"COM2:");
  EXPECT_EQ(u.baud, 115200u);
  EXPECT_EQ(u.engine, L"QA71");
  EXPECT_TRUE(u.scannerDriver && u.scannerImage);
  EXPECT_FALSE(u.psocDriver || u.psocImage);
  EXPECT_EQ(front_.boots, 1);
  EXPECT_TRUE(debug_.Contains("Silent mode: Warm booting\r\n"));
  EXPECT_EQ(view_.endCode, kEndCodeWarmBoot) << "a warm boot that returns ends the program";
  EXPECT_EQ(ExitStatusFor(dlg_), kExitSuccess);
  // The fake view records any call that did not come through its own thread.
  EXPECT_FALSE(view_.offThreadCall) << "every worker change went through the view's thread";
}

// ---------------------------------------------------------------------------
// The run

TEST_F(UpgradeDlgTest, CancelledCautionLeavesTheDialogUnchanged) {
  StartUp(kInteractiveLine);
  // The caution box is answered with Cancel, so no upgrade starts and no file check runs.
  view_.boxAnswers = {BoxAnswer::kCancel};
  debug_.Clear();
  EXPECT_TRUE(Command(IDC_BUTTON_START));
  ASSERT_EQ(view_.boxes.size(), 1u);
  EXPECT_EQ(view_.boxes[0].buttons, BoxButtons::kOkCancel);
  EXPECT_FALSE(view_.boxes[0].foregroundTopmost);
  EXPECT_TRUE(front_.upgrades.empty());
  EXPECT_FALSE(debug_.Contains("Verify existance")) << "no file check after Cancel";
  for (int id : {IDC_BUTTON_START, IDC_BUTTON_EXIT, IDC_BUTTON_BROWSE, IDC_EDIT_FIRMWARE}) {
    EXPECT_TRUE(view_.Enabled(id)) << id;
  }
}

TEST_F(UpgradeDlgTest, InteractiveSuccessOffersTheWarmBoot) {
  StartUp(kInteractiveLine);
  // Answers are consumed in order: OK to the caution box, No to the warm-boot question.
  view_.boxAnswers = {BoxAnswer::kOk, BoxAnswer::kNo};
  Command(IDC_BUTTON_START);
  EXPECT_EQ(BoxTexts().back(), "Warm boot to activate scanner?");
  EXPECT_EQ(Status(), "Download successful.");
  EXPECT_EQ(front_.boots, 0);
  EXPECT_TRUE(debug_.Contains("Exiting application\r\n"));
  EXPECT_EQ(view_.endCode, kEndCodeFailure) << "declining ends the dialog";
  // The exit status still reports the successful upgrade; the end code alone does not decide it.
  EXPECT_EQ(ExitStatusFor(dlg_), kExitSuccess);
  EXPECT_TRUE(view_.Enabled(IDC_BUTTON_START)) << "the worker enables the controls afterwards";
}

// The failure text replaces the earlier one; the board-id status is known by
// its low 16 bits.
TEST_F(UpgradeDlgTest, FailedUpgradesShowTheirOwnText) {
  StartUp(kInteractiveLine);
  struct Case {
    UpgradeResult result;
    const char* text;
  };
  // 0x80070003 is not kBoardIdStatus, yet it counts as a board-id failure through its low 16 bits.
  const Case cases[] = {{kBoardIdStatus, "BOARD ID ERROR!"},
                        {kResultFail, "DOWNLOAD ERROR!"},
                        {static_cast<UpgradeResult>(0x80070003u), "BOARD ID ERROR!"},
                        {kResultNotImpl, "DOWNLOAD ERROR!"}};
  for (const Case& c : cases) {
    // One result per run; the dialog stays open after each failure, so Start can be pressed again.
    front_.results = {c.result};
    Command(IDC_BUTTON_START);
    EXPECT_EQ(Status(), c.text) << std::hex << c.result;
    EXPECT_FALSE(view_.endCode.has_value());
  }
  EXPECT_EQ(front_.upgrades.size(), 4u);
  EXPECT_EQ(front_.boots, 0);
  // Closed now, the run tells its script that the last upgrade failed, and
  // why; a run closed without trying tells it apart (kExitClosed).
  EXPECT_EQ(ExitStatusFor(dlg_), kExitFailure);
  // The reason quotes the status of the last run, here kResultNotImpl's 0x80004001.
  EXPECT_EQ(dlg_.FailureReason(), "the upgrade failed (status 0x80004001); the trace log tells where");
}

TEST_F(UpgradeDlgTest, SilentFailureEndsWithTheDocumentedStatus) {
  struct Case {
    UpgradeResult result;
    int exit;
  };
  // A board-id failure has an exit status of its own; any other failure gives kExitFailure.
  for (const Case& c : {Case{kBoardIdStatus, kExitBoardId}, Case{kResultFail, kExitFailure}}) {
    // A fresh front, view and dialog for each case, because a silent start-up runs its one upgrade
    // and ends the dialog.
    FakeFront front;
    front.results = {c.result};
    FakeView view;
    CUpgradeDlg dlg(front);
    dlg.ApplyCommandLine(kFullLine);
    dlg.OnInitDialog(view);
    view.queue.JoinServing(dlg.Worker());
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_EQ(view.endCode, kEndCodeFailure);
    EXPECT_EQ(front.boots, 0);
    EXPECT_EQ(ExitStatusFor(dlg), c.exit) << std::hex << c.result;
  }
}

// Each upgrade takes its own block total and starts with an empty bar.
TEST_F(UpgradeDlgTest, SecondUpgradeHasItsOwnBar) {
  StartUp(kInteractiveLine);
  // The first upgrade writes 10 blocks and ends at 100; the second writes 4, so its positions are
  // the reset to 0, then 0, 25, 50, 75 for blocks 0 to 3 and 100 at block 4.
  front_.totals = {10, 4};
  front_.results = {kResultFail, kResultFail};
  Command(IDC_BUTTON_START);
  EXPECT_EQ(view_.progressPos, 100);
  view_.calls.clear();
  Command(IDC_BUTTON_START);
  std::vector<int> positions;
  for (const std::string& call : view_.calls) {
    // Only the "pos N" calls are kept, in the order the view received them.
    if (call.rfind("pos ", 0) == 0) positions.push_back(std::stoi(call.substr(4)));
  }
  EXPECT_EQ(positions, (std::vector<int>{0, 0, 25, 50, 75, 100})) << "reset, then the second upgrade's 4 blocks";
}

TEST_F(UpgradeDlgTest, OverlongStatusIsIgnoredAndComposedStatusIsCut) {
  StartUp(kInteractiveLine);
  std::string lastStatus;
  int barBefore = -1, barAfter = -1;
  // Runs at block 5 of 10, in the middle of the first upgrade.
  front_.duringUpgrade = [&] {
    // The bar would move to 90% if the text were taken.
    barBefore = view_.progressPos;
    const int32_t current = KpxGetCurrentBlock();
    // At block 9 of 10 the bar would jump to 90%, so an unchanged bar shows the text was refused
    // outright.
    KpxSetCurrentBlock(9);
    const std::string long129(129, 'x');
    // 129 characters exceed the 128 the callback accepts, so the text is dropped and neither the
    // status nor the bar changes.
    front_.callback(long129.c_str(), 130, 130);
    barAfter = view_.progressPos;
    KpxSetCurrentBlock(current);
    // Read right after the refused text, so it must still be the preceding "Writing flash..."
    // status.
    lastStatus = plat::Narrow(view_.texts[IDC_STATUS]);
    // 128 characters are taken; with the prefix the text is cut to the
    // 127-byte buffer, never within a character.
    std::string accented;
    for (int i = 0; i < 64; ++i) accented += "\xC3\xA9";  // 64 two-byte characters, 128 bytes
    // The 128 bytes are taken; the prefix "Upgrading...\r\n\r\n" is 12 + 4 = 16 bytes, which
    // leaves 111 of the 127, and an odd byte would split a character, so 110 bytes, 55 characters,
    // remain.
    front_.callback(accented.c_str(), 129, 129);
  };
  Command(IDC_BUTTON_START);
  EXPECT_EQ(lastStatus, "Upgrading...\r\n\r\nWriting flash...") << "the 129-character text changed nothing";
  EXPECT_EQ(barAfter, barBefore) << "nor the bar";
  // The last text posted while upgrading is the version read; look at the
  // texts the status had.
  bool sawCut = false;
  for (const std::string& call : view_.calls) {
    // Only the composed status that starts with the prefix and an accented character is checked.
    if (call.rfind("text 1005 Upgrading...\r\n\r\n\xC3\xA9", 0) != 0) continue;
    const std::string text = call.substr(std::strlen("text 1005 "));
    EXPECT_LE(text.size(), 127u);
    // 16 + 110 = 126 bytes, within the 127-byte buffer.
    EXPECT_EQ(text.size(), 16u + 110u) << "55 whole characters after the prefix";
    sawCut = true;
  }
  EXPECT_TRUE(sawCut);
}

// The status is the system's composition byte for byte ("Upgrading..." and
// two line breaks, then the callback's text); the write's time left goes to
// a control of its own, cleared once the upgrade returns.
TEST_F(UpgradeDlgTest, TheStatusStaysTheSystemsTextAndTheTimeLeftHasAPlaceOfItsOwn) {
  StartUp(kInteractiveLine);
  std::vector<std::string> posted;
  front_.duringUpgrade = [&] {
    plat::VirtualClock clock;  // this worker its one participant: a sleep moves it at once
    KpxSetTotalBlocks(100);
    // Blocks 0, 10, ..., 50 one virtual second apart make 10 blocks a second; at block 50 the
    // remaining 50 blocks take 5 seconds, hence "0:05 left".
    for (int block = 0; block <= 50; block += 10) {
      KpxSetCurrentBlock(block);
      posted.push_back("Writing block " + std::to_string(block) + " of 100");
      // Both lengths are 0 here, and the text is still shown.
      front_.callback(posted.back().c_str(), 0, 0);
      plat::SleepMs(1000);
    }
  };
  Command(IDC_BUTTON_START);
  std::vector<std::string> statuses;
  std::vector<std::string> left;
  for (const std::string& call : view_.calls) {
    const std::string status = "text " + std::to_string(IDC_STATUS) + " ";
    const std::string time = "text " + std::to_string(IDC_TIME_LEFT) + " ";
    // Only the statuses this hook caused are collected; each must be the prefix followed by the
    // posted text, byte for byte.
    if (call.rfind(status + "Upgrading...\r\n\r\nWriting block ", 0) == 0) statuses.push_back(call.substr(status.size()));
    if (call.rfind(time, 0) == 0) left.push_back(call.substr(time.size()));
  }
  std::vector<std::string> expected;
  for (const std::string& text : posted) expected.push_back("Upgrading...\r\n\r\n" + text);
  EXPECT_EQ(statuses, expected);
  // 10 blocks a second from block 0: at block 50, 50 blocks to go take 5 s.
  ASSERT_FALSE(left.empty());
  EXPECT_NE(std::find(left.begin(), left.end(), "0:05 left"), left.end()) << ::testing::PrintToString(left);
  EXPECT_EQ(left.back(), "") << "cleared once the upgrade returned";
}

TEST_F(UpgradeDlgTest, CommandsAreDroppedWhileAnUpgradeRuns) {
  StartUp(kInteractiveLine);
  std::vector<bool> handled;
  std::vector<bool> enabled;
  front_.duringUpgrade = [&] {
    // Runs on the view's thread while the worker waits, so the commands arrive as the window would
    // deliver them mid-upgrade.
    view_.RunOnViewThread([&] {
      for (int id : {IDC_BUTTON_EXIT, IDC_BUTTON_START, IDC_BUTTON_BROWSE, IDC_EDIT_FIRMWARE}) {
        enabled.push_back(view_.Enabled(id));
      }
      for (int id : {IDC_BUTTON_EXIT, IDCANCEL_COMMAND, IDOK_COMMAND, IDC_BUTTON_START}) {
        // Each command is reported as handled, meaning it was dropped with a "- Upgrade in
        // process" trace instead of being acted on.
        handled.push_back(dlg_.OnCommand(id, BN_CLICKED_CODE));
      }
    });
  };
  view_.boxAnswers = {BoxAnswer::kOk, BoxAnswer::kNo};
  Command(IDC_BUTTON_START);
  EXPECT_EQ(enabled, std::vector<bool>(4, false)) << "the controls are disabled while the upgrade runs";
  EXPECT_EQ(handled, std::vector<bool>(4, true));
  // One trace for each of the four dropped commands.
  EXPECT_EQ(debug_.Count("- Upgrade in process\r\n"), 4);
  EXPECT_FALSE(debug_.Contains("OnButtonCancel")) << "Exit never reached its handler";
  EXPECT_EQ(front_.upgrades.size(), 1u);
  EXPECT_FALSE(view_.closeRequested);
  EXPECT_EQ(BoxTexts().size(), 2u) << "caution and warm boot only";
}

TEST_F(UpgradeDlgTest, OkCommandNeverClosesAndCancelGetsDefaultProcessing) {
  StartUp(kInteractiveLine);
  // OK is handled without closing, Cancel is left to the window's default processing, and an edit
  // change is handled.
  EXPECT_TRUE(Command(IDOK_COMMAND));
  EXPECT_TRUE(debug_.Contains("OnCmdMsg(id:0x1,code:0x0) - Upgrade NOT in progess\r\n"));
  EXPECT_TRUE(debug_.Contains("OnCommand(id:0x1,msg:0x0\r\n"));
  EXPECT_FALSE(Command(IDCANCEL_COMMAND)) << "the window ends the dialog itself";
  EXPECT_TRUE(Command(IDC_EDIT_FIRMWARE, EN_CHANGE_CODE));
  EXPECT_FALSE(view_.endCode.has_value());
}

TEST_F(UpgradeDlgTest, ExitAsksAndClosesOnYes) {
  StartUp(kInteractiveLine);
  // Each Exit press asks the same question; only Yes requests the close.
  view_.boxAnswers = {BoxAnswer::kNo};
  Command(IDC_BUTTON_EXIT);
  EXPECT_FALSE(view_.closeRequested);
  EXPECT_TRUE(view_.Enabled(IDC_BUTTON_START));
  EXPECT_TRUE(view_.Enabled(IDC_EDIT_FIRMWARE));
  view_.boxAnswers = {BoxAnswer::kYes};
  Command(IDC_BUTTON_EXIT);
  EXPECT_TRUE(view_.closeRequested);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>(2, "Would you like to close the upgrade utility?"));
  EXPECT_TRUE(debug_.Contains("We can close.  No operation in progress\r\n"));
  // The dialog was closed without an upgrade attempted, which has its own exit status.
  EXPECT_EQ(ExitStatusFor(dlg_), kExitClosed);
}

// A path shorter than 4 characters reaches the upgrade as absent, even when
// the file exists; 4 characters are passed.
TEST_F(UpgradeDlgTest, ShortPathIsPassedAsAbsent) {
  // As "\ab" the path is 3 characters and as "\abc" it is 4, both files existing under the device
  // root.
  WriteHostFile(root_.Host("ab"), "x");
  WriteHostFile(root_.Host("abc"), "x");
  StartUp(kInteractiveLine);
  struct Case {
    const wchar_t* image;
    bool passed;
  };
  for (const Case& c : {Case{L"\\ab", false}, Case{L"\\abc", true}}) {
    // The edit field is set after start-up; Start reads the image path from it.
    view_.texts[IDC_EDIT_FIRMWARE] = c.image;
    view_.boxAnswers = {BoxAnswer::kOk, BoxAnswer::kNo};
    front_.upgrades.clear();
    Command(IDC_BUTTON_START);
    ASSERT_EQ(front_.upgrades.size(), 1u) << plat::Narrow(c.image);
    EXPECT_EQ(front_.upgrades[0].scannerImage, c.passed) << plat::Narrow(c.image);
    // The driver comes from the command line and is passed in both cases.
    EXPECT_TRUE(front_.upgrades[0].scannerDriver);
  }
}

TEST_F(UpgradeDlgTest, NoFirmwareFileAtStart) {
  StartUp(kInteractiveLine);
  // A file that does not exist; Start checks the field before any worker runs and leaves the
  // controls enabled.
  view_.texts[IDC_EDIT_FIRMWARE] = L"\\My Documents\\moved.bin";
  Command(IDC_BUTTON_START);
  EXPECT_EQ(BoxTexts().back(), "Must specify a correct firmware file(s).");
  EXPECT_TRUE(front_.upgrades.empty());
  EXPECT_TRUE(view_.Enabled(IDC_BUTTON_START));
}

TEST_F(UpgradeDlgTest, WorkerThatCannotStart) {
  StartUp(kInteractiveLine);
  // Makes the next worker start fail; the box asks Yes or No, but the dialog stays open.
  dlg_.FailNextThreadStartForTest();
  Command(IDC_BUTTON_START);
  ASSERT_EQ(BoxTexts(), std::vector<std::string>{"Cannot start upgrade. See Admin"});
  EXPECT_EQ(view_.boxes[0].buttons, BoxButtons::kYesNo);
  EXPECT_FALSE(view_.endCode.has_value());
}

// A silent run has nobody to ask: a worker that cannot start, or firmware
// files that went away between the start-up's check and the worker's, end
// the dialog with a failure recorded, without a box and without an upgrade.
TEST_F(UpgradeDlgTest, SilentRunThatCannotUpgradeEndsWithAFailure) {
  struct Case {
    const char* name;
    bool workerFails;
    const char* recorded;
  };
  const Case cases[] = {{"WorkerCannotStart", true, "Cannot start upgrade. See Admin"},
                        {"FilesGone", false, "Must specify a correct firmware file(s)."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files are rewritten for each case, because the FilesGone case removes fw.bin.
    for (const char* name : {"fw.bin", "drv.bin"}) WriteHostFile(root_.Host(std::string("My Documents/") + name), "x");
    FakeFront front;
    FakeView view;
    CUpgradeDlg dlg(front);
    if (c.workerFails) dlg.FailNextThreadStartForTest();
    dlg.ApplyCommandLine(kFullLine);
    dlg.OnInitDialog(view);  // the worker waits for its first view call
    // Removed after start-up's check but before the worker's first view call is served, so only
    // the worker's own check sees it gone.
    if (!c.workerFails) std::filesystem::remove(root_.Host("My Documents/fw.bin"));
    if (dlg.Worker().joinable()) view.queue.JoinServing(dlg.Worker());
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_TRUE(front.upgrades.empty());
    EXPECT_EQ(view.endCode, kEndCodeFailure);
    EXPECT_EQ(ExitStatusFor(dlg), kExitFailure);
    const std::string results = Results();
    // The recorded reason lands in the results record's ErrStr element.
    EXPECT_NE(results.find(std::string("<ErrStr>") + c.recorded + "</ErrStr>"), std::string::npos) << results;
  }
}

// A quit request (a signal) in an interactive run: no box waits on anybody
// (the one that would is answered with its safe default without being
// shown); the worker's last view call ends the dialog unless the worker
// ended it, without a trace that would replace the closed results record;
// with no worker, the window's report of the request closes the dialog
// through its close request, once.
struct QuitCase {
  const char* name;
  bool start;                             // Start is pressed
  bool beforeStart;                       // else in mid-upgrade
  std::deque<UpgradeResult> results;      // of the upgrade
  std::vector<std::string> boxes;
  std::optional<int> endCode;
  // Counted through the view's "close" calls, which must be exactly one even though the request is
  // reported twice.
  bool closeRequested;                    // by the window's report of the request
  int exitStatus;
  // The number of FlashwrightFirmware calls the run made.
  size_t upgrades;
};
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class QuitRequestTest : public UpgradeDlgTest, public ::testing::WithParamInterface<QuitCase> {
 protected:
  // The quit request is global; it is cleared after the base TearDown has joined the worker, so no
  // later test starts with it set.
  void TearDown() override {
    UpgradeDlgTest::TearDown();
    ResetQuitRequestForTest();
  }
};

constexpr const char kCautionText[] =
    "This upgrade can take several minutes.\r\n\r\nMake sure the computer battery is fully charged or computer is "
    "powered\r\n\r\nCAUTION: Do not interrupt the upgrade.";

TEST_P(QuitRequestTest, EndsTheDialogWithoutWaitingOnAnybody) {
  const QuitCase& c = GetParam();
  StartUp(kInteractiveLine);
  front_.results = c.results;
  // From mid-upgrade, requests the quit and writes the record the protocol would leave.
  front_.duringUpgrade = [] {
    RequestQuit(SIGINT);
    // What the protocol records when the flash stops on the request.
    LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "stopped at block 5");
  };
  // With beforeStart and no Start (the Idle case), no worker ever runs and only the window's
  // report can close the dialog.
  if (c.beforeStart) RequestQuit(SIGINT);
  if (c.start) Command(IDC_BUTTON_START);
  // The window reports the request (twice: it may see it more than once).
  dlg_.OnQuitRequested();
  dlg_.OnQuitRequested();
  EXPECT_EQ(BoxTexts(), c.boxes);
  EXPECT_EQ(front_.upgrades.size(), c.upgrades);
  EXPECT_EQ(view_.endCode, c.endCode);
  EXPECT_EQ(Count("close"), c.closeRequested ? 1 : 0);
  EXPECT_EQ(front_.boots, 0) << "the warm boot is declined";
  EXPECT_EQ(ExitStatusFor(dlg_), c.exitStatus);
  if (c.upgrades != 0) {
    // Read without closing the trace log first, so this is what the dialog itself left in the
    // file.
    const std::string results = ReadHostFile(root_.Host("My Documents/KPXResults.xml"));
    EXPECT_NE(results.find("<ErrStr>stopped at block 5</ErrStr>\r\n</KPX_Results>"), std::string::npos)
        << "the closed record stays: " << results;
  }
}

// Idle closes once through the window's report; BeforeStart shows no box and ends with
// IDCANCEL_COMMAND; a quit in mid-upgrade shows the caution box already answered before it and
// ends by the run's outcome.
INSTANTIATE_TEST_SUITE_P(
    Signals, QuitRequestTest,
    ::testing::Values(
        QuitCase{"Idle", false, true, {}, {}, std::nullopt, true, kExitClosed, 0},
        QuitCase{"BeforeStart", true, true, {}, {}, IDCANCEL_COMMAND, false, kExitClosed, 0},
        QuitCase{"UpgradeStops", true, false, {kResultFail}, {kCautionText}, IDCANCEL_COMMAND, false, kExitFailure, 1},
        // The flash was past its last safe point: the success stands, and
        // the warm-boot question is answered No.
        QuitCase{"UpgradeSucceedsAnyway", true, false, {}, {kCautionText}, kEndCodeFailure, false, kExitSuccess, 1}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(UpgradeDlgTest, ExternalStatusMessage) {
  StartUp(kInteractiveLine);
  // Only a '$' message changes the status; the '%' and plain ones below leave "Battery low" in
  // place.
  dlg_.OnCopyData(L"$Battery low");
  EXPECT_EQ(Status(), "Battery low");
  dlg_.OnCopyData(L"%ignored");
  dlg_.OnCopyData(L"plain");
  EXPECT_EQ(Status(), "Battery low");
}

// The console front: commands and answers from the input, the dialog as
// lines (a log) or with a progress bar (a terminal).
struct ConsoleCase {
  const char* name;
  const char* input;
  bool terminal;
  int exitStatus;
  std::vector<std::string> shown;
};
void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class ConsoleFrontTest : public UpgradeDlgTest, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleFrontTest, RunsTheDialogFromTheInput) {
  const ConsoleCase& c = GetParam();
  std::string input = c.input;
  // fmemopen serves the input string as a FILE*; open_memstream gathers the output in a buffer
  // that is complete only after fclose and must then be freed.
  std::FILE* in = fmemopen(input.data(), input.size(), "r");
  char* outText = nullptr;
  size_t outSize = 0;
  std::FILE* out = open_memstream(&outText, &outSize);
  ASSERT_TRUE(in != nullptr && out != nullptr);
  int code = -1;
  // RunModal drives start-up, commands and the worker from the input, and returns only after
  // joining the worker.
  std::thread viewThread([&] {
    CConsoleView view(in, out, c.terminal);
    dlg_.ApplyCommandLine(kInteractiveLine);
    code = view.RunModal(dlg_, dlg_.Worker());
  });
  viewThread.join();
  std::fclose(in);
  std::fclose(out);
  const std::string shown(outText, outSize);
  std::free(outText);
  EXPECT_FALSE(dlg_.Worker().joinable()) << "the worker is joined before the front returns";
  EXPECT_EQ(ExitStatusFor(dlg_), c.exitStatus) << shown;
  for (const std::string& text : c.shown) EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  (void)code;
}

// Input letters answer in order: "s" starts, "o" accepts the caution, "n" or "y" answers the warm
// boot; empty input closes the dialog, and "e" then "y" confirms Exit.
INSTANTIATE_TEST_SUITE_P(
    Runs, ConsoleFrontTest,
    ::testing::Values(
        ConsoleCase{"StartCautionOkWarmBootNo", "s\no\nn\n", false, kExitSuccess,
                    {"Flashwright - QA71", "Scanner: Internal QA71", "[Flashwright] Warning: This upgrade can take",
                     "Progress: 100%", "Download successful.", "Warm boot to activate scanner?"}},
        ConsoleCase{"EndOfInputCloses", "", false, kExitClosed, {"Flashwright - QA71"}},
        ConsoleCase{"ExitConfirmed", "e\ny\n", false, kExitClosed, {"Would you like to close the upgrade utility?"}},
        ConsoleCase{"ProgressBarOnATerminal", "s\no\ny\n", true, kExitSuccess,
                    {"[########################################] 100%", "Download successful."}}),
    [](const auto& c) { return std::string(c.param.name); });

// The capacity counts the terminator: "abcd" with capacity 3 keeps 2 bytes; "ab\xC3\xA9" with 4
// fits 3 bytes, which would split the two-byte character, so it keeps "ab".
TEST(CutAtCharBoundaryTest, DropsAPartialCharacterOnly) {
  struct Case {
    const char* in;
    size_t capacity;
    const char* out;
  };
  const Case cases[] = {
      {"abc", 4, "abc"},
      {"ab\xC3\xA9", 4, "ab"},            // the two-byte character lost its second byte
      {"a\xE2\x82\xAC", 4, "a"},          // three-byte character cut after two
      {"\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // whole
      {"abcd", 3, "ab"},
  };
  for (const Case& c : cases) {
    // A zeroed buffer and strncpy of at most 15 bytes keep every input NUL-terminated.
    char buffer[16] = {};
    std::strncpy(buffer, c.in, sizeof(buffer) - 1);
    CutAtCharBoundary(buffer, c.capacity);
    EXPECT_STREQ(buffer, c.out) << c.in;
  }
}

}  // namespace
