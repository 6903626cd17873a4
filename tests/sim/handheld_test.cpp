// The simulated handheld: profiles against the engine catalogue, a device
// root laid out for a profile, and the engine's two modes with its boot time.
#include <algorithm>
#include <cwchar>
#include <string>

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

  plat::UniqueHandle port(plat::OpenSerialPort(L"COM2:"));
  ASSERT_TRUE(port.valid());
  plat::SerialSettings settings;
  settings.baud = profile.engine_baud;
  ASSERT_TRUE(plat::SetSerialSettings(port.get(), settings));
  plat::SerialTimeouts timeouts{};
  timeouts.read_constant = 100;
  ASSERT_TRUE(plat::SetSerialTimeouts(port.get(), timeouts));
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

}  // namespace
