// Starting programs: device paths mapped, detached start, the command line as
// one argument, and a program that cannot start reported by its error value.
// Instance locks: one holder, the holder named to whoever is refused, and a
// lock its holder's death gives back.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::InstallProgramStandin;
using testsupport::TempDeviceRoot;
using testsupport::WaitForProgramStarts;
using testsupport::WriteHostFile;

struct StartCase {
  const wchar_t* path;
  const wchar_t* command_line;
  const char* record;  // the stand-in's line
};

// A null and an empty command line both give 0 arguments. Text with spaces and a semicolon arrives
// as one argument, unsplit.
const StartCase kStartCases[] = {
    {L"\\Windows\\Flashwright.exe", nullptr, "started with 0 arguments, own session\n"},
    {L"\\windows\\FLASHWRIGHT.EXE", L"", "started with 0 arguments, own session\n"},
    {L"\\Windows\\Flashwright.exe", L"s;p=COM2: r=115200", "started with 1 arguments [s;p=COM2: r=115200], own session\n"},
};

TEST(Processes, StartsByDevicePathDetachedWithTheCommandLineWhole) {
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(plat::Narrow(c.path) + " command line: " + (c.command_line ? plat::Narrow(c.command_line) : "none"));
    // Each row gets its own root, so the wait for 1 start counts only that row's start.
    TempDeviceRoot root;
    InstallProgramStandin(root.path());
    // kErrIo is set first, so the check that a successful start leaves kErrNone is meaningful.
    plat::SetLastErrorCode(plat::kErrIo);
    ASSERT_TRUE(plat::StartProcess(c.path, c.command_line)) << "last error " << plat::LastError();
    EXPECT_EQ(plat::LastError(), plat::kErrNone);
    EXPECT_EQ(WaitForProgramStarts(root.path(), 1), c.record);
  }
}

struct FailureCase {
  const char* what;
  const wchar_t* path;
  plat::ErrorCode error;
};

const FailureCase kFailureCases[] = {
    {"no program", L"\\Windows\\Flashwright.exe", plat::kErrNotFound},
    {"no such folder", L"\\Program Files\\Upgrade\\Flashwright.exe", plat::kErrNotFound},
    {"not executable", L"\\Windows\\readonly.exe", plat::kErrAccessDenied},
    {"a folder", L"\\My Documents", plat::kErrAccessDenied},
    {"not a program", L"\\Windows\\garbage.exe", plat::kErrBadFormat},
    {"no path", L"", plat::kErrInvalidParameter},
};

TEST(Processes, ProgramThatCannotStartIsReportedByItsError) {
  TempDeviceRoot root;
  // Only garbage.exe is given execute permission below; readonly.exe keeps the mode WriteHostFile
  // gives it, and the table expects kErrAccessDenied for it.
  WriteHostFile(root.Host("Windows/readonly.exe"), "#!/bin/sh\n");
  // garbage.exe can be executed but has no recognised program format, so the expected error is
  // kErrBadFormat.
  WriteHostFile(root.Host("Windows/garbage.exe"), std::string("\x01\x02\x03 not a program"));
  fs::permissions(root.Host("Windows/garbage.exe"), fs::perms::owner_all);
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.what);
    plat::SetLastErrorCode(plat::kErrNone);
    EXPECT_FALSE(plat::StartProcess(c.path, nullptr));
    EXPECT_EQ(plat::LastError(), c.error);
  }
  // A null path is refused the same way as an empty one.
  EXPECT_FALSE(plat::StartProcess(nullptr, nullptr));
  EXPECT_EQ(plat::LastError(), plat::kErrInvalidParameter);
}

TEST(InstanceLocks, OneHolderAtATimeAndTheRefusedLearnWhoHoldsIt) {
  TempDeviceRoot root;
  const std::string path = root.Host(".lock");
  plat::InstanceLock first;
  ASSERT_TRUE(first.Acquire(path)) << plat::LastError();
  EXPECT_TRUE(first.held());
  // A second open conflicts, within this process as from another.
  plat::InstanceLock second;
  uint32_t holder = 0;
  // Even when the holder is this same process, the refused Acquire reports the holder's id through
  // the out-parameter.
  EXPECT_FALSE(second.Acquire(path, &holder));
  EXPECT_EQ(plat::LastError(), plat::kErrSharingViolation);
  EXPECT_EQ(holder, plat::ProcessId());
  EXPECT_FALSE(second.held());
  // The host's lock table names the holder too.
  uint32_t pid = 0;
  std::string program;
  ASSERT_TRUE(plat::FindLockHolder(path, &pid, &program));
  EXPECT_EQ(pid, plat::ProcessId());
  // The program name reported from the lock table is the test binary's.
  EXPECT_EQ(program, "test_platform");
  first.Release();
  // After Release the lock table names no holder, and the lock that was refused earlier can now be
  // taken.
  EXPECT_FALSE(plat::FindLockHolder(path, &pid, &program)) << "nobody holds it now";
  EXPECT_TRUE(second.Acquire(path)) << plat::LastError();

  plat::InstanceLock nowhere;
  // A lock file in a missing folder fails with kErrNotFound; the folder is not created.
  EXPECT_FALSE(nowhere.Acquire(root.Host("no such folder/.lock")));
  EXPECT_EQ(plat::LastError(), plat::kErrNotFound);
}

TEST(InstanceLocks, AHolderKilledGivesTheLockBack) {
  TempDeviceRoot root;
  const std::string path = root.Host(".lock");
  // The child sends one byte that says whether its Acquire succeeded.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    plat::InstanceLock held;
    const char byte = held.Acquire(path) ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 1);
  plat::InstanceLock lock;
  uint32_t holder = 0;
  EXPECT_FALSE(lock.Acquire(path, &holder));
  EXPECT_EQ(holder, static_cast<uint32_t>(child));
  ::kill(child, SIGKILL);
  int status = 0;
  // The child is reaped before the retry, so it has fully exited when the lock is tried again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(lock.Acquire(path, &holder)) << plat::LastError();
}

}  // namespace
