// The power gate in the upgrade front, over every upgrading family of the
// simulated handheld: on battery below the threshold plus what the upgrade
// takes, nothing is erased and everything is given back; on the charger, or
// with the gate's threshold lowered, the upgrade goes on. The twin records a
// flash that starts below the threshold the program was given.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "handheld_fixture.h"
#include "power_gate.h"
#include "sample_firmware.h"
#include "tm9se.h"

namespace {

const char* const kUpgradingProfiles[] = {"tm7-qa71", "tm7-qe86", "tm40-ppc", "tm40-ce", "tolvane"};

struct PowerCase {
  const char* name;
  sim::TerminalPower power;
  std::optional<uint32_t> option;    // the run option's threshold
  std::optional<uint32_t> registry;  // MinBatteryPercent
  bool twin_reads_option;            // the twin learns the option (as fwsim serve does)
  HRESULT result;
  const char* reason;                // the noted reason's start ("" none)
  std::vector<std::string> violations;
};

const PowerCase kPowerCases[] = {
    {"LowBattery", {false, 12u, 0.0, false}, {}, {}, true, E_FAIL,
     "the battery is at 12 % on battery power; the upgrade needs 30 %: put the terminal on its charger and run it "
     "again; the engine was not touched",
     {}},
    {"LowBatteryOnTheCharger", {true, 12u, 0.0, false}, {}, {}, true, S_OK, "", {}},
    {"UnreadableBattery", {false, 80u, 0.0, true}, {}, {}, true, E_FAIL,
     "the battery is not readable and the power source is unknown; the upgrade needs 31 %", {}},
    {"EnoughBattery", {false, 30u, 0.0, false}, {}, {}, true, S_OK, "", {}},
    {"RegistryThreshold", {false, 12u, 0.0, false}, {}, 10u, true, S_OK, "", {}},
    {"RegistryThresholdAboveTheBattery", {false, 40u, 0.0, false}, {}, 45u, true, E_FAIL,
     "the battery is at 40 % on battery power; the upgrade needs 45 %", {}},
    {"OptionOverridesTheRegistry", {false, 12u, 0.0, false}, 5u, 50u, true, S_OK, "", {}},
    // The drain over the erase's 30 s and the write: 1 % more.
    {"DrainCounts", {false, 31u, 2.0, false}, {}, {}, true, E_FAIL,
     "the battery is at 31 % on battery power; the upgrade needs 32 %", {}},
    // A program that flashes below the threshold the twin knows fails it.
    {"GateSkippedFailsTheTwin", {false, 12u, 0.0, false}, 0u, {}, false, S_OK, "",
     {"an erase or write started on battery at 12 %, below the 30 % the program was given"}},
};

struct GateCase {
  const char* profile;
  PowerCase power;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.profile << "/" << c.power.name; }

std::vector<GateCase> GateCases() {
  std::vector<GateCase> cases;
  for (const char* profile : kUpgradingProfiles) {
    for (const PowerCase& power : kPowerCases) cases.push_back({profile, power});
  }
  return cases;
}

class PowerGateTest : public HandheldTest {
 protected:
  void SetUp() override {
    HandheldTest::SetUp();
    CTM9SE::ResetOpenedFlagForTesting();
  }
  void TearDown() override {
    power_gate_set_threshold(std::nullopt);
    HandheldTest::TearDown();
  }
  void Prepare(const char* profile_id, const sim::TerminalPower& power) {
    profile_ = Profile(profile_id);
    LayOut(profile_, true);
    sim::SetTerminalPower(state(), power);
    image_ = sample::ImageBytes(20 * 256 + 9);
    ASSERT_TRUE(sample::WriteBytes(driver_, sample::DriverBytes(1024)));
    ASSERT_TRUE(sample::WriteBytes(image_path_,
                                   sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}}, image_)));
  }
  static void SetRegistryThreshold(uint32_t percent) {
    plat::Handle key = plat::kNoHandle;
    ASSERT_TRUE(plat::RegistryOpenKey(plat::RootKey::kLocalMachine, kPowerGateKey, true, &key));
    plat::UniqueHandle owner(key);
    ASSERT_TRUE(plat::RegistrySetValue(key, kPowerGateValue, plat::kRegDword, &percent, sizeof(percent)));
  }
  // FlashwrightFirmware as the dialog's upgrade run calls it.
  HRESULT Flash(uint32_t baud = 0) {
    const std::wstring driver = plat::Widen(driver_);
    const std::wstring path = plat::Widen(image_path_);
    char version[256] = {};
    int32_t psoc_length = 0;
    int32_t length = sizeof(version);
    return FlashwrightFirmware(profile_.port, baud != 0 ? baud : profile_.engine_baud, profile_.engine,
                               driver.c_str(), nullptr, nullptr, path.c_str(), nullptr, version, &psoc_length,
                               &length, nullptr);
  }
  static std::string Reason() {
    char text[512] = {};
    upgrade_failure_text(text, sizeof(text));
    return text;
  }

  sim::TerminalProfile profile_{};
  std::string driver_ = root_.Host("My Documents/drv.bin");
  std::string image_path_ = root_.Host("My Documents/fw.bin");
  std::vector<uint8_t> image_;
};

class PowerGateFamilyTest : public PowerGateTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(PowerGateFamilyTest, FlashesOnlyWhatTheBatteryCanHold) {
  const GateCase& c = GetParam();
  Prepare(c.profile, c.power.power);
  if (c.power.registry) SetRegistryThreshold(*c.power.registry);
  power_gate_set_threshold(c.power.option);
  if (c.power.option && c.power.twin_reads_option) {
    handheld().SetProgramThreshold([percent = *c.power.option](uint32_t) { return percent; });
  }

  EXPECT_EQ(Flash(), c.power.result) << Trace();
  Wait(100);
  handheld().UpgradeOver();
  EXPECT_EQ(sim::ViolationTexts(state()), c.power.violations);
  if (c.power.result == S_OK) {
    EXPECT_EQ(handheld().engine().Erases(), 1);
    return;
  }
  // Refused: nothing erased or written, everything given back as after a
  // board mismatch, and the reason says what to do.
  EXPECT_EQ(handheld().engine().Erases(), 0);
  EXPECT_EQ(handheld().engine().BlocksWritten(), 0);
  EXPECT_TRUE(power_gate_deferred());
  EXPECT_EQ(Reason().rfind(c.power.reason, 0), 0u) << Reason();
  EXPECT_EQ(state()->service.port_state.load(), PORT_STATE_ENABLED);
  if (profile_.mode_switch != sim::ModeSwitch::kOemDriver) {
    EXPECT_FALSE(handheld().engine().DownloadMode());
  }
  EXPECT_TRUE(Results().find("<ErrStr>" + std::string(c.power.reason).substr(0, 40)) != std::string::npos)
      << Results();
}

INSTANTIATE_TEST_SUITE_P(Power, PowerGateFamilyTest, ::testing::ValuesIn(GateCases()),
                         [](const auto& param_info) {
                           std::string name = std::string(param_info.param.profile) + "_" + param_info.param.power.name;
                           for (char& ch : name) ch = ch == '-' ? '_' : ch;
                           return name;
                         });

// The estimate is the line's: at a slow rate the same image takes longer,
// and so more of a draining battery.
TEST_F(PowerGateTest, TheEstimateFollowsTheRate) {
  const uint64_t image = 64 * 1024;  // 256 blocks
  EXPECT_EQ(upgrade_time_estimate_ms(image, 115200), kEraseEstimateMs + 5689);
  EXPECT_EQ(upgrade_time_estimate_ms(image, 460800), kEraseEstimateMs + 1423);
  EXPECT_EQ(upgrade_battery_need(image, 38400, 60.0), 48u);   // 30 s + 17.1 s at 1 % a second
  EXPECT_EQ(upgrade_battery_need(image, 460800, 60.0), 32u);  // 30 s + 1.4 s
  EXPECT_EQ(upgrade_battery_need(image, 115200, 0.0), 0u);

  // The same terminal at 70 %: deferred at 38400, flashed at 460800.
  Prepare("tm7-qa71", {false, 70u, 60.0, false});
  std::vector<uint8_t> big = sample::ImageBytes(64 * 1024 - 20);
  ASSERT_TRUE(sample::WriteBytes(image_path_, sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}}, big)));
  EXPECT_EQ(Flash(38400), E_FAIL);
  EXPECT_EQ(Reason().rfind("the battery is at 70 % on battery power; the upgrade needs 78 %", 0), 0u) << Reason();
  EXPECT_EQ(handheld().engine().Erases(), 0);
  EXPECT_EQ(Flash(460800), S_OK) << Trace();
}

}  // namespace
