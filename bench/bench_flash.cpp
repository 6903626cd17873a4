// Flashing throughput: a whole scanner upgrade (link detection, driver
// download, board check, erase, write, version read-back, driver removal)
// through the simulated engine on a pseudo-terminal, on the real clock.
//
//  - BM_FlashAtLineRate: the engine paces every byte at the line rate, with
//    no slack: every moment the line stands idle waiting for the host counts,
//    and an answer reaches the host only once its last byte has crossed. The
//    counter wire_ratio is the median over the runs of the wall time over the
//    wire-time bound (every byte that crosses the line, either way, at 10 bits
//    per byte); the goal is at most 1.05 at 460800 and 1.02 at 115200.
//    turnaround_us_p50/p99/max: the host's turnaround, from reading the last
//    byte of an engine reply to writing the first byte of the next send.
//    load_1min: the machine's load average when the case ran.
//  - BM_FlashUnpaced: no pacing; cpu_ms_per_MiB is the host thread's CPU time
//    per MiB of image flashed (sim_cpu_ms_per_MiB the simulated engine's).
//    It first checks the byte count behind wire_ratio against a transcript of
//    what the engine saw on the line.
//  - BM_FlashManyAtOnce/N: fwflash (the program, run as a user runs it)
//    flashes N simulated engines at once, each paced at 460800, one port
//    each; and, as the baseline, one engine alone. many_over_one is the
//    median wall time of the N engines over that of the one (the goal: at
//    most 1.10 for N = 8); host_cpu_ms_per_engine the CPU time of the fwflash
//    processes per engine flashed (256 KiB each), host_cpu_ms_one the same
//    for the engine alone.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_root.h"
#include "engine_protocol.h"
#include "firmware_info.h"
#include "platform.h"
#include "sample_firmware.h"
#include "sim_engine.h"
#include "trace_log.h"
#include "transport.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDriverBytes = 4096;
constexpr uint32_t kSimFlashBytes = 1024 * 1024;
constexpr uint32_t kSettle_ms = 200;

BenchRoot* g_root = nullptr;

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Bytes on the "H>" and "E>" lines of an engine transcript.
uint64_t TranscriptBytes(const std::string& path) {
  std::ifstream in(path);
  uint64_t bytes = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("H>", 0) != 0 && line.rfind("E>", 0) != 0) continue;
    std::istringstream hex(line.substr(2));
    for (std::string token; hex >> token;) ++bytes;
  }
  return bytes;
}

// Bytes that cross the line, in both directions, in one scanner-only upgrade
// whose link detection succeeds at the first attempt.
uint64_t WireBytes(uint64_t driver_bytes, uint64_t image_bytes, const sim::EngineConfig& engine) {
  auto acked = [](uint64_t n) { return 2 * n; };  // each received byte answered with ACK
  const uint64_t command = CMD_FRAME_SIZE + 4 + 1;  // frame, its checksum, RSP_ACK
  const uint64_t detect = 1 + 1;                    // AUTODETECT_BYTE and the answer
  const uint64_t download = fwinfo::DriverDownloadWireBytes(driver_bytes);
  const uint64_t ack_mode = command + 1 + 1;  // RSP_DONE, ACK
  const uint64_t flash_init = command + 1 + acked(4) + acked(engine.driver_version.size() + 1);
  const uint64_t version = command + 1 + acked(8) + acked(engine.firmware_version.size() + 1);
  const uint64_t erase = command + 1 + 1 + 1;   // ACK, RSP_DONE, ACK
  const uint64_t write = fwinfo::ImageWriteWireBytes(image_bytes);
  const uint64_t remove = command + 1 + 1 + 1;  // ACK, RSP_DONE, ACK
  // The version is read twice: for the board check and after the write.
  return detect + download + ack_mode + flash_init + 2 * version + erase + write + remove;
}

struct FlashRun {
  bool ok = false;
  std::string error;
  double wall_s = 0;
  double cpu_s = 0;     // the host's thread (the one running the upgrade)
  double sim_cpu_s = 0;  // the rest of the process: the simulated engine
  std::vector<uint32_t> turnaround_us;  // the host's turnaround after every engine reply
};

// Room for the host's turnaround samples of one upgrade (a few per block).
constexpr uint32_t kTurnaroundCapacity = 1u << 20;

// The value at fraction q (0..1) of sorted samples.
template <typename T>
T Quantile(std::vector<T> values, double q) {
  if (values.empty()) return T{};
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Flashes a .bin file with an image of image_bytes through a fresh engine.
// settle_ms: time the engine gets to take the host's last ACK before it stops.
FlashRun FlashOnce(const sim::EngineConfig& config, uint32_t baud, const std::string& driver,
                   const std::string& firmware, const std::vector<uint8_t>& image, uint32_t settle_ms = 0) {
  FlashRun run;
  sim::SimEngine engine(config);
  if (!engine.Start()) {
    run.error = "cannot start the simulated engine";
    return run;
  }
  char version[256] = {};
  int32_t version_len = sizeof(version);
  run.turnaround_us.resize(kTurnaroundCapacity);
  transport_turnaround_arm(run.turnaround_us.data(), kTurnaroundCapacity);
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  int result = engine_upgrade(engine.slave_path().c_str(), baud, "QA71", driver.c_str(), nullptr, nullptr,
                              firmware.c_str(), nullptr, version, nullptr, &version_len, nullptr, plat::kNoHandle);
  run.cpu_s = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  run.sim_cpu_s = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - run.cpu_s;
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  run.turnaround_us.resize(transport_turnaround_disarm());
  if (settle_ms != 0) plat::SleepMs(settle_ms);
  engine.Stop();
  std::vector<uint8_t> flash = engine.Flash();
  if (result != PROTO_SUCCESS) {
    run.error = "engine_upgrade returned " + std::to_string(result);
  } else if (flash.size() < image.size() || !std::equal(image.begin(), image.end(), flash.begin())) {
    run.error = "the flash does not hold the image";
  } else if (!engine.Violations().empty()) {
    run.error = "protocol violation: " + engine.Violations().front().what;
  } else {
    run.ok = true;
  }
  return run;
}

// Writes the driver and a firmware file of image_kib; returns the image.
std::vector<uint8_t> PrepareFiles(int64_t image_kib, std::string* driver, std::string* firmware) {
  std::vector<uint8_t> image = sample::ImageBytes(static_cast<size_t>(image_kib) * 1024);
  *driver = g_root->File("bench.drv");
  *firmware = g_root->File("bench-" + std::to_string(image_kib) + "k.bin");
  sample::WriteBytes(*driver, sample::DriverBytes(kDriverBytes));
  sample::WriteBytes(*firmware, sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}}, image));
  return image;
}

// Checks the wire byte count against what the engine saw on the line once.
bool CheckWireBytes(const sim::EngineConfig& base, const std::string& driver, const std::string& firmware,
                    const std::vector<uint8_t>& image, benchmark::State& state) {
  sim::EngineConfig config = base;
  config.pace_baud = 0;
  config.transcript_path = g_root->File("transcript.txt");
  FlashRun run = FlashOnce(config, 115200, driver, firmware, image, kSettle_ms);
  const uint64_t seen = TranscriptBytes(config.transcript_path);
  const uint64_t computed = WireBytes(kDriverBytes, image.size(), config);
  if (!run.ok || seen != computed) {
    std::string error = run.ok ? "wire bytes: computed " + std::to_string(computed) + ", transcript " +
                                     std::to_string(seen)
                               : run.error;
    state.SkipWithError(error.c_str());
    return false;
  }
  state.counters["transcript_bytes"] = static_cast<double>(seen);
  return true;
}

void RunFlashBenchmark(benchmark::State& state, int64_t image_kib, uint32_t pace_baud) {
  std::string driver;
  std::string firmware;
  const std::vector<uint8_t> image = PrepareFiles(image_kib, &driver, &firmware);
  sim::EngineConfig config;
  config.flash_size = kSimFlashBytes;
  config.pace_baud = pace_baud;
  if (pace_baud == 0 && !CheckWireBytes(config, driver, firmware, image, state)) return;
  const uint32_t baud = pace_baud != 0 ? pace_baud : 115200;
  FlashRun total;
  std::vector<double> walls;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  for (auto _ : state) {
    FlashRun run = FlashOnce(config, baud, driver, firmware, image);
    if (!run.ok) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    state.SetIterationTime(run.wall_s);
    walls.push_back(run.wall_s);
    total.wall_s += run.wall_s;
    total.cpu_s += run.cpu_s;
    total.sim_cpu_s += run.sim_cpu_s;
    total.turnaround_us.insert(total.turnaround_us.end(), run.turnaround_us.begin(), run.turnaround_us.end());
  }
  state.counters["turnaround_us_p50"] = Quantile(total.turnaround_us, 0.5);
  state.counters["turnaround_us_p99"] = Quantile(total.turnaround_us, 0.99);
  state.counters["turnaround_us_max"] = Quantile(total.turnaround_us, 1.0);
  const double iterations = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(image.size()) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
  state.counters["cpu_ms_per_MiB"] = total.cpu_s / iterations / mib * 1000.0;
  state.counters["sim_cpu_ms_per_MiB"] = total.sim_cpu_s / iterations / mib * 1000.0;
  if (pace_baud != 0) {
    const uint64_t wire_bytes = WireBytes(kDriverBytes, image.size(), config);
    const double wire_s = static_cast<double>(wire_bytes) * 10.0 / static_cast<double>(pace_baud);
    state.counters["wire_bytes"] = static_cast<double>(wire_bytes);
    state.counters["wire_s"] = wire_s;
    state.counters["wire_ratio"] = Quantile(walls, 0.5) / wire_s;
    state.counters["wire_ratio_max"] = Quantile(walls, 1.0) / wire_s;
  }
}

// Arguments: image size in KiB, line rate.
void BM_FlashAtLineRate(benchmark::State& state) {
  RunFlashBenchmark(state, state.range(0), static_cast<uint32_t>(state.range(1)));
}
BENCHMARK(BM_FlashAtLineRate)
    ->Args({64, 115200})
    ->Args({256, 460800})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Argument: image size in KiB.
void BM_FlashUnpaced(benchmark::State& state) { RunFlashBenchmark(state, state.range(0), 0); }
BENCHMARK(BM_FlashUnpaced)->Arg(256)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- Several engines at once, through the fwflash program --------------------

constexpr uint32_t kManyBaud = 460800;
constexpr int64_t kManyImageKib = 256;

double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Runs fwflash on one port per engine (one port: fwflash alone, as a user
// flashes one engine) and checks every engine's flash.
FlashRun FlashWithFwflash(int engines, const std::string& driver, const std::string& firmware,
                          const std::vector<uint8_t>& image) {
  FlashRun run;
  sim::EngineConfig config;
  config.flash_size = kSimFlashBytes;
  config.pace_baud = kManyBaud;
  std::vector<std::unique_ptr<sim::SimEngine>> sims;
  std::vector<std::string> args = {FWFLASH_PATH, "--engine", "QA71", "--driver", driver, "--image", firmware,
                                   "--logs", g_root->File("ports")};
  for (int i = 0; i < engines; ++i) {
    sims.push_back(std::make_unique<sim::SimEngine>(config));
    if (!sims.back()->Start()) {
      run.error = "cannot start the simulated engine";
      return run;
    }
    args.insert(args.end(), {"--port", sims.back()->slave_path()});
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, g_root->File("fwflash.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const double cpu0 = ChildrenCpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int status = -1;
  if (posix_spawn(&pid, FWFLASH_PATH, &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  run.cpu_s = ChildrenCpuSeconds() - cpu0;
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    run.error = "fwflash ended with status " + std::to_string(status) + " (see " + g_root->File("fwflash.out") + ")";
    return run;
  }
  for (auto& sim : sims) {
    sim->Stop();
    const std::vector<uint8_t> flash = sim->Flash();
    if (!std::equal(image.begin(), image.end(), flash.begin())) run.error = "a flash does not hold the image";
    if (!sim->Violations().empty()) run.error = "protocol violation: " + sim->Violations().front().what;
  }
  run.ok = run.error.empty();
  return run;
}

// Argument: the number of engines flashed at once.
void BM_FlashManyAtOnce(benchmark::State& state) {
  const int engines = static_cast<int>(state.range(0));
  std::string driver;
  std::string firmware;
  const std::vector<uint8_t> image = PrepareFiles(kManyImageKib, &driver, &firmware);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  std::vector<double> one_walls;
  std::vector<double> many_walls;
  double one_cpu = 0;
  double many_cpu = 0;
  for (auto _ : state) {
    const FlashRun one = FlashWithFwflash(1, driver, firmware, image);
    const FlashRun many = FlashWithFwflash(engines, driver, firmware, image);
    if (!one.ok || !many.ok) {
      state.SkipWithError((one.ok ? many.error : one.error).c_str());
      return;
    }
    state.SetIterationTime(many.wall_s);
    one_walls.push_back(one.wall_s);
    many_walls.push_back(many.wall_s);
    one_cpu += one.cpu_s;
    many_cpu += many.cpu_s;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["wall_one_s"] = Quantile(one_walls, 0.5);
  state.counters["wall_many_s"] = Quantile(many_walls, 0.5);
  state.counters["many_over_one"] = Quantile(many_walls, 0.5) / Quantile(one_walls, 0.5);
  state.counters["many_over_one_max"] = Quantile(many_walls, 1.0) / Quantile(one_walls, 0.5);
  state.counters["host_cpu_ms_one"] = one_cpu / iterations * 1000.0;
  state.counters["host_cpu_ms_per_engine"] = many_cpu / iterations / engines * 1000.0;
}
BENCHMARK(BM_FlashManyAtOnce)->Arg(8)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

const char kHelp[] =
    "bench_flash: flashing throughput through the simulated engine on a pseudo-terminal.\n"
    "\n"
    "BM_FlashAtLineRate/KiB/baud  a whole scanner upgrade (link detection, driver download,\n"
    "  board check, erase, write, version read-back, driver removal), the engine pacing\n"
    "  every byte at the line rate with no slack: idle line time counts. Counters:\n"
    "    wire_ratio          median wall time over the wire-time bound (every byte on the\n"
    "                        line, both ways, 10 bits each); wire_ratio_max the worst run\n"
    "    turnaround_us_p50/p99/max  the host's turnaround: from reading the last byte of\n"
    "                        an engine reply to writing the first byte of the next send\n"
    "    load_1min           the machine's load average: timings are noisy on a busy machine\n"
    "BM_FlashUnpaced/KiB  no pacing: cpu_ms_per_MiB, the host thread's CPU time per MiB\n"
    "  flashed (sim_cpu_ms_per_MiB the simulated engine's); checks the wire byte count\n"
    "  against a transcript first.\n"
    "BM_FlashManyAtOnce/N  the fwflash program flashes N engines at once (one port each,\n"
    "  256 KiB, paced at 460800), and one engine alone as the baseline. Counters:\n"
    "    many_over_one       median wall time of the N over that of the one (goal: <= 1.10)\n"
    "    host_cpu_ms_per_engine  CPU time of the fwflash processes per engine flashed\n"
    "    host_cpu_ms_one     the same for the engine alone\n"
    "\n"
    "Google Benchmark's options apply (--benchmark_filter=REGEX, --benchmark_repetitions=N,\n"
    "--benchmark_format=json ...).\n";

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  plat::InitProcess();
  BenchRoot root;
  g_root = &root;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CloseTraceLog();
  g_root = nullptr;
  return 0;
}
