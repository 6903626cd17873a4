// FlashwrightSetup: the setup library of the installation package. The
// platform's package installer loads it and calls its four exports at fixed
// points of installation and removal. When installation has finished it
// starts the upgrade utility ("\\Windows\\Flashwright.exe") with no command
// line, so that an upgrade begins as soon as the package is installed, and
// leaves a short log of that step ("fwsetup.log") in the installation folder.
//
// The library keeps no state between calls and shares no code with the
// utility. Every export returns its fixed result whatever happens inside:
// the installer always continues and always sees the step as done.
//
// This header gives the installer the exports' types and results; it has
// nothing to link against. The library's file in the device root is
// "\\Windows\\FlashwrightSetup.dll".
#pragma once

#include <cstdint>

namespace fwsetup {

// Results of the exports.
constexpr int32_t kInstallInitContinue = 0;    // Install_Init: go on with the installation
constexpr int32_t kInstallExitDone = 0;        // Install_Exit: the installation is done
constexpr int32_t kUninstallInitContinue = 0;  // Uninstall_Init: go on with the removal
constexpr int32_t kUninstallExitDone = 0;      // Uninstall_Exit: the removal is done

// The utility that Install_Exit starts, and the setup log's name: appended to
// the installation folder for writing, taken at the root for deletion.
constexpr const wchar_t* kUtilityPath = L"\\Windows\\Flashwright.exe";
constexpr const wchar_t* kSetupLogName = L"\\fwsetup.log";

// The log path (installation folder + kSetupLogName) must fit in this many
// characters, else the log is skipped; an installation folder longer than
// kMaxStartFolderChars characters starts nothing.
constexpr int kMaxLogPathChars = 63;
constexpr int kMaxStartFolderChars = 128;

// The library's file name, as the installer finds it in the device root's
// "\\Windows" folder.
constexpr const wchar_t* kLibraryName = L"FlashwrightSetup.dll";

// The exports, as the installer resolves them by name. Windows are opaque
// and never read; the counts are the folders, files, registry keys, registry
// values and shortcuts the installer failed to create (never read either).
using InstallInitFn = int32_t (*)(void* parent, int32_t first_call, int32_t previously_installed,
                                  const wchar_t* folder);
using InstallExitFn = int32_t (*)(void* parent, const wchar_t* folder, uint32_t failed_folders,
                                  uint32_t failed_files, uint32_t failed_registry_keys,
                                  uint32_t failed_registry_values, uint32_t failed_shortcuts);
using UninstallInitFn = int32_t (*)(void* parent, const wchar_t* folder);
using UninstallExitFn = int32_t (*)(void* parent);

constexpr const char* kInstallInitExport = "Install_Init";
constexpr const char* kInstallExitExport = "Install_Exit";
constexpr const char* kUninstallInitExport = "Uninstall_Init";
constexpr const char* kUninstallExitExport = "Uninstall_Exit";

}  // namespace fwsetup
