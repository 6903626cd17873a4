// The simulated-handheld fixture and the adapter tables of the contract suites.
#include "handheld_fixture.h"

#include "ferrix.h"
#include "tavo.h"
#include "tm40.h"
#include "tm7.h"
#include "tolvane.h"
#include "terminal_internal.h"
#include "trace_log.h"

// Clears every process-wide binding and the keep-alive and per-family state, so each test starts
// as a fresh process would, whatever the previous test left behind.
void HandheldTest::SetUp() {
  root_.InstallEventLogLibrary();
  ReleaseTerminalInterface();
  term::ResetPalBindingForTesting();
  term::ResetPortArbitrationForTesting();
  term::ResetKeepAliveForTesting();
  CTolvaneInterface::ResetKeepAliveForTesting();
  CTM7Interface::ResetForTesting();
  CTM40WMInterface::ResetForTesting();
}

// The held port is closed and the handheld stopped before the terminal front and binding are
// released; handheld_ may be null when LayOut failed early.
void HandheldTest::TearDown() {
  held_port_.reset();
  if (handheld_) handheld_->Stop();
  handheld_.reset();
  ReleaseTerminalInterface();
  term::ResetPalBindingForTesting();
  plat::SetProgramPathOverride(nullptr);
  CloseTraceLog();
}

// A failed ASSERT returns from this function at once, leaving state_ or handheld_ unset; TearDown
// tolerates a null handheld_.
void HandheldTest::LayOut(const sim::TerminalProfile& profile, bool start, sim::EngineConfig engine) {
  std::string error;
  ASSERT_TRUE(sim::LayOutHandheld(root_.path(), FLASHWRIGHT_SIMLIB_DIR, profile, &error)) << error;
  state_ = sim::MapHandheldState(root_.path().c_str());
  ASSERT_NE(state_, nullptr);
  handheld_ = std::make_unique<sim::SimHandheld>(profile, std::move(engine));
  if (start) {
    ASSERT_TRUE(handheld_->Start(&error)) << error;
  }
}

std::string HandheldTest::EventLog() const { return testsupport::ReadHostFile(root_.Host("Windows/eventlog.txt")); }

// The trace log is closed first, because the results record is read only once that log is closed.
std::string HandheldTest::Results() {
  CloseTraceLog();
  return testsupport::ReadHostFile(root_.Host("My Documents/KPXResults.xml"));
}

// Replaces any port held before; false when the open fails, for example while the service still
// holds the port.
bool HandheldTest::HoldPort(const wchar_t* port) {
  held_port_.reset(plat::OpenSerialPort(port));
  return held_port_.valid();
}

// The trial handle closes on return, so checking never keeps the port.
bool PortIsFree(const wchar_t* port) {
  plat::UniqueHandle trial(plat::OpenSerialPort(port));
  return trial.valid();
}

namespace {
CTerminalInterface* MakeFerrix() { return new CFerrixInterface(); }
CTerminalInterface* MakeTavo() { return new CTavoInterface(); }
CTerminalInterface* MakeTM7() { return new CTM7Interface(); }
CTerminalInterface* MakeTM40() { return new CTM40WMInterface(); }
}  // namespace

// The test count comes from the separate count constant, which must be kept equal to the number of
// entries here, four.
const AdapterCase kPortArbitrationAdapters[] = {
    {"Ferrix", "fallback", MakeFerrix},
    {"Tavo", "tavo", MakeTavo},
    {"TM7", "tm7-qa71", MakeTM7},
    {"TM40", "tm40-ppc", MakeTM40},
};
const int kPortArbitrationAdapterCount = 4;

// The Tavo adapter keeps the mode switch, the scanner interface and the warm
// boot of the platform-abstraction library.
const AdapterCase kPalAdapters[] = {
    {"Ferrix", "fallback", MakeFerrix},
    {"Tavo", "tavo", MakeTavo},
};
const int kPalAdapterCount = 2;

// One factory may run against several profiles, as TM7 and TM40 do here; the distinct names keep
// the generated test names unique.
const AdapterCase kUpgradeAdapters[] = {
    {"Ferrix", "fallback", MakeFerrix},
    {"TM7_QA71", "tm7-qa71", MakeTM7},
    {"TM7_QE86", "tm7-qe86", MakeTM7},
    {"TM40_QA71", "tm40-ppc", MakeTM40},
    {"TM40_QA71_WinCe", "tm40-ce", MakeTM40},
};
const int kUpgradeAdapterCount = 5;
