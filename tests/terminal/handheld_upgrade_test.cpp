// Whole upgrades against the simulated handheld, through the terminal side
// only: the port taken from the data-collection service, the engine switched
// into download mode, the flash written, the port and the operating mode
// given back. And the service as a real process, as fwsim serves it.
#include <string>
#include <vector>

#include "child_process.h"
#include "engine_protocol.h"
#include "ferrix.h"
#include "handheld_fixture.h"
#include "sample_firmware.h"
#include "trace_log.h"

namespace {

class UpgradeConcurrencyContract : public HandheldTest, public ::testing::WithParamInterface<AdapterCase> {
 protected:
  void SetUp() override {
    HandheldTest::SetUp();
    LayOut(GetParam().profile);
    adapter_.reset(GetParam().make());
    image_ = sample::ImageBytes(40 * 256 + 17);
    ASSERT_TRUE(sample::WriteBytes(driver_, sample::DriverBytes(1024)));
    ASSERT_TRUE(sample::WriteBytes(
        image_path_, sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}}, image_)));
  }
  void TearDown() override {
    adapter_.reset();
    HandheldTest::TearDown();
  }

  // The engine upgrade of the terminal's engine, as the adapters dispatch it.
  int EngineUpgrade() {
    const std::string engine = plat::Narrow(sim::FindTerminalProfile(GetParam().profile)->engine);
    const std::string port = plat::Narrow(sim::FindTerminalProfile(GetParam().profile)->port);
    char version[256] = {};
    int32_t psoc_length = 0;
    int32_t length = sizeof(version);
    return engine_upgrade(port.c_str(), sim::FindTerminalProfile(GetParam().profile)->engine_baud, engine.c_str(),
                          driver_.c_str(), nullptr, nullptr, image_path_.c_str(), nullptr, version, &psoc_length,
                          &length, nullptr, plat::kNoHandle);
  }

  const wchar_t* Port() const { return sim::FindTerminalProfile(GetParam().profile)->port; }

  std::unique_ptr<CTerminalInterface> adapter_;
  std::string driver_ = root_.Host("My Documents/drv.bin");
  std::string image_path_ = root_.Host("My Documents/fw.bin");
  std::vector<uint8_t> image_;
};

TEST_P(UpgradeConcurrencyContract, ModeSwitchAndPortArbitrationBracketAFlash) {
  ASSERT_EQ(adapter_->KeepAlive(1), S_OK);
  ASSERT_EQ(adapter_->UpgradeScanner(Port()), S_OK);
  ASSERT_EQ(adapter_->SetMode(InternalScannerId(), 1), S_OK);
  EXPECT_EQ(EngineUpgrade(), PROTO_SUCCESS);
  std::vector<uint8_t> flash = handheld().engine().Flash();
  flash.resize(image_.size());
  EXPECT_TRUE(flash == image_) << "the flash does not hold the image";
  EXPECT_EQ(sim::ViolationTexts(state()), std::vector<std::string>{});

  EXPECT_EQ(adapter_->RelinquishTransport(Port()), S_OK);
  EXPECT_EQ(adapter_->InitScannerInterface(), S_OK);
  EXPECT_EQ(adapter_->KeepAlive(0), S_OK);
  Wait(50);
  EXPECT_EQ(state()->service.port_state.load(), PORT_STATE_ENABLED);
  EXPECT_EQ(state()->service.holding_port.load(), 1u);
  EXPECT_EQ(state()->engine.mode.load(), sim::kEngineOperating);
  EXPECT_FALSE(handheld().engine().DownloadMode());
  EXPECT_EQ(state()->engine.mode_switches.load(), 2u);
  handheld().UpgradeOver();
  EXPECT_EQ(sim::ViolationTexts(state()), std::vector<std::string>{});
}

// A terminal left to its own power setting may suspend while its engine is
// flashed: each family's way of keeping awake skipped is a breach, and so
// is a setting not put back afterwards.
TEST_P(UpgradeConcurrencyContract, AFlashWithoutKeepingAwakeIsABreach) {
  const bool pal = sim::FindTerminalProfile(GetParam().profile)->keep_awake == sim::KeepAwake::kPalKeepAlive;
  ASSERT_EQ(adapter_->UpgradeScanner(Port()), S_OK);
  ASSERT_EQ(adapter_->SetMode(InternalScannerId(), 1), S_OK);
  EXPECT_EQ(EngineUpgrade(), PROTO_SUCCESS);
  EXPECT_EQ(sim::ViolationTexts(state()),
            std::vector<std::string>{pal ? "the terminal may suspend during the flash: the platform library's "
                                           "keep-alive is off"
                                         : "the terminal may suspend during the flash: ACSuspendTimeout is 300 s"});
  EXPECT_EQ(adapter_->RelinquishTransport(Port()), S_OK);

  // Kept awake for the next flash, but never put back.
  ASSERT_EQ(adapter_->KeepAlive(1), S_OK);
  ASSERT_EQ(adapter_->UpgradeScanner(Port()), S_OK);
  ASSERT_EQ(adapter_->SetMode(InternalScannerId(), 1), S_OK);
  EXPECT_EQ(EngineUpgrade(), PROTO_SUCCESS);
  EXPECT_EQ(adapter_->RelinquishTransport(Port()), S_OK);
  handheld().UpgradeOver();
  const std::vector<std::string> violations = sim::ViolationTexts(state());
  ASSERT_EQ(violations.size(), 2u) << ::testing::PrintToString(violations);
  EXPECT_EQ(violations[1], pal ? "the terminal's own power setting is not back after the upgrade: the platform "
                                 "library's keep-alive is still on"
                               : "the terminal's own power setting is not back after the upgrade: ACSuspendTimeout "
                                 "is 0 s, it was 300 s");
}

// The terminal must stay awake for the whole write, not only at the erase
// and the first block: a setting put back while the blocks are written (here
// at the status of block 10) is a breach.
CTerminalInterface* g_restoring_adapter = nullptr;
int RestoreAtBlockTen(const char* text, uint32_t, uint32_t) {
  if (std::string(text).rfind("Writing block 10 ", 0) == 0) (void)g_restoring_adapter->KeepAlive(0);
  return 0;
}

TEST_P(UpgradeConcurrencyContract, ASettingPutBackMidFlashIsABreach) {
  const bool pal = sim::FindTerminalProfile(GetParam().profile)->keep_awake == sim::KeepAwake::kPalKeepAlive;
  ASSERT_EQ(adapter_->KeepAlive(1), S_OK);
  ASSERT_EQ(adapter_->UpgradeScanner(Port()), S_OK);
  ASSERT_EQ(adapter_->SetMode(InternalScannerId(), 1), S_OK);
  g_restoring_adapter = adapter_.get();
  const sim::TerminalProfile& profile = *sim::FindTerminalProfile(GetParam().profile);
  char version[256] = {};
  int32_t psoc_length = 0;
  int32_t length = sizeof(version);
  EXPECT_EQ(engine_upgrade(plat::Narrow(profile.port).c_str(), profile.engine_baud,
                           plat::Narrow(profile.engine).c_str(), driver_.c_str(), nullptr, nullptr,
                           image_path_.c_str(), nullptr, version, &psoc_length, &length, &RestoreAtBlockTen,
                           plat::kNoHandle),
            PROTO_SUCCESS);
  g_restoring_adapter = nullptr;
  EXPECT_EQ(sim::ViolationTexts(state()),
            std::vector<std::string>{pal ? "the terminal may suspend during the flash: the platform library's "
                                           "keep-alive is off"
                                         : "the terminal may suspend during the flash: ACSuspendTimeout is 300 s"});
  EXPECT_EQ(adapter_->RelinquishTransport(Port()), S_OK);
}

// An engine left in operating mode does not answer the autodetect byte.
TEST_P(UpgradeConcurrencyContract, WithoutTheModeSwitchLinkDetectionFails) {
  ASSERT_EQ(adapter_->UpgradeScanner(Port()), S_OK);
  EXPECT_EQ(EngineUpgrade(), PROTO_LINK_FAILED);
  EXPECT_EQ(handheld().engine().AutodetectsReceived(), 0);
  EXPECT_EQ(adapter_->RelinquishTransport(Port()), S_OK);
  EXPECT_EQ(state()->service.port_state.load(), PORT_STATE_ENABLED);
}

// The service holds the port: the transport cannot open it until the
// arbitration has taken it.
TEST_P(UpgradeConcurrencyContract, WithoutTakingThePortTheTransportCannotOpenIt) {
  ASSERT_EQ(adapter_->SetMode(InternalScannerId(), 1), S_OK);
  EXPECT_NE(EngineUpgrade(), PROTO_SUCCESS);
  EXPECT_EQ(handheld().engine().Erases(), 0);
}

INSTANTIATE_TEST_SUITE_P(Adapters, UpgradeConcurrencyContract,
                         ::testing::ValuesIn(kUpgradeAdapters, kUpgradeAdapters + kUpgradeAdapterCount),
                         AdapterCaseName());

// The service as a real process (fwsim serve, on the real clock): it really
// holds the port in state 2, lets go of it at state 1 and holds it again at 2.
TEST(ServiceProcess, HoldsAndReleasesThePortForTheArbitration) {
  testsupport::TempDeviceRoot root;
  root.InstallEventLogLibrary();
  childproc::Background fwsim("fwsim", {"serve", "--root", root.path(), "--profile", "fallback"});
  ASSERT_TRUE(fwsim.WaitForLine("ready", 20000)) << fwsim.Kill();

  EXPECT_FALSE(PortIsFree());
  EXPECT_EQ(plat::LastError(), plat::kErrSharingViolation);
  CFerrixInterface ferrix;
  ASSERT_EQ(ferrix.UpgradeScanner(L"COM2:"), S_OK);
  EXPECT_TRUE(PortIsFree());
  std::string line;
  ASSERT_TRUE(fwsim.ReadLine(&line, 5000));
  EXPECT_EQ(line, "port state: 1 (service closed COM2:)");

  ASSERT_EQ(ferrix.RelinquishTransport(L"COM2:"), S_OK);
  EXPECT_FALSE(PortIsFree());
  ASSERT_TRUE(fwsim.ReadLine(&line, 5000));
  EXPECT_EQ(line, "port state: 2 (service opened COM2:)");

  ASSERT_TRUE(fwsim.Signal(SIGTERM));
  const childproc::ChildResult result = fwsim.Finish(20000);
  EXPECT_EQ(result.status, 0) << result;
  CloseTraceLog();
}

}  // namespace
