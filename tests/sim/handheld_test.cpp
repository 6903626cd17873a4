// The simulated handheld: profiles against the engine catalogue, a device
// root laid out for a profile, and the engine's two modes with its boot time.
#include <algorithm>
#include <cwchar>
#include <ostream>
#include <string>
#include <vector>

#include "engine_protocol.h"
#include "sim_handheld.h"
#include "test_support.h"

namespace {

// Every profile's engine is one the catalogue knows, with the device type,
// autodetect answer and line rate the program will expect of it.
TEST(TerminalProfiles, AgreeWithTheEngineCatalogue) {
  for (int i = 0; i < sim::kTerminalProfileCount; ++i) {
    const sim::TerminalProfile& p = sim::kTerminalProfiles[i];
    SCOPED_TRACE(p.id);
    EXPECT_EQ(sim::FindTerminalProfile(p.id), &p);
    const wchar_t* engine = EngineNameForDeviceType(p.device_type);
    ASSERT_NE(engine, nullptr);
    EXPECT_STREQ(engine, p.engine);
    EXPECT_TRUE(IsAutodetectAccepted(plat::Narrow(p.engine).c_str(), p.autodetect_rsp));
    uint32_t baud = 0;
    const wchar_t* port = nullptr;
    ASSERT_TRUE(FindEngineLink(p.engine, &baud, &port));
    EXPECT_EQ(baud, p.engine_baud);
    // Its boot code detects the catalogue's rate.
    const std::vector<uint32_t> rates = sim::EngineRates(p);
    EXPECT_NE(std::find(rates.begin(), rates.end(), baud), rates.end());
  }
  EXPECT_EQ(sim::FindTerminalProfile("FALLBACK"), sim::FindTerminalProfile("fallback"));
  EXPECT_EQ(sim::FindTerminalProfile("nonesuch"), nullptr);
}

class LayOutTest : public ::testing::Test {
 protected:
  std::wstring ReadString(plat::RootKey root, const wchar_t* key, const wchar_t* name) {
    plat::Handle handle = plat::kNoHandle;
    if (!plat::RegistryOpenKey(root, key, false, &handle)) return L"<no key>";
    plat::UniqueHandle owner(handle);
    wchar_t data[260] = {};
    uint32_t size = sizeof(data) - sizeof(wchar_t);
    uint32_t type = 0;
    if (!plat::RegistryQueryValue(handle, name, &type, data, &size)) return L"<no value>";
    return data;
  }
  testsupport::TempDeviceRoot root_;
  std::string error_;
};

TEST_F(LayOutTest, LeavesWhatARealInstallationLeaves) {
  const sim::TerminalProfile& profile = *sim::FindTerminalProfile("fallback");
  ASSERT_TRUE(sim::LayOutHandheld(root_.path(), FLASHWRIGHT_SIMLIB_DIR, profile, &error_)) << error_;
  using plat::RootKey;
  EXPECT_EQ(ReadString(RootKey::kLocalMachine, L"Software\\Norlith\\ADCPorts\\1\\Devices", L"QA71"), L"COM2:");
  EXPECT_EQ(ReadString(RootKey::kLocalMachine, L"Software\\Norlith\\ADCDevices\\QA71", L"FirmwareImage"),
            L"\\My Documents\\QA71.bin");
  plat::Guid clsid{};
  ASSERT_TRUE(plat::ClassIdFromProgId(L"Norlith.ADCConnection", &clsid));
  for (const char* library : {"Windows/QZTOXAPAL.dll", "Windows/ADCConnection.dll", "Windows/QZTEventLog.dll"}) {
    EXPECT_TRUE(testsupport::HostFileExists(root_.Host(library))) << library;
  }
  sim::HandheldState* state = sim::MapHandheldState(root_.path().c_str());
  ASSERT_NE(state, nullptr);
  EXPECT_STREQ(state->identity.model, L"NT4100");
  EXPECT_STREQ(state->identity.engine_port, L"COM2:");
  EXPECT_EQ(state->identity.device_type, 37);
  EXPECT_EQ(state->service.port_state.load(), 2u);
  EXPECT_EQ(state->engine.boot_ms.load(), profile.boot_ms);
}

TEST_F(LayOutTest, AProfileWithoutTheServiceRegistersNoConnectionObject) {
  sim::TerminalProfile profile = *sim::FindTerminalProfile("fallback");
  profile.service_installed = false;
  ASSERT_TRUE(sim::LayOutHandheld(root_.path(), FLASHWRIGHT_SIMLIB_DIR, profile, &error_)) << error_;
  plat::Guid clsid{};
  EXPECT_FALSE(plat::ClassIdFromProgId(L"Norlith.ADCConnection", &clsid));
  EXPECT_FALSE(testsupport::HostFileExists(root_.Host("Windows/ADCConnection.dll")));
}

TEST_F(LayOutTest, MissingLibrariesLayNothingOut) {
  const std::string empty = root_.Host("nolibs");
  testsupport::WriteHostFile(root_.Host("nolibs/QZTEventLog.dll"), "x");
  EXPECT_FALSE(sim::LayOutHandheld(root_.Host("handheld"), empty, *sim::FindTerminalProfile("fallback"), &error_));
  EXPECT_NE(error_.find("QZTOXAPAL.dll"), std::string::npos) << error_;
  EXPECT_FALSE(testsupport::HostFileExists(root_.Host("handheld")));
}

// The violations a case expects: none for "", else the one given.
std::vector<std::string> Violations(const char* violation) {
  if (*violation == '\0') return {};
  return {violation};
}

// The engine's port as the program opens it: the profile's rate, reads that
// give up after 100 ms.
void OpenEnginePort(const sim::TerminalProfile& profile, plat::UniqueHandle* port) {
  port->reset(plat::OpenSerialPort(L"COM2:"));
  ASSERT_TRUE(port->valid());
  plat::SerialSettings settings;
  settings.baud = profile.engine_baud;
  ASSERT_TRUE(plat::SetSerialSettings(port->get(), settings));
  plat::SerialTimeouts timeouts{};
  timeouts.read_constant = 100;
  ASSERT_TRUE(plat::SetSerialTimeouts(port->get(), timeouts));
}

// The engine runs its firmware until a mode switch; then its boot code
// listens only after the boot time, and a switch back silences it again.
class HandheldConcurrencyTest : public LayOutTest {};

TEST_F(HandheldConcurrencyTest, EngineAnswersOnlyInDownloadModeAfterItsBootTime) {
  plat::VirtualClock clock;
  sim::TerminalProfile profile = *sim::FindTerminalProfile("fallback");
  profile.service_installed = false;
  ASSERT_TRUE(sim::LayOutHandheld(root_.path(), FLASHWRIGHT_SIMLIB_DIR, profile, &error_)) << error_;
  sim::SimHandheld handheld(profile);
  ASSERT_TRUE(handheld.Start(&error_)) << error_;
  sim::HandheldState* state = handheld.state();
  state->engine.boot_ms.store(500);

  plat::UniqueHandle port;
  ASSERT_NO_FATAL_FAILURE(OpenEnginePort(profile, &port));
  // Sends the autodetect byte; returns the answer or -1 after 100 ms.
  auto autodetect = [&]() {
    const uint8_t zero = 0;
    uint32_t done = 0;
    EXPECT_TRUE(plat::Write(port.get(), &zero, 1, &done));
    uint8_t answer = 0;
    EXPECT_TRUE(plat::Read(port.get(), &answer, 1, &done));
    return done == 1 ? static_cast<int>(answer) : -1;
  };

  EXPECT_EQ(autodetect(), -1) << "operating mode answered";
  sim::RequestEngineMode(state, sim::kEngineDownload);
  const uint64_t switched = plat::NowMs();
  int answer = -1;
  while (answer < 0 && plat::NowMs() - switched < 2000) answer = autodetect();
  EXPECT_EQ(answer, 0x72);
  EXPECT_GE(plat::NowMs() - switched, 500u);
  EXPECT_LE(plat::NowMs() - switched, 700u);
  EXPECT_EQ(state->engine.mode.load(), sim::kEngineDownload);

  sim::RequestEngineMode(state, sim::kEngineOperating);
  plat::SleepMs(100);
  EXPECT_EQ(autodetect(), -1) << "the engine still answers after the switch back";
  EXPECT_EQ(state->engine.mode_switches.load(), 2u);
  port.reset();
  handheld.Stop();
}

// On a terminal nothing of the asking program runs after its warm boot: the
// control returns only once the terminal has restarted (here with virtual
// time standing still, so no look of the watcher can do it), and at once
// where no handheld carries warm boots out.
TEST_F(HandheldConcurrencyTest, TheWarmBootReturnsOnceTheTerminalHasRestarted) {
  plat::VirtualClock clock;
  const sim::TerminalProfile& profile = *sim::FindTerminalProfile("fallback");
  ASSERT_TRUE(sim::LayOutHandheld(root_.path(), FLASHWRIGHT_SIMLIB_DIR, profile, &error_)) << error_;
  sim::SimHandheld handheld(profile);
  ASSERT_TRUE(handheld.Start(&error_)) << error_;
  sim::HandheldState* state = handheld.state();
  state->service.port_state.store(1);
  sim::RequestEngineMode(state, sim::kEngineDownload);
  plat::SleepMs(100);
  ASSERT_TRUE(handheld.engine().DownloadMode());

  const uint64_t asked = plat::NowMs();
  ASSERT_TRUE(plat::KernelIoControl(plat::kIoctlHalWarmBoot, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(plat::NowMs(), asked);
  EXPECT_EQ(state->hal.restarts.load(), 1u) << "the control returned before the restart";
  EXPECT_FALSE(handheld.engine().DownloadMode()) << "the engine did not come up in its firmware";
  EXPECT_EQ(state->engine.mode.load(), sim::kEngineOperating);
  EXPECT_EQ(state->service.port_state.load(), 2u);

  handheld.Stop();
  ASSERT_TRUE(plat::KernelIoControl(plat::kIoctlHalWarmBoot, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(state->hal.restarts.load(), 1u);
  EXPECT_EQ(state->hal.warm_boots.load(), 2u);
}

// Before its lock the boot code's autobaud takes only the autodetect byte,
// whose long low stretch it measures; once locked it takes a driver download.
struct AutobaudCase {
  const char* name;
  std::vector<uint8_t> bytes;  // sent one by one, each answer awaited
  std::vector<int> answers;     // what each byte brought (-1: nothing)
  const char* violation;        // "" or the violation recorded
};
void PrintTo(const AutobaudCase& c, std::ostream* os) { *os << c.name; }

class AutobaudLockTest : public LayOutTest, public ::testing::WithParamInterface<AutobaudCase> {};

TEST_P(AutobaudLockTest, LocksOnTheAutodetectByteOnly) {
  const AutobaudCase& c = GetParam();
  plat::VirtualClock clock;
  sim::TerminalProfile profile = *sim::FindTerminalProfile("fallback");
  profile.service_installed = false;
  ASSERT_TRUE(sim::LayOutHandheld(root_.path(), FLASHWRIGHT_SIMLIB_DIR, profile, &error_)) << error_;
  sim::SimHandheld handheld(profile);
  ASSERT_TRUE(handheld.Start(&error_)) << error_;
  sim::RequestEngineMode(handheld.state(), sim::kEngineDownload);
  plat::SleepMs(profile.boot_ms + 100);

  plat::UniqueHandle port;
  ASSERT_NO_FATAL_FAILURE(OpenEnginePort(profile, &port));
  std::vector<int> answers;
  for (uint8_t byte : c.bytes) {
    uint32_t done = 0;
    ASSERT_TRUE(plat::Write(port.get(), &byte, 1, &done));
    uint8_t answer = 0;
    ASSERT_TRUE(plat::Read(port.get(), &answer, 1, &done));
    answers.push_back(done == 1 ? answer : -1);
  }
  EXPECT_EQ(answers, c.answers);
  EXPECT_EQ(sim::ViolationTexts(handheld.state()), Violations(c.violation));
  port.reset();
  handheld.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, AutobaudLockTest,
    ::testing::Values(
        AutobaudCase{"AutodetectThenDownload", {0x00, 0xAA}, {0x72, 0x88}, ""},
        AutobaudCase{"DownloadFirst", {0xAA}, {-1},
                     "autodetect answer: boot code: 0xAA before the autobaud lock (it locks onto the host's rate on "
                     "AUTODETECT_BYTE 0x00 only)"},
        AutobaudCase{"StrayByteFirst", {0x55}, {-1},
                     "autodetect answer: boot code: 0x55 before the autobaud lock (it locks onto the host's rate on "
                     "AUTODETECT_BYTE 0x00 only)"}),
    [](const ::testing::TestParamInfo<AutobaudCase>& param_info) { return std::string(param_info.param.name); });

// The terminal's keepers save whole minutes, so a timeout comes back rounded
// down to them: that is the terminal's own setting back. Anything else is not.
struct RestoreCase {
  const char* name;
  uint32_t own_s;
  uint32_t restored_s;
  const char* violation;
};
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class PowerRestoreTest : public LayOutTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(PowerRestoreTest, AcceptsTheSettingRoundedDownToWholeMinutes) {
  const RestoreCase& c = GetParam();
  sim::TerminalProfile profile = *sim::FindTerminalProfile("tm7-qa71");
  profile.ac_suspend_s = c.own_s;
  ASSERT_TRUE(sim::LayOutHandheld(root_.path(), FLASHWRIGHT_SIMLIB_DIR, profile, &error_)) << error_;
  sim::SimHandheld handheld(profile);
  ASSERT_TRUE(handheld.Start(&error_)) << error_;
  plat::Handle key = plat::kNoHandle;
  ASSERT_TRUE(plat::RegistryOpenKeyForAccess(plat::RootKey::kLocalMachine,
                                             L"System\\CurrentControlSet\\Control\\Power\\Timeouts",
                                             plat::kKeySetValue, &key));
  plat::UniqueHandle owner(key);
  ASSERT_TRUE(plat::RegistrySetDword(key, L"ACSuspendTimeout", c.restored_s));
  handheld.UpgradeOver();
  EXPECT_EQ(sim::ViolationTexts(handheld.state()), Violations(c.violation));
  handheld.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, PowerRestoreTest,
    ::testing::Values(RestoreCase{"Same", 300, 300, ""}, RestoreCase{"NinetyAsSixty", 90, 60, ""},
                      RestoreCase{"RoundedUp", 90, 120,
                                  "the terminal's own power setting is not back after the upgrade: ACSuspendTimeout "
                                  "is 120 s, it was 90 s"},
                      RestoreCase{"AMinuteShort", 90, 30,
                                  "the terminal's own power setting is not back after the upgrade: ACSuspendTimeout "
                                  "is 30 s, it was 90 s"},
                      RestoreCase{"LeftAtZero", 300, 0,
                                  "the terminal's own power setting is not back after the upgrade: ACSuspendTimeout "
                                  "is 0 s, it was 300 s"}),
    [](const ::testing::TestParamInfo<RestoreCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
