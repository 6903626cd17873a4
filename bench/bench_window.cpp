// Responsiveness of the dialog window while its worker flashes: the time the
// dialog's thread takes to repaint the status text, asked for from another
// thread every 10 ms, while the worker flashes the simulated engine and hands
// every status text and bar move to the dialog's thread (and waits for each).
//
//  - BM_RepaintWhileFlashing/<KiB>: one iteration is one whole upgrade through
//    the real window in its modal loop (Start, the caution box answered OK,
//    the warm-boot question answered No, which ends the dialog). Counters:
//    repaint_p50_ms, repaint_p99_ms, repaint_max_ms (goal: at most 100 ms),
//    repaints (samples taken), view_changes (bar moves the worker made).
//
// Needs a display: run it as scripts/with-xvfb.sh build/bench/bench_window.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "trace_log.h"
#include "upgrade_window.h"
#include "window_demo.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kProbeInterval = std::chrono::milliseconds(10);
constexpr auto kProbeGiveUp = std::chrono::seconds(2);  // counted as a 2000 ms sample

std::string g_root;

// Asks the dialog's thread for a repaint of the status text every 10 ms and
// times each until its paint handler runs.
class RepaintProbe {
 public:
  explicit RepaintProbe(CUpgradeWindow& window) : m_window(window) {
    m_window.Control(IDC_STATUS)->Bind(wxEVT_PAINT, [this](wxPaintEvent& event) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_asked) {
          m_samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - m_askedAt).count());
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
  void Run() {
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_stop) {
      m_asked = true;
      m_askedAt = Clock::now();
      guard.unlock();
      m_window.CallAfter([this] { m_window.Control(IDC_STATUS)->Refresh(); });
      guard.lock();
      if (!m_painted.wait_for(guard, kProbeGiveUp, [&] { return !m_asked || m_stop; })) {
        m_samples.push_back(std::chrono::duration<double, std::milli>(kProbeGiveUp).count());
        m_asked = false;
      }
      m_painted.wait_for(guard, kProbeInterval, [&] { return m_stop; });
    }
    m_asked = false;
  }

  CUpgradeWindow& m_window;
  std::mutex m_lock;
  std::condition_variable m_painted;
  bool m_asked = false;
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

void BM_RepaintWhileFlashing(benchmark::State& state) {
  DemoSettings settings;
  if (!PrepareDemoFiles(g_root, static_cast<uint32_t>(state.range(0)), &settings)) {
    state.SkipWithError("cannot write the sample files");
    return;
  }
  settings.engineConfig.flash_size = 1024 * 1024;
  std::atomic<int> changes{0};
  settings.onProgress = [&](int) { ++changes; };
  std::vector<double> samples;
  for (auto _ : state) {
    CDemoDialogLogic logic(settings);
    auto* window = new CUpgradeWindow(logic);
    window->SetMessageBoxStandIn(
        [](wxMessageDialog& box) -> int { return (box.GetMessageDialogStyle() & wxYES_NO) != 0 ? wxID_NO : wxID_OK; });
    RepaintProbe probe(*window);
    window->CallAfter([&] {
      probe.Start();
      window->Click(IDC_BUTTON_START);
    });
    const int code = window->RunModal();
    probe.Stop();
    window->JoinWorker(logic.Worker());
    window->Destroy();
    wxTheApp->ProcessIdle();
    CloseTraceLog();
    if (code != 5 || logic.UpgradesDone() != 1) {
      state.SkipWithError("the upgrade did not run to its end");
      return;
    }
    const std::vector<double> run = probe.Samples();
    samples.insert(samples.end(), run.begin(), run.end());
  }
  state.counters["repaint_p50_ms"] = Percentile(samples, 0.50);
  state.counters["repaint_p99_ms"] = Percentile(samples, 0.99);
  state.counters["repaint_max_ms"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
  state.counters["repaints"] = static_cast<double>(samples.size());
  state.counters["view_changes"] = static_cast<double>(changes.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RepaintWhileFlashing)->Arg(256)->Arg(900)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  plat::InitProcess();
  std::string tmpl = (fs::temp_directory_path() / "fwbench-window-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  g_root = tmpl;
  fs::create_directories(g_root + "/My Documents");
  setenv("FLASHWRIGHT_ROOT", g_root.c_str(), 1);

  if (!StartWindowToolkit("bench_window", nullptr)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopWindowToolkit();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
