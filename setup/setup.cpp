// The setup library's four exports: after installation, start the upgrade
// utility and leave a short log of it in the installation folder; after
// removal, delete the log at the root.
#include <cstdarg>
#include <cwchar>

#include "platform.h"
#include "setup.h"

#define FWSETUP_EXPORT extern "C" __attribute__((visibility("default")))

namespace fwsetup {

namespace {

constexpr const wchar_t kFirstLine[] = L"FlashwrightSetup::Install_Exit(): Entry.\r\n";
constexpr const wchar_t kPathLine[] = L"Upgrade utility path: %ls\r\n";
constexpr const wchar_t kFailureLine[] = L"Create process error: %d\r\n";

// A log line is formatted as wide text and written as narrow text, without
// its terminator.
constexpr int kLineBufferChars = 256;

// Builds the log path: the installation folder followed by kSetupLogName.
// False when that does not fit in kMaxLogPathChars characters; the log is
// then skipped (`path` is left empty).
bool BuildLogPath(const wchar_t* folder, wchar_t (&path)[kMaxLogPathChars + 1]) {
  path[0] = L'\0';
  const size_t folder_chars = std::wcslen(folder);
  const size_t name_chars = std::wcslen(kSetupLogName);
  if (folder_chars + name_chars > static_cast<size_t>(kMaxLogPathChars)) return false;
  std::wmemcpy(path, folder, folder_chars);
  std::wmemcpy(path + folder_chars, kSetupLogName, name_chars + 1);
  return true;
}

// Writes one formatted line to the log, if the log is open. A line that does
// not fit the buffers is not written.
void WriteLogLine(const plat::UniqueHandle& log, const wchar_t* format, ...) {
  if (!log.valid()) return;
  wchar_t wide[kLineBufferChars];
  va_list args;
  va_start(args, format);
  const int wide_chars = std::vswprintf(wide, kLineBufferChars, format, args);
  va_end(args);
  if (wide_chars <= 0) return;
  char narrow[kLineBufferChars];
  const int bytes = plat::WideToNarrow(wide, wide_chars, narrow, kLineBufferChars);
  if (bytes <= 0) return;
  uint32_t written = 0;
  plat::Write(log.get(), narrow, static_cast<uint32_t>(bytes), &written);
}

}  // namespace

}  // namespace fwsetup

using namespace fwsetup;

FWSETUP_EXPORT int32_t Install_Init(void* /*parent*/, int32_t /*first_call*/, int32_t /*previously_installed*/,
                                    const wchar_t* /*folder*/) {
  return kInstallInitContinue;
}

FWSETUP_EXPORT int32_t Install_Exit(void* /*parent*/, const wchar_t* folder, uint32_t /*failed_folders*/,
                                    uint32_t /*failed_files*/, uint32_t /*failed_registry_keys*/,
                                    uint32_t /*failed_registry_values*/, uint32_t /*failed_shortcuts*/) {
  if (folder == nullptr) folder = L"";

  // The log: opened for reading and writing, shared with nobody, created when
  // absent and kept when present; writing starts at its beginning. A log path
  // that does not fit is skipped rather than cut, and so is a failed open.
  wchar_t log_path[kMaxLogPathChars + 1];
  plat::UniqueHandle log;
  if (BuildLogPath(folder, log_path)) {
    log.reset(plat::OpenFile(log_path, plat::kAccessRead | plat::kAccessWrite, plat::kShareNone,
                             plat::Disposition::kOpenAlways));
  }

  WriteLogLine(log, kFirstLine);
  if (std::wcslen(folder) <= static_cast<size_t>(kMaxStartFolderChars)) {
    WriteLogLine(log, kPathLine, kUtilityPath);
    // No command line: the utility runs interactively and takes its files
    // from the registry. Nothing refers to the process afterwards, and the
    // library does not wait for it.
    if (!plat::StartProcess(kUtilityPath, nullptr)) {
      const plat::ErrorCode error = plat::LastError();
      WriteLogLine(log, kFailureLine, static_cast<int>(error));
    }
  }
  return kInstallExitDone;  // whatever happened: the installation is done
}

FWSETUP_EXPORT int32_t Uninstall_Init(void* /*parent*/, const wchar_t* /*folder*/) { return kUninstallInitContinue; }

FWSETUP_EXPORT int32_t Uninstall_Exit(void* /*parent*/) {
  // The log at the root of the file system, not the one in the installation
  // folder; the result does not matter.
  plat::DeleteFileAt(kSetupLogName);
  return kUninstallExitDone;
}
