// The flashwright program's two files and its console, as an administrator
// and a user meet them, run against a simulated handheld served by fwsim:
// the trace log holds the last run's lines only and goes on after a failed
// interactive upgrade; the results record keeps that failure and parses as
// XML even after kill -9; a path that is not UTF-8 is named as it is; the
// console tells what a failed flash leaves and keeps its bar within the
// terminal's width; a plain run of a demo terminal upgrades.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "sample_firmware.h"
#include "test_support.h"

namespace {

using childproc::ChildResult;
using testsupport::ReadHostFile;

constexpr const char kFiles[] = "b\\My Documents\\fw.bin;a\\My Documents\\drv.bin";
constexpr const char kFlashLeftErased[] =
    "The engine's flash is erased and partly written; it must be flashed again before use.";

// Why text is not well-formed XML as the record writes it (elements, text
// without markup characters, no declaration, no attributes), or "" when it
// is: one root element, every start tag closed in order, nothing but white
// space outside the root.
std::string XmlFault(const std::string& text) {
  std::vector<std::string> open;
  bool rootSeen = false;
  for (size_t at = 0; at < text.size();) {
    if (text[at] != '<') {
      const size_t next = text.find('<', at);
      const std::string chars = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (chars.find('&') != std::string::npos || chars.find('>') != std::string::npos) return "markup in text";
      if (open.empty() && chars.find_first_not_of(" \t\r\n") != std::string::npos) return "text outside the root";
      if (next == std::string::npos) break;
      at = next;
      continue;
    }
    const size_t end = text.find('>', at);
    if (end == std::string::npos) return "a tag without its end at " + std::to_string(at);
    const bool closing = text[at + 1] == '/';
    const std::string name = text.substr(at + (closing ? 2 : 1), end - at - (closing ? 2 : 1));
    if (name.empty() || name.find_first_of(" \t\r\n</=\"'") != std::string::npos) return "bad tag <" + name + ">";
    if (closing) {
      if (open.empty() || open.back() != name) return "</" + name + "> closes nothing open";
      open.pop_back();
    } else {
      if (open.empty() && rootSeen) return "a second root <" + name + ">";
      rootSeen = true;
      open.push_back(name);
    }
    at = end + 1;
  }
  if (!rootSeen) return "no root element";
  if (!open.empty()) return "<" + open.back() + "> is never closed";
  return "";
}

TEST(FlashwrightRecordsXmlCheck, TellsWellFormedFromBroken) {
  EXPECT_EQ(XmlFault("<KPX_Results>\r\n\t<ErrStr>x</ErrStr>\r\n</KPX_Results>\r\n"), "");
  for (const char* broken : {"<KPX_Results>\r\n\t<ErrStr>x</ErrStr>\r\n", "<KPX_Results>\r\n\t<ErrStr>x</ErrS",
                             "<KPX_Results></KPX_Results>\r\nn, line</KPX_Results>", "", "<a><b></a></b>"}) {
    EXPECT_NE(XmlFault(broken), "") << broken;
  }
}

// A served TM7 terminal with a QA71 engine, and the firmware files of the
// command line kFiles in its "My Documents".
class FlashwrightRecordsTest : public ::testing::Test {
 protected:
  void Serve(bool paced, size_t imageBytes = 64 * 256) {
    std::vector<std::string> args = {"serve", "--profile", "tm7-qa71", "--boot-ms", "50"};
    if (paced) {
      args.push_back("--pace");
      args.push_back("115200");
    }
    fwsim_ = std::make_unique<childproc::Background>("fwsim", args);
    ASSERT_TRUE(fwsim_->WaitForLine("ready", 20000)) << fwsim_->Kill();
    ASSERT_TRUE(sample::WriteBytes(root_.Host("My Documents/drv.bin"), sample::DriverBytes(1024)));
    ASSERT_TRUE(sample::WriteBytes(root_.Host("My Documents/fw.bin"),
                                   sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}},
                                                   sample::ImageBytes(imageBytes))));
  }
  void TearDown() override {
    if (fwsim_ != nullptr) {
      fwsim_->Signal(SIGTERM);
      fwsim_->Finish(20000);
    }
  }
  std::string Log() const { return ReadHostFile(root_.Host("My Documents/flwright.log")); }
  std::string Results() const { return ReadHostFile(root_.Host("My Documents/KPXResults.xml")); }

  testsupport::TempDeviceRoot root_{false};
  std::unique_ptr<childproc::Background> fwsim_;
};

// A successful run writes a long log; a run that stops at its file check
// right after it leaves its own lines only, not the first run's tail.
TEST_F(FlashwrightRecordsTest, ShortRunAfterALongOneLeavesNoTail) {
  Serve(false);
  const ChildResult longRun = childproc::RunTool("flashwright", {"--console", std::string("s;") + kFiles});
  ASSERT_EQ(longRun.status, 0) << longRun;
  ASSERT_TRUE(fwsim_->WaitForLine("warm boot: the terminal restarts", 20000));
  const std::string longLog = Log();
  ASSERT_NE(longLog.find("Silent mode: Warm booting"), std::string::npos) << longLog;

  const ChildResult shortRun =
      childproc::RunTool("flashwright", {"--console", "s;b\\My Documents\\nothere.bin;a\\My Documents\\drv.bin"});
  EXPECT_EQ(shortRun.status, 5) << shortRun;
  const std::string shortLog = Log();
  EXPECT_LT(shortLog.size(), longLog.size());
  EXPECT_EQ(shortLog.find("Warm booting"), std::string::npos) << shortLog;
  EXPECT_EQ(shortLog.find("successful"), std::string::npos) << shortLog;
  EXPECT_NE(shortLog.find("\\My Documents\\nothere.bin not found\r\n"), std::string::npos) << shortLog;
  EXPECT_EQ(XmlFault(Results()), "") << Results();
}

// A failed interactive upgrade closes the log; pressing Exit afterwards
// traces on after the failure, and the record still holds the failure with
// the terminal's hardware configuration and serial number.
TEST_F(FlashwrightRecordsTest, FailedInteractiveUpgradeThenExitKeepsTheFailure) {
  Serve(false, 256 * 1024 + 256);  // an image larger than the engine's flash
  const ChildResult run = childproc::RunToolWithInput("flashwright", {"--console", kFiles}, "s\no\ne\ny\n");
  EXPECT_NE(run.out.find("DOWNLOAD ERROR!"), std::string::npos) << run;
  EXPECT_NE(run.out.find("Would you like to close the upgrade utility?"), std::string::npos) << run;

  const std::string results = Results();
  EXPECT_EQ(XmlFault(results), "") << results;
  for (const char* text : {"<Hw_Cfg>TM7-QA71</Hw_Cfg>", "<Serial_Num>TM7-100001</Serial_Num>",
                           "does not fit the flash of 262144 bytes; nothing was erased</ErrStr>"}) {
    EXPECT_NE(results.find(text), std::string::npos) << text << "\n" << results;
  }
  const std::string log = Log();
  const size_t failure = log.find("does not fit the flash of 262144 bytes; nothing was erased\r\n");
  const size_t exit = log.find("OnButtonCancel\r\n");
  ASSERT_NE(failure, std::string::npos) << log;
  ASSERT_NE(exit, std::string::npos) << log;
  EXPECT_LT(failure, exit) << log;
  EXPECT_LT(log.find("OnInitDialog - Caption: "), failure) << "the log starts with this run's start-up:\n" << log;
}

// kill -9 in the middle of the flash: no CloseTraceLog, no destructor. The
// record still parses, and says how far the upgrade got.
TEST_F(FlashwrightRecordsTest, RunKilledMidUpgradeLeavesAWellFormedRecord) {
  Serve(true);
  childproc::Background run("flashwright", {"--console", std::string("s;") + kFiles});
  ASSERT_TRUE(run.WaitForLine("Progress: 10%", childproc::kChildDeadline_ms)) << run.Kill();
  ASSERT_TRUE(run.Signal(SIGKILL));
  run.Finish(childproc::kChildDeadline_ms);
  const std::string results = Results();
  EXPECT_EQ(XmlFault(results), "") << results;
  EXPECT_NE(results.find("<Flash_Ver>"), std::string::npos) << results;
  EXPECT_EQ(results.find("<Firmware_Ver>"), std::string::npos) << results;
}

// A firmware path holding a byte that is not UTF-8 (a Linux file name may):
// the log and the record name it byte for byte.
TEST_F(FlashwrightRecordsTest, MissingPathThatIsNotUtf8IsNamedAsItIs) {
  Serve(false);
  const std::string path = root_.Host("My Documents/fw\xE9.bin");
  const ChildResult run =
      childproc::RunTool("flashwright", {"--console", "s;b" + path + ";a\\My Documents\\drv.bin"});
  EXPECT_EQ(run.status, 5) << run;
  EXPECT_NE(Log().find(path + " not found\r\n"), std::string::npos) << Log();
  EXPECT_NE(Results().find("<ErrStr>" + path + " not found</ErrStr>"), std::string::npos) << Results();
  EXPECT_EQ(Log().find("%ls"), std::string::npos) << Log();
}

// An interrupted interactive flash: the console follows "DOWNLOAD ERROR!"
// with what it leaves in the engine.
TEST_F(FlashwrightRecordsTest, InterruptedFlashOnTheConsoleSaysWhatItLeaves) {
  Serve(true);
  childproc::Background run("flashwright", {"--console", kFiles}, true);
  ASSERT_TRUE(run.SendInput("s\no\n"));
  ASSERT_TRUE(run.WaitForLine("Progress: 10%", childproc::kChildDeadline_ms)) << run.Kill();
  ASSERT_TRUE(run.Signal(SIGINT));
  ASSERT_TRUE(run.WaitForLine("DOWNLOAD ERROR!", childproc::kChildDeadline_ms)) << run.Kill();
  std::string next;
  ASSERT_TRUE(run.ReadLine(&next, childproc::kChildDeadline_ms));
  EXPECT_EQ(next, kFlashLeftErased);
  run.Finish(childproc::kChildDeadline_ms);
  EXPECT_NE(Results().find("it must be flashed again before use"), std::string::npos) << Results();
}

// On a terminal the bar is redrawn in place within the terminal's width, so
// a narrow terminal never wraps it onto a new line per redraw.
TEST_F(FlashwrightRecordsTest, ProgressBarFitsTheTerminalsWidth) {
  Serve(false);
  struct Case {
    int columns;
    size_t cells;
  };
  for (const Case& c : {Case{40, 32}, Case{120, 40}, Case{12, 4}}) {
    SCOPED_TRACE(c.columns);
    const ChildResult run =
        childproc::RunToolOnTerminal("flashwright", {"--console", std::string("s;") + kFiles}, c.columns);
    ASSERT_EQ(run.status, 0) << run;
    ASSERT_TRUE(fwsim_->WaitForLine("warm boot: the terminal restarts", 20000));
    int bars = 0;
    for (size_t at = run.out.find("\r["); at != std::string::npos; at = run.out.find("\r[", at + 1), ++bars) {
      const size_t end = run.out.find_first_of("\r\n", at + 1);
      const std::string bar = run.out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      EXPECT_LT(bar.size(), static_cast<size_t>(c.columns)) << bar;
      EXPECT_EQ(bar.find(']'), c.cells + 1) << bar;
    }
    EXPECT_GT(bars, 0) << run;
  }
}

// The demo terminal as laid out: a plain flashwright, with no command line,
// finds every file the registry names (the co-processor's included) and
// upgrades when the user presses Start.
TEST_F(FlashwrightRecordsTest, PlainRunOfTheDemoTerminalUpgrades) {
  Serve(false);
  ASSERT_TRUE(sample::WriteBytes(root_.Host("My Documents/QA71drv.bin"), sample::DriverBytes(1024)));
  ASSERT_TRUE(sample::WriteBytes(root_.Host("My Documents/QA71.bin"),
                                 sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}},
                                                 sample::ImageBytes(64 * 256))));
  const ChildResult run = childproc::RunToolWithInput("flashwright", {"--console"}, "s\no\nn\n");
  EXPECT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("Download successful."), std::string::npos) << run;
  EXPECT_EQ(run.out.find("PSOC"), std::string::npos) << run;
  EXPECT_NE(Log().find("\\My Documents\\QA71psoc.bin found"), std::string::npos) << Log();
  // The bar's reset before the upgrade leaves no trace line of its own.
  EXPECT_EQ(Log().find("KpxSetTotalBlocks( 0 )"), std::string::npos) << Log();
}

}  // namespace
