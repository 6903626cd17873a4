// fwsim install and fwsim uninstall from the shell: a firmware package goes
// into a simulated handheld, its setup library starts the utility (a
// stand-in that records its start), and the removal takes the package away.
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using childproc::ChildResult;
using childproc::RunTool;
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
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;  // in the standard output or error
};

class FwsimInstallCommandTest : public ::testing::TestWithParam<CommandCase> {};

// A command line that is refused, or a package that cannot be installed,
// changes nothing in the device root and starts nothing.
TEST_P(FwsimInstallCommandTest, ExitsWithTheDocumentedStatus) {
  const CommandCase& c = GetParam();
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
        CommandCase{"Help", {"install", "--help"}, 0, "usage: fwsim install FOLDER"},
        CommandCase{"UninstallHelp", {"uninstall", "--help"}, 0, "usage: fwsim uninstall"},
        CommandCase{"NoFolder", {"install"}, 64, "no installation folder given"},
        CommandCase{"TwoFolders", {"install", "\\A", "\\B"}, 64, "one installation folder only: \\B"},
        CommandCase{"HostPathFolder", {"install", "/tmp/x"}, 64, "must be a device path"},
        CommandCase{"UnknownOption", {"install", "\\A", "--bogus"}, 64, "unknown option: --bogus"},
        CommandCase{"OptionWithoutValue", {"install", "\\A", "--image"}, 64, "--image needs a file"},
        CommandCase{"FilesWithoutEngine", {"install", "\\A", "--image", "/etc/hostname"}, 64, "need --engine"},
        CommandCase{"UninstallArgument", {"uninstall", "\\A"}, 64, "unknown argument: \\A"},
        CommandCase{"MissingFile", {"install", "\\A", "--engine", "QA71", "--image", "/nonexistent.bin"}, 1,
                    "no such file: /nonexistent.bin"},
        CommandCase{"MissingSetupLibrary", {"install", "\\A", "--setup-library", "/nonexistent.dll"}, 1,
                    "no setup library: /nonexistent.dll"},
        CommandCase{"NothingInstalled", {"uninstall"}, 1, "no package is installed"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FwsimInstallRootTest, NoSimulatedHandheldIsReported) {
  testsupport::TempDeviceRoot root(false);
  const ChildResult r = RunTool("fwsim", {"install", "\\Program Files\\Upgrade"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("run fwsim root first"), std::string::npos) << r;
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(FwsimRootProgramTest, ProgramThatIsNotThereIsReported) {
  testsupport::TempDeviceRoot root(false);
  const ChildResult r = RunTool("fwsim", {"root", "--program", "/nonexistent/flashwright"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("/nonexistent/flashwright is not an executable file"), std::string::npos) << r;
  EXPECT_FALSE(HostFileExists(root.Host("Windows/Flashwright.exe")));
}

}  // namespace
