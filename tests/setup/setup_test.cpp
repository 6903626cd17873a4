// The setup library as the installer sees it: loaded from the device root,
// its four exports called with an installation folder; what it leaves in the
// setup log, and whether the upgrade utility (a stand-in) was started.
#include <filesystem>
#include <string>

#include "setup.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::HostFileExists;
using testsupport::ReadHostFile;
using testsupport::WaitForProgramStarts;
using testsupport::WriteHostFile;

const std::string kFirstLine = "FlashwrightSetup::Install_Exit(): Entry.\r\n";
const std::string kPathLine = "Upgrade utility path: \\Windows\\Flashwright.exe\r\n";
const std::string kStarted = "started with 0 arguments, own session\n";

// A device root with the setup library in "\Windows", loaded and resolved as
// the installer does; with_program links the utility's entry to the stand-in.
class SetupLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(FLASHWRIGHT_SETUP_LIBRARY, root_.Host("Windows/FlashwrightSetup.dll"));
    module_ = plat::LoadModule(fwsetup::kLibraryName);
    ASSERT_NE(module_, nullptr) << "last error " << plat::LastError();
    install_init_ = Resolve<fwsetup::InstallInitFn>(fwsetup::kInstallInitExport);
    install_exit_ = Resolve<fwsetup::InstallExitFn>(fwsetup::kInstallExitExport);
    uninstall_init_ = Resolve<fwsetup::UninstallInitFn>(fwsetup::kUninstallInitExport);
    uninstall_exit_ = Resolve<fwsetup::UninstallExitFn>(fwsetup::kUninstallExitExport);
  }
  void TearDown() override {
    if (module_ != nullptr) plat::ReleaseModule(module_);
  }

  template <class Fn>
  Fn Resolve(const char* name) {
    void* address = plat::FindExport(module_, name);
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<Fn>(address);
  }

  void InstallProgram() { testsupport::InstallProgramStandin(root_.path()); }

  // Creates the installation folder (as the installer does before it calls
  // Install_Exit) and runs Install_Init and Install_Exit with it.
  void Install(const std::wstring& folder) {
    ASSERT_TRUE(plat::CreateDirectories(folder.c_str())) << plat::Narrow(folder);
    EXPECT_EQ(install_init_(nullptr, 1, 0, folder.c_str()), fwsetup::kInstallInitContinue);
    EXPECT_EQ(install_exit_(nullptr, folder.c_str(), 0, 0, 0, 0, 0), fwsetup::kInstallExitDone);
  }

  std::string LogIn(const std::wstring& folder) const { return ReadHostFile(plat::HostPath((folder + L"\\fwsetup.log").c_str())); }
  bool HasLog(const std::wstring& folder) const { return HostFileExists(plat::HostPath((folder + L"\\fwsetup.log").c_str())); }
  std::string Starts(size_t count) const { return WaitForProgramStarts(root_.path(), count); }

  testsupport::TempDeviceRoot root_;
  plat::ModuleHandle module_ = nullptr;
  fwsetup::InstallInitFn install_init_ = nullptr;
  fwsetup::InstallExitFn install_exit_ = nullptr;
  fwsetup::UninstallInitFn uninstall_init_ = nullptr;
  fwsetup::UninstallExitFn uninstall_exit_ = nullptr;
};

TEST_F(SetupLibraryTest, InstallExitLogsAndStartsTheUtilityWithNoCommandLine) {
  InstallProgram();
  Install(L"\\Program Files\\Upgrade");
  EXPECT_EQ(LogIn(L"\\Program Files\\Upgrade"), kFirstLine + kPathLine);
  EXPECT_EQ(Starts(1), kStarted);
}

TEST_F(SetupLibraryTest, MissingUtilityLeavesTheFailureLineWithFileNotFound) {
  Install(L"\\Program Files\\Upgrade");
  EXPECT_EQ(LogIn(L"\\Program Files\\Upgrade"), kFirstLine + kPathLine + "Create process error: 2\r\n");
}

// The log path (folder + "\fwsetup.log", 12 characters) must fit in 63
// characters, else the log is skipped; a folder of more than 128 characters
// starts nothing.
struct FolderCase {
  size_t chars;
  bool log;
  bool start;
};

const FolderCase kFolderCases[] = {
    {51, true, true},     // the log path takes exactly 63 characters
    {52, false, true},    // one more: no log, and nothing written beyond it
    {60, false, true},
    {128, false, true},
    {129, false, false},
    {200, false, false},
};

std::wstring FolderOf(size_t chars) {
  std::wstring folder = L"\\Program Files\\";
  folder.append(chars - folder.size(), L'x');
  return folder;
}

TEST_F(SetupLibraryTest, FolderLengthDecidesTheLogAndTheStart) {
  InstallProgram();
  size_t starts = 0;
  for (const FolderCase& c : kFolderCases) {
    SCOPED_TRACE(std::to_string(c.chars) + " characters");
    const std::wstring folder = FolderOf(c.chars);
    ASSERT_EQ(folder.size(), c.chars);
    Install(folder);
    if (c.log) {
      EXPECT_EQ(LogIn(folder), kFirstLine + kPathLine);
    } else {
      EXPECT_FALSE(HasLog(folder));
      EXPECT_TRUE(fs::is_empty(plat::HostPath(folder.c_str()))) << "something was written into the folder";
    }
    if (c.start) ++starts;
    // A start that should not have happened shows up by the next expected
    // start at the latest: the record then holds a line too many.
    const std::string record = Starts(starts);
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), static_cast<std::ptrdiff_t>(starts)) << record;
  }
  Install(L"\\Program Files\\Upgrade");
  EXPECT_EQ(Starts(starts + 1), [&] {
    std::string all;
    for (size_t i = 0; i <= starts; ++i) all += kStarted;
    return all;
  }());
}

// A log left by an earlier installation is opened, not recreated: the new
// lines overwrite it from its start, and are never appended.
TEST_F(SetupLibraryTest, EarlierLogIsOverwrittenFromItsStart) {
  InstallProgram();
  const std::string fresh = kFirstLine + kPathLine;
  const std::string shorter = "earlier\r\n";
  const std::string longer(fresh.size() + 20, '#');
  for (const std::string& earlier : {shorter, longer}) {
    SCOPED_TRACE(earlier);
    WriteHostFile(root_.Host("Program Files/Upgrade/fwsetup.log"), earlier);
    Install(L"\\Program Files\\Upgrade");
    const std::string expected = earlier.size() > fresh.size() ? fresh + earlier.substr(fresh.size()) : fresh;
    EXPECT_EQ(LogIn(L"\\Program Files\\Upgrade"), expected);
  }
  EXPECT_EQ(Starts(2), kStarted + kStarted);
}

// A log that cannot be opened (another no-sharing open holds it) is skipped
// without a word; the utility still starts.
TEST_F(SetupLibraryTest, LogThatCannotBeOpenedStillStartsTheUtility) {
  InstallProgram();
  ASSERT_TRUE(plat::CreateDirectories(L"\\Program Files\\Upgrade"));
  plat::UniqueHandle held(plat::OpenFile(L"\\Program Files\\Upgrade\\fwsetup.log", plat::kAccessWrite,
                                         plat::kShareNone, plat::Disposition::kCreateAlways));
  ASSERT_TRUE(held.valid());
  Install(L"\\Program Files\\Upgrade");
  held.reset();
  EXPECT_EQ(LogIn(L"\\Program Files\\Upgrade"), "");
  EXPECT_EQ(Starts(1), kStarted);
}

TEST_F(SetupLibraryTest, RemovalDeletesTheRootLogNotTheFolderLog) {
  Install(L"\\Program Files\\Upgrade");
  ASSERT_TRUE(HasLog(L"\\Program Files\\Upgrade"));
  WriteHostFile(root_.Host("fwsetup.log"), "root log\r\n");
  EXPECT_EQ(uninstall_init_(nullptr, L"\\Program Files\\Upgrade"), fwsetup::kUninstallInitContinue);
  EXPECT_EQ(uninstall_exit_(nullptr), fwsetup::kUninstallExitDone);
  EXPECT_FALSE(HostFileExists(root_.Host("fwsetup.log")));
  EXPECT_TRUE(HasLog(L"\\Program Files\\Upgrade"));
  // Nothing left to delete: still done.
  EXPECT_EQ(uninstall_exit_(nullptr), fwsetup::kUninstallExitDone);
}

// A start that fails returns only once nothing of the failed start holds the
// log open: an uninstall right after it deletes the log. The child that
// failed to run the utility once held the log's lock a moment longer, and
// the removal then failed now and then; hence the many rounds.
TEST_F(SetupLibraryTest, UninstallRightAfterAFailedStartLeavesNoLog) {
  constexpr int kRounds = 300;
  int left = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Installed at the root, so that the log is the one removal deletes.
    EXPECT_EQ(install_exit_(nullptr, L"", 0, 0, 0, 0, 0), fwsetup::kInstallExitDone);
    EXPECT_EQ(uninstall_exit_(nullptr), fwsetup::kUninstallExitDone);
    if (HostFileExists(root_.Host("fwsetup.log"))) ++left;
  }
  EXPECT_EQ(left, 0) << "of " << kRounds << " rounds";
}

// The library brings its own copy of the platform services and keeps it to
// itself: the four entries are all it exports.
TEST_F(SetupLibraryTest, ExportsOnlyItsFourEntries) {
  for (const char* internal : {"_ZN4plat12StartProcessEPKwS1_", "_ZN4plat8OpenFileEPKwjjNS_11DispositionE",
                               "_ZN4plat9LastErrorEv"}) {
    SCOPED_TRACE(internal);
    EXPECT_EQ(plat::FindExport(module_, internal), nullptr);
  }
}

}  // namespace
