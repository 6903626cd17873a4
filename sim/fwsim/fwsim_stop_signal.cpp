// The stop a serving fwsim command waits for: SIGINT or SIGTERM sets one
// flag, which the serving loop polls.
#include <csignal>

#include "fwsim_commands.h"
#include "platform.h"

namespace {

// How often the serving loop looks at the flag.
constexpr uint32_t kSignalPoll_ms = 100;

volatile std::sig_atomic_t g_stop_requested = 0;

void OnStopSignal(int) { g_stop_requested = 1; }

}  // namespace

void CatchStopSignals() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
}

const volatile std::sig_atomic_t* StopRequested() { return &g_stop_requested; }

void WaitForStopSignal() {
  while (g_stop_requested == 0) plat::SleepMs(kSignalPoll_ms);
}
