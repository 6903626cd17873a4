// The simulated-handheld fixture and the adapter tables of the contract suites.
#include "handheld_fixture.h"

#include "ferrix.h"
#include "terminal_internal.h"
#include "trace_log.h"

void HandheldTest::SetUp() {
  root_.InstallEventLogLibrary();
  ReleaseTerminalInterface();
  term::ResetPalBindingForTesting();
}

void HandheldTest::TearDown() {
  held_port_.reset();
  if (handheld_) handheld_->Stop();
  handheld_.reset();
  ReleaseTerminalInterface();
  term::ResetPalBindingForTesting();
  plat::SetProgramPathOverride(nullptr);
  CloseTraceLog();
}

void HandheldTest::LayOut(const sim::TerminalProfile& profile, bool start) {
  std::string error;
  ASSERT_TRUE(sim::LayOutHandheld(root_.path(), FLASHWRIGHT_SIMLIB_DIR, profile, &error)) << error;
  state_ = sim::MapHandheldState(root_.path().c_str());
  ASSERT_NE(state_, nullptr);
  handheld_ = std::make_unique<sim::SimHandheld>(profile);
  if (start) {
    ASSERT_TRUE(handheld_->Start(&error)) << error;
  }
}

std::string HandheldTest::EventLog() const { return testsupport::ReadHostFile(root_.Host("Windows/eventlog.txt")); }

std::string HandheldTest::Results() {
  CloseTraceLog();
  return testsupport::ReadHostFile(root_.Host("My Documents/KPXResults.xml"));
}

bool HandheldTest::HoldPort(const wchar_t* port) {
  held_port_.reset(plat::OpenSerialPort(port));
  return held_port_.valid();
}

bool PortIsFree(const wchar_t* port) {
  plat::UniqueHandle trial(plat::OpenSerialPort(port));
  return trial.valid();
}

namespace {
CTerminalInterface* MakeFerrix() { return new CFerrixInterface(); }
}  // namespace

const AdapterCase kPortArbitrationAdapters[] = {
    {"Ferrix", "fallback", MakeFerrix},
};
const int kPortArbitrationAdapterCount = 1;

const AdapterCase kPalAdapters[] = {
    {"Ferrix", "fallback", MakeFerrix},
};
const int kPalAdapterCount = 1;

const AdapterCase kUpgradeAdapters[] = {
    {"Ferrix", "fallback", MakeFerrix},
};
const int kUpgradeAdapterCount = 1;
