// The whole-terminal silent upgrade, phase by phase: what the program does
// on a simulated TM7 terminal with a QA71 engine from its start-up queries to
// the power settings put back, with a 256 KiB image and the engine's line
// paced at the upgrade's rate, on the real clock.
//
//  - BM_SilentUpgrade/<baud>: one iteration is the dialog's start-up calls
//    (the adapter chosen afresh, hardware configuration, serial number,
//    engine, port, port state) and the upgrade front FlashwrightFirmware at
//    <baud>. Each phase is timed from the trace line that opens it to the
//    one that opens the next:
//      start-up           from the first call to UpgradeScanner
//      port hand-over     "UpgradeScanner - ", the service leaves the port
//      mode switch        "TM7::SetMode - QA71", to the port opened
//      link detection     "-> autodetect byte"
//      driver             "dwnld_driver_and_init - entry", with the board check
//      erase              "cmd{0x0,0x14}"
//      write              "dwnld_image_ex - file:"
//      version read-back  the first "cmd{0x13}" after the write
//      restore            "cmd{0x0,0x12}" (the driver ended), the port given
//                         back, operating mode, the power settings restored
//    Each phase's bound is the line time of the bytes it moved (both ways,
//    10 bits a byte) plus the waits the terminal's sequence mandates (the
//    TM7 QA71 switch into download mode: 100 ms power down, 800 ms power up
//    while the engine boots, 250 ms settle). Counters: <phase>_ms and
//    <phase>_bound_ms (the median over the iterations), whole_s,
//    whole_bound_s and whole_ratio (goal: at most 1.07 at both rates).
//    A table of the phases is printed once the case has run.
//
// The rates other than the engine's own 115200 need a simulated engine that
// locks onto the rate of the host's autodetect byte; without one the case
// ends with an error that says so.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_root.h"
#include "bench_terminal.h"
#include "engine_protocol.h"
#include "platform.h"
#include "sim_handheld.h"
#include "terminal_interface.h"
#include "trace_log.h"
#include "transport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kImageBytes = 256 * 1024;
constexpr double kBitsPerByte = 10;
// The waits of the TM7 QA71 switch into download mode (terminal/tm7.cpp).
constexpr double kModeSwitchWaits_ms = 100 + 800 + 250;

struct Phase {
  const char* name;
  const char* counter;  // counter name prefix
  const char* opens;    // the trace line that opens it (nullptr: the start)
  double waits_ms;      // waits the terminal's sequence mandates in it
};

constexpr Phase kPhases[] = {
    {"start-up", "startup", nullptr, 0},
    {"port hand-over", "handover", "UpgradeScanner - ", 0},
    {"mode switch", "mode", "TM7::SetMode - QA71", kModeSwitchWaits_ms},
    {"link detection", "link", "-> autodetect byte", 0},
    {"driver", "driver", "dwnld_driver_and_init - entry", 0},
    {"erase", "erase", "cmd{0x0,0x14}", 0},
    {"write", "write", "dwnld_image_ex - file:", 0},
    {"version read-back", "readback", "cmd{0x13}", 0},
    {"restore", "restore", "cmd{0x0,0x12}", 0},
};
constexpr size_t kPhaseCount = sizeof(kPhases) / sizeof(kPhases[0]);

// One upgrade's phases: when each began and the bytes each moved. The trace
// lines and the line's bytes come on the one thread that runs the upgrade,
// in order, so a byte belongs to the phase whose line came last.
class PhaseClock {
 public:
  void Start() {
    std::lock_guard<std::mutex> guard(lock_);
    current_ = 0;
    began_.fill(Clock::time_point{});
    bytes_.fill(0);
    began_[0] = Clock::now();
  }
  void Finish() { end_ = Clock::now(); }
  bool AllSeen() const { return current_ == kPhaseCount - 1; }
  double Ms(size_t phase) const {
    const Clock::time_point end = phase + 1 < kPhaseCount ? began_[phase + 1] : end_;
    return std::chrono::duration<double, std::milli>(end - began_[phase]).count();
  }
  uint64_t Bytes(size_t phase) const { return bytes_[phase]; }

  static void Sink(void* context, const wchar_t* text) { static_cast<PhaseClock*>(context)->OnLine(text); }
  static void Tap(void* context, char, const uint8_t*, uint32_t count) {
    auto* self = static_cast<PhaseClock*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->bytes_[self->current_] += count;
  }

 private:
  void OnLine(const wchar_t* text) {
    std::lock_guard<std::mutex> guard(lock_);
    if (current_ + 1 >= kPhaseCount) return;
    const std::string line = plat::Narrow(text);
    const char* opens = kPhases[current_ + 1].opens;
    if (line.compare(0, std::strlen(opens), opens) != 0) return;
    ++current_;
    began_[current_] = Clock::now();
  }

  std::mutex lock_;
  size_t current_ = 0;
  std::array<Clock::time_point, kPhaseCount> began_{};
  std::array<uint64_t, kPhaseCount> bytes_{};
  Clock::time_point end_;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string g_root;

// What the dialog's start-up asks, then the upgrade front. True on success.
bool SilentUpgrade(uint32_t baud) {
  wchar_t text[256] = {};
  if (GetHardwareConfiguration(text) < 0 || GetSerialNumber(text) < 0) return false;
  int32_t type = 0;
  wchar_t engine[64] = {};
  uint32_t size = sizeof(engine) / sizeof(engine[0]);
  if (DetermineScannerType(&type, engine, &size) < 0) return false;
  wchar_t port[260] = {};
  uint32_t bytes = sizeof(port);
  uint32_t state = 0;
  if (AcquireScanTransportName(port, &bytes) < 0 || AcquirePortState(&state) < 0 || state != PORT_STATE_ENABLED) {
    return false;
  }
  char version[256] = {};
  int32_t version_len = sizeof(version);
  return FlashwrightFirmware(port, baud, engine, L"\\My Documents\\QA71drv.bin", nullptr, nullptr,
                             L"\\My Documents\\QA71.bin", nullptr, version, nullptr, &version_len, nullptr) >= 0;
}

void BM_SilentUpgrade(benchmark::State& state) {
  const auto baud = static_cast<uint32_t>(state.range(0));
  std::string error;
  std::unique_ptr<sim::SimHandheld> handheld =
      ServeBenchTerminal(g_root, *sim::FindTerminalProfile("tm7-qa71"), kImageBytes, baud, &error);
  if (!handheld) {
    state.SkipWithError(error.c_str());
    return;
  }
  PhaseClock phases;
  std::array<std::vector<double>, kPhaseCount> times;
  std::array<double, kPhaseCount> bounds{};
  std::vector<double> wholes;
  double whole_bound_ms = 0;
  for (auto _ : state) {
    plat::DebugSink previous = nullptr;
    void* previous_context = nullptr;
    plat::SetDebugSink(&PhaseClock::Sink, &phases, &previous, &previous_context);
    transport_set_tap(&PhaseClock::Tap, &phases);
    phases.Start();
    const bool ok = SilentUpgrade(baud);
    phases.Finish();
    transport_set_tap(nullptr, nullptr);
    plat::SetDebugSink(previous, previous_context);
    ReleaseTerminalInterface();
    CloseTraceLog();
    if (!ok || !phases.AllSeen()) {
      state.SkipWithError(baud == sim::FindTerminalProfile("tm7-qa71")->engine_baud
                              ? "the upgrade did not succeed (the trace log tells why)"
                              : "the upgrade did not succeed: this rate needs a simulated engine that locks onto "
                                "the rate of the host's autodetect byte");
      break;
    }
    double whole = 0;
    whole_bound_ms = 0;
    for (size_t i = 0; i < kPhaseCount; ++i) {
      times[i].push_back(phases.Ms(i));
      whole += phases.Ms(i);
      bounds[i] = static_cast<double>(phases.Bytes(i)) * kBitsPerByte * 1000.0 / baud + kPhases[i].waits_ms;
      whole_bound_ms += bounds[i];
    }
    wholes.push_back(whole);
  }
  handheld->Stop();
  if (wholes.empty()) return;

  std::printf("\nSilent upgrade of a TM7 QA71, %u KiB at %u baud (median of %zu):\n", kImageBytes / 1024, baud,
              wholes.size());
  std::printf("  %-18s %10s %10s %8s\n", "phase", "time ms", "bound ms", "over ms");
  for (size_t i = 0; i < kPhaseCount; ++i) {
    const double ms = Median(times[i]);
    state.counters[std::string(kPhases[i].counter) + "_ms"] = ms;
    state.counters[std::string(kPhases[i].counter) + "_bound_ms"] = bounds[i];
    std::printf("  %-18s %10.1f %10.1f %8.1f\n", kPhases[i].name, ms, bounds[i], ms - bounds[i]);
  }
  const double whole_ms = Median(wholes);
  std::printf("  %-18s %10.1f %10.1f %8.1f   ratio %.3f (goal 1.07)\n", "whole", whole_ms, whole_bound_ms,
              whole_ms - whole_bound_ms, whole_ms / whole_bound_ms);
  std::fflush(stdout);
  state.counters["whole_s"] = whole_ms / 1000.0;
  state.counters["whole_bound_s"] = whole_bound_ms / 1000.0;
  state.counters["whole_ratio"] = whole_ms / whole_bound_ms;
}
BENCHMARK(BM_SilentUpgrade)->Arg(115200)->Arg(460800)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  plat::InitProcess();
  const BenchRoot root("fwbench-upgrade");
  g_root = root.path();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
