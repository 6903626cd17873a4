// Whole upgrades on the terminals whose engine follows hardware lines (TM7
// with QA71 or QE86, TM40 with QA71): the adapter takes the port, switches
// the mode, runs UpgradeFirmware and switches back. And the same mode switch
// with one step changed, driven through the simulated libraries: the engine
// stays in its firmware (or its boot code does not hear the host) and the
// upgrade fails at link detection, with the breach of the terminal's
// contract named.
#include <algorithm>
#include <string>
#include <vector>

#include "engine_protocol.h"
#include "handheld_fixture.h"
#include "sample_firmware.h"
#include "tavo.h"
#include "tm40.h"
#include "tm7.h"

namespace {

class LineUpgradeFixture : public HandheldTest {
 protected:
  void Prepare(const char* profile) {
    LayOut(profile);
    profile_ = sim::FindTerminalProfile(profile);
    // The image is 24 * 256 + 5 = 6149 bytes, five bytes past a multiple of 256. Profile_ and
    // image_ are set here, so Prepare must run before FlashHoldsImage or EngineUpgrade.
    image_ = sample::ImageBytes(24 * 256 + 5);
    // ASSERT_TRUE in a void helper returns only from Prepare. If a write fails, the calling test
    // still goes on to its own steps.
    ASSERT_TRUE(sample::WriteBytes(driver_, sample::DriverBytes(768)));
    // The image file wraps image_ in a BinFile with one entry for the simulated scanner type and
    // board. FlashHoldsImage compares flash against the bare image_, not against this file.
    ASSERT_TRUE(sample::WriteBytes(image_path_,
                                   sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}}, image_)));
  }
  // Copies the engine's flash and cuts or zero-pads it to the image's length, so only the first
  // image_.size() bytes are compared and whatever follows in flash is ignored.
  bool FlashHoldsImage() {
    std::vector<uint8_t> flash = handheld().engine().Flash();
    flash.resize(image_.size());
    return flash == image_;
  }
  // Calls engine_upgrade directly rather than through an adapter, with the profile's port and
  // engine name narrowed. A baud of 0 selects the profile's engine_baud. The version buffer starts
  // zeroed, and its length is passed in as 256.
  int EngineUpgrade(uint32_t baud = 0) {
    char version[256] = {};
    int32_t psoc_length = 0;
    int32_t length = sizeof(version);
    return engine_upgrade(plat::Narrow(profile_->port).c_str(), baud != 0 ? baud : profile_->engine_baud,
                          plat::Narrow(profile_->engine).c_str(), driver_.c_str(), nullptr, nullptr,
                          image_path_.c_str(), nullptr, version, &psoc_length, &length, nullptr, plat::kNoHandle);
  }

  // Stays null until Prepare looks up the profile. EngineUpgrade dereferences it without a check.
  const sim::TerminalProfile* profile_ = nullptr;
  // Both paths are built from the base fixture's root_ at construction, so they exist as names
  // before any file is written to them.
  std::string driver_ = root_.Host("My Documents/drv.bin");
  std::string image_path_ = root_.Host("My Documents/fw.bin");
  std::vector<uint8_t> image_;
};

// --- through the adapter --------------------------------------------------------

struct AdapterUpgradeCase {
  const char* name;
  const char* profile;
  // Creates a fresh adapter. The test takes ownership of it in a unique_ptr.
  CTerminalInterface* (*make)();
};
// Prints only the case name, so gtest's output shows that name instead of the raw bytes of the
// struct.
void PrintTo(const AdapterUpgradeCase& c, std::ostream* os) { *os << c.name; }

class LineUpgradeConcurrency : public LineUpgradeFixture, public ::testing::WithParamInterface<AdapterUpgradeCase> {};

// The calls run in a fixed order: keep the terminal awake, take the port, switch the engine to
// mode 1, and upgrade. Then they run in reverse: give the port back, switch to mode 0, and let the
// terminal sleep.
TEST_P(LineUpgradeConcurrency, TakesThePortSwitchesUpgradesAndSwitchesBack) {
  Prepare(GetParam().profile);
  std::unique_ptr<CTerminalInterface> adapter(GetParam().make());
  const std::wstring port = profile_->port;
  ASSERT_EQ(adapter->KeepAlive(1), S_OK);
  ASSERT_EQ(adapter->UpgradeScanner(port.c_str()), S_OK);
  ASSERT_EQ(adapter->SetMode(InternalScannerId(), 1), S_OK);
  char version[256];
  std::fill(std::begin(version), std::end(version), '#');
  int32_t psoc_length = 0;
  int32_t length = sizeof(version);
  EXPECT_EQ(adapter->UpgradeFirmware(port.c_str(), profile_->engine_baud, profile_->engine,
                                     plat::Widen(driver_).c_str(), nullptr, nullptr,
                                     plat::Widen(image_path_).c_str(), nullptr, version, &psoc_length, &length,
                                     nullptr),
            S_OK);
  EXPECT_TRUE(FlashHoldsImage());
  // The simulator recorded no breach of the terminal's contract during the whole upgrade.
  EXPECT_EQ(sim::ViolationTexts(state()), std::vector<std::string>{});

  EXPECT_EQ(adapter->RelinquishTransport(port.c_str()), S_OK);
  EXPECT_EQ(adapter->SetMode(InternalScannerId(), 0), S_OK);
  EXPECT_EQ(adapter->KeepAlive(0), S_OK);
  // Gives the simulated handheld 100 ms to act on the mode and port changes. After that, the
  // engine must have left download mode, and the service must hold the port again with state
  // enabled.
  Wait(100);
  EXPECT_FALSE(handheld().engine().DownloadMode());
  EXPECT_EQ(state()->service.port_state.load(), PORT_STATE_ENABLED);
  EXPECT_EQ(state()->service.holding_port.load(), 1u);
}

CTerminalInterface* MakeTM7() { return new CTM7Interface(); }
CTerminalInterface* MakeTM40() { return new CTM40WMInterface(); }

// Both TM7 cases use the same adapter factory. Only the profile decides whether the engine is a
// QA71 or a QE86.
INSTANTIATE_TEST_SUITE_P(Terminals, LineUpgradeConcurrency,
                         ::testing::Values(AdapterUpgradeCase{"TM7_QA71", "tm7-qa71", MakeTM7},
                                           AdapterUpgradeCase{"TM7_QE86", "tm7-qe86", MakeTM7},
                                           AdapterUpgradeCase{"TM40_QA71", "tm40-ppc", MakeTM40}),
                         testsupport::CaseName());

// --- the mode switch with one step changed ------------------------------------

enum class Op { kLine, kAimer, kExpander, kControl, kWait };
// For kWait, b is unused and left 0. For kAimer, a is unused and b alone chooses high or low.
struct Step {
  Op op;
  uint32_t a;  // line index, expander mask, control event, wait ms
  uint32_t b;  // level (of a line, the aimer, expander bits or a control)
};
// These are indexes into GpioLineTable, used as a by every kLine step.
constexpr uint32_t SCAN_PWR_EN = 0, SCAN_EN = 1, DET_IN_0 = 2, DET_IN_1 = 3, TRIG = 4;

// Runs steps through the simulated ceddk.dll and tessaro.dll, as an adapter
// would, and answers false when a library or export is missing.
bool RunSteps(const std::vector<Step>& steps) {
  plat::ModuleHandle ceddk = plat::LoadModule(L"ceddk.dll");
  plat::ModuleHandle tessaro = plat::LoadModule(L"tessaro.dll");
  if (ceddk == nullptr || tessaro == nullptr) return false;
  // Each export is cast to the signature this function calls it with. Any export not found makes
  // the whole run answer false before any step executes.
  auto map = reinterpret_cast<void* (*)(int64_t, uint32_t, int32_t)>(plat::FindExport(ceddk, "MmMapIoSpace"));
  auto unmap = reinterpret_cast<void (*)(void*, uint32_t)>(plat::FindExport(ceddk, "MmUnmapIoSpace"));
  auto write = reinterpret_cast<void (*)(volatile uint32_t*, uint32_t)>(plat::FindExport(ceddk, "WRITE_REGISTER_ULONG"));
  using PinsFn = void (*)(volatile uint32_t*, const uint32_t*);
  auto out = reinterpret_cast<PinsFn>(plat::FindExport(tessaro, "XllpGpioSetDirectionOut"));
  auto high = reinterpret_cast<PinsFn>(plat::FindExport(tessaro, "XllpGpioSetOutputState1"));
  auto low = reinterpret_cast<PinsFn>(plat::FindExport(tessaro, "XllpGpioSetOutputState0"));
  auto bits = reinterpret_cast<int32_t (*)(uint32_t, uint32_t)>(plat::FindExport(tessaro, "QZTSetPCA9535Output0Bits"));
  using OnOffFn = int32_t (*)(int32_t, int32_t);
  auto trig = reinterpret_cast<OnOffFn>(plat::FindExport(tessaro, "QZTSetTrigAim"));
  auto flash = reinterpret_cast<OnOffFn>(plat::FindExport(tessaro, "QZTSetScanFlash"));
  auto light = reinterpret_cast<OnOffFn>(plat::FindExport(tessaro, "QZTSetIllumination"));
  if (!map || !unmap || !write || !out || !high || !low || !bits || !trig || !flash || !light) return false;
  // Maps a register block of 0x14C bytes. Every kLine and kAimer step writes through this one
  // pointer, and it is unmapped only after the last step.
  auto* block = static_cast<volatile uint32_t*>(map(0x40E00000, 0x14C, 0));
  if (block == nullptr) return false;
  // The same pin list goes first to the direction call and then to the level call. A kAimer step
  // therefore makes these pins outputs before driving them.
  const uint32_t aimer[2] = {1, 101};
  for (const Step& step : steps) {
    switch (step.op) {
      case Op::kLine: {
        const GpioLine& line = GpioLineTable[step.a];
        // The register offset is in bytes, so it is divided by 4 to index 32-bit words; an offset
        // of 0x18 gives word 6. Writing the single bit 1 << bit to a set or clear register changes
        // only that line.
        write(block + (step.b != 0 ? line.set_reg : line.clear_reg) / 4, 1u << line.bit);
        break;
      }
      case Op::kAimer:
        out(block, aimer);
        (step.b != 0 ? high : low)(block, aimer);
        break;
      case Op::kExpander:
        bits(step.a, step.b);
        break;
      case Op::kControl:
        (step.a == sim::kEventTrigAim ? trig : step.a == sim::kEventScanFlash ? flash : light)(
            static_cast<int32_t>(step.b), 0);
        break;
      case Op::kWait:
        // Waits really sleep. kQA71 alone spends 100 + 1050 ms here, and the simulated engine's
        // timing depends on this real time.
        plat::SleepMs(step.a);
        break;
    }
  }
  // The const_cast drops volatile only to match the unmap export's parameter type.
  unmap(const_cast<uint32_t*>(block), 0x14C);
  return true;
}

struct ChangedStepCase {
  const char* name;
  const char* profile;
  std::vector<Step> steps;
  int result;             // of the engine upgrade that follows
  const char* violation;  // part of the violation it causes; nullptr: none
  uint32_t baud = 0;      // the engine upgrade's rate; 0: the profile's
};
void PrintTo(const ChangedStepCase& c, std::ostream* os) { *os << c.name; }

class ChangedModeSwitchConcurrency : public LineUpgradeFixture, public ::testing::WithParamInterface<ChangedStepCase> {};

TEST_P(ChangedModeSwitchConcurrency, DecidesWhetherTheBootCodeListens) {
  Prepare(GetParam().profile);
  CTavoInterface arbitration;  // keeps the terminal awake and takes the port, as the front does
  ASSERT_EQ(arbitration.KeepAlive(1), S_OK);
  ASSERT_EQ(arbitration.UpgradeScanner(profile_->port), S_OK);
  // A false result means a library or export was missing. That ends the test, because nothing that
  // follows would say anything about the sequence.
  ASSERT_TRUE(RunSteps(GetParam().steps));
  EXPECT_EQ(EngineUpgrade(GetParam().baud), GetParam().result);
  // Flash must hold the image exactly when the upgrade reports success, never after a failure.
  EXPECT_EQ(FlashHoldsImage(), GetParam().result == PROTO_SUCCESS);
  if (GetParam().result != PROTO_SUCCESS) {
    // On failure the engine counted no autodetect. The upgrade therefore stopped at link detection
    // without the boot code ever hearing the host.
    EXPECT_EQ(handheld().engine().AutodetectsReceived(), 0);
  }
  EXPECT_EQ(arbitration.RelinquishTransport(profile_->port), S_OK);
  EXPECT_EQ(arbitration.KeepAlive(0), S_OK);
  const std::vector<std::string> violations = sim::ViolationTexts(state());
  if (GetParam().violation == nullptr) {
    EXPECT_EQ(violations, std::vector<std::string>{});
  } else {
    // Only a substring of one recorded violation has to match. Other violations are tolerated, and
    // the message lists all of them when none matches.
    EXPECT_TRUE(std::any_of(violations.begin(), violations.end(),
                            [](const std::string& v) { return v.find(GetParam().violation) != std::string::npos; }))
        << "no violation \"" << GetParam().violation << "\" among " << ::testing::PrintToString(violations);
  }
}

// QA71 power-down: SCAN_EN is dropped before the supply, then the supply stays off for 100 ms.
// QA71PowerDownWaitShortened shows that 20 ms is a breach.
const Step kPowerDownQA71[] = {{Op::kLine, SCAN_EN, 0}, {Op::kLine, SCAN_PWR_EN, 0}, {Op::kWait, 100, 0}};
// All three straps are raised while the supply is still off, so they are already set when the
// engine starts.
const Step kStrapsQA71[] = {{Op::kLine, DET_IN_0, 1}, {Op::kLine, DET_IN_1, 1}, {Op::kLine, TRIG, 1}};
// The aimer is driven high, SCAN_EN is held low, and then the supply rises. The 1050 ms wait
// covers the boot before the host sends; 300 ms still succeeds but is a breach.
const Step kPowerUp[] = {{Op::kAimer, 0, 1}, {Op::kLine, SCAN_EN, 0}, {Op::kLine, SCAN_PWR_EN, 1},
                         {Op::kWait, 1050, 0}};

// Concatenates the parts in the order given.
std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
std::vector<Step> Of(const Step* begin, const Step* end) { return std::vector<Step>(begin, end); }
// Turns a C array of steps into a vector, so it can be combined with Join and the brace-listed
// steps.
#define STEPS(array) Of(std::begin(array), std::end(array))

const std::vector<Step> kQA71 = Join({STEPS(kPowerDownQA71), STEPS(kStrapsQA71), STEPS(kPowerUp)});
// Unlike the QA71, the QE86 has SCAN_EN raised while its supply is off and dropped only after the
// supply rises. QE86ScanEnNotRaised shows that a low SCAN_EN at supply rise is a breach.
const std::vector<Step> kQE86 = {{Op::kLine, SCAN_PWR_EN, 0}, {Op::kLine, SCAN_EN, 1}, {Op::kWait, 150, 0},
                                 {Op::kLine, DET_IN_0, 1},    {Op::kLine, DET_IN_1, 1}, {Op::kAimer, 0, 1},
                                 {Op::kLine, SCAN_PWR_EN, 1}, {Op::kLine, SCAN_EN, 0},  {Op::kWait, 1000, 0}};
// TM40 uses no GPIO lines, only the three controls and expander bits. Expander bits 0x02 and 0x04
// are set and 0x08 cleared. Removing step 4 or step 5 leaves the engine in its firmware.
const std::vector<Step> kTM40 = {{Op::kControl, sim::kEventTrigAim, 1},
                                 {Op::kControl, sim::kEventScanFlash, 0},
                                 {Op::kControl, sim::kEventIllumination, 0},
                                 {Op::kExpander, 0x02, 1},
                                 {Op::kExpander, 0x04, 1},
                                 {Op::kExpander, 0x08, 0},
                                 {Op::kControl, sim::kEventIllumination, 1},
                                 {Op::kControl, sim::kEventScanFlash, 1},
                                 {Op::kWait, 200, 0}};

// The sequence without the step at `index`.
std::vector<Step> Without(std::vector<Step> steps, size_t index) {
  // Index must be below size(). Without(Without(kQA71, 7), 0) removes the later step first, so
  // index 0 still names the original first step. Removing 0 first would shift the old step 7 to 6.
  steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(index));
  return steps;
}
// The sequence with the step at `index` replaced.
std::vector<Step> With(std::vector<Step> steps, size_t index, Step step) {
  // Index must be below size(). The sequence keeps its length, and only one step differs.
  steps[index] = step;
  return steps;
}

// Steps of kQA71: 0 SCAN_EN low, 1 supply off, 2 wait 100, 3-5 straps
// (5 TRIG), 6 aimer, 7 SCAN_EN low, 8 supply on, 9 wait 1050. Of kQE86:
// 0 supply off, 1 SCAN_EN high, 2 wait 150, 3-4 straps, 5 aimer, 6 supply
// on, 7 SCAN_EN low, 8 wait 1000. Of kTM40: 8 wait 200.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ChangedModeSwitchConcurrency,
    ::testing::Values(
        ChangedStepCase{"QA71AsTheAdapterRunsIt", "tm7-qa71", kQA71, PROTO_SUCCESS, nullptr},
        ChangedStepCase{"QA71WithoutDetIn0", "tm7-qa71", Without(kQA71, 3), PROTO_LINK_FAILED,
                        "strap DET_IN_0 low when the engine started"},
        // The aimer's pin is TRIG's line: setting the aimer up raises TRIG
        // too, driving it low leaves the strap low.
        ChangedStepCase{"QA71TrigRaisedOnlyByTheAimer", "tm7-qa71", Without(kQA71, 5), PROTO_SUCCESS, nullptr},
        ChangedStepCase{"QA71AimerDrivenLow", "tm7-qa71", With(kQA71, 6, {Op::kAimer, 0, 0}), PROTO_LINK_FAILED,
                        "strap TRIG low when the engine started"},
        ChangedStepCase{"QA71NeitherTrigNorAimer", "tm7-qa71", Without(Without(kQA71, 6), 5), PROTO_LINK_FAILED,
                        "strap TRIG low when the engine started"},
        ChangedStepCase{"QA71ScanEnNeverDropped", "tm7-qa71", Without(Without(kQA71, 7), 0), PROTO_LINK_FAILED,
                        "SCAN_EN high when the QA71's supply rose"},
        ChangedStepCase{"QA71SupplyUpBeforeTheStraps", "tm7-qa71",
                        Join({STEPS(kPowerDownQA71), {{Op::kLine, SCAN_PWR_EN, 1}}, STEPS(kStrapsQA71),
                              {{Op::kWait, 1050, 0}}}),
                        PROTO_LINK_FAILED, "byte sent while the engine runs its firmware"},
        ChangedStepCase{"QA71PowerDownWaitShortened", "tm7-qa71", With(kQA71, 2, {Op::kWait, 20, 0}),
                        PROTO_LINK_FAILED, "engine supply off for 20 ms, the QA71 needs 100 ms to reset"},
        // Link detection's next attempt finds the boot code listening, but
        // the first byte went to an engine still booting.
        ChangedStepCase{"QA71PowerUpWaitShortened", "tm7-qa71", With(kQA71, 9, {Op::kWait, 300, 0}), PROTO_SUCCESS,
                        "sent before the boot code listens"},
        ChangedStepCase{"QA71HostAtTheWrongRate", "tm7-qa71", kQA71, PROTO_LINK_FAILED,
                        "host line at 9600 baud 8N1, a rate the engine does not detect", 9600},
        ChangedStepCase{"QA71HostAt460800", "tm7-qa71", kQA71, PROTO_SUCCESS, nullptr, 460800},
        ChangedStepCase{"QE86AsTheAdapterRunsIt", "tm7-qe86", kQE86, PROTO_SUCCESS, nullptr},
        ChangedStepCase{"QE86WithoutDetIn1", "tm7-qe86", Without(kQE86, 4), PROTO_LINK_FAILED,
                        "strap DET_IN_1 low when the engine started"},
        ChangedStepCase{"QE86ScanEnNotRaised", "tm7-qe86", Without(kQE86, 1), PROTO_LINK_FAILED,
                        "SCAN_EN low when the QE86's supply rose"},
        ChangedStepCase{"TM40AsTheAdapterRunsIt", "tm40-ppc", kTM40, PROTO_SUCCESS, nullptr},
        ChangedStepCase{"TM40EnableNotSet", "tm40-ppc", Without(kTM40, 4), PROTO_LINK_FAILED,
                        "byte sent while the engine runs its firmware"},
        ChangedStepCase{"TM40SpiEnLeftSet", "tm40-ppc", Without(kTM40, 5), PROTO_LINK_FAILED,
                        "byte sent while the engine runs its firmware"},
        ChangedStepCase{"TM40WaitShortened", "tm40-ppc", With(kTM40, 8, {Op::kWait, 20, 0}), PROTO_SUCCESS,
                        "sent before the boot code listens"}),
    testsupport::CaseName());

}  // namespace
