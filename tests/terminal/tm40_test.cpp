// CTM40WMInterface against the simulated TM40: the eight calls of download
// mode in order, the expander's straps, the refused engine and the missing
// entry points.
#include <filesystem>
#include <string>
#include <vector>

#include "handheld_fixture.h"
#include "hardware_lines.h"
#include "tm40.h"

namespace {

// Drives CTM40WMInterface::SetMode against the simulated TM40 and checks what it did: the
// expander's recorded line events, the expander's output register, the debug trace and the result
// code. Each test lays out a terminal profile and zeroes the expander's event count before the
// call, so that ExpanderCalls sees only that call's events, timed from a start taken just before
// it. UseTessaro and file removal swap or drop tessaro.dll in the device root before SetMode loads
// it. Call equality and printing let a whole event list be compared at once.
struct Call {
  uint32_t at_ms;
  uint32_t what;
  uint32_t level;
  bool operator==(const Call& o) const { return at_ms == o.at_ms && what == o.what && level == o.level; }
};

// Prints a Call in gtest failure messages as time, hex line code and level; std::dec puts the
// stream back to decimal so later numbers are not printed in hex.
std::ostream& operator<<(std::ostream& out, const Call& c) {
  return out << "{" << c.at_ms << " ms, 0x" << std::hex << c.what << std::dec << " = " << c.level << "}";
}

class TM40Test : public HandheldTest {
 protected:
  // Zeroing the count after LayOut drops any events the layout made, so recorded events start with
  // the test's own SetMode.
  void SetUpTerminal(const char* profile = "tm40-ppc") {
    LayOut(profile);
    state()->expander.event_count.store(0);
  }
  std::vector<Call> ExpanderCalls(uint64_t start) const {
    std::vector<Call> out;
    // The count can run past the event buffer, so only the first kLineEventCapacity entries are
    // read, never beyond the array.
    const uint32_t n = std::min<uint32_t>(state()->expander.event_count.load(), sim::kLineEventCapacity);
    for (uint32_t i = 0; i < n; ++i) {
      const sim::LineEvent& e = state()->expander.events[i];
      // Times are made relative to `start`: an event recorded at start + 200 ms gives at_ms 200.
      out.push_back({static_cast<uint32_t>(e.time_ms.load() - start), e.line.load(), e.level.load()});
    }
    return out;
  }
  // Overwrites the device's tessaro.dll with a prebuilt variant from the simulation library
  // directory, so the next SetMode loads that variant.
  void UseTessaro(const char* built) {
    std::filesystem::copy_file(std::string(FLASHWRIGHT_SIMLIB_DIR) + "/terminal/" + built,
                               root_.Host("Windows/tessaro.dll"), std::filesystem::copy_options::overwrite_existing);
  }
  CTM40WMInterface tm40_;
};

// An expander output bit's event code is this base ORed with the bit's mask, as in kBits | 0x04.
constexpr uint32_t kBits = sim::kEventExpanderBits;

TEST_F(TM40Test, DownloadModeMakesEightCallsInOrderThenWaits) {
  SetUpTerminal();
  const uint64_t start = plat::NowMs();
  EXPECT_EQ(tm40_.SetMode(InternalScannerId(), 1), S_OK);
  // The 200 ms is SetMode's own wait on the virtual clock; every expected event below is at 0 ms,
  // so all of them happen before that wait.
  EXPECT_EQ(plat::NowMs() - start, 200u);
  const std::vector<Call> expected = {
      {0, sim::kEventTrigAim, 1},      {0, sim::kEventScanFlash, 0}, {0, sim::kEventIllumination, 0},
      {0, kBits | 0x02, 1},            {0, kBits | 0x04, 1},         {0, kBits | 0x08, 0},
      {0, sim::kEventEngineBoots, 1},  // DETECT0 and ENABLE set, SPI_EN clear: boot code
      {0, sim::kEventIllumination, 1}, {0, sim::kEventScanFlash, 1},
  };
  EXPECT_EQ(ExpanderCalls(start), expected);
  // 0x06 is bits 0x02 and 0x04 set and 0x08 clear, matching the three expander writes above.
  EXPECT_EQ(state()->expander.output[0].load(), 0x06u);
  const std::string trace = Trace();
  size_t at = 0;
  for (const char* line : {"SetMode - DOWNLOAD MODE: QZTSetTrigAim(TRUE,FALSE)\r\n",
                           "SetMode - DOWNLOAD MODE: QZTSetScanFlash(FALSE,FALSE)\r\n",
                           "SetMode - DOWNLOAD MODE: QZTSetIllumination(FALSE,FALSE)\r\n",
                           "SetMode - DOWNLOAD MODE: SetPCA9535Output0Bits(QA71_DETECT0: 2 LOGICAL_PORT_ON:1)\r\n",
                           "SetMode - DOWNLOAD MODE: SetPCA9535Output0Bits(QA71ENABLE: 4 LOGICAL_PORT_ON:1)\r\n",
                           "SetMode - DOWNLOAD MODE: QA71_SPI_EN:8, LOGICAL_PORT_ON:0 )\r\n",
                           "SetMode - SetIllumination(TRUE,FALSE)\r\n", "SetMode - QZTSetScanFlash(TRUE,FALSE)\r\n"}) {
    // Each search starts at the previous match, so the trace lines must appear in this order, not
    // just somewhere.
    const size_t found = trace.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(TM40Test, OperatingModeIsTheScannerInterfaceAlone) {
  SetUpTerminal();
  // Cleared so that Contains("SetMode") sees only this operating-mode call.
  debug_.Clear();
  EXPECT_EQ(tm40_.SetMode(1, 0), S_OK);
  EXPECT_EQ(state()->pal.calls[sim::kPalScannerInterfaceInit].load(), 1u);
  EXPECT_FALSE(debug_.Contains("SetMode"));
  // Makes the simulated scanner interface initialisation fail; its failure becomes SetMode's
  // result.
  state()->pal.fail_mask.store(1u << sim::kPalScannerInterfaceInit);
  EXPECT_EQ(tm40_.SetMode(1, 0), E_FAIL);
}

TEST_F(TM40Test, QE86IsRefusedInBothModes) {
  sim::TerminalProfile profile = Profile("tm40-ppc");
  profile.hal_device_code = 12;  // device type 34
  LayOut(profile);
  state()->expander.event_count.store(0);
  for (uint32_t mode : {1u, 0u}) {
    // A refused engine still yields S_OK, but no expander line is touched and the scanner
    // interface is never initialised.
    EXPECT_EQ(tm40_.SetMode(1, mode), S_OK);
    EXPECT_EQ(state()->expander.event_count.load(), 0u);
  }
  EXPECT_EQ(debug_.Count("CTM40WMInterface::SetMode - Incorrect scanner type. type: 34\r\n"), 2);
  EXPECT_EQ(state()->pal.calls[sim::kPalScannerInterfaceInit].load(), 0u);
}

TEST_F(TM40Test, MissingScanFlashFailsBeforeAnyCallInBothModes) {
  SetUpTerminal();
  UseTessaro("tessaro-noQZTSetScanFlash.dll");
  for (uint32_t mode : {1u, 0u}) {
    EXPECT_EQ(tm40_.SetMode(1, mode), E_FAIL);
  }
  // No expander call at all shows the missing entry point is detected before any line is driven,
  // in both modes.
  EXPECT_EQ(state()->expander.calls.load(), 0u);
  EXPECT_EQ(state()->pal.calls[sim::kPalScannerInterfaceInit].load(), 0u);
  // All three pointers are traced in each of the two calls; only the scan flash pointer reads 0x0.
  EXPECT_EQ(debug_.Count("CTM40WMInterface::SetMode - s_pfnQZTSetTrigAim:0x"), 2);
  EXPECT_TRUE(debug_.Contains(", s_pfnQZTSetScanFlash: 0x0\r\n"));
  EXPECT_EQ(debug_.Count("CTM40WMInterface::SetMode - s_pfnQZTSetIllumination: 0x"), 2);
}

TEST_F(TM40Test, MissingGetterChangesNothing) {
  SetUpTerminal();
  UseTessaro("tessaro-noQZTGetIllumination.dll");
  EXPECT_EQ(tm40_.SetMode(1, 1), S_OK);
  // Without the getter SetMode still succeeds and leaves the same output register as the full
  // sequence.
  EXPECT_EQ(state()->expander.output[0].load(), 0x06u);
}

TEST_F(TM40Test, MissingLibraryFailsTheLoad) {
  SetUpTerminal();
  std::filesystem::remove(root_.Host("Windows/tessaro.dll"));
  // The missing file's not-found error comes back as an HRESULT, which the trace shows as
  // 0x80070002.
  EXPECT_EQ(tm40_.SetMode(1, 1), HResultFromError(plat::kErrNotFound));
  EXPECT_TRUE(debug_.Contains("CTM40WMInterface::SetMode - ERROR ret:0x80070002=LoadDrvLib()\r\n"));
}

}  // namespace
