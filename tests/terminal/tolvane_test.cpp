// CTolvaneInterface against the simulated Tolvane terminal: the fixed
// answers, the keep-alive, and UpgradeFirmware from the bootloader value in
// the registry to the flashed engine, with its refusals and failures.
#include <cstdio>
#include <string>
#include <vector>

#include "engine_protocol.h"
#include "handheld_fixture.h"
#include "hardware_fixture.h"
#include "sample_firmware.h"
#include "tm9se.h"
#include "tolvane.h"
#include "trace_log.h"

namespace {

constexpr wchar_t kPort[] = L"COM7:";

class TolvaneTest : public HandheldTest {
 protected:
  void SetUp() override {
    HandheldTest::SetUp();
    CTM9SE::ResetOpenedFlagForTesting();
    LayOut("tolvane");
    image_ = sample::ImageBytes(24 * 256 + 5);
    ASSERT_TRUE(sample::WriteBytes(driver_, sample::DriverBytes(1024)));
    ASSERT_TRUE(sample::WriteBytes(image_path_, sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}}, image_)));
  }

  // Replaces the bootloader file the registry names.
  void WriteBootloader(size_t size) {
    bootloader_ = sim::Tm9seSampleBootloader(size);
    ASSERT_TRUE(sample::WriteBytes(plat::HostPath(sim::kTm9seBootloaderPath), bootloader_));
  }
  // UpgradeFirmware as the front calls it, co-processor files included.
  HRESULT Upgrade(const wchar_t* psoc_driver = nullptr, const wchar_t* psoc_image = nullptr,
                  const wchar_t* engine = L"QF27") {
    const std::wstring driver = plat::Widen(driver_);
    const std::wstring image = plat::Widen(image_path_);
    int32_t psoc_length = sizeof(psoc_version_);
    int32_t length = sizeof(version_);
    return adapter_.UpgradeFirmware(kPort, 460800, engine, driver.c_str(), psoc_driver, psoc_image, image.c_str(),
                                    psoc_version_, version_, &psoc_length, &length, nullptr);
  }
  bool Traced(const std::string& text) const { return debug_.Contains(text); }
  bool FlashHoldsTheImage() {
    std::vector<uint8_t> flash = handheld().engine().Flash();
    flash.resize(image_.size());
    return flash == image_;
  }
  uint32_t OemCalls() const {
    uint32_t calls = 0;
    for (const sim::Word& n : state()->oem.calls) calls += n.load();
    return calls;
  }

  CTolvaneInterface adapter_;
  std::string driver_ = root_.Host("My Documents/drv.bin");
  std::string image_path_ = root_.Host("My Documents/fw.bin");
  std::vector<uint8_t> image_;
  std::vector<uint8_t> bootloader_ = sim::Tm9seSampleBootloader(sim::kTm9seBootloaderSize);
  char psoc_version_[64] = {};
  char version_[256] = {};
};

TEST_F(TolvaneTest, AnswersItsFixedValues) {
  wchar_t text[256];
  std::fill(std::begin(text), std::end(text), L'#');
  EXPECT_EQ(adapter_.GetSerialNumber(text), S_OK);
  EXPECT_EQ(std::wstring(text), L"Tolvane_SerialNum");
  EXPECT_EQ(adapter_.GetHardwareConfiguration(text), S_OK);
  EXPECT_EQ(std::wstring(text), L"Tolvane_HwCfg");
  EXPECT_EQ(adapter_.GetModel(text), S_OK);
  EXPECT_EQ(std::wstring(text), L"Tolvane");
  int32_t type = DEVICE_TYPE_UNKNOWN;
  EXPECT_EQ(adapter_.InternalDeviceType(&type), S_OK);
  EXPECT_EQ(type, 48);
  uint32_t port_state = 0;
  EXPECT_EQ(adapter_.AcquirePortState(&port_state), S_OK);
  EXPECT_EQ(port_state, PORT_STATE_ENABLED);
  uint32_t size = 0xEEEE;
  EXPECT_EQ(adapter_.AcquireScanTransportName(text, &size), S_OK);
  EXPECT_EQ(std::wstring(text), L"COM2:");
  EXPECT_EQ(size, 10u);
  char version[16];
  std::fill(std::begin(version), std::end(version), '#');
  uint32_t length = sizeof(version);
  EXPECT_EQ(adapter_.ZenraRequestVersion(version, &length), S_OK);
  EXPECT_STREQ(version, "CPU 3.0");
  EXPECT_EQ(length, 8u);
  length = 99;
  EXPECT_EQ(adapter_.ZenraRequestVersion(nullptr, &length), S_OK);
  EXPECT_EQ(length, 99u);
  EXPECT_EQ(adapter_.SetMode(InternalScannerId(), 1), S_OK);
  EXPECT_EQ(adapter_.InitScannerInterface(), S_OK);
  EXPECT_EQ(adapter_.ScannerPortControl(1), S_OK);
  EXPECT_EQ(adapter_.OpenSysio(), S_OK);
  EXPECT_EQ(adapter_.CloseSysio(), S_OK);
  EXPECT_TRUE(Traced("Tolvane::OpenSysio\r\n"));
  EXPECT_TRUE(Traced("Tolvane::CloseSysio\r\n"));
  EXPECT_EQ(OemCalls(), 0u);  // nothing of the engine moved
  EXPECT_EQ(state()->engine.mode_switches.load(), 0u);
}

TEST_F(TolvaneTest, WithoutQuillonTheModelIsUnknown) {
  ASSERT_EQ(std::remove(root_.Host("Windows/Quillon.dll").c_str()), 0);
  wchar_t text[64] = {};
  EXPECT_EQ(adapter_.GetModel(text), E_FAIL);
  EXPECT_EQ(std::wstring(text), L"Unknown");
}

TEST_F(TolvaneTest, KeepAliveSavesDisablesAndRestoresThePowerTimeouts) {
  auto timeout = [](const wchar_t* name) {
    plat::Handle key = plat::kNoHandle;
    EXPECT_TRUE(plat::RegistryOpenKey(plat::RootKey::kLocalMachine,
                                      L"System\\CurrentControlSet\\Control\\Power\\Timeouts", false, &key));
    plat::UniqueHandle owner(key);
    uint32_t value = 0xFFFF;
    uint32_t type = 0;
    uint32_t size = sizeof(value);
    EXPECT_TRUE(plat::RegistryQueryValue(key, name, &type, &value, &size));
    return value;
  };
  EXPECT_EQ(adapter_.KeepAlive(1), S_OK);
  EXPECT_EQ(timeout(L"ACSuspendTimeout"), 0u);
  EXPECT_EQ(timeout(L"BattSuspendTimeout"), 0u);
  EXPECT_TRUE(Traced("CTolvaneInterface::KeepAlive - Saved current AC/DC autoshutoff. ACDeviceOff: 5, DCDeviceOff: 3\r\n"));
  EXPECT_TRUE(Traced("CTolvaneInterface::GetDevOffBatt - sys_val: 180sec, user_val: 3min\r\n"));
  EXPECT_EQ(adapter_.KeepAlive(0), S_OK);
  EXPECT_EQ(timeout(L"ACSuspendTimeout"), 300u);
  EXPECT_EQ(timeout(L"BattSuspendTimeout"), 180u);
  EXPECT_TRUE(Traced("CTolvaneInterface::KeepAlive - Restore AC/DC autoshutoff. ACDeviceOff: 5, DCDeviceOff: 3\r\n"));
}

// The Tavo adapter's keeper, on this class's own saved values: a restore puts
// back only what the matching save found, removes a value that did not exist,
// and puts a value that was no timeout back as it was, after the terminal was
// kept awake over it.
TEST_F(TolvaneTest, KeepAliveRestoresOnlyWhatItSaved) {
  using terminaltest::HandheldFixture;
  HandheldFixture::WriteUnreadableTimeout(L"ACSuspendTimeout");
  HandheldFixture::WriteTimeout(L"BattSuspendTimeout", -1);
  EXPECT_EQ(adapter_.KeepAlive(1), S_OK);
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"ACSuspendTimeout"), 0);
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"BattSuspendTimeout"), 0);
  EXPECT_TRUE(Traced("CTolvaneInterface::KeepAlive - Failed to save cur AC/DC autoshutoff."));
  EXPECT_EQ(adapter_.KeepAlive(0), S_OK);
  EXPECT_TRUE(HandheldFixture::StillUnreadable(L"ACSuspendTimeout"));
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"BattSuspendTimeout"), -1) << "the 0 written for the upgrade stayed";

  // A restore with no save before it changes nothing.
  HandheldFixture::WriteTimeout(L"ACSuspendTimeout", 600);
  HandheldFixture::WriteTimeout(L"BattSuspendTimeout", 120);
  EXPECT_EQ(adapter_.KeepAlive(0), S_OK);
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"ACSuspendTimeout"), 600);
  EXPECT_EQ(HandheldFixture::ReadTimeout(L"BattSuspendTimeout"), 120);
}

// The whole upgrade: the port taken from the service, the bootloader pushed
// at 230400, the engine upgraded at its own rate, the port given back.
TEST_F(TolvaneTest, UpgradesTheEngineEndToEnd) {
  ASSERT_EQ(adapter_.KeepAlive(1), S_OK);  // as the front keeps the terminal awake
  ASSERT_EQ(adapter_.UpgradeScanner(kPort), S_OK);
  EXPECT_EQ(Upgrade(), S_OK) << Trace();
  EXPECT_EQ(handheld().loader()->Received(), bootloader_);
  EXPECT_EQ(handheld().loader()->BootloadersStarted(), 1);
  EXPECT_TRUE(FlashHoldsTheImage());
  EXPECT_EQ(sim::ViolationTexts(state()), std::vector<std::string>{});
  EXPECT_TRUE(Traced("Tolvane::UpgradeFirmware - 0x1=SendBootLoader(). dur: "));
  EXPECT_TRUE(Traced("Tolvane::UpgradeFirmware - Deleting TM9SE object\r\n"));
  EXPECT_FALSE(Traced("ERROR"));
  EXPECT_STREQ(version_, "SIM FW 1.00");  // read back from the engine
  // The transfer's port was closed once, before the engine upgrade opened it
  // by name, and the loader is gone with its monitor.
  EXPECT_EQ(debug_.Count("transport_close - Closing port."), 2);
  EXPECT_EQ(debug_.Count("Using already configured port handle"), 0);
  EXPECT_EQ(CTM9SE::InstanceCount(), 0);
  EXPECT_TRUE(PortIsFree(kPort));
  EXPECT_EQ(adapter_.RelinquishTransport(kPort), S_OK);
  Wait(50);
  EXPECT_EQ(state()->service.holding_port.load(), 1u);
}

// Co-processor files are not handed on: only the scanner phase runs (a
// co-processor phase with these missing files would fail the upgrade).
TEST_F(TolvaneTest, OnlyTheScannerPhaseRuns) {
  ASSERT_EQ(adapter_.UpgradeScanner(kPort), S_OK);
  EXPECT_EQ(Upgrade(L"\\My Documents\\no-psoc-driver.bin", L"\\My Documents\\no-psoc-image.bin"), S_OK) << Trace();
  EXPECT_TRUE(FlashHoldsTheImage());
  EXPECT_EQ(handheld().engine().DriverStarts(), 1);
  EXPECT_STREQ(psoc_version_, "");
}

// An engine name that starts no catalogue row upgrades nothing: a failure,
// as in the Tavo family's dispatch, never a success for a flash untouched.
TEST_F(TolvaneTest, AnEngineNameThatStartsNoRowIsAFailure) {
  ASSERT_EQ(adapter_.UpgradeScanner(kPort), S_OK);
  EXPECT_EQ(Upgrade(nullptr, nullptr, L"XYZ"), E_FAIL) << Trace();
  EXPECT_TRUE(Traced("Tolvane::UpgradeFirmware - ERROR no engine upgrade for engine: XYZ\r\n")) << Trace();
  EXPECT_EQ(handheld().engine().DriverStarts(), 0);
  EXPECT_EQ(CTM9SE::InstanceCount(), 0);
}

struct SizeCase {
  const char* name;
  size_t size;
  HRESULT result;
  const char* trace;
  bool sent;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

const SizeCase kSizeCases[] = {
    {"JustBelowTheLimit", 29999, S_OK, "Tolvane::UpgradeFirmware - 0x1=SendBootLoader(). dur: ", true},
    {"AtTheLimit", 30000, E_FAIL, "Tolvane::UpgradeFirmware - ERROR Bootloader file size incorrect. size: 30000\r\n",
     false},
    {"Empty", 0, E_FAIL, "Tolvane::UpgradeFirmware - ERROR Cannot retrieve bootloader file stats. win32err:0x0\r\n",
     false},
};

class TolvaneBootloaderSize : public TolvaneTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(TolvaneBootloaderSize, DecidesWhetherTheBootloaderIsSent) {
  const SizeCase& c = GetParam();
  WriteBootloader(c.size);
  ASSERT_EQ(adapter_.UpgradeScanner(kPort), S_OK);
  EXPECT_EQ(Upgrade(), c.result) << Trace();
  EXPECT_TRUE(Traced(c.trace)) << Trace();
  if (c.sent) {
    EXPECT_EQ(handheld().loader()->Received(), bootloader_);
    EXPECT_TRUE(FlashHoldsTheImage());
  } else {
    EXPECT_EQ(OemCalls(), 0u);
    EXPECT_FALSE(Traced("transport_open"));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TolvaneBootloaderSize, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& param_info) { return param_info.param.name; });

TEST_F(TolvaneTest, WithoutTheBootloaderValueNothingIsTouched) {
  plat::Handle key = plat::kNoHandle;
  ASSERT_TRUE(plat::RegistryOpenKey(plat::RootKey::kLocalMachine, kTolvaneBootloaderKey, false, &key));
  ASSERT_TRUE(plat::RegistryDeleteValue(key, kTolvaneBootloaderValue));
  plat::CloseHandle(key);
  ASSERT_EQ(adapter_.UpgradeScanner(kPort), S_OK);
  debug_.Clear();
  EXPECT_EQ(Upgrade(), E_FAIL);
  EXPECT_EQ(Trace(), "");
  EXPECT_EQ(OemCalls(), 0u);
  EXPECT_TRUE(PortIsFree(kPort));
}

TEST_F(TolvaneTest, AMissingBootloaderFileIsReported) {
  ASSERT_EQ(std::remove(plat::HostPath(sim::kTm9seBootloaderPath).c_str()), 0);
  EXPECT_EQ(Upgrade(), HResultFromError(plat::kErrNotFound));
  EXPECT_TRUE(Traced("Tolvane::UpgradeFirmware - ERROR Opening bootloader: \\Windows\\tm9se_boot.bin\r\n"));
}

// The service still holds the port: the file is read, but no loader is made.
TEST_F(TolvaneTest, APortThatCannotBeOpenedCreatesNoLoader) {
  EXPECT_EQ(Upgrade(), E_FAIL);
  EXPECT_TRUE(Traced("Tolvane::UpgradeFirmware - Failed to acquire transport.  port: COM7:\r\n"));
  EXPECT_EQ(OemCalls(), 0u);
  EXPECT_FALSE(Traced("Deleting TM9SE object"));
  EXPECT_EQ(CTM9SE::InstanceCount(), 0);
}

// The engine never answers the handshake: recorded, the transport closed,
// the loader destroyed with its trace, no engine upgrade.
TEST_F(TolvaneTest, AFailedHandshakeIsRecordedAndCleanedUp) {
  sim::Tm9seConfig config;
  config.answer = sim::Tm9seAnswer::kSilence;
  config.faulty_answers = -1;
  handheld().loader()->Configure(config);
  ASSERT_EQ(adapter_.UpgradeScanner(kPort), S_OK);
  EXPECT_EQ(Upgrade(), E_FAIL);
  EXPECT_TRUE(Traced("Tolvane::UpgradeFirmware - 0x0=SendBootLoader(). dur: "));
  EXPECT_TRUE(Traced("Tolvane::UpgradeFirmware - ERROR SendBootLoader\r\n"));
  EXPECT_TRUE(Traced("Tolvane::UpgradeFirmware - Deleting TM9SE object\r\n"));
  EXPECT_EQ(debug_.Count("transport_close - Closing port."), 1);
  EXPECT_TRUE(PortIsFree(kPort));
  EXPECT_EQ(handheld().engine().AutodetectsReceived(), 0);
  EXPECT_EQ(CTM9SE::InstanceCount(), 0);
  EXPECT_NE(Results().find("<ErrStr>ERROR SendBootLoader</ErrStr>"), std::string::npos) << Results();
}

}  // namespace
