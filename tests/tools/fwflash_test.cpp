// fwflash, run as a child process against a simulated engine on a
// pseudo-terminal linked in as the device root's "COM2:". The child runs on
// the real clock, so every case here ends without a protocol timeout.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "fwflash_fixture.h"
#include "sample_firmware.h"
#include "sim_engine.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using childproc::ChildResult;
using fwflashtest::FwflashTest;
using fwflashtest::RunFwflash;

// --- Successful upgrades -----------------------------------------------------

struct SuccessCase {
  const char* name;
  std::vector<std::string> args;
  int driver_loads;  // one per phase
};
void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class FwflashSuccessTest : public FwflashTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(FwflashSuccessTest, FlashesTheImageAndReportsTheVersion) {
  // No "My Documents" yet: fwflash creates it so the run leaves its trace.
  fs::remove_all(root_.Host("My Documents"));
  StartEngine();

  ChildResult r = RunFwflash(Args(GetParam().args));

  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Created "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Erasing Scanner flash. Please wait..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Firmware version: SIM FW 1.00"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "progress in a log must not redraw lines";

  std::vector<uint8_t> flash = engine_->Flash();
  ASSERT_GE(flash.size(), 3072u);
  EXPECT_TRUE(std::equal(image_.begin(), image_.end(), flash.begin())) << "flash differs from the image";
  EXPECT_TRUE(std::all_of(flash.begin() + 3000, flash.begin() + 3072, [](uint8_t b) { return b == 0xFF; }))
      << "the last block is padded with 0xFF";
  EXPECT_EQ(engine_->DriverStarts(), GetParam().driver_loads);
  EXPECT_TRUE(engine_->DriverRemoved());

  const std::string results = Results();
  EXPECT_NE(results.find("\t<Firmware_Ver>SIM FW 1.00</Firmware_Ver>\r\n"), std::string::npos) << results;
  EXPECT_NE(results.find("</KPX_Results>"), std::string::npos) << "the results record is closed";
  EXPECT_EQ(results.find("ErrStr"), std::string::npos) << results;
  EXPECT_TRUE(testsupport::HostFileExists(root_.Host("My Documents/flwright.log")));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FwflashSuccessTest,
    ::testing::Values(
        // Port and rate from the catalogue; the engine name in lower case.
        SuccessCase{"ScannerOnly", {"--engine", "qa71", "--driver", "{driver}", "--image", "{image}"}, 1},
        SuccessCase{"WithCoprocessor",
                    {"--port", "COM2", "--baud=115200", "--engine", "QA71", "--driver", "{driver}", "--image",
                     "{image}", "--psoc-driver", "{driver}", "--psoc-image", "{image}"},
                    2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(FwflashTest, ShowsAProgressBarOnATerminal) {
  StartEngine();
  ChildResult r = RunFwflash(Args({"--engine", "QA71", "--driver", "{driver}", "--image", "{image}"}), true);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\r["), std::string::npos) << r.out;
  // Eleven full blocks and a last one: a written image ends the bar full.
  // Eleven full blocks and a last one: the bar counts as the plain lines do
  // ("Writing block 10 of 11") and ends full once the image is written.
  EXPECT_NE(r.out.find("100%  block 11 of 11"), std::string::npos) << r.out;
}

// --- Exit statuses -------------------------------------------------------------

struct StatusCase {
  const char* name;
  bool with_base;                    // start from a complete, valid command line
  std::vector<std::string> args;     // appended; a later option replaces an earlier one
  uint8_t autodetect_rsp;            // the engine's answer to the autodetect byte
  int status;
  const char* message;               // in the standard output or error
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class FwflashStatusTest : public FwflashTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(FwflashStatusTest, ExitsWithTheDocumentedStatus) {
  const StatusCase& c = GetParam();
  sim::EngineConfig config;
  config.autodetect_rsp = c.autodetect_rsp;
  StartEngine(config);
  const std::string previous = "<KPX_Results>\r\n\t<Firmware_Ver>previous run</Firmware_Ver>\r\n</KPX_Results>\r\n";
  testsupport::WriteHostFile(root_.Host("My Documents/KPXResults.xml"), previous);

  std::vector<std::string> args;
  if (c.with_base) args = {"--engine", "QA71", "--driver", "{driver}", "--image", "{image}"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ChildResult r = RunFwflash(Args(args));

  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  if (c.status == 64) {
    // Refused before anything happened: no trace, the last run's record intact.
    EXPECT_EQ(Results(), previous);
    EXPECT_FALSE(testsupport::HostFileExists(root_.Host("My Documents/flwright.log")));
    EXPECT_EQ(engine_->AutodetectsReceived(), 0) << "nothing may be sent to the engine";
  } else {
    // The record tells an administrator that the run failed.
    EXPECT_NE(Results().find("\t<ErrStr>fwflash - upgrade failed, result " + std::to_string(c.status)),
              std::string::npos) << Results();
    EXPECT_EQ(Results().find("<Firmware_Ver>"), std::string::npos) << Results();
    EXPECT_EQ(engine_->Erases(), 0) << "nothing may be erased";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FwflashStatusTest,
    ::testing::Values(
        StatusCase{"NoArguments", false, {}, 0x72, 64, "option --engine is required"},
        StatusCase{"UnknownOption", true, {"--speed", "9600"}, 0x72, 64, "unknown option '--speed'"},
        StatusCase{"OptionWithoutValue", true, {"--baud"}, 0x72, 64, "option --baud needs a value"},
        StatusCase{"UnknownEngine", true, {"--engine", "QZ99"}, 0x72, 64, "unknown engine 'QZ99'"},
        StatusCase{"EngineWithoutLinkSettings", true, {"--engine", "QB32"}, 0x72, 64, "no link settings"},
        StatusCase{"UnsupportedBaud", true, {"--baud", "12345"}, 0x72, 64, "--baud: unsupported rate '12345'"},
        StatusCase{"BaudNotANumber", true, {"--baud", "fast"}, 0x72, 64, "--baud: unsupported rate 'fast'"},
        StatusCase{"MissingImage", true, {"--image", "{missing}"}, 0x72, 64, "--image: image file"},
        StatusCase{"EmptyImage", true, {"--image", "{empty}"}, 0x72, 64, "is empty"},
        StatusCase{"DriverTooSmall", true, {"--driver", "{tiny}"}, 0x72, 64, "has 255 bytes"},
        StatusCase{"DriverIsAFolder", true, {"--driver", "/tmp"}, 0x72, 64, "it is a folder"},
        StatusCase{"HalfCoprocessorPair", true, {"--psoc-image", "{image}"}, 0x72, 64, "give both or neither"},
        StatusCase{"PortNotFound", true, {"--port", "COM9"}, 0x72, 64,
                   "--port: there is no port COM9: ("},
        StatusCase{"PortIsAFolder", true, {"--port", "/tmp"}, 0x72, 64, "not a serial port (/tmp is a folder)"},
        StatusCase{"PortIsARegularFile", true, {"--port", "{driver}"}, 0x72, 64, "is a regular file)"},
        StatusCase{"PortIsAFifo", true, {"--port", "{fifo}"}, 0x72, 64, "is a FIFO)"},
        StatusCase{"BoardNotSupported", true, {"--image", "{other_board}"}, 0x72, 2,
                   "the firmware file's board table (scanner type:board id 0x0A00:0x0401) does not list this engine "
                   "(scanner type 0x0A00, board id 0x0400)"},
        StatusCase{"WrongAutodetectAnswer", true, {}, 0x70, 5, "link detection failed"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The sequence reports the last phase's result; a co-processor image the
// engine's board does not take must still fail the run.
TEST_F(FwflashTest, FailsWhenTheCoprocessorPhaseFailsAndTheScannerPhaseSucceeds) {
  StartEngine();
  ChildResult r = RunFwflash(Args({"--engine", "QA71", "--driver", "{driver}", "--image", "{image}",
                                   "--psoc-driver", "{driver}", "--psoc-image", "{other_board}"}));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("co-processor phase did not complete"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Co-processor version"), std::string::npos) << r.out;
  EXPECT_NE(Results().find("\t<ErrStr>fwflash - co-processor phase did not complete</ErrStr>"), std::string::npos)
      << Results();
  EXPECT_EQ(engine_->Erases(), 1) << "only the scanner phase erases";
  std::vector<uint8_t> flash = engine_->Flash();
  EXPECT_TRUE(std::equal(image_.begin(), image_.end(), flash.begin())) << "the scanner image is written";
}

// At 1200 and 2400 baud a 256-byte block takes longer on the line than the
// fixed write timeout: each write is given its bytes' line time on top.
TEST_F(FwflashTest, LowRatesWriteWholeBlocks) {
  StartEngine();
  for (const char* baud : {"1200", "2400"}) {
    SCOPED_TRACE(baud);
    ChildResult r = RunFwflash(Args({"--engine", "QA71", "--baud", baud, "--driver", "{driver}", "--image", "{image}"}));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("Download successful"), std::string::npos) << r.out;
  }
}

TEST_F(FwflashTest, HelpDocumentsEveryOptionAndExitStatus) {
  ChildResult r = RunFwflash({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* text : {"--engine", "--driver", "--image", "--port", "--baud", "--psoc-driver", "--psoc-image",
                           "--all", "--check", "--record", "--logs", "--list", "--info", "--json", "--progress-fd",
                           "--if-changed", "--retry N", "--dry-run", "--history", "--csv", "--since DATE", "--failed",
                           "--history-file FILE",
                           "\n  0 ", "\n  1 ", "\n  2 ", "\n  4 ", "\n  5 ", "\n  64 ", "\n  128+N "}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << "missing: " << text;
  }
}

// A host path is used byte for byte, also with bytes that are not UTF-8.
TEST_F(FwflashTest, OpensAHostPathThatIsNotUtf8) {
  StartEngine();
  const std::string image = Write("fw\xFF\xC3.bin", sample::BinFile({{0x0A00, 0x0400}}, image_));
  const std::string driver = Write("drv\x80.bin", sample::DriverBytes(512));
  ChildResult r = RunFwflash({"--engine", "QA71", "--driver", driver, "--image", image});
  ASSERT_EQ(r.status, 0) << r;
  std::vector<uint8_t> flash = engine_->Flash();
  EXPECT_TRUE(std::equal(image_.begin(), image_.end(), flash.begin())) << "flash differs from the image";
  EXPECT_NE(testsupport::ReadHostFile(root_.Host("My Documents/flwright.log")).find("fw\xFF\xC3.bin"),
            std::string::npos)
      << "the trace names the file as it is";
}

// --- Ports that cannot be used -----------------------------------------------------

TEST_F(FwflashTest, PortInUseIsNamedAsSuch) {
  StartEngine();
  plat::UniqueHandle holder(plat::OpenSerialPort(L"COM2:"));
  ASSERT_TRUE(holder.valid()) << "the test holds the port";
  ChildResult r = RunFwflash(Args({"--engine", "QA71", "--driver", "{driver}", "--image", "{image}"}));
  EXPECT_EQ(r.status, 1) << r;
  // The holder is named: here the test itself.
  std::string self = testsupport::ReadHostFile("/proc/self/comm");
  self.erase(self.find_last_not_of('\n') + 1);
  EXPECT_NE(r.err.find("cannot open port COM2: (" + root_.Host("COM2:") + "): it is in use by another program (" +
                       self + ", process "),
            std::string::npos)
      << r;
  EXPECT_NE(r.err.find(", process " + std::to_string(getpid()) + "); end that program and run again"),
            std::string::npos)
      << r;
  EXPECT_FALSE(testsupport::HostFileExists(root_.Host("My Documents/flwright.log"))) << "nothing was started";
}

TEST_F(FwflashTest, CharacterDeviceThatIsNoTtyIsNotASerialPort) {
  ChildResult r = RunFwflash(Args({"--engine", "QA71", "--driver", "{driver}", "--image", "{image}", "--port",
                                   "/dev/null"}));
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("cannot open port /dev/null: not a serial port"), std::string::npos) << r;
}

TEST_F(FwflashTest, PortWithoutPermissionIsNamedAsSuch) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens every port";
  StartEngine();
  ASSERT_EQ(chmod(engine_->slave_path().c_str(), 0), 0);
  ChildResult r = RunFwflash(Args({"--engine", "QA71", "--driver", "{driver}", "--image", "{image}"}));
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r;
}

// A device root that does not exist is named as such, not as a root
// without the port, and nothing is made in its place.
TEST_F(FwflashTest, AMissingDeviceRootIsNamed) {
  StartEngine();
  const std::string missing = root_.Host("no-such-root");
  setenv("FLASHWRIGHT_ROOT", missing.c_str(), 1);
  const ChildResult defaulted = RunFwflash(Args({"--engine", "QA71", "--driver", "{driver}", "--image", "{image}"}));
  const ChildResult named =
      RunFwflash(Args({"--engine", "QA71", "--port", "COM2", "--driver", "{driver}", "--image", "{image}"}));
  setenv("FLASHWRIGHT_ROOT", root_.path().c_str(), 1);
  const std::string note = "the device root " + missing + " does not exist (set FLASHWRIGHT_ROOT to the bench's "
                           "device root; fwsim root lays one out)";
  EXPECT_EQ(defaulted.status, 64) << defaulted;
  EXPECT_NE(defaulted.err.find("fwflash: no port: " + note), std::string::npos) << defaulted;
  EXPECT_EQ(named.status, 64) << named;
  EXPECT_NE(named.err.find("fwflash: --port: there is no port COM2: (" + missing + "/COM2: does not exist); " + note),
            std::string::npos)
      << named;
  EXPECT_FALSE(fs::exists(missing)) << "nothing was made in its place";
  EXPECT_EQ(engine_->AutodetectsReceived(), 0);
}

// --- Logs that cannot be written -----------------------------------------------------

// A trace log or results record that cannot be written is named with the
// reason before the engine is touched (the warnings come first), the run
// goes on and keeps the upgrade's status, and the closing lines never
// announce the files as written.
struct UnwritableLogsCase {
  const char* name;
  void (*spoil)(const testsupport::TempDeviceRoot& root);
  const char* reason;
};
void PrintTo(const UnwritableLogsCase& c, std::ostream* out) { *out << c.name; }

class FwflashUnwritableLogsTest : public FwflashTest, public ::testing::WithParamInterface<UnwritableLogsCase> {};

TEST_P(FwflashUnwritableLogsTest, AreNamedWithTheReasonBeforeTheEngineIsTouched) {
  const UnwritableLogsCase& c = GetParam();
  if (std::string(c.name) == "ReadOnlyMyDocuments" && geteuid() == 0) {
    GTEST_SKIP() << "the superuser writes into a read-only folder (scripts/unprivileged-tests.sh runs it)";
  }
  c.spoil(root_);
  StartEngine();
  ChildResult r = RunFwflash(Args({"--engine", "QA71", "--driver", "{driver}", "--image", "{image}"}));
  std::error_code ec;
  fs::permissions(root_.Host("My Documents"), fs::perms::owner_all, fs::perm_options::add, ec);
  EXPECT_EQ(r.status, 0) << "the status is the upgrade's: " << r;
  const std::string log = root_.Host("My Documents/flwright.log");
  const std::string record = root_.Host("My Documents/KPXResults.xml");
  EXPECT_NE(r.err.find("fwflash: warning: the trace log " + log + " cannot be written (" + c.reason +
                       "); the run goes on without it\nfwflash: warning: the results record " + record +
                       " cannot be written (" + c.reason + "); the run goes on without it\n"),
            std::string::npos)
      << r;
  EXPECT_EQ(r.err.rfind("fwflash: warning: ", 0), 0u) << "the warnings come first: " << r;
  if (std::string(c.name) == "AFileInTheFoldersPlace") {
    EXPECT_NE(r.err.find(root_.Host("My Documents") + " is a file, not a folder"), std::string::npos) << r;
  }
  EXPECT_EQ(r.out.find("Trace log:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Results record:"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("fwflash: the trace log " + log + " could not be written (" + c.reason + ")"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(engine_->BlocksWritten(), 12) << "the run went on";
}

INSTANTIATE_TEST_SUITE_P(
    Logs, FwflashUnwritableLogsTest,
    ::testing::Values(UnwritableLogsCase{"AFileInTheFoldersPlace",
                                         [](const testsupport::TempDeviceRoot& root) {
                                           fs::remove_all(root.Host("My Documents"));
                                           testsupport::WriteHostFile(root.Host("My Documents"), "not a folder");
                                         },
                                         "no such file or folder"},
                      UnwritableLogsCase{"FoldersInTheirPlace",
                                         [](const testsupport::TempDeviceRoot& root) {
                                           fs::create_directories(root.Host("My Documents/flwright.log"));
                                           fs::create_directories(root.Host("My Documents/KPXResults.xml"));
                                         },
                                         "access denied"},
                      UnwritableLogsCase{"ReadOnlyMyDocuments",
                                         [](const testsupport::TempDeviceRoot& root) {
                                           fs::create_directories(root.Host("My Documents"));
                                           fs::permissions(root.Host("My Documents"),
                                                           fs::perms::owner_read | fs::perms::owner_exec);
                                         },
                                         "access denied"}),
    [](const auto& c) { return std::string(c.param.name); });

// --- Text from the engine -----------------------------------------------------------

TEST_F(FwflashTest, ControlCharactersFromTheEngineAreShownEscaped) {
  // The engine reports the version of the image it was written with.
  files_["{image}"] = Write("esc.bin", sample::BinFile({{0x0A00, 0x0400}}, sample::ImageBytes(2000, "FW\x1b[2J\rX")));
  StartEngine();
  ChildResult r = RunFwflash(Args({"--engine", "QA71", "--driver", "{driver}", "--image", "{image}"}));
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("Firmware version: FW\\x1B[2J\\x0DX"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no escape sequence reaches the terminal";
  EXPECT_NE(Results().find("FW\x1b[2J"), std::string::npos) << "the record keeps the engine's text";
}

// The co-processor phase's outcome comes from the phase, not from its text.
TEST_F(FwflashTest, EmptyCoprocessorVersionIsNoFailure) {
  sim::EngineConfig config;
  config.firmware_version = "";
  StartEngine(config);
  ChildResult r = RunFwflash(Args({"--engine", "QA71", "--driver", "{driver}", "--image", "{image}",
                                   "--psoc-driver", "{driver}", "--psoc-image", "{image}"}));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("Download successful"), std::string::npos) << r.out;
}

// --- Interruption -------------------------------------------------------------------

class FwflashInterruptTest : public FwflashTest {
 protected:
  // A slow line and an image of many blocks, so the signal comes mid-write.
  void StartSlowEngine(int erase_waits = 0, uint32_t pace_baud = 9600) {
    sim::EngineConfig config;
    config.pace_baud = pace_baud;
    config.erase_waits = erase_waits;
    StartEngine(config);
    files_["{image}"] = Write("big.bin", sample::BinFile({{0x0A00, 0x0400}}, sample::ImageBytes(60 * 256)));
  }

  // Starts fwflash in the background and reads its output up to the first
  // line that starts with `line_start`.
  std::unique_ptr<childproc::Background> StartFlashUntil(const std::string& line_start) {
    auto flasher = std::make_unique<childproc::Background>(
        "fwflash",
        Args({"--engine", "QA71", "--driver", "{driver}", "--image", "{image}"}));
    std::string line;
    while (flasher->ReadLine(&line, childproc::kChildDeadline_ms)) {
      if (line.rfind(line_start, 0) == 0) return flasher;
    }
    ADD_FAILURE() << "no line starting with '" << line_start << "': " << flasher->Kill();
    return nullptr;
  }

  std::string TraceLog() const { return testsupport::ReadHostFile(root_.Host("My Documents/flwright.log")); }
};

TEST_F(FwflashInterruptTest, StopsAtTheNextBlockEndsTheDriverAndClosesTheLogs) {
  StartSlowEngine();
  auto flasher = StartFlashUntil("Writing block 0 of 60");
  ASSERT_TRUE(flasher);
  ASSERT_TRUE(flasher->Signal(SIGINT));
  ChildResult r = flasher->Finish(childproc::kChildDeadline_ms);

  EXPECT_EQ(r.status, 130) << r;
  EXPECT_NE(r.out.find("Upgrade INTERRUPTED (Interrupt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("see the errors below"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Writing blocks complete"), std::string::npos) << "a failed write is not complete: " << r.out;
  EXPECT_NE(r.err.find("must be flashed again before use"), std::string::npos) << r.err;

  const std::string results = Results();
  EXPECT_NE(results.find("interrupted at block "), std::string::npos) << results;
  EXPECT_NE(results.find(" of 60: the engine's flash is erased and partly written"), std::string::npos) << results;
  const std::string end_tag = "</KPX_Results>\r\n";
  ASSERT_GE(results.size(), end_tag.size());
  EXPECT_EQ(results.substr(results.size() - end_tag.size()), end_tag) << "the record is well-formed";
  const std::string trace = TraceLog();
  EXPECT_NE(trace.find("fwflash - ERROR: interrupted by signal 2"), std::string::npos) << trace;
  EXPECT_EQ(trace.substr(trace.size() - 2), "\r\n") << "the trace log ends with a whole line";

  engine_->Stop();
  EXPECT_TRUE(engine_->DriverRemoved()) << "the driver is ended, so the next run detects the boot code";
  EXPECT_GT(engine_->BlocksWritten(), 0);
  EXPECT_LT(engine_->BlocksWritten(), 60);
}

TEST_F(FwflashInterruptTest, SecondSignalEndsAtOnceWithTheRecordClosed) {
  // The erase keeps the engine silent for seconds: the first signal waits for it.
  StartSlowEngine(/*erase_waits=*/2);
  auto flasher = StartFlashUntil("Erasing flash for upgrade.");
  ASSERT_TRUE(flasher);
  ASSERT_TRUE(flasher->Signal(SIGINT));
  std::string line;
  ASSERT_TRUE(flasher->Signal(SIGTERM));
  ChildResult r = flasher->Finish(3000);

  EXPECT_EQ(r.status, 128 + SIGTERM) << r;
  EXPECT_NE(r.err.find("interrupted again; ended at once"), std::string::npos) << r.err;
  const std::string results = Results();
  EXPECT_NE(results.find("interrupted again (signal 15)"), std::string::npos) << results;
  EXPECT_NE(results.find("</KPX_Results>"), std::string::npos) << "the record is closed: " << results;
}

// The engine's port goes away under the run (a USB adapter unplugged: the
// line hangs up; or its device node removed): fwflash stops within a second
// with a line that names the port, where it stopped and what that leaves in
// the engine's flash, a failure status and a well-formed results record that
// names the cause. Nothing more is tried on the port.
struct PortGoneCase {
  const char* name;
  int erase_waits;
  const char* pull_at;  // the output line at which the port goes away
  bool remove_link;     // the COM name's link removed (else the far end hangs up)
  std::vector<const char*> reason;  // in the reason line, in this order
};
void PrintTo(const PortGoneCase& c, std::ostream* os) { *os << c.name; }

class FwflashPortGoneTest : public FwflashInterruptTest, public ::testing::WithParamInterface<PortGoneCase> {};

TEST_P(FwflashPortGoneTest, StopsWithinASecondAndSaysWhatTheFlashHolds) {
  const PortGoneCase& c = GetParam();
  StartSlowEngine(c.erase_waits, 38400);
  auto flasher = StartFlashUntil(c.pull_at);
  ASSERT_TRUE(flasher);
  const auto pulled = std::chrono::steady_clock::now();
  if (c.remove_link) {
    ASSERT_EQ(::unlink(plat::HostPath(L"COM2:").c_str()), 0);
  } else {
    engine_->Stop();
  }
  ChildResult r = flasher->Finish(childproc::kChildDeadline_ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pulled);

  EXPECT_LT(took.count(), 1000) << r;
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.out.find("Upgrade FAILED (result "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", port gone, "), std::string::npos) << r.out;
  const std::string line_start = "fwflash: the port COM2: went away (unplugged?) ";
  const size_t at = r.err.find(line_start);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
  size_t from = 0;
  for (const char* part : c.reason) {
    from = line.find(part, from);
    EXPECT_NE(from, std::string::npos) << "'" << part << "' in: " << line;
    if (from == std::string::npos) break;
  }

  const std::string results = Results();
  EXPECT_NE(results.find("<ErrStr>" + line.substr(std::strlen("fwflash: "))), std::string::npos) << results;
  const std::string end_tag = "</KPX_Results>\r\n";
  ASSERT_GE(results.size(), end_tag.size());
  EXPECT_EQ(results.substr(results.size() - end_tag.size()), end_tag) << "the record is well-formed";
  const std::string trace = TraceLog();
  EXPECT_NE(trace.find("transport - ERROR the port went away. win32err: 0x13"), std::string::npos) << trace;
  // Nothing is tried on the port once it is gone: no erase waits, no driver removal.
  const size_t gone = trace.find("transport - ERROR the port went away");
  EXPECT_EQ(trace.find("Waiting for erase to complete", gone), std::string::npos) << trace.substr(gone);
  EXPECT_EQ(trace.find("cmd{0x0,0x12}", gone), std::string::npos) << trace.substr(gone);
}

INSTANTIATE_TEST_SUITE_P(
    Pulls, FwflashPortGoneTest,
    ::testing::Values(
        PortGoneCase{"BeforeTheErase", 0, "The engine answered", false,
                     {"before the erase; ", "the engine's flash was not touched"}},
        PortGoneCase{"DuringTheErase", 2, "Erasing flash for upgrade.", false,
                     {"during the erase; ", "may be partly erased: flash it again"}},
        PortGoneCase{"JustAfterTheErase", 0, "Writing block 0 of 60", false,
                     {"at block ", " of 60; the engine's flash is erased", ": flash it again"}},
        PortGoneCase{"MidWrite", 0, "Writing block 20 of 60", false,
                     {"at block 2", " of 60; the engine's flash is erased and partly written: flash it again"}},
        PortGoneCase{"LinkRemovedMidWrite", 0, "Writing block 20 of 60", true,
                     {"at block 2", " of 60; the engine's flash is erased and partly written: flash it again"}}),
    [](const ::testing::TestParamInfo<PortGoneCase>& param) { return std::string(param.param.name); });

}  // namespace
