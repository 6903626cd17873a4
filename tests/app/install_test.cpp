// fwsim install and fwsim uninstall from the shell: a firmware package goes
// into a simulated handheld, its setup library starts the utility (a
// stand-in that records its start, or the built program, which upgrades the
// served terminal's engine), and the removal takes the package away.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "sample_firmware.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using childproc::ChildResult;
using childproc::RunTool;
using childproc::ToolCase;
using testsupport::HostFileExists;
using testsupport::ReadHostFile;

const std::string kLog =
    "FlashwrightSetup::Install_Exit(): Entry.\r\n"
    "Upgrade utility path: \\Windows\\Flashwright.exe\r\n";

// A simulated handheld laid out by fwsim root, its utility entry linked to
// the stand-in, and a sample firmware package.
class FwsimInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChildResult r = RunTool("fwsim", {"root", "--program", FLASHWRIGHT_STANDIN_PROGRAM});
    ASSERT_EQ(r.status, 0) << r;
    ASSERT_EQ(fs::read_symlink(root_.Host("Windows/Flashwright.exe")), FLASHWRIGHT_STANDIN_PROGRAM);
    fs::create_directories(package_);
    r = RunTool("fwsample", {"--driver", package_ + "/QA71drv.bin", "--image", package_ + "/QA71fw.bin"});
    ASSERT_EQ(r.status, 0) << r;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(package_, ec);
  }

  std::vector<std::string> InstallArgs() const {
    return {"install", "\\Program Files\\Upgrade", "--engine", "QA71", "--image", package_ + "/QA71fw.bin",
            "--driver", package_ + "/QA71drv.bin"};
  }

  testsupport::TempDeviceRoot root_{false};
  const std::string package_ = root_.path() + "-package";
};

TEST_F(FwsimInstallTest, InstallStartsTheUtilityAndRemovalTakesThePackageAway) {
  ChildResult r = RunTool("fwsim", InstallArgs());
  ASSERT_EQ(r.status, 0) << r;

  // The utility started with no command line, on its own; the setup log
  // tells so; the files and the registry values that name them are in place.
  EXPECT_EQ(testsupport::WaitForProgramStarts(root_.path(), 1), "started with 0 arguments, own session\n");
  EXPECT_EQ(ReadHostFile(root_.Host("Program Files/Upgrade/fwsetup.log")), kLog);
  EXPECT_EQ(ReadHostFile(root_.Host("Program Files/Upgrade/QA71fw.bin")), ReadHostFile(package_ + "/QA71fw.bin"));
  EXPECT_EQ(ReadHostFile(root_.Host("Program Files/Upgrade/QA71drv.bin")), ReadHostFile(package_ + "/QA71drv.bin"));
  const std::string registry = ReadHostFile(root_.Host("registry.reg"));
  EXPECT_NE(registry.find("[HKEY_LOCAL_MACHINE\\Software\\Norlith\\ADCDevices\\QA71]\r\n"
                          "\"FirmwareImage\"=\"\\\\Program Files\\\\Upgrade\\\\QA71fw.bin\"\r\n"
                          "\"FlashDriver\"=\"\\\\Program Files\\\\Upgrade\\\\QA71drv.bin\"\r\n"),
            std::string::npos)
      << registry;
  EXPECT_TRUE(HostFileExists(root_.Host("Windows/FlashwrightSetup.dll")));

  // The removal: the package's files and values go, and so does the setup
  // log at the root; the log in the installation folder stays.
  testsupport::WriteHostFile(root_.Host("fwsetup.log"), "root log\r\n");
  r = RunTool("fwsim", {"uninstall"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_FALSE(HostFileExists(root_.Host("fwsetup.log")));
  EXPECT_EQ(ReadHostFile(root_.Host("Program Files/Upgrade/fwsetup.log")), kLog);
  EXPECT_FALSE(HostFileExists(root_.Host("Program Files/Upgrade/QA71fw.bin")));
  EXPECT_FALSE(HostFileExists(root_.Host("Program Files/Upgrade/QA71drv.bin")));
  EXPECT_FALSE(HostFileExists(root_.Host("Windows/FlashwrightSetup.dll")));
  EXPECT_EQ(ReadHostFile(root_.Host("registry.reg")).find("FirmwareImage"), std::string::npos);

  // Nothing is installed any more.
  r = RunTool("fwsim", {"uninstall"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("no package is installed"), std::string::npos) << r;
}

TEST_F(FwsimInstallTest, MissingUtilityStillInstallsAndLogsFileNotFound) {
  fs::remove(root_.Host("Windows/Flashwright.exe"));
  const ChildResult r = RunTool("fwsim", InstallArgs());
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(ReadHostFile(root_.Host("Program Files/Upgrade/fwsetup.log")), kLog + "Create process error: 2\r\n");

  // An installer that waits for the program has nothing to wait for.
  std::vector<std::string> args = InstallArgs();
  args.push_back("--wait");
  const ChildResult waited = RunTool("fwsim", args);
  EXPECT_EQ(waited.status, 1) << waited;
  EXPECT_NE(waited.err.find("the setup library started no program (see \\Program Files\\Upgrade\\fwsetup.log)"),
            std::string::npos)
      << waited;
}


class FwsimInstallCommandTest : public ::testing::TestWithParam<ToolCase> {};

// A command line that is refused, or a package that cannot be installed,
// changes nothing in the device root and starts nothing.
TEST_P(FwsimInstallCommandTest, ExitsWithTheDocumentedStatus) {
  const ToolCase& c = GetParam();
  testsupport::TempDeviceRoot root;
  const ChildResult r = RunTool("fwsim", c.args);
  EXPECT_EQ(r.status, c.status) << r;
  EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r;
  EXPECT_TRUE(fs::is_empty(root.Host("Windows"))) << "the setup library was installed";
  EXPECT_FALSE(HostFileExists(root.Host("Program Files")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FwsimInstallCommandTest,
    ::testing::Values(
        ToolCase{"Help", {"install", "--help"}, 0, "usage: fwsim install FOLDER"},
        ToolCase{"UninstallHelp", {"uninstall", "--help"}, 0, "usage: fwsim uninstall"},
        ToolCase{"NoFolder", {"install"}, 64, "no installation folder given"},
        ToolCase{"TwoFolders", {"install", "\\A", "\\B"}, 64, "one installation folder only: \\B"},
        ToolCase{"HostPathFolder", {"install", "/tmp/x"}, 64, "must be a device path"},
        ToolCase{"UnknownOption", {"install", "\\A", "--bogus"}, 64, "unknown option '--bogus'"},
        ToolCase{"OptionWithoutValue", {"install", "\\A", "--image"}, 64, "option --image needs a value"},
        ToolCase{"WaitWithValue", {"install", "\\A", "--wait=yes"}, 64, "option --wait takes no value"},
        ToolCase{"FilesWithoutEngine", {"install", "\\A", "--image", "/etc/hostname"}, 64, "need --engine"},
        ToolCase{"UninstallArgument", {"uninstall", "\\A"}, 64, "unknown argument: \\A"},
        ToolCase{"MissingFile", {"install", "\\A", "--engine", "QA71", "--image", "/nonexistent.bin"}, 1,
                    "no such file: /nonexistent.bin"},
        ToolCase{"MissingSetupLibrary", {"install", "\\A", "--setup-library", "/nonexistent.dll"}, 1,
                    "no setup library: /nonexistent.dll"},
        ToolCase{"NothingInstalled", {"uninstall"}, 1, "no package is installed"}),
    testsupport::CaseName());

TEST(FwsimInstallRootTest, NoSimulatedHandheldIsReported) {
  testsupport::TempDeviceRoot root(false);
  const ChildResult r = RunTool("fwsim", {"install", "\\Program Files\\Upgrade"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("run fwsim root first"), std::string::npos) << r;
  EXPECT_TRUE(fs::is_empty(root.path()));
}

// Leaves a variable of the environment out while it lives.
class WithoutEnv {
 public:
  explicit WithoutEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
    unsetenv(name);
  }
  ~WithoutEnv() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
  }
  WithoutEnv(const WithoutEnv&) = delete;
  WithoutEnv& operator=(const WithoutEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Where each text is found in `text`, searched in order; "" when all are.
std::string MissingInOrder(const std::string& text, const std::vector<std::string>& wanted) {
  size_t at = 0;
  for (const std::string& w : wanted) {
    at = text.find(w, at);
    if (at == std::string::npos) return w;
    at += w.size();
  }
  return "";
}

// A simulated TM7 terminal with a QA71 engine, served; its
// "\Windows\Flashwright.exe" is the built program, and a firmware package
// for it waits to be installed.
class FwsimInstallUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fwsim_.WaitForLine("ready", 20000)) << fwsim_.Kill();
    ChildResult r = RunTool("fwsim", {"root"});
    ASSERT_EQ(r.status, 0) << r;
    ASSERT_TRUE(fs::equivalent(root_.Host("Windows/Flashwright.exe"), childproc::ToolPath("flashwright"))) << r;
    // The engine's firmware and flash driver, and the co-processor files a
    // QA71 package carries (they must be there; an upgrade from the dialog
    // flashes the scan engine only).
    fs::create_directories(package_);
    ASSERT_TRUE(sample::WriteBytes(package_ + "/QA71.bin",
                                   sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}}, image_)));
    ASSERT_TRUE(sample::WriteBytes(package_ + "/QA71drv.bin", sample::DriverBytes(1024)));
    ASSERT_TRUE(sample::WriteBytes(package_ + "/QA71psoc.bin", sample::DriverBytes(256)));
    ASSERT_TRUE(sample::WriteBytes(package_ + "/QA71psocdrv.bin", sample::DriverBytes(256)));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(package_, ec);
  }

  std::vector<std::string> InstallArgs() const {
    return {"install", "\\Program Files\\Upgrade", "--wait", "--engine", "QA71", "--image", package_ + "/QA71.bin",
            "--driver", package_ + "/QA71drv.bin", "--psoc-image", package_ + "/QA71psoc.bin", "--psoc-driver",
            package_ + "/QA71psocdrv.bin"};
  }

  // Where a display is present the program would show its window instead.
  const WithoutEnv no_x_{"DISPLAY"};
  const WithoutEnv no_wayland_{"WAYLAND_DISPLAY"};
  testsupport::TempDeviceRoot root_{false};
  const std::string dump_ = root_.Host("flash-dump.bin");
  const std::string package_ = root_.path() + "-package";
  const std::vector<uint8_t> image_ = sample::ImageBytes(40 * 256 + 17);
  childproc::Background fwsim_{"fwsim", {"serve", "--profile", "tm7-qa71", "--boot-ms", "50", "--dump-flash", dump_}};
};

// The install-and-upgrade path from a shell: fwsim install puts the package
// into the terminal and waits for the program its setup library starts. The
// program, started with no command line, takes its files from the registry
// values the package wrote, and the answers on the installer's input drive
// its console front: Start, OK to the caution, no warm boot. The engine's
// flash then holds the package's image.
TEST_F(FwsimInstallUpgradeTest, InstalledPackageUpgradesTheEngineInteractively) {
  const ChildResult r = childproc::RunToolWithInput("fwsim", InstallArgs(), "s\no\nn\n");
  EXPECT_EQ(r.status, 0) << r;
  // The installer and the program share the standard output and run at
  // the same time: each one's lines keep their order, and the installer's
  // last line follows the program's end.
  EXPECT_EQ(MissingInOrder(r.out, {"Install_Exit(\"\\Program Files\\Upgrade\"): 0",
                                   "Waiting for \\Windows\\Flashwright.exe",
                                   "\\Windows\\Flashwright.exe ended with exit status 0"}),
            "")
      << r;
  EXPECT_EQ(MissingInOrder(r.out, {"Firmware: \\Program Files\\Upgrade\\QA71.bin",
                                   "Download successful.",
                                   "Warm boot to activate scanner?",
                                   "flashwright: exit status 0: the upgrade succeeded",
                                   "\\Windows\\Flashwright.exe ended with exit status 0"}),
            "")
      << r;
  EXPECT_EQ(ReadHostFile(root_.Host("Program Files/Upgrade/fwsetup.log")), kLog);

  ASSERT_TRUE(fwsim_.Signal(SIGTERM));
  const ChildResult served = fwsim_.Finish(20000);
  EXPECT_EQ(served.status, 0) << served;
  EXPECT_EQ(served.out.find("warm boot"), std::string::npos) << served;

  // With no command line the program looks its files up in the registry;
  // the trace brackets the upgrade from Start to the port given back.
  const std::string trace = ReadHostFile(root_.Host("My Documents/flwright.log"));
  EXPECT_EQ(MissingInOrder(trace, {"LocateFileBasedOnScanType - Locating Software\\Norlith\\ADCDevices\\QA71\\PsocImage",
                                   "LocateFileBasedOnScanType - Locating Software\\Norlith\\ADCDevices\\QA71\\FirmwareImage",
                                   "Verify existance of \\Program Files\\Upgrade\\QA71.bin",
                                   "OnInitDialog - Caption: Flashwright - QA71",
                                   "OnButtonStart",
                                   "UpgradeScanner - Ferrix running.  Disable port",
                                   "TM7::SetMode - START DOWNLOAD MODE",
                                   "FlashwrightFirmware - Upgrade(\\Program Files\\Upgrade\\QA71drv.bin, "
                                   "\\Program Files\\Upgrade\\QA71.bin) successful",
                                   "RelinquishTransport - Closing port: COM2:",
                                   "Tavo::KeepAlive - Restore AC/DC autoshutoff",
                                   "Exiting application"}),
            "")
      << trace;
  const std::string results = ReadHostFile(root_.Host("My Documents/KPXResults.xml"));
  EXPECT_EQ(MissingInOrder(results, {"<Hw_Cfg>TM7-QA71</Hw_Cfg>", "<Serial_Num>TM7-100001</Serial_Num>",
                                     "<Firmware_Ver>SIM FW 1.00</Firmware_Ver>"}),
            "")
      << results;
  EXPECT_EQ(results.find("ErrStr"), std::string::npos) << results;

  const std::string flash = ReadHostFile(dump_);
  ASSERT_GE(flash.size(), image_.size());
  EXPECT_TRUE(std::equal(image_.begin(), image_.end(), reinterpret_cast<const uint8_t*>(flash.data())))
      << "the flash does not hold the image";
}

// A waiting installer stopped by a signal passes it on: the program, waiting
// for a command at its prompt, ends by it and is reaped, and the installer
// ends with the program's status, leaving nothing behind on the input they
// share.
TEST_F(FwsimInstallUpgradeTest, StopSignalReachesTheProgramWaitedFor) {
  childproc::Background install("fwsim", InstallArgs(), true);
  ASSERT_TRUE(install.WaitForLine("Commands: s Start, e Exit, b browse for the firmware, f PATH firmware path, q close",
                                  20000))
      << install.Kill();
  ASSERT_TRUE(install.Signal(SIGTERM));
  const ChildResult r = install.Finish(20000);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r;
  EXPECT_NE(r.out.find("\\Windows\\Flashwright.exe ended with exit status 143"), std::string::npos) << r;
}

TEST(FwsimRootProgramTest, ProgramThatIsNotThereIsReported) {
  testsupport::TempDeviceRoot root(false);
  const ChildResult r = RunTool("fwsim", {"root", "--program", "/nonexistent/flashwright"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("/nonexistent/flashwright is not an executable file"), std::string::npos) << r;
  EXPECT_FALSE(HostFileExists(root.Host("Windows/Flashwright.exe")));
}

}  // namespace
