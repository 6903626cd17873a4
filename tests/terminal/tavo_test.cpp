// CTavoInterface against the simulated Tavo handheld: power timeouts around
// KeepAlive, the HAL's device code and configuration, model, OS information,
// system I/O and the engine-catalogue dispatch's trace.
#include <cwchar>

#include "hardware_fixture.h"

namespace {

using terminaltest::HandheldFixture;

// Every test gets a fresh simulated Tavo handheld. handheld_ is declared before tavo_, so it is
// built before the interface and destroyed after it.
class TavoTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE in SetUp ends the test before its body runs if the "tavo" layout cannot be laid
  // out.
  void SetUp() override { ASSERT_TRUE(handheld_.LayOut("tavo")); }
  // Tests write identity values and fault switches straight into this simulator state to choose
  // what the HAL and registry answer.
  sim::HandheldState* state() { return handheld_.state(); }

  HandheldFixture handheld_;
  CTavoInterface tavo_;
};

// --- KeepAlive ------------------------------------------------------------

struct KeepAliveCase {
  // Name used by PrintTo and by the instantiation's case naming.
  const char* name;
  // Suspend timeouts written before KeepAlive(1), in seconds; ReadTimeout also reports -1 when the
  // value is absent.
  int64_t ac_s, batt_s;              // before; -1 = value missing
  // Minutes that KeepAlive(1) must leave in the class's static save slots; seconds are cut down to
  // whole minutes, so 90 s gives 1.
  int32_t saved_ac, saved_dc;        // minutes saved (0 when the read failed)
  // Seconds expected after KeepAlive(0): the saved minutes times 60, or -1 when the value must be
  // removed again.
  int64_t restored_ac, restored_batt;
  // Whether the "Failed to save" trace line must appear; in the table it is set exactly when a
  // value is missing.
  bool save_fails;
};
// Gives gtest a readable case label instead of a byte dump of the struct.
void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.name; }

class TavoKeepAlive : public TavoTest, public ::testing::WithParamInterface<KeepAliveCase> {};

// Round trip: KeepAlive(1) reads both timeouts into minutes and writes 0, then KeepAlive(0) writes
// minutes times 60 back. For example, 90 s is saved as 1 and restored as 60 s.
TEST_P(TavoKeepAlive, SavesDisablesAndRestores) {
  const KeepAliveCase& c = GetParam();
  HandheldFixture::WriteTimeout(L"ACSuspendTimeout", c.ac_s);
  HandheldFixture::WriteTimeout(L"BattSuspendTimeout", c.batt_s);

  EXPECT_EQ(tavo_.KeepAlive(1), S_OK);
  // The saved minutes live in CTavoInterface's static members, so they are read off the class, not
  // the instance.
  EXPECT_EQ(CTavoInterface::ACDeviceOff, c.saved_ac);
  EXPECT_EQ(CTavoInterface::DCDeviceOff, c.saved_dc);
  // Disabled in both cases, also after a failed save.
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"ACSuspendTimeout"), 0);
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"BattSuspendTimeout"), 0);
  EXPECT_EQ(handheld_.trace().Contains("Tavo::KeepAlive - Failed to save cur AC/DC autoshutoff."), c.save_fails)
      << handheld_.trace().Text();

  // The restore uses whatever the save just before it stored.
  EXPECT_EQ(tavo_.KeepAlive(0), S_OK);
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"ACSuspendTimeout"), c.restored_ac);
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"BattSuspendTimeout"), c.restored_batt);
}

// Minutes keeps whole minutes unchanged. NinetySecondsIsOneMinute shows the round-down, 90 to 1 to
// 60. The Missing cases save 0 and must end with the value absent again.
INSTANTIATE_TEST_SUITE_P(
    Timeouts, TavoKeepAlive,
    ::testing::Values(KeepAliveCase{"Minutes", 300, 180, 5, 3, 300, 180, false},
                      KeepAliveCase{"NinetySecondsIsOneMinute", 90, 90, 1, 1, 60, 60, false},
                      // A value that did not exist is removed again, not left at 0.
                      KeepAliveCase{"AcMissing", -1, 180, 0, 3, -1, 180, true},
                      KeepAliveCase{"BothMissing", -1, -1, 0, 0, -1, -1, true}),
    testsupport::CaseName());

// The save traces the raw seconds and the derived minutes (180 s, 3 min), then the 0 written to
// disable. The restore traces the same minutes it saved.
TEST_F(TavoTest, KeepAliveSaveTraces) {
  HandheldFixture::WriteTimeout(L"ACSuspendTimeout", 300);
  HandheldFixture::WriteTimeout(L"BattSuspendTimeout", 180);
  tavo_.KeepAlive(1);
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::GetDevOffBatt - sys_val: 180sec, user_val: 3min\r\n"));
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::KeepAlive - Saved current AC/DC autoshutoff. ACDeviceOff: 5, DCDeviceOff: 3"));
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::SetDevOffBatt - Adjusted input: 0x0\r\n"));
  tavo_.KeepAlive(0);
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::KeepAlive - Restore AC/DC autoshutoff. ACDeviceOff: 5, DCDeviceOff: 3"));
}

// With both values absent the two getters fail differently: the AC getter returns E_FAIL, the
// battery getter the HRESULT of not-found. Neither touches the output, so the sentinel 77
// survives.
TEST_F(TavoTest, KeepAliveMissingValueTracesTheReadFailures) {
  HandheldFixture::WriteTimeout(L"ACSuspendTimeout", -1);
  HandheldFixture::WriteTimeout(L"BattSuspendTimeout", -1);
  int32_t minutes = 77;
  EXPECT_EQ(tavo_.GetDeviceOff_ExtPwr(&minutes), E_FAIL);
  EXPECT_EQ(tavo_.GetDevOffBatt(&minutes), HResultFromError(plat::kErrNotFound));
  EXPECT_EQ(minutes, 77);
  EXPECT_TRUE(handheld_.trace().Contains("GetDeviceOff_ExtPwr - ERROR reading reg ACsuspend: 0\r\n"));
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::GetDevOffBatt - Error reading registry entry\r\n"));
}

// A restore puts back only what the matching save found: an earlier save's
// values never overwrite the administrator's settings.
TEST_F(TavoTest, KeepAliveRestoresOnlyWhatTheMatchingSaveRead) {
  // First cycle: both values present. Then AC is removed and a second cycle runs. The second
  // restore must remove AC rather than write back the 300 s from the first save, while battery
  // returns to 180.
  HandheldFixture::WriteTimeout(L"ACSuspendTimeout", 300);
  HandheldFixture::WriteTimeout(L"BattSuspendTimeout", 180);
  tavo_.KeepAlive(1);
  tavo_.KeepAlive(0);
  HandheldFixture::WriteTimeout(L"ACSuspendTimeout", -1);  // the administrator removed it since
  tavo_.KeepAlive(1);
  tavo_.KeepAlive(0);
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"ACSuspendTimeout"), -1);
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"BattSuspendTimeout"), 180);
  // A restore with no save before it changes nothing.
  HandheldFixture::WriteTimeout(L"ACSuspendTimeout", 600);
  // No KeepAlive(1) came since the last restore, so this restore must leave the 600 just written
  // alone.
  tavo_.KeepAlive(0);
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"ACSuspendTimeout"), 600);
}

// A value that is there but is no timeout (a string) cannot be read as one:
// KeepAlive(1) still writes 0, so that the terminal stays awake, and keeps
// the value's type and bytes, which KeepAlive(0) puts back as they were.
TEST_F(TavoTest, KeepAliveKeepsTheTerminalAwakeOverAnUnreadableValueAndPutsItBack) {
  // Stores an ACSuspendTimeout that is not a timeout number. The trace below reports type 1, which
  // is the registry's string type.
  HandheldFixture::WriteUnreadableTimeout(L"ACSuspendTimeout");
  HandheldFixture::WriteTimeout(L"BattSuspendTimeout", 180);
  EXPECT_EQ(tavo_.KeepAlive(1), S_OK);
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"ACSuspendTimeout"), 0);
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"BattSuspendTimeout"), 0);
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::KeepAlive - Failed to save cur AC/DC autoshutoff."));
  // Writing 0 over the unreadable value must still succeed, so no disable failure is traced.
  EXPECT_FALSE(handheld_.trace().Contains("Failed to disable")) << handheld_.trace().Text();
  EXPECT_EQ(tavo_.KeepAlive(0), S_OK);
  // After the restore the original non-timeout value is back, with its type and bytes.
  EXPECT_TRUE(HandheldFixture::StillUnreadable(L"ACSuspendTimeout"));
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"BattSuspendTimeout"), 180);
  EXPECT_TRUE(handheld_.trace().Contains(
      "Tavo::KeepAlive - ACSuspendTimeout was no timeout (type 1, "))
      << handheld_.trace().Text();
}

// An argument that is neither 1 nor 0 takes neither path: the timeout stays and nothing is traced
// under KeepAlive.
TEST_F(TavoTest, KeepAliveOtherValuesDoNothing) {
  HandheldFixture::WriteTimeout(L"ACSuspendTimeout", 300);
  EXPECT_EQ(tavo_.KeepAlive(2), S_OK);
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"ACSuspendTimeout"), 300);
  EXPECT_FALSE(handheld_.trace().Contains("Tavo::KeepAlive"));
}

// --- HAL --------------------------------------------------------------------

struct DeviceCodeCase {
  // Raw HAL device code fed to the simulator.
  const char* name;
  uint32_t code;
  // DEVICE_* value InternalDeviceType must report for that code.
  int32_t device_type;
};
void PrintTo(const DeviceCodeCase& c, std::ostream* os) { *os << c.name; }

class TavoDeviceCode : public TavoTest, public ::testing::WithParamInterface<DeviceCodeCase> {};

// Only the low seven bits count: 0x90 masks to 0x10 = 16, so it maps to 37 like code 16. 0x7F maps
// to 254, like 17.
TEST_P(TavoDeviceCode, MapsTheLowSevenBits) {
  state()->identity.hal_device_code = GetParam().code;
  int32_t type = DEVICE_TYPE_UNKNOWN;
  EXPECT_EQ(tavo_.InternalDeviceType(&type), S_OK);
  EXPECT_EQ(type, GetParam().device_type) << "code 0x" << std::hex << GetParam().code;
  // 96 bytes hold the exit line with any int devtype.
  char exit_line[96];
  std::snprintf(exit_line, sizeof(exit_line), "Tavo::InternalDeviceType - Exit hr: 0x0, devtype: %d\r\n",
                GetParam().device_type);
  EXPECT_TRUE(handheld_.trace().Contains(exit_line)) << handheld_.trace().Text();
}

// Code 0 maps to 255; 7, 8, 12, 16 and 18 map to 27, 28, 34, 37 and 38; 17 and 0x7F give 254.
INSTANTIATE_TEST_SUITE_P(Codes, TavoDeviceCode,
                         ::testing::Values(DeviceCodeCase{"Code16", 16, 37}, DeviceCodeCase{"Code0x90", 0x90, 37},
                                           DeviceCodeCase{"Code17", 17, 254}, DeviceCodeCase{"Code7", 7, 27},
                                           DeviceCodeCase{"Code0", 0, 255}, DeviceCodeCase{"Code12", 12, 34},
                                           DeviceCodeCase{"Code8", 8, 28}, DeviceCodeCase{"Code18", 18, 38},
                                           DeviceCodeCase{"Code0x7F", 0x7F, 254}),
                         testsupport::CaseName());

// A refused HAL read is traced with error 5. The result is 0x80004005 (E_FAIL), and the caller's
// 99 stays. Configuration and model reads fail as well.
TEST_F(TavoTest, RefusedHalReadLeavesTheTypeAlone) {
  state()->hal.fault_refuse_read.store(1);
  int32_t type = 99;
  EXPECT_EQ(tavo_.InternalDeviceType(&type), E_FAIL);
  EXPECT_EQ(type, 99);
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::InternalDeviceType - KernelIoControl (IOCTL_HAL_QZT_READ_PARM) error: 5"));
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::InternalDeviceType - Exit hr: 0x80004005, devtype: 99\r\n"));
  wchar_t config[256];
  EXPECT_EQ(tavo_.GetHardwareConfiguration(config), E_FAIL);
  EXPECT_EQ(tavo_.GetModel(config), E_FAIL);
}

// The simulated kernel answers only the codes it knows. Others fail with not-supported, as does
// any call once kernel.dll is removed and a root without a kernel exists.
TEST_F(TavoTest, KernelAnswersNothingElse) {
  uint8_t out[4] = {};
  EXPECT_FALSE(plat::KernelIoControl(0x01012345u, nullptr, 0, out, sizeof(out), nullptr));
  EXPECT_EQ(plat::LastError(), plat::kErrNotSupported);
  handheld_.RemoveLibrary("kernel.dll");
  testsupport::TempDeviceRoot other;  // a root with no kernel at all
  EXPECT_FALSE(plat::KernelIoControl(plat::kIoctlHalWarmBoot, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(plat::LastError(), plat::kErrNotSupported);
}

struct ModelCase {
  const char* name;
  const char* config;
  const wchar_t* model;
};
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class TavoModel : public TavoTest, public ::testing::WithParamInterface<ModelCase> {};

// The buffer is prefilled with '#', so STREQ also proves a terminator follows the copied
// characters. "TM7-QA71" yields "TM7-Q"; "AB" stays whole.
TEST_P(TavoModel, IsTheFirstFiveCharactersOfTheConfiguration) {
  std::snprintf(state()->identity.hw_config, sizeof(state()->identity.hw_config), "%s", GetParam().config);
  wchar_t model[64];
  std::wmemset(model, L'#', 64);
  EXPECT_EQ(tavo_.GetModel(model), S_OK);
  EXPECT_STREQ(model, GetParam().model);
}

INSTANTIATE_TEST_SUITE_P(Texts, TavoModel,
                         ::testing::Values(ModelCase{"Long", "ABCDEFG", L"ABCDE"}, ModelCase{"Short", "AB", L"AB"},
                                           ModelCase{"TerminalAndEngine", "TM7-QA71", L"TM7-Q"}),
                         testsupport::CaseName());

// After the 10-character "TAVO2-QA71", slots 10 to 127 must be zero and slot 128 still '#'. The
// write covers exactly 128 wide characters.
TEST_F(TavoTest, HardwareConfigurationFillsTwiceTheBytesReturned) {
  wchar_t config[256];
  std::wmemset(config, L'#', 256);
  EXPECT_EQ(tavo_.GetHardwareConfiguration(config), S_OK);
  EXPECT_STREQ(config, L"TAVO2-QA71");
  for (int i = 10; i < 128; ++i) ASSERT_EQ(config[i], L'\0') << i;
  EXPECT_EQ(config[128], L'#');
}

// An empty configuration yields no model, and a null buffer also gives E_FAIL.
TEST_F(TavoTest, EmptyConfigurationHasNoModel) {
  state()->hal.fault_empty_config.store(1);
  wchar_t model[64] = {};
  EXPECT_EQ(tavo_.GetModel(model), E_FAIL);
  EXPECT_EQ(tavo_.GetModel(nullptr), E_FAIL);
}

// --- OS information ---------------------------------------------------------

struct OsCase {
  const char* name;
  uint32_t platform_id, major, minor;
  const wchar_t* platform_type;
  HRESULT hr;
  const wchar_t* os;
  const wchar_t* version;
};
void PrintTo(const OsCase& c, std::ostream* os) { *os << c.name; }

class TavoOsInfo : public TavoTest, public ::testing::WithParamInterface<OsCase> {};

// Platform id 3 is accepted; 2 fails and leaves both sentinels. The version is major.minor with
// two minor digits: 5,1 gives "5.01", 6,12 gives "6.12". "pocketpc" is passed through as read; any
// other type, even empty, becomes "WINCE".
TEST_P(TavoOsInfo, ReadsTheVersionRecordAndPlatformType) {
  const OsCase& c = GetParam();
  state()->identity.platform_id = c.platform_id;
  state()->identity.os_major = c.major;
  state()->identity.os_minor = c.minor;
  std::wcsncpy(state()->identity.platform_type, c.platform_type, 63);
  wchar_t os[128] = L"sentinel";
  wchar_t version[128] = L"sentinel";
  EXPECT_EQ(tavo_.GetOSInfo(os, version), c.hr);
  EXPECT_STREQ(os, c.os);
  EXPECT_STREQ(version, c.version);
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, TavoOsInfo,
    ::testing::Values(OsCase{"PocketPcAsRead", 3, 5, 1, L"pocketpc", S_OK, L"pocketpc", L"5.01"},
                      OsCase{"OtherIsWince", 3, 5, 0, L"SmartPhone", S_OK, L"WINCE", L"5.00"},
                      OsCase{"EmptyIsWince", 3, 6, 12, L"", S_OK, L"WINCE", L"6.12"},
                      OsCase{"NotTheHandheldOs", 2, 5, 1, L"PocketPC", E_FAIL, L"sentinel", L"sentinel"}),
    testsupport::CaseName());

// Without a version record GetOSInfo fails before writing os. With the record back, both outputs
// null still succeed.
TEST_F(TavoTest, OsInfoWithoutVersionRecordWritesNothing) {
  state()->hal.fault_no_version.store(1);
  wchar_t os[128] = L"sentinel";
  EXPECT_EQ(tavo_.GetOSInfo(os, nullptr), E_FAIL);
  EXPECT_STREQ(os, L"sentinel");
  state()->hal.fault_no_version.store(0);
  EXPECT_EQ(tavo_.GetOSInfo(nullptr, nullptr), S_OK);
}

// --- system I/O ---------------------------------------------------------------

TEST_F(TavoTest, SysioOpensAndClosesTheHardwareControl) {
  // sysio_open follows the open/close state: 1 after OpenSysio, 0 after CloseSysio.
  EXPECT_EQ(tavo_.OpenSysio(), S_OK);
  EXPECT_EQ(state()->hal.sysio_open.load(), 1u);
  EXPECT_EQ(tavo_.CloseSysio(), S_OK);
  EXPECT_EQ(state()->hal.sysio_open.load(), 0u);
  // A failing call is traced and changes nothing in the result.
  state()->hal.fault_sysio_fails.store(1);
  // The fault switch makes Open_HCR0/Close_HCR0 report 0. Each failure is only traced, and both
  // calls still return S_OK.
  EXPECT_EQ(tavo_.OpenSysio(), S_OK);
  EXPECT_EQ(tavo_.CloseSysio(), S_OK);
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::OpenSysio( ) ERROR fRet:0x0=Open_HCR0()"));
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::CloseSysio( ) ERROR fRet:0x0=Close_HCR0()"));
}

// The installed library lacks Open_HCR0, so the lookup fails with not-found (win32err 0x2) and the
// simulator counts no open.
TEST_F(TavoTest, SysioWithoutTheEntryPointCallsNothing) {
  handheld_.InstallLibrary("tessaro-noOpen_HCR0.dll", "tessaro.dll");
  EXPECT_EQ(tavo_.OpenSysio(), HResultFromError(plat::kErrNotFound));
  EXPECT_EQ(state()->hal.sysio_opens.load(), 0u);
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::OpenSysio - ERROR GetProcAddress( Open_HCR0 ) win32err:0x2\r\n"));
}

// Without tessaro.dll the load fails with not-found, traced under the InternalDeviceType prefix,
// and stops before ceddk.dll. Reinstalling tessaro.dll and removing ceddk.dll then makes
// LoadPlatformDlls fail on ceddk.dll.
TEST_F(TavoTest, MissingPlatformLibraryFailsTheLoad) {
  handheld_.RemoveLibrary("tessaro.dll");
  EXPECT_EQ(tavo_.OpenSysio(), HResultFromError(plat::kErrNotFound));
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::InternalDeviceType - ERROR LoadLibrary( tessaro.dll ) win32err:0x2"));
  // ceddk.dll is not tried after tessaro.dll failed.
  EXPECT_FALSE(handheld_.trace().Contains("ceddk.dll"));
  handheld_.InstallLibrary("tessaro.dll", "tessaro.dll");
  handheld_.RemoveLibrary("ceddk.dll");
  EXPECT_EQ(tavo_.LoadPlatformDlls(), HResultFromError(plat::kErrNotFound));
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::InternalDeviceType - ERROR LoadLibrary( ceddk.dll ) win32err:0x2"));
}

// --- engine-catalogue dispatch ------------------------------------------------

// The family kit runs the catalogue's rows (family_kit_test.cpp); the
// adapter names itself when none fits.
TEST_F(TavoTest, DispatchOfANameThatStartsNoRowIsAFailure) {
  // "XYZ" matches no catalogue row, so the adapter returns E_FAIL and traces the engine name; all
  // other arguments may be null.
  EXPECT_EQ(tavo_.DispatchEngineUpgrade(L"COM2:", 115200, L"XYZ", nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, 0),
            E_FAIL);
  EXPECT_TRUE(handheld_.trace().Contains("Tavo::DispatchEngineUpgrade - ERROR no engine upgrade for engine: XYZ\r\n"));
}

}  // namespace
