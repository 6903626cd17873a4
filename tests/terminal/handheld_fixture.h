// A simulated handheld per test: a fresh device root laid out for a terminal
// profile, the handheld's side (engine, data-collection service, watcher) on
// the virtual clock, the debugger output (every trace line) captured, and the
// terminal front and platform-abstraction binding as a new process has them.
#pragma once

#include <memory>
#include <string>

#include "sim_handheld.h"
#include "terminal_interface.h"
#include "test_support.h"

// True when nobody holds the port (a trial open succeeds).
bool PortIsFree(const wchar_t* port = L"COM2:");

class HandheldTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Lays the device root out for `profile`; then, with start, runs the handheld.
  void LayOut(const sim::TerminalProfile& profile, bool start = true, sim::EngineConfig engine = {});
  void LayOut(const char* profile_id, bool start = true) { LayOut(*sim::FindTerminalProfile(profile_id), start); }
  // A copy of a profile to adjust.
  static sim::TerminalProfile Profile(const char* id) { return *sim::FindTerminalProfile(id); }

  sim::HandheldState* state() const { return state_; }
  sim::SimHandheld& handheld() { return *handheld_; }
  // What reached the event log, the trace (debugger output) and, once the
  // trace log is closed, the results record.
  std::string EventLog() const;
  std::string Trace() const { return debug_.Text(); }
  std::string Results();
  // Lets virtual time pass (the watcher applies mode switches meanwhile).
  static void Wait(uint32_t ms) { plat::SleepMs(ms); }
  // Holds the engine's port open as another program would; nullptr name: release.
  bool HoldPort(const wchar_t* port = L"COM2:");
  void ReleasePort() { held_port_.reset(); }

  testsupport::TempDeviceRoot root_;
  plat::VirtualClock clock_;
  testsupport::DebugCapture debug_;
  std::unique_ptr<sim::SimHandheld> handheld_;
  sim::HandheldState* state_ = nullptr;
  plat::UniqueHandle held_port_;
};

// Adapters under a contract suite: a name, the simulated terminal they run
// against, and how to make one. The tables are in adapter_cases.cpp; each
// adapter joins the suites whose behaviour it inherits or implements.
struct AdapterCase {
  const char* name;
  const char* profile;
  CTerminalInterface* (*make)();
};
inline void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.name; }
// Port arbitration with the data-collection service.
extern const AdapterCase kPortArbitrationAdapters[];
extern const int kPortArbitrationAdapterCount;
// Operations forwarded to the platform-abstraction library.
extern const AdapterCase kPalAdapters[];
extern const int kPalAdapterCount;
// A whole upgrade: port taken, download mode, flash, port and mode given back.
extern const AdapterCase kUpgradeAdapters[];
extern const int kUpgradeAdapterCount;

struct AdapterCaseName {
  std::string operator()(const ::testing::TestParamInfo<AdapterCase>& info) const { return info.param.name; }
};
