// Tests of loading the handheld's outside libraries.
#include <cstdint>

#include "test_support.h"

namespace {

using testsupport::DebugCapture;
using testsupport::ReadHostFile;
using testsupport::TempDeviceRoot;
using testsupport::WriteHostFile;

using LogStringFn = void (*)(uint32_t zone, const char* format, ...);

struct LoadCase {
  std::wstring name;
  plat::ErrorCode error;  // kErrNone: loads
};

// This is a host path to the library in the simulator build folder, which lies outside the device
// root; the table expects it to load as given.
const std::wstring kSimLibHost = plat::Widen(FLASHWRIGHT_SIMLIB_DIR "/QZTEventLog.dll");

// Bare names, with or without ".dll", are looked up ignoring case. A copy elsewhere under the root
// is not found, and Broken.dll exists but holds text, so it fails with kErrBadFormat.
const LoadCase kLoadCases[] = {
    {L"QZTEventLog.dll", plat::kErrNone},
    {L"qzteventlog.DLL", plat::kErrNone},  // bare names are looked up ignoring case
    {L"QZTEventLog", plat::kErrNone},      // ".dll" is implied
    {L"\\Windows\\QZTEventLog.dll", plat::kErrNone},
    {L"\\windows\\qzteventlog.dll", plat::kErrNone},
    {kSimLibHost, plat::kErrNone},
    {L"Missing.dll", plat::kErrNotFound},
    {L"\\My Documents\\QZTEventLog.dll", plat::kErrNotFound},
    {L"/nonexistent/QZTEventLog.dll", plat::kErrNotFound},
    {L"Windows", plat::kErrNotFound},  // a bare name inside \Windows, not the folder
    {L"Broken.dll", plat::kErrBadFormat},
};

TEST(Modules, LoadsByBareNameDevicePathOrHostPath) {
  TempDeviceRoot root;
  root.InstallEventLogLibrary();
  WriteHostFile(root.Host("Windows/Broken.dll"), "not a library");
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(plat::Narrow(c.name));
    // The error is cleared before each load, so a code left over from an earlier row cannot
    // satisfy the check.
    plat::SetLastErrorCode(plat::kErrNone);
    plat::ModuleHandle module = plat::LoadModule(c.name.c_str());
    EXPECT_EQ(module != nullptr, c.error == plat::kErrNone);
    if (module == nullptr) {
      EXPECT_EQ(plat::LastError(), c.error);
    } else {
      // Each loaded module is released, and the release itself must report success.
      EXPECT_TRUE(plat::ReleaseModule(module));
    }
  }
}

TEST(Modules, ExportsAreFoundAndCalled) {
  TempDeviceRoot root;
  root.InstallEventLogLibrary();
  plat::ModuleHandle module = plat::LoadModule(L"QZTEventLog.dll");
  ASSERT_NE(module, nullptr);
  // The export is called through a variadic pointer type, so the declared signature must match
  // what the library exports.
  auto log = reinterpret_cast<LogStringFn>(plat::FindExport(module, "QZTLogString"));
  ASSERT_NE(log, nullptr);
  // The call appends to Windows/eventlog.txt under the device root, where the text is looked for.
  log(0x44230000u, "%s", "Modules - hello\r\n");
  EXPECT_NE(ReadHostFile(root.Host("Windows/eventlog.txt")).find("Modules - hello"), std::string::npos);

  EXPECT_EQ(plat::FindExport(module, "QZTNoSuchExport"), nullptr);
  EXPECT_EQ(plat::LastError(), plat::kErrNotFound);
  EXPECT_TRUE(plat::ReleaseModule(module));

  // A null module makes both FindExport and ReleaseModule fail with kErrInvalidHandle.
  EXPECT_EQ(plat::FindExport(nullptr, "QZTLogString"), nullptr);
  EXPECT_EQ(plat::LastError(), plat::kErrInvalidHandle);
  EXPECT_FALSE(plat::ReleaseModule(nullptr));
  EXPECT_EQ(plat::LastError(), plat::kErrInvalidHandle);
}

TEST(Modules, LoadErrorGoesToTheDebuggerOutput) {
  TempDeviceRoot root;
  WriteHostFile(root.Host("Windows/Broken.dll"), "not a library");
  DebugCapture capture;
  EXPECT_EQ(plat::LoadModule(L"broken.dll"), nullptr);
  // The loader's own reason names the host file it tried.
  EXPECT_EQ(capture.Count("LoadModule - ERROR loading broken.dll: "), 1) << capture.Text();
  EXPECT_TRUE(capture.Contains(root.Host("Windows/Broken.dll"))) << capture.Text();
  capture.Clear();
  EXPECT_EQ(plat::LoadModule(L"Missing.dll"), nullptr);
  // A library that is simply missing produces no debugger output at all.
  EXPECT_EQ(capture.Text(), "");
}

}  // namespace
