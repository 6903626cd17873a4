// The platform-abstraction binding: the library's load order and event-log
// lines, resolving on every call, missing library and export, and what each
// forwarded operation passes.
#include <filesystem>
#include <string>
#include <vector>

#include "ferrix.h"
#include "handheld_fixture.h"
#include "terminal_internal.h"

namespace fs = std::filesystem;

namespace {

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", value);
  return text;
}

// The event log's lines, one entry each, "\r\n" and "\n" dropped.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class PalBindingTest : public HandheldTest {
 protected:
  std::string Pid() const { return Hex(plat::ProcessId()); }
  std::string Info(const std::string& text) const { return "0x442C0000 " + text; }
  std::vector<std::string> Acquired(const std::string& name) const {
    return {Info("Acquiring " + name + " from PAL. procid: " + Pid()),
            Info("PAL proc: " + name + " loaded. procid: " + Pid())};
  }
  // Moves the profile's platform-abstraction library out of \Windows.
  void RemovePalFromWindows() { fs::remove(root_.Host("Windows/QZTOXAPAL.dll")); }
  // Puts a library file into the program's folder under `name`.
  void InstallInProgramFolder(const std::string& folder, const std::string& name) {
    fs::create_directories(root_.Host(folder));
    fs::copy_file(std::string(FLASHWRIGHT_SIMLIB_DIR) + "/terminal/QZTOXAPAL.dll", root_.Host(folder + "/" + name));
  }
};

// Neither bare name loads; only "QZTOXAPAL.DLL" in the program's folder is
// there. The event log shows every attempt in order, the version log call
// with the full path, then the export that was asked for.
TEST_F(PalBindingTest, LoadsFromTheProgramsFolderAfterTheBareNames) {
  LayOut("fallback", false);
  RemovePalFromWindows();
  InstallInProgramFolder("Program Files/Flashwright", "QZTOXAPAL.DLL");
  plat::SetProgramPathOverride(L"\\Program Files\\Flashwright\\Flashwright.exe");

  CFerrixInterface ferrix;
  wchar_t model[64] = L"sentinel";
  EXPECT_EQ(ferrix.GetModel(model), S_OK);
  EXPECT_STREQ(model, L"NT4100");

  const std::string folder = "\\Program Files\\Flashwright\\";
  std::vector<std::string> expected = {
      Info("PAL Loading: QZTOXAPALDebug.dll, procid: " + Pid()),
      Info("Cannot load QZTOXAPAL.dll. win32err: 0x2. procid: " + Pid()),
      Info("Cannot load " + folder + "QZTOXAPALdebug.DLL. win32err: 0x2. procid: " + Pid()),
      Info("Cannot load " + folder + "QZTOXAPAL.DLL. win32err: 0x2. procid: " + Pid()),
  };
  for (const std::string& line : Acquired("PALVER_LogVersion")) expected.push_back(line);
  for (const std::string& line : Acquired("PALSysinfo_GetModel")) expected.push_back(line);
  EXPECT_EQ(Lines(EventLog()), expected);
  EXPECT_STREQ(state()->pal.logged_library, (plat::Widen(folder) + L"QZTOXAPAL.DLL").c_str());
  EXPECT_EQ(state()->pal.calls[sim::kPalLogVersion].load(), 1u);

  // A second operation loads nothing: it only resolves its export.
  fs::remove(root_.Host("Windows/eventlog.txt"));
  int32_t type = DEVICE_TYPE_UNKNOWN;
  EXPECT_EQ(ferrix.InternalDeviceType(&type), S_OK);
  EXPECT_EQ(type, 37);
  EXPECT_EQ(Lines(EventLog()), Acquired("PALMFGOpt_InternalDeviceType"));
  EXPECT_EQ(state()->pal.calls[sim::kPalLogVersion].load(), 1u);
}

// A '%' in the program's folder reaches the event log as it is.
TEST_F(PalBindingTest, APercentSignInAPathIsLoggedAsText) {
  LayOut("fallback", false);
  RemovePalFromWindows();
  plat::SetProgramPathOverride(L"\\100%s%n\\Flashwright.exe");
  CFerrixInterface ferrix;
  EXPECT_EQ(ferrix.OpenSysio(), E_NOTIMPL);
  EXPECT_NE(EventLog().find("Cannot load \\100%s%n\\QZTOXAPAL.DLL. win32err: 0x2."), std::string::npos) << EventLog();
}

// No library under any name: E_NOTIMPL after four attempts, the failure in the
// error identifier, and the next operation tries again from the start.
TEST_F(PalBindingTest, WithoutTheLibraryEveryOperationAnswersNotImplemented) {
  LayOut("fallback", false);
  RemovePalFromWindows();
  plat::SetProgramPathOverride(L"\\Program Files\\Flashwright\\Flashwright.exe");
  CFerrixInterface ferrix;
  wchar_t text[256] = L"sentinel";
  EXPECT_EQ(ferrix.GetSerialNumber(text), E_NOTIMPL);
  EXPECT_STREQ(text, L"sentinel");
  std::vector<std::string> lines = Lines(EventLog());
  ASSERT_EQ(lines.size(), 5u) << EventLog();
  EXPECT_EQ(lines[4], "0xC42C0000 Failed to load PAL win32err: 0x2, procid: " + Pid());

  EXPECT_EQ(ferrix.KeepAlive(1), E_NOTIMPL);
  EXPECT_EQ(Lines(EventLog()).size(), 10u) << "the second operation tried the four names again";
}

// A library without one export: that operation answers E_NOTIMPL, the
// others work.
TEST_F(PalBindingTest, AMissingExportFailsOnlyItsOperation) {
  LayOut("fallback", false);
  fs::copy_file(std::string(FLASHWRIGHT_SIMLIB_DIR) + "/terminal/QZTOXAPAL-noboot.dll",
                root_.Host("Windows/QZTOXAPAL.dll"), fs::copy_options::overwrite_existing);
  CFerrixInterface ferrix;
  EXPECT_EQ(ferrix.BootTerminal(), E_NOTIMPL);
  EXPECT_NE(EventLog().find("0x442C0000 PAL method PALSysio_BootTerminal not supported. win32err: 0x2, procid: " +
                            Pid()),
            std::string::npos)
      << EventLog();
  wchar_t model[64] = {};
  EXPECT_EQ(ferrix.GetModel(model), S_OK);
  EXPECT_STREQ(model, L"NT4100");
}

// --- forwarded operations, for every adapter that keeps them ---------------

class PalForwardingContract : public HandheldTest, public ::testing::WithParamInterface<AdapterCase> {
 protected:
  void SetUp() override {
    HandheldTest::SetUp();
    LayOut(GetParam().profile, false);
    adapter_.reset(GetParam().make());
  }
  void TearDown() override {
    adapter_.reset();
    HandheldTest::TearDown();
  }
  uint32_t Calls(sim::PalExport e) const { return state()->pal.calls[e].load(); }
  std::unique_ptr<CTerminalInterface> adapter_;
};

TEST_P(PalForwardingContract, SetModePassesOnlyTheMode) {
  EXPECT_EQ(adapter_->SetMode(1, 1), S_OK);
  EXPECT_EQ(state()->pal.last_mode.load(), 1u);
  EXPECT_EQ(state()->engine.requested_mode.load(), sim::kEngineDownload);
  EXPECT_EQ(adapter_->SetMode(1, 0), S_OK);
  EXPECT_EQ(state()->pal.last_mode.load(), 0u);
  EXPECT_EQ(Calls(sim::kPalKpxSetMode), 2u);
}

TEST_P(PalForwardingContract, InitAndBootReachTheirExports) {
  EXPECT_EQ(adapter_->InitScannerInterface(), S_OK);
  EXPECT_EQ(Calls(sim::kPalScannerInterfaceInit), 1u);
  EXPECT_EQ(adapter_->BootTerminal(), S_OK);
  EXPECT_EQ(state()->pal.last_boot_value.load(), 48u);
}

// A failure status of an export comes back unchanged.
TEST_P(PalForwardingContract, AnExportsFailureIsReturnedUnchanged) {
  state()->pal.fail_mask.store(1u << sim::kPalKpxSetMode);
  EXPECT_EQ(adapter_->SetMode(1, 1), E_FAIL);
  EXPECT_EQ(state()->engine.requested_mode.load(), sim::kEngineOperating);
}

INSTANTIATE_TEST_SUITE_P(Adapters, PalForwardingContract,
                         ::testing::ValuesIn(kPalAdapters, kPalAdapters + kPalAdapterCount), AdapterCaseName());

// The library's mode switch moves only an engine wired to it: on a TM7 or a
// TM40 the engine hangs on GPIO lines or the expander, not on the library.
TEST_F(PalBindingTest, TheModeSwitchMovesOnlyAnEngineWiredToTheLibrary) {
  struct Terminal {
    const char* profile;
    uint32_t mode;  // the mode the engine is asked for after KpxSetMode(1)
  };
  for (const Terminal& t : {Terminal{"tavo", sim::kEngineDownload}, Terminal{"tm7-qa71", sim::kEngineOperating},
                            Terminal{"tm40-ppc", sim::kEngineOperating}}) {
    LayOut(t.profile, false);
    plat::ModuleHandle pal = plat::LoadModule(L"QZTOXAPAL.dll");
    ASSERT_NE(pal, nullptr) << t.profile;
    auto set_mode = reinterpret_cast<int32_t (*)(uint32_t)>(plat::FindExport(pal, "PALSysio_KpxSetMode"));
    ASSERT_NE(set_mode, nullptr);
    EXPECT_EQ(set_mode(1), 0) << t.profile;
    EXPECT_EQ(state()->engine.requested_mode.load(), t.mode) << t.profile;
    plat::ReleaseModule(pal);
  }
}

// The fallback adapter answers every terminal query from the library.
TEST_F(PalBindingTest, FallbackAnswersTheTerminalQueriesFromTheLibrary) {
  LayOut("fallback", false);
  CFerrixInterface ferrix;
  wchar_t text[256] = {};
  EXPECT_EQ(ferrix.GetSerialNumber(text), S_OK);
  EXPECT_STREQ(text, L"F4100-000123");
  EXPECT_EQ(ferrix.GetHardwareConfiguration(text), S_OK);
  EXPECT_STREQ(text, L"NT4100-WM-B2");
  EXPECT_EQ(ferrix.KeepAlive(1), S_OK);
  EXPECT_EQ(state()->pal.last_keep_alive.load(), 1u);
  EXPECT_EQ(ferrix.OpenSysio(), S_OK);
  EXPECT_EQ(state()->pal.sysio_open.load(), 1u);
  EXPECT_EQ(ferrix.CloseSysio(), S_OK);
  EXPECT_EQ(state()->pal.sysio_open.load(), 0u);
  EXPECT_EQ(ferrix.KeepAlive(0), S_OK);
  EXPECT_EQ(state()->pal.last_keep_alive.load(), 0u);
}

// This terminal cannot upgrade its engine: UpgradeFirmware says so instead of
// reporting success for an upgrade that never ran.
TEST_F(PalBindingTest, FallbackUpgradeFirmwareIsNotSupported) {
  LayOut("fallback", false);
  CFerrixInterface ferrix;
  char version[64] = "sentinel";
  int32_t psoc_length = 64, length = 64;
  EXPECT_EQ(ferrix.UpgradeFirmware(L"COM2:", 115200, L"QA71", L"drv", nullptr, nullptr, L"img", nullptr, version,
                                   &psoc_length, &length, nullptr),
            E_NOTIMPL);
  EXPECT_STREQ(version, "sentinel");
  EXPECT_EQ(length, 64);
  EXPECT_TRUE(debug_.Contains("CFerrixInterface::UpgradeFirmware - ERROR upgrade not supported on this terminal\r\n"));
}

}  // namespace
