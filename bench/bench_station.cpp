// bench_station: fwflash --station as a depot runs it, against simulated
// engines whose ttys appear in a watched folder (a plain program, not a
// Google Benchmark; one line per figure):
//  - start latency: eight engines plugged within a second; for each, the time
//    from its tty appearing to the engine receiving its first autodetect byte
//    (goal: each within 200 ms);
//  - idle CPU: the station watching an empty folder for 5 s, its CPU time
//    over that wall time (goal: under 2 % of one core);
//  - sixteen at once: 16 engines paced at 460800 baud, 256 KiB each, plugged
//    before the station starts, against one engine alone, wall time from the
//    station's start to its end (--units N) (goal: at most 1.10 x).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_root.h"
#include "platform.h"
#include "sample_firmware.h"
#include "sim_engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBaud = 460800;
constexpr uint32_t kImageBytes = 256 * 1024;
constexpr uint32_t kSimFlashBytes = 1024 * 1024;

struct Files {
  std::string driver;
  std::string firmware;
  std::vector<uint8_t> image;
};

Files MakeFiles(const BenchRoot& root) {
  Files f;
  f.driver = root.File("drv.bin");
  f.firmware = root.File("fw.bin");
  f.image = sample::ImageBytes(kImageBytes);
  const std::vector<uint8_t> driver = sample::DriverBytes(4096);
  const std::vector<uint8_t> firmware = sample::BinFile({{0x0A00, 0x0400}}, f.image);
  std::ofstream(f.driver, std::ios::binary).write(reinterpret_cast<const char*>(driver.data()), driver.size());
  std::ofstream(f.firmware, std::ios::binary).write(reinterpret_cast<const char*>(firmware.data()), firmware.size());
  return f;
}

pid_t StartStation(const BenchRoot& root, const Files& f, const std::string& watch, int units) {
  std::vector<std::string> args = {FWFLASH_PATH, "--station", "--engine", "QA71", "--driver", f.driver,
                                   "--image", f.firmware, "--watch-dir", watch, "--logs", root.File("depot")};
  if (units > 0) args.insert(args.end(), {"--units", std::to_string(units)});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, root.File("station.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, FWFLASH_PATH, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<sim::SimEngine> Engine(uint32_t pace) {
  sim::EngineConfig config;
  config.flash_size = kSimFlashBytes;
  config.pace_baud = pace;
  auto e = std::make_unique<sim::SimEngine>(config);
  if (!e->Start()) std::abort();
  return e;
}

std::string Folder(const BenchRoot& root, const std::string& name) {
  const std::string folder = root.File(name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Eight engines plugged within a second; the worst and the median of the
// times from a tty appearing to its engine's first autodetect byte.
void StartLatency(const BenchRoot& root, const Files& f) {
  const std::string watch = Folder(root, "serial-latency");
  const pid_t station = StartStation(root, f, watch, 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the station is up and watching
  std::vector<std::unique_ptr<sim::SimEngine>> engines;
  std::vector<Clock::time_point> plugged;
  std::vector<double> latency_ms(8, -1);
  for (int i = 0; i < 8; ++i) engines.push_back(Engine(kBaud));
  const Clock::time_point start = Clock::now();
  int next = 0;
  while (std::count(latency_ms.begin(), latency_ms.end(), -1.0) > 0) {
    const Clock::time_point now = Clock::now();
    if (next < 8 && now - start >= std::chrono::milliseconds(125 * next)) {
      fs::create_symlink(engines[next]->slave_path(), watch + "/ttyUSB" + std::to_string(next));
      plugged.push_back(Clock::now());
      ++next;
    }
    for (int i = 0; i < next; ++i) {
      if (latency_ms[i] < 0 && engines[i]->AutodetectsReceived() > 0) {
        latency_ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - plugged[i]).count();
      }
    }
    if (now - start > std::chrono::seconds(30)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const int status = Wait(station);
  std::vector<double> sorted = latency_ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("start latency, 8 engines plugged within 1 s: median %.0f ms, worst %.0f ms (goal: each <= 200 ms)%s\n",
              sorted[4], sorted[7], status == 0 && sorted[0] >= 0 ? "" : "  [station or engine failed]");
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = all.rfind(')');
  if (end == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = end + 2;
  while (at < all.size()) {
    const size_t space = all.find(' ', at);
    fields.push_back(all.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  // utime and stime: the 14th and 15th fields, the 12th and 13th after the name.
  if (fields.size() < 13) return -1;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void IdleCpu(const BenchRoot& root, const Files& f) {
  const std::string watch = Folder(root, "serial-idle");
  const pid_t station = StartStation(root, f, watch, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu0 = ProcessCpuSeconds(station);
  const Clock::time_point wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double cpu = ProcessCpuSeconds(station) - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  kill(station, SIGINT);
  Wait(station);
  std::printf("idle watching: %.3f %% of one core over %.1f s (goal: < 2 %%)\n", cpu / wall * 100.0, wall);
}

// Wall time of a station run over n engines plugged before it starts.
double AtOnce(const BenchRoot& root, const Files& f, int n, bool* ok) {
  const std::string watch = Folder(root, "serial-" + std::to_string(n));
  std::vector<std::unique_ptr<sim::SimEngine>> engines;
  for (int i = 0; i < n; ++i) {
    engines.push_back(Engine(kBaud));
    fs::create_symlink(engines.back()->slave_path(), watch + "/ttyUSB" + std::to_string(i));
  }
  const Clock::time_point start = Clock::now();
  const pid_t station = StartStation(root, f, watch, n);
  *ok = station > 0 && Wait(station) == 0;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& e : engines) {
    e->Stop();
    const std::vector<uint8_t> flash = e->Flash();
    *ok = *ok && std::equal(f.image.begin(), f.image.end(), flash.begin()) && e->Violations().empty();
  }
  return wall;
}

void SixteenAtOnce(const BenchRoot& root, const Files& f) {
  bool ok_one = false;
  bool ok_many = false;
  std::vector<double> ones;
  std::vector<double> manys;
  for (int i = 0; i < 3; ++i) {
    ones.push_back(AtOnce(root, f, 1, &ok_one));
    manys.push_back(AtOnce(root, f, 16, &ok_many));
  }
  std::sort(ones.begin(), ones.end());
  std::sort(manys.begin(), manys.end());
  std::printf("16 engines at once at %u baud: %.2f s against %.2f s for one: %.2f x (goal: <= 1.10; medians of 3)%s\n",
              kBaud, manys[1], ones[1], manys[1] / ones[1], ok_one && ok_many ? "" : "  [a flash failed]");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::puts("bench_station: fwflash --station's start latency, idle CPU and 16 engines at once "
              "(see the top of bench/bench_station.cpp and docs/benchmarks.md)");
    return std::string(argv[1]) == "--help" ? 0 : 64;
  }
  plat::InitProcess();
  BenchRoot root;
  const Files files = MakeFiles(root);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) std::printf("load average (1 min) at the start: %.2f\n", load[0]);
  StartLatency(root, files);
  IdleCpu(root, files);
  SixteenAtOnce(root, files);
  return 0;
}
