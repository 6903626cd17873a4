// Responsiveness of the program's dialog while its worker flashes: the time
// the dialog's thread takes to repaint the status text, asked for from
// another thread every 10 ms, while the program's dialog logic upgrades a
// simulated TM7 terminal and its worker hands every status text and bar move
// to the dialog's thread (and waits for each).
//
//  - BM_RepaintWhileFlashing/<KiB>/<pace>: one iteration is one whole
//    interactive upgrade through the real window in its modal loop (Start,
//    the caution box answered OK, the warm-boot question answered No, which
//    ends the dialog), with an image of KiB KiB and the engine's line paced at
//    <pace> baud (0: unpaced, the most view calls per second). Counters, over
//    the samples asked for while the flash was being written:
//    repaint_p50_ms, repaint_p99_ms, repaint_max_ms (goal: at most 100 ms),
//    repaints (samples), upgrade_s (seconds per upgrade, start to end).
//
// Needs a display: run it as scripts/with-xvfb.sh build/bench/bench_window.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_root.h"
#include "bench_terminal.h"
#include "engine_protocol.h"
#include "platform.h"
#include "sim_handheld.h"
#include "trace_log.h"
#include "upgrade_dlg.h"
#include "upgrade_window.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kProbeInterval = std::chrono::milliseconds(10);
constexpr auto kProbeGiveUp = std::chrono::seconds(2);  // counted as a 2000 ms sample

std::string g_root;

// Asks the dialog's thread for a repaint of the status text every 10 ms and
// times each until its paint handler runs. Only the samples asked for while
// counts() holds are kept.
class RepaintProbe {
 public:
  RepaintProbe(CUpgradeWindow& window, std::function<bool()> counts) : m_window(window), m_counts(std::move(counts)) {
    m_window.Control(IDC_STATUS)->Bind(wxEVT_PAINT, [this](wxPaintEvent& event) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_asked) {
          Keep(std::chrono::duration<double, std::milli>(Clock::now() - m_askedAt).count());
          m_asked = false;
          m_painted.notify_all();
        }
      }
      event.Skip();
    });
  }
  void Start() {
    m_thread = std::thread([this] { Run(); });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stop = true;
      m_painted.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
  }
  std::vector<double> Samples() const { return m_samples; }

 private:
  void Keep(double ms) {
    if (m_counting) m_samples.push_back(ms);
  }
  void Run() {
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_stop) {
      m_counting = m_counts();
      m_asked = true;
      m_askedAt = Clock::now();
      guard.unlock();
      m_window.CallAfter([this] { m_window.Control(IDC_STATUS)->Refresh(); });
      guard.lock();
      if (!m_painted.wait_for(guard, kProbeGiveUp, [&] { return !m_asked || m_stop; })) {
        Keep(std::chrono::duration<double, std::milli>(kProbeGiveUp).count());
        m_asked = false;
      }
      m_painted.wait_for(guard, kProbeInterval, [&] { return m_stop; });
    }
    m_asked = false;
  }

  CUpgradeWindow& m_window;
  std::function<bool()> m_counts;
  std::mutex m_lock;
  std::condition_variable m_painted;
  bool m_asked = false;
  bool m_counting = false;
  bool m_stop = false;
  Clock::time_point m_askedAt;
  std::vector<double> m_samples;
  std::thread m_thread;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

// The simulated TM7 terminal (its engine boots in 50 ms), its engine paced at
// pace baud, and a firmware file of kib KiB where its registry points.
std::unique_ptr<sim::SimHandheld> ServeTerminal(uint32_t kib, uint32_t pace, std::string* error) {
  sim::TerminalProfile profile = *sim::FindTerminalProfile("tm7-qa71");
  profile.boot_ms = 50;
  return ServeBenchTerminal(g_root, profile, static_cast<size_t>(kib) * 1024, pace, error);
}

void BM_RepaintWhileFlashing(benchmark::State& state) {
  std::string error;
  std::unique_ptr<sim::SimHandheld> handheld =
      ServeTerminal(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)), &error);
  if (!handheld) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<double> samples;
  double seconds = 0;
  for (auto _ : state) {
    CUpgradeDlg dialog(HandheldTerminalFront());
    dialog.ApplyCommandLine(L"b\\My Documents\\QA71.bin;a\\My Documents\\QA71drv.bin");
    auto* window = new CUpgradeWindow(dialog);
    window->SetMessageBoxStandIn(
        [](wxMessageDialogBase& box) -> int { return (box.GetMessageDialogStyle() & wxYES_NO) != 0 ? wxID_NO : wxID_OK; });
    // Counted while the worker writes the flash: the block total is set by
    // the flash writer and cleared at each Start.
    RepaintProbe probe(*window, [&dialog] { return dialog.Upgrading() && KpxGetTotalBlocks() > 0; });
    const auto start = Clock::now();
    window->CallAfter([&] {
      probe.Start();
      window->Click(IDC_BUTTON_START);
    });
    const int code = window->RunModal();
    probe.Stop();
    window->JoinWorker(dialog.Worker());
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    window->Destroy();
    wxTheApp->ProcessIdle();
    HandheldTerminalFront().ReleaseTerminalInterface();
    CloseTraceLog();
    if (code != kEndCodeFailure || !dialog.UpgradeSucceeded()) {
      state.SkipWithError("the upgrade did not succeed");
      break;
    }
    const std::vector<double> run = probe.Samples();
    samples.insert(samples.end(), run.begin(), run.end());
  }
  handheld->Stop();
  state.counters["repaint_p50_ms"] = Percentile(samples, 0.50);
  state.counters["repaint_p99_ms"] = Percentile(samples, 0.99);
  state.counters["repaint_max_ms"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
  state.counters["repaints"] = static_cast<double>(samples.size());
  state.counters["upgrade_s"] = seconds / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}
BENCHMARK(BM_RepaintWhileFlashing)
    ->Args({256, 0})
    ->Args({900, 0})
    ->Args({64, 115200})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  plat::InitProcess();
  const BenchRoot root("fwbench-window");
  g_root = root.path();

  if (!StartWindowToolkit("bench_window", nullptr)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopWindowToolkit();
  return 0;
}
