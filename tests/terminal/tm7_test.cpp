// CTM7Interface against the simulated TM7: both sequences checked line by
// line with their waits on the virtual clock, the entry points, the GPIO
// mapping and its faults.
#include <filesystem>
#include <string>
#include <vector>

#include "handheld_fixture.h"
#include "hardware_fixture.h"
#include "hardware_lines.h"
#include "tm7.h"

namespace {

// Drives CTM7Interface::SetMode against the simulated TM7 and checks the engine's GPIO lines,
// supply, boot events and mapping events, timed on the virtual clock from just before the call.
// SetUpTerminal lays out a profile and zeroes the GPIO event count, so that EngineLineChanges sees
// only events from the test's own calls. TimedSetMode supplies the start time and elapsed time
// that the expected lists are measured against. Other tests inject faults through the simulated
// state (refused HAL reads, failing mappings, missing DLLs or exports) and check that no register
// is written. The last tests cover BootTerminal's warm boot and the inherited keep-alive.
struct Change {
  uint32_t at_ms;  // after SetMode started
  uint32_t line;
  uint32_t level;
  bool operator==(const Change& o) const { return at_ms == o.at_ms && line == o.line && level == o.level; }
};

// Lets gtest failure messages show each change as time, hex line code and level.
std::ostream& operator<<(std::ostream& out, const Change& c) {
  return out << "{" << c.at_ms << " ms, line 0x" << std::hex << c.line << std::dec << " = " << c.level << "}";
}

class TM7Test : public HandheldTest {
 protected:
  void SetUpTerminal(const char* profile) {
    LayOut(profile);
    // Zeroed after LayOut so that layout activity never shows up among the test's changes.
    state()->gpio.event_count.store(0);
  }
  // The changes of the engine's lines and supply since SetUpTerminal, timed
  // from `start`.
  std::vector<Change> EngineLineChanges(uint64_t start) const {
    std::vector<Change> out;
    // Capped at the buffer's capacity because the event count may exceed it.
    const uint32_t n = std::min<uint32_t>(state()->gpio.event_count.load(), sim::kLineEventCapacity);
    for (uint32_t i = 0; i < n; ++i) {
      const sim::LineEvent& e = state()->gpio.events[i];
      const uint32_t line = e.line.load();
      // Only the engine's lines, its boot event and mapping events are kept; other pins, such as
      // the TXD pin, are checked by their final direction and level instead.
      const bool engine_line = line == sim::kPinScanPwrEn || line == sim::kPinScanEn || line == sim::kPinDetIn0 ||
                               line == sim::kPinDetIn1 || line == sim::kPinTrig || line == sim::kEventEngineBoots ||
                               line == sim::kEventMapping;
      if (engine_line) out.push_back({static_cast<uint32_t>(e.time_ms.load() - start), line, e.level.load()});
    }
    return out;
  }
  // The start is handed back because event times are relative to it; both values come from the
  // virtual clock, so they are exact.
  HRESULT TimedSetMode(uint32_t mode, uint64_t* start, uint64_t* took) {
    *start = plat::NowMs();
    const HRESULT hr = tm7_.SetMode(InternalScannerId(), mode);
    *took = plat::NowMs() - *start;
    return hr;
  }
  CTM7Interface tm7_;
};

// Short names for the boot and mapping event codes used in the expected lists.
constexpr uint32_t kBoots = sim::kEventEngineBoots;
constexpr uint32_t kMap = sim::kEventMapping;

TEST_F(TM7Test, QA71DownloadModeSequence) {
  SetUpTerminal("tm7-qa71");
  uint64_t start = 0, took = 0;
  EXPECT_EQ(TimedSetMode(1, &start, &took), S_OK);
  EXPECT_EQ(took, 1150u);  // 100 + 800 + 250
  // Two mappings are made at the start (level 1) and both are released at the end (level 0), which
  // is why live_mappings is zero afterwards.
  const std::vector<Change> expected = {
      {0, kMap, 1},    {0, kMap, 1},                                    // shared and local mapping
      {0, sim::kPinScanEn, 0},   {0, sim::kPinScanPwrEn, 0},           // power down
      {100, sim::kPinDetIn0, 1}, {100, sim::kPinDetIn1, 1}, {100, sim::kPinTrig, 1},  // straps
      {100, sim::kPinScanPwrEn, 1}, {100, kBoots, sim::kEngineDownload},  // supply up with the straps set
      {1150, kMap, 0}, {1150, kMap, 0},                                 // 800 + 250 ms later
  };
  EXPECT_EQ(EngineLineChanges(start), expected);
  // Pin 43 driven low, made an output, driven high; pin 101 an output and
  // high; pin 23 a plain input.
  EXPECT_EQ(sim::GpioPinDirection(state(), sim::kPinScanTxd), 1u);
  EXPECT_EQ(sim::GpioPinLevel(state(), sim::kPinScanTxd), 1u);
  EXPECT_EQ(sim::GpioPinDirection(state(), 101), 1u);
  EXPECT_EQ(sim::GpioPinDirection(state(), 23), 0u);
  EXPECT_EQ(sim::GpioPinFunction(state(), 23), 0u);
  // Every mapping SetMode made is released by the time it returns.
  EXPECT_EQ(state()->gpio.live_mappings.load(), 0u);
  const std::string trace = Trace();
  // Unlike the QE86 check, these lines are searched in the whole trace, so only their presence is
  // checked, not their order.
  for (const char* line : {"TM7::SetMode - QA71\r\n", "TM7::SetMode - Result KPX_IDX_SCAN_EN:0\r\n",
                           "TM7::SetMode - Result KPX_IDX_SCAN_PWR_EN:0\r\n",
                           "TM7::SetMode - Raise DET_IN_0, DET_IN_1, TRIG\r\n",
                           "TM7::SetMode - Setup XLLP_GPIO_SCAN_TXD as an output\r\n",
                           "TM7::SetMode - Drop SCAN_EN, and SCAN_PWR_EN\r\n",
                           "TM7::SetMode - END POWER UP. Waiting for 800 msecs\r\n"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
  // The engine's download state is checked only after a further 500 ms of virtual time has passed.
  Wait(500);
  EXPECT_TRUE(handheld().engine().DownloadMode());
}

TEST_F(TM7Test, QA71OperatingModeHandsOverToTheScannerInterface) {
  SetUpTerminal("tm7-qa71");
  uint64_t start = 0, took = 0;
  EXPECT_EQ(TimedSetMode(0, &start, &took), S_OK);
  // Operating mode has no 800 ms wait: the 100 ms power-down plus the final 250 ms.
  EXPECT_EQ(took, 350u);  // 100 + 250
  EXPECT_EQ(state()->pal.calls[sim::kPalScannerInterfaceInit].load(), 1u);
  const std::vector<Change> changes = EngineLineChanges(start);
  // Entries 2 and 3 come right after the two mapping events; the size check keeps the indexing in
  // range.
  ASSERT_GE(changes.size(), 4u);
  EXPECT_EQ(changes[2], (Change{0, sim::kPinScanEn, 0}));
  EXPECT_EQ(changes[3], (Change{0, sim::kPinScanPwrEn, 0}));
  // The scanner interface powers the engine up at 100 ms, without straps.
  EXPECT_EQ(changes[changes.size() - 3], (Change{100, kBoots, sim::kEngineOperating}));
  // The last change is a mapping release at 350 ms, after the scanner interface's power-up.
  EXPECT_EQ(changes.back(), (Change{350, kMap, 0}));
  EXPECT_TRUE(debug_.Contains("TM7::SetMode - START OPERATING MODE\r\n"));
  // The scanner interface's failure is the result.
  state()->pal.fail_mask.store(1u << sim::kPalScannerInterfaceInit);
  // The failure is checked in download mode but requested for operating mode, where the scanner
  // interface's result is returned.
  EXPECT_EQ(tm7_.SetMode(1, 0), E_FAIL);
}

// The QE86 sequence raises no TRIG strap; the aimer's setup drives the same
// line (pin 101) high, which a QE86 does not sample.
TEST_F(TM7Test, QE86DownloadModeSequence) {
  SetUpTerminal("tm7-qe86");
  uint64_t start = 0, took = 0;
  EXPECT_EQ(TimedSetMode(1, &start, &took), S_OK);
  EXPECT_EQ(took, 1150u);  // 150 + 1000, no final wait
  const std::vector<Change> expected = {
      {0, kMap, 1},     {0, kMap, 1},
      {0, sim::kPinScanPwrEn, 0}, {0, sim::kPinScanEn, 1},           // power down; SCAN_EN high holds it in reset
      {150, sim::kPinDetIn0, 1},  {150, sim::kPinDetIn1, 1},          // straps
      {150, sim::kPinTrig, 1},                                        // the aimer: TRIG's line
      {150, sim::kPinScanPwrEn, 1},                                   // supply up, still in reset
      {150, sim::kPinScanEn, 0}, {150, kBoots, sim::kEngineDownload},  // out of reset: straps sampled
      {1150, kMap, 0},  {1150, kMap, 0},
  };
  EXPECT_EQ(EngineLineChanges(start), expected);
  for (const char* line : {"TM7::SetMode - QE86\r\n", "TM7::SetMode - Drop SCAN_PWR_EN. result:0\r\n",
                           "TM7::SetMode - Raise SCAN_EN, result:1\r\n", "TM7::SetMode - Raise DET_IN_0. result:1\r\n",
                           "TM7::SetMode - Raise DET_IN_1. result:1\r\n", "TM7::SetMode - Raise SCAN_PWR_EN. result:1\r\n",
                           "TM7::SetMode - Drop SCAN_EN.  result:0\r\n",
                           "TM7::SetMode - END POWER UP. Waiting for 1000 msecs\r\n"}) {
    EXPECT_TRUE(debug_.Contains(line)) << line;
  }
  // Although the TRIG line changes, the QE86 sequence never names TRIG in the trace.
  EXPECT_FALSE(debug_.Contains("TRIG"));
}

TEST_F(TM7Test, OtherEngineTouchesNoLine) {
  sim::TerminalProfile profile = Profile("tm7-qa71");
  profile.hal_device_code = 8;  // device type 28, QB32
  LayOut(profile);
  state()->gpio.event_count.store(0);
  // Baseline taken after layout, so any writes made by setup itself are not counted.
  const uint32_t writes = state()->gpio.register_writes.load();
  EXPECT_EQ(tm7_.SetMode(1, 1), S_OK);
  EXPECT_TRUE(debug_.Contains("TM7::SetMode - Incorrect scanner type. type: 28\r\n"));
  // An unrecognised engine returns S_OK without writing a register, calling a primitive or leaving
  // a mapping.
  EXPECT_EQ(state()->gpio.register_writes.load(), writes);
  EXPECT_EQ(state()->gpio.xllp_calls.load(), 0u);
  EXPECT_EQ(state()->gpio.live_mappings.load(), 0u);
}

TEST_F(TM7Test, RefusedDeviceTypeQueryIsTheResult) {
  SetUpTerminal("tm7-qa71");
  // A failed device-type query is traced as type 254 and, unlike an unrecognised type, yields
  // E_FAIL.
  state()->hal.fault_refuse_read.store(1);
  EXPECT_EQ(tm7_.SetMode(1, 1), E_FAIL);
  EXPECT_TRUE(debug_.Contains("TM7::SetMode - Incorrect scanner type. type: 254\r\n"));
}

// Every entry point is required, also those the sequences never use.
TEST_F(TM7Test, MissingEntryPointFailsBeforeAnyLineChanges) {
  SetUpTerminal("tm7-qa71");
  std::filesystem::copy_file(std::string(FLASHWRIGHT_SIMLIB_DIR) + "/terminal/tessaro-noXllpGpioSetAlternateFn.dll",
                             root_.Host("Windows/tessaro.dll"), std::filesystem::copy_options::overwrite_existing);
  const uint32_t writes = state()->gpio.register_writes.load();
  // All entry points are looked up before any register is touched, so one missing export fails the
  // call with not-found (0x80070002).
  EXPECT_EQ(tm7_.SetMode(1, 1), HResultFromError(plat::kErrNotFound));
  EXPECT_TRUE(debug_.Contains("ERROR GetProcAddress( XllpGpioSetAlternateFn ) win32err:0x2\r\n"));
  EXPECT_TRUE(debug_.Contains("TM7::SetMode - ERROR hr:0x80070002=LoadPlatformMethods( ) win32err:0x2\r\n"));
  EXPECT_EQ(state()->gpio.register_writes.load(), writes);
  // Zero mappings in total, not just zero live ones: no mapping was ever made.
  EXPECT_EQ(state()->gpio.mappings.load(), 0u);
}

TEST_F(TM7Test, MissingLibraryFailsTheLoad) {
  SetUpTerminal("tm7-qa71");
  // Removing ceddk.dll fails the DLL load step before any entry point is looked up.
  std::filesystem::remove(root_.Host("Windows/ceddk.dll"));
  EXPECT_EQ(tm7_.SetMode(1, 1), HResultFromError(plat::kErrNotFound));
  EXPECT_TRUE(debug_.Contains("TM7::SetMode - ERROR hr:0x80070002=LoadPlatformDlls()\r\n"));
}

// A mapping that yields no address: no register written, no primitive
// called, a traced failure.
TEST_F(TM7Test, FailedMappingTouchesNothing) {
  SetUpTerminal("tm7-qa71");
  // Makes the simulated MmMapIoSpace return no address.
  state()->gpio.fault_map_fails.store(1);
  const uint32_t writes = state()->gpio.register_writes.load();
  EXPECT_EQ(tm7_.SetMode(1, 1), E_FAIL);
  EXPECT_TRUE(debug_.Contains("TM7::SetMode - ERROR MmMapIoSpace( 0x40e00000 ) yielded no address\r\n"));
  EXPECT_EQ(state()->gpio.register_writes.load(), writes);
  EXPECT_EQ(state()->gpio.xllp_calls.load(), 0u);
  // A failed mapping leaves no shared mapping behind.
  EXPECT_FALSE(CTM7Interface::SharedMappingPresent());
}

TEST_F(TM7Test, GpioOutsideSetModeHasNoMapping) {
  SetUpTerminal("tm7-qa71");
  ASSERT_EQ(tm7_.SetMode(1, 1), S_OK);
  EXPECT_FALSE(CTM7Interface::SharedMappingPresent());
  const uint32_t writes = state()->gpio.register_writes.load();
  // With no mapping present, GetGPIO traces the zero register address and returns 1 instead of
  // reading a pin.
  EXPECT_EQ(tm7_.GetGPIO(tm7_.KPX_IDX_SCAN_EN), 1);
  EXPECT_TRUE(debug_.Contains("TM7::GetGPIO - Invalid GPIO reg: 0x0\r\n"));
  tm7_.SetGPIO(tm7_.KPX_IDX_SCAN_EN, 1);
  EXPECT_TRUE(debug_.Contains("TM7::SetGPIO - Invalid GPIO reg: 0x0\r\n"));
  // SetGPIO without a mapping also writes no register.
  EXPECT_EQ(state()->gpio.register_writes.load(), writes);
}

TEST_F(TM7Test, BootTerminalRestartsTheTerminal) {
  SetUpTerminal("tm7-qa71");
  // UpgradeScanner is called first so that the port comes from the service and the engine reaches
  // download mode before the reboot.
  ASSERT_EQ(tm7_.UpgradeScanner(L"COM2:"), S_OK);
  ASSERT_EQ(tm7_.SetMode(1, 1), S_OK);
  Wait(500);
  ASSERT_TRUE(handheld().engine().DownloadMode());
  EXPECT_EQ(tm7_.BootTerminal(), 0);
  // BootTerminal's restart is a warm-boot HAL ioctl; the restart itself is counted only after 100
  // ms more.
  EXPECT_EQ(state()->hal.last_ioctl.load(), plat::kIoctlHalWarmBoot);
  Wait(100);
  EXPECT_EQ(state()->hal.restarts.load(), 1u);
  EXPECT_FALSE(handheld().engine().DownloadMode());
  // After the restart the service has the port enabled and holds it again, so the port is no
  // longer free.
  EXPECT_EQ(state()->service.port_state.load(), PORT_STATE_ENABLED);
  EXPECT_EQ(state()->service.holding_port.load(), 1u);
  EXPECT_FALSE(PortIsFree());
}

// The TM7 keeps the Tavo adapter's keep-alive: the power timeouts in the
// registry, not the platform-abstraction library's keep-alive.
TEST_F(TM7Test, KeepAliveIsTheTavoAdapters) {
  SetUpTerminal("tm7-qa71");
  CTM7Interface tm7;
  EXPECT_EQ(tm7.KeepAlive(1), S_OK);
  EXPECT_TRUE(debug_.Contains("Tavo::KeepAlive - Saved current AC/DC autoshutoff.")) << Trace();
  // While keep-alive is on, both registry suspend timeouts read 0.
  EXPECT_EQ(terminaltest::HandheldFixture::ReadTimeout(L"ACSuspendTimeout"), 0);
  EXPECT_EQ(terminaltest::HandheldFixture::ReadTimeout(L"BattSuspendTimeout"), 0);
  EXPECT_EQ(tm7.KeepAlive(0), S_OK);
  EXPECT_TRUE(debug_.Contains("Tavo::KeepAlive - Restore AC/DC autoshutoff."));
  EXPECT_EQ(state()->pal.calls[sim::kPalKpxKeepAlive].load(), 0u) << "the platform library was asked";
}

}  // namespace
