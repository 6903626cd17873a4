// fwsim as a technician runs it from a shell: root, engine and serve, their
// options, the COM link a live engine holds, and a device root served by one
// live serve.
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using childproc::ChildResult;
using childproc::RunTool;
using childproc::ToolCase;

// Real-time bounds for the background engine: a few seconds, far beyond what
// a sound engine needs, so that a broken one fails the test instead of
// hanging it.
constexpr int kEngineReady_ms = 5000;
constexpr int kEngineStop_ms = 5000;

// --- fwsim root ----------------------------------------------------------------

class FwsimRootTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(FwsimRootTest, ExitsWithTheDocumentedStatus) {
  const ToolCase& c = GetParam();
  testsupport::TempDeviceRoot root(false);

  ChildResult r = RunTool("fwsim", c.args);

  EXPECT_EQ(r.status, c.status) << r;
  EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r;
  // The whole layout on success; a run that fails changes nothing.
  for (const char* entry : {"My Documents", "Windows", "registry.reg", "Windows/QZTEventLog.dll"}) {
    EXPECT_EQ(fs::exists(root.Host(entry)), c.status == 0) << entry;
  }
  if (c.status != 0) return;

  // Run again: the registry, which may hold settings by now, is kept.
  const std::string registry = root.Host("registry.reg");
  const std::string settings = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n";
  testsupport::WriteHostFile(registry, settings);
  r = RunTool("fwsim", c.args);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(testsupport::ReadHostFile(registry), settings);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FwsimRootTest,
    ::testing::Values(
        ToolCase{"LaysOutTheRoot", {"root"}, 0, "Device root "},
        ToolCase{"UnknownOption", {"root", "--bogus"}, 64, "unknown option '--bogus'"},
        ToolCase{"JoinedValue", {"root", "--libs=/nonexistent"}, 1, "/nonexistent is not a folder"},
        ToolCase{"NoLibraryFolder", {"root", "--libs", "/nonexistent"}, 1, "/nonexistent is not a folder"}),
    testsupport::CaseName());

// --- fwsim engine ----------------------------------------------------------------

struct EngineUsageCase {
  const char* name;
  std::vector<std::string> args;  // after "engine --com COM7:"
  const char* message;            // in the standard error
};
void PrintTo(const EngineUsageCase& c, std::ostream* os) { *os << c.name; }

class FwsimEngineUsageTest : public ::testing::TestWithParam<EngineUsageCase> {};

TEST_P(FwsimEngineUsageTest, ExitsWithoutLinkingAPort) {
  const EngineUsageCase& c = GetParam();
  testsupport::TempDeviceRoot root(false);
  std::vector<std::string> args = {"engine", "--com", "COM7:"};
  args.insert(args.end(), c.args.begin(), c.args.end());

  // An engine that took the options would serve until stopped: bounded.
  const ChildResult r = RunTool("fwsim", args, false, kEngineReady_ms);

  EXPECT_EQ(r.status, 64) << r;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("ready"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(root.path())) << "no COM7: link, nothing else either";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FwsimEngineUsageTest,
    ::testing::Values(EngineUsageCase{"UnknownOption", {"--bogus"}, "unknown option '--bogus'"},
                      EngineUsageCase{"OptionWithoutValue", {"--dump-flash"}, "option --dump-flash needs a value"},
                      EngineUsageCase{"BadNumber", {"--flash-size", "lots"}, "--flash-size: 'lots' is not a number"},
                      EngineUsageCase{"HexPrefixWithoutDigits", {"--flash-size=0x"}, "--flash-size: '0x' is not a"},
                      EngineUsageCase{"UnknownFaultStep", {"--fault", "nowhere:silence"}, "unknown step 'nowhere'"},
                      EngineUsageCase{"FaultWithoutByte", {"--fault=write-done:wrong-byte"},
                                      "--fault: 'write-done:wrong-byte': wrong-byte needs =BYTE"},
                      EngineUsageCase{"EmptyByteOnAFaultWithout", {"--fault=write-done:silence=@2"},
                                      "--fault: 'write-done:silence=@2': silence takes no byte"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A COM name a live engine holds is refused, so a second engine never cuts
// the first one's host off; the engine that exits takes its link with it, and
// a link left behind by an engine that was killed is taken over.
TEST(FwsimEngineLinkTest, AComNameIsHeldByOneLiveEngine) {
  testsupport::TempDeviceRoot root(false);
  const std::string link = root.Host("COM7:");
  const std::vector<std::string> args = {"engine", "--com", "COM7:"};
  childproc::Background first("fwsim", args);
  std::string tty;
  ASSERT_TRUE(first.ReadLine(&tty, kEngineReady_ms)) << first.Kill();
  ASSERT_TRUE(first.WaitForLine("ready", kEngineReady_ms)) << first.Kill();

  const ChildResult second = RunTool("fwsim", args, false, kEngineReady_ms);
  EXPECT_EQ(second.status, 1) << second;
  EXPECT_NE(second.err.find("COM7: is held by a live engine on " + tty), std::string::npos) << second;
  EXPECT_EQ(fs::read_symlink(link).string(), tty) << "the first engine keeps its link";

  ASSERT_TRUE(first.Signal(SIGINT));
  const ChildResult stopped = first.Finish(kEngineStop_ms);
  EXPECT_EQ(stopped.status, 0) << stopped;
  std::error_code ec;
  EXPECT_FALSE(fs::is_symlink(link, ec)) << "the exiting engine removes its link";

  // A link to a tty that is gone (its engine was killed) is no live engine.
  fs::create_symlink("/dev/pts/no-such-tty", link);
  childproc::Background next("fwsim", args);
  ASSERT_TRUE(next.WaitForLine("ready", kEngineReady_ms)) << next.Kill();
  EXPECT_NE(fs::read_symlink(link).string(), "/dev/pts/no-such-tty");
  ASSERT_TRUE(next.Signal(SIGINT));
  EXPECT_EQ(next.Finish(kEngineStop_ms).status, 0);
}

// A fault given on the command line reaches the engine: the same run a test
// sets up in code, reproduced by hand.
TEST(FwsimEngineFaultTest, CommandLineFaultFailsTheFlashAtThatStep) {
  testsupport::TempDeviceRoot root(false);
  ASSERT_EQ(RunTool("fwsim", {"root"}).status, 0);
  const std::string driver = root.Host("drv.bin");
  const std::string image = root.Host("fw.bin");
  ASSERT_EQ(RunTool("fwsample", {"--driver", driver, "--image", image, "--image-size=2000"}).status, 0);
  childproc::Background engine("fwsim", {"engine", "--com=COM2:", "--fault", "write-done:bad-checksum@3",
                                         "--firmware-version-length", "40"});
  ASSERT_TRUE(engine.WaitForLine("ready", kEngineReady_ms)) << engine.Kill();

  ChildResult r = RunTool("fwflash", {"--engine", "QA71", "--driver", driver, "--image", image});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("ERROR -> block: 2"), std::string::npos) << r;

  ASSERT_TRUE(engine.Signal(SIGINT));
  const ChildResult stopped = engine.Finish(kEngineStop_ms);
  EXPECT_NE(stopped.err.find("2 blocks written"), std::string::npos) << stopped;
}



// The tools take decimal or 0x hexadecimal, as their --help says: a leading 0
// is a decimal digit, never an octal prefix.
using testsupport::kNumberCases;
using testsupport::NumberCase;
using testsupport::NumberCaseName;

class FwsimEngineNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(FwsimEngineNumberTest, FlashSizeIsReadAsDocumented) {
  const NumberCase& c = GetParam();
  testsupport::TempDeviceRoot root(false);
  const std::string dump = root.Host("flash-dump.bin");
  childproc::Background engine("fwsim", {"engine", "--com", "COM7:", "--flash-size", c.text, "--dump-flash", dump});
  ASSERT_TRUE(engine.WaitForLine("ready", kEngineReady_ms)) << "the engine did not report ready: " << engine.Kill();
  ASSERT_TRUE(engine.Signal(SIGINT));
  const ChildResult stopped = engine.Finish(kEngineStop_ms);
  EXPECT_EQ(stopped.status, 0) << stopped;
  EXPECT_EQ(testsupport::ReadHostFile(dump).size(), c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, FwsimEngineNumberTest, ::testing::ValuesIn(kNumberCases), NumberCaseName);

}  // namespace

// --- fwsim serve ---------------------------------------------------------------

class FwsimServeTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(FwsimServeTest, RefusesWhatItCannotServe) {
  const ToolCase& c = GetParam();
  testsupport::TempDeviceRoot root(false);
  const ChildResult r = RunTool("fwsim", c.args);
  EXPECT_EQ(r.status, c.status) << r;
  EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r;
  if (c.status != 0) {
    EXPECT_FALSE(fs::exists(root.Host("registry.reg"))) << "a refused run laid the root out";
  }
  if (c.status == 64) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line, no usage: " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FwsimServeTest,
    ::testing::Values(
        ToolCase{"Help", {"serve", "--help"}, 0, "usage: fwsim serve"},
        ToolCase{"ListsProfiles", {"serve", "--list"}, 0, "fallback   NT4100"},
        ToolCase{"UnknownProfile", {"serve", "--profile", "nonesuch"}, 64,
                 "unknown profile 'nonesuch'; the profiles: fallback, tavo, tm7-qa71,"},
        ToolCase{"NearProfile", {"serve", "--profile", "tm7-qa17"}, 64,
                 "unknown profile 'tm7-qa17' (did you mean tm7-qa71?); the profiles: fallback,"},
        ToolCase{"BadBootTime", {"serve", "--boot-ms", "0x10"}, 64, "bad value for --boot-ms"},
        ToolCase{"EmptySerial", {"serve", "--serial", ""}, 64, "option --serial needs a value"},
        ToolCase{"SerialWithALineEnd", {"serve", "--serial", "SN\n1"}, 64, "--serial: a serial number is"},
        ToolCase{"SerialTooLong", {"serve", "--serial", std::string(64, 'S')}, 64, "--serial: a serial number is"},
        ToolCase{"UnknownOption", {"serve", "--bogus"}, 64, "unknown option '--bogus' (see fwsim serve --help)"},
        ToolCase{"NearOption", {"serve", "--profil", "tm7-qa71"}, 64, "unknown option '--profil' (did you mean --profile?)"},
        ToolCase{"JoinedValue", {"serve", "--profile=tm7-qa17"}, 64, "(did you mean tm7-qa71?)"},
        ToolCase{"LogWithoutDetach", {"serve", "--log", "x.log"}, 64, "--log goes with --detach"},
        ToolCase{"NoLibraries", {"serve", "--libs", "/nonexistent"}, 1, "no simulated library"},
        // Detached, a serve that cannot start still says why on the caller's
        // stderr and ends with its status.
        ToolCase{"DetachedNoLibraries", {"serve", "--detach", "--libs", "/nonexistent"}, 1, "no simulated library"},
        ToolCase{"NoServeToStop", {"stop"}, 1, "fwsim stop: no fwsim serve runs in the device root "},
        ToolCase{"NoEngineToStop", {"stop", "--com", "COM3:"}, 1, "no fwsim engine on COM3: runs in the device root"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A device root is served by one live serve: a second one is refused with
// 75 before it touches the root, and the first keeps its COM link and its
// service's socket, which it alone removes when it stops.
TEST(FwsimServe, ADeviceRootIsServedByOneLiveServe) {
  testsupport::TempDeviceRoot root(false);
  const std::vector<std::string> args = {"serve", "--profile", "tm7-qa71", "--boot-ms", "50"};
  childproc::Background first("fwsim", args);
  ASSERT_TRUE(first.WaitForLine("ready", 20000)) << first.Kill();
  const std::string link = root.Host("COM2:");
  const std::string socket = root.Host("adcservice.sock");
  const std::string tty = fs::read_symlink(link).string();
  ASSERT_TRUE(fs::is_socket(socket));

  const ChildResult second = RunTool("fwsim", args, false, 20000);
  EXPECT_EQ(second.status, 75) << second;
  EXPECT_NE(second.err.find("the device root " + root.path() + " is served by another fwsim serve, process "),
            std::string::npos)
      << second;
  EXPECT_EQ(second.err.find('\n'), second.err.size() - 1) << "one line: " << second;
  EXPECT_EQ(fs::read_symlink(link).string(), tty) << "the first serve keeps its link";
  EXPECT_TRUE(fs::is_socket(socket)) << "the first serve keeps its socket";

  ASSERT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(first.Finish(20000).status, 0);
  std::error_code ec;
  EXPECT_FALSE(fs::is_symlink(link, ec));
  EXPECT_FALSE(fs::exists(socket, ec));
}

// A device root the serve cannot write is named with the reason, detached
// or not; the read-only root only where permissions hold
// (scripts/unprivileged-tests.sh runs it as root).
TEST(FwsimServe, ARootItCannotWriteIsNamedWithTheReason) {
  testsupport::TempDeviceRoot root(false);
  fs::create_directories(root.Host("registry.reg"));
  for (const bool detach : {false, true}) {
    std::vector<std::string> args = {"serve", "--profile", "tm7-qa71"};
    if (detach) args.push_back("--detach");
    const ChildResult r = RunTool("fwsim", args, false, 20000);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("in " + root.Host("registry.reg") + " (Permission denied)"), std::string::npos) << r;
  }
}

TEST(FwsimServe, ReadOnlyDeviceRootIsNamedWithTheReason) {
  if (geteuid() == 0) GTEST_SKIP() << "the superuser writes into a read-only folder";
  testsupport::TempDeviceRoot root(false);
  fs::permissions(root.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const ChildResult r = RunTool("fwsim", {"serve", "--profile", "tm7-qa71"}, false, 20000);
  fs::permissions(root.path(), fs::perms::owner_all);
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err, "fwsim serve: cannot write in the device root " + root.path() +
                       " (Permission denied), where it lays out the terminal\n")
      << r;
}

// Runs "fwsim stop" for a device root when it goes, so that a failed test
// leaves no detached serve behind.
class StopsTheServe {
 public:
  explicit StopsTheServe(std::vector<std::string> args) : args_(std::move(args)) {}
  ~StopsTheServe() { RunTool("fwsim", args_); }

 private:
  std::vector<std::string> args_;
};

// A detached serve returns once the terminal is ready (its COM link and
// service are there at once, for the next command of a script), names its
// process, and writes its lines to the device root's log, not to the caller's
// output (a caller reading that output to its end is not held up by the
// serve). fwsim stop ends it and returns once it has gone: its link removed
// and its closing lines in the log.
TEST(FwsimServe, DetachedServeIsReadyOnReturnAndStopWaitsForItsEnd) {
  testsupport::TempDeviceRoot root(false);
  StopsTheServe guard({"stop"});
  const ChildResult started = RunTool("fwsim", {"serve", "--detach", "--profile", "tm7-qa71", "--boot-ms", "50"},
                                      false, 20000);
  ASSERT_EQ(started.status, 0) << started;
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(started.out, pid, std::regex("^fwsim serve: terminal tm7-qa71 ready, process ([0-9]+); "
                                                             "its lines go to (.*)/fwsim-serve.log; fwsim stop ends it\n$")))
      << started;
  EXPECT_EQ(pid[2].str(), root.path());
  EXPECT_TRUE(fs::is_symlink(root.Host("COM2:")));
  EXPECT_TRUE(fs::is_socket(root.Host("adcservice.sock")));
  EXPECT_EQ(::kill(std::stoi(pid[1].str()), 0), 0) << "the serving process runs on";

  const ChildResult second = RunTool("fwsim", {"serve", "--detach", "--profile", "tm7-qa71"}, false, 20000);
  EXPECT_EQ(second.status, 75) << second;
  EXPECT_NE(second.err.find("is served by another fwsim serve, process " + pid[1].str()), std::string::npos) << second;

  const ChildResult stopped = RunTool("fwsim", {"stop"}, false, 40000);
  EXPECT_EQ(stopped.status, 0) << stopped;
  EXPECT_NE(stopped.out.find("process " + pid[1].str() + ", has ended"), std::string::npos) << stopped;
  std::error_code ec;
  EXPECT_FALSE(fs::is_symlink(root.Host("COM2:"), ec)) << "stop returned before the serve had gone";
  const std::string log = testsupport::ReadHostFile(root.Host("fwsim-serve.log"));
  EXPECT_NE(log.find("\nready\n"), std::string::npos) << log;
  EXPECT_NE(log.find("violations: 0\n"), std::string::npos) << "the closing lines go to the log: " << log;

  const ChildResult again = RunTool("fwsim", {"stop"});
  EXPECT_EQ(again.status, 1) << again;
  EXPECT_NE(again.err.find("no fwsim serve runs in the device root " + root.path()), std::string::npos) << again;
}

// A detached engine is found again by its COM name, and its log is where
// --log says.
TEST(FwsimEngine, DetachedEngineServesUntilStoppedByItsComName) {
  testsupport::TempDeviceRoot root(false);
  StopsTheServe guard({"stop", "--com", "COM4:"});
  const std::string log = root.Host("engine.log");
  const ChildResult started = RunTool("fwsim", {"engine", "--com", "COM4:", "--detach", "--log", log}, false, 20000);
  ASSERT_EQ(started.status, 0) << started;
  EXPECT_NE(started.out.find("fwsim engine: COM4: ready, process "), std::string::npos) << started;
  EXPECT_TRUE(fs::is_symlink(root.Host("COM4:")));

  const ChildResult second = RunTool("fwsim", {"engine", "--com", "COM4:", "--detach"}, false, 20000);
  EXPECT_EQ(second.status, 1) << second;
  EXPECT_NE(second.err.find("COM4: is held by a live engine"), std::string::npos) << second;

  const ChildResult stopped = RunTool("fwsim", {"stop", "--com", "COM4:"}, false, 40000);
  EXPECT_EQ(stopped.status, 0) << stopped;
  std::error_code ec;
  EXPECT_FALSE(fs::is_symlink(root.Host("COM4:"), ec));
  EXPECT_NE(testsupport::ReadHostFile(log).find("0 violations"), std::string::npos);
}

// Serves the fallback terminal from a shell and reports what the program's
// libraries were asked, then stops on SIGTERM and leaves no COM link behind.
TEST(FwsimServe, ServesTheFallbackTerminalUntilStopped) {
  testsupport::TempDeviceRoot root(false);
  const std::string serial(63, 'S');  // the longest serial number a terminal holds
  childproc::Background fwsim("fwsim", {"serve", "--boot-ms", "50", "--serial", serial});
  ASSERT_TRUE(fwsim.WaitForLine("ready", 20000)) << fwsim.Kill();
  EXPECT_TRUE(fs::is_symlink(root.Host("COM2:")));

  // The program's side: the platform-abstraction library answers the serial
  // number it was given and switches the mode.
  plat::ModuleHandle pal = plat::LoadModule(L"QZTOXAPAL.dll");
  ASSERT_NE(pal, nullptr);
  auto get_serial = reinterpret_cast<int32_t (*)(wchar_t*)>(plat::FindExport(pal, "PALSysinfo_GetSerialNumber"));
  ASSERT_NE(get_serial, nullptr);
  wchar_t answered[128] = {};
  get_serial(answered);
  EXPECT_EQ(std::wstring(answered), std::wstring(serial.begin(), serial.end()));
  auto set_mode = reinterpret_cast<int32_t (*)(uint32_t)>(plat::FindExport(pal, "PALSysio_KpxSetMode"));
  ASSERT_NE(set_mode, nullptr);
  EXPECT_EQ(set_mode(1), 0);
  std::string line;
  ASSERT_TRUE(fwsim.ReadLine(&line, 5000));
  if (line.rfind("PAL mode switch", 0) == 0) {
    ASSERT_TRUE(fwsim.ReadLine(&line, 5000));
  }
  EXPECT_EQ(line, "engine mode: download (boot code listens in 50 ms)");

  ASSERT_TRUE(fwsim.Signal(SIGTERM));
  const ChildResult r = fwsim.Finish(20000);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("PAL mode switch: 1"), std::string::npos) << r;
  EXPECT_FALSE(fs::exists(root.Host("COM2:")));
}
