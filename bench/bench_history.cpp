// The history's costs:
//  - BM_HistoryAppend: one record appended under the file's lock (the goal:
//    under 1 ms), into a history that grows as the benchmark runs.
//  - BM_HistoryFailed/N: "fwflash --history --failed" (the program, run as a
//    user runs it) over a history of N records, one in ten failed, output
//    to /dev/null (the goal: under 1 s for 100,000); cpu_ms is the program's
//    CPU time (the wall time on an idle machine), max_rss_kib its peak
//    memory, which must not grow with N.
//  - BM_HistoryParse: the history's lines (as the programs write them) read
//    by the JSON reader alone (ParseJson) and as records
//    (ParseHistoryLine, what fwreport does for every line of every
//    history); bytes_per_second is the history's bytes read.
//  - BM_IfChangedCurrent and BM_FullUpgrade: a 256 KiB image through the
//    simulated engine paced at 115200 baud, once on an engine the history
//    shows already runs it (--if-changed ends after link detection, the
//    driver download and the board check) and once flashed whole.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_root.h"
#include "engine_protocol.h"
#include "history.h"
#include "json.h"
#include "platform.h"
#include "run_history.h"
#include "sample_firmware.h"
#include "sim_engine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

HistoryRecord SampleRecord(uint64_t i) {
  HistoryRecord r;
  r.time = "2026-12-13T10:42:07Z";
  r.program = "fwflash";
  r.program_version = "0.1.0";
  r.engine.name = "QA71";
  r.engine.autodetect = "0x72";
  r.engine.scanner_type = sample::kSimScannerType;
  r.engine.board_id = sample::kSimBoardId;
  r.engine.driver_version = "SIMDRV 1.00";
  r.engine.firmware_before = "SIM FW 1.00";
  r.engine.firmware_after = "SIM FW 1.00";
  r.port = "/dev/ttyUSB" + std::to_string(i % 8);
  r.baud = 115200;
  r.files = {{"image", "/srv/firmware/QA71-2.00.bin", 262164, std::string(64, 'a')},
             {"driver", "/srv/firmware/QA71drv.bin", 4096, std::string(64, 'b')}};
  r.phases = {{"detect", 12}, {"driver", 420}, {"board", 30}, {"erase", 2900}, {"write", 24000}, {"version", 20}};
  r.result = i % 10 == 0 ? HistoryResult::kFailed : HistoryResult::kOk;
  r.reason = "Download successful (27.4 s).";
  r.duration_ms = 27400;
  return r;
}

void BM_HistoryAppend(benchmark::State& state) {
  BenchRoot root;
  HistoryWriter writer(root.File("My Documents/flwright-history.jsonl"));
  uint64_t i = 0;
  for (auto _ : state) {
    if (!writer.Append(SampleRecord(++i))) {
      state.SkipWithError("the append failed");
      return;
    }
  }
  state.counters["appends"] = static_cast<double>(i);
}
BENCHMARK(BM_HistoryAppend)->Unit(benchmark::kMicrosecond);

void BM_HistoryParse(benchmark::State& state) {
  std::vector<std::string> lines;
  int64_t bytes = 0;
  for (uint64_t i = 0; i < 1000; ++i) {
    lines.push_back(FormatHistoryLine(SampleRecord(i)));
    bytes += static_cast<int64_t>(lines.back().size());
  }
  const bool asRecords = state.range(0) == 1;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      bool read = false;
      if (asRecords) {
        HistoryRecord record;
        read = ParseHistoryLine(line, &record) == HistoryLineStatus::kOk;
      } else {
        JsonValue value;
        read = ParseJson(line, &value);
      }
      if (!read) {
        state.SkipWithError("a line the programs wrote was not read");
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetLabel(asRecords ? "ParseHistoryLine" : "ParseJson");
}
BENCHMARK(BM_HistoryParse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Runs a program to its end with standard output to /dev/null; false when
// it cannot be started or does not exit 0. *max_rss_kib: its peak memory.
bool RunQuiet(const std::vector<std::string>& args, long* max_rss_kib, double* cpu_ms) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  *max_rss_kib = usage.ru_maxrss;
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  *cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_HistoryFailed(benchmark::State& state) {
  BenchRoot root;
  const std::string path = root.File("My Documents/flwright-history.jsonl");
  {
    // Written in one go: the file as many runs would have left it.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    for (int64_t i = 0; i < state.range(0); ++i) {
      const std::string line = FormatHistoryLine(SampleRecord(static_cast<uint64_t>(i))) + "\n";
      std::fwrite(line.data(), 1, line.size(), file);
    }
    std::fclose(file);
  }
  long max_rss_kib = 0;
  double cpu_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!RunQuiet({FWFLASH_PATH, "--history", "--failed"}, &max_rss_kib, &cpu_ms)) {
      state.SkipWithError("fwflash --history --failed failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["max_rss_kib"] = static_cast<double>(max_rss_kib);
  state.counters["cpu_ms"] = cpu_ms;
  state.counters["file_mib"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_HistoryFailed)->Arg(10000)->Arg(100000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr uint32_t kPacedBaud = 115200;

// Upgrades of a 256 KiB image through a fresh engine paced at the line
// rate each time, with --if-changed's gate or without.
void RunUpgradeCase(benchmark::State& state, bool ifChanged) {
  BenchRoot root;
  const std::string driver = root.File("drv.bin");
  const std::string firmware = root.File("fw.bin");
  const std::vector<uint8_t> image = sample::ImageBytes(256 * 1024);
  if (!sample::WriteBytes(driver, sample::DriverBytes(4096)) ||
      !sample::WriteBytes(firmware, sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}}, image))) {
    state.SkipWithError("cannot write the sample files");
    return;
  }
  const std::string history = root.File("My Documents/flwright-history.jsonl");
  sim::EngineConfig config;
  config.pace_baud = kPacedBaud;
  config.flash_size = 1024 * 1024;
  // One upgrade on a fresh engine: its time, or a negative one on failure.
  const auto upgrade = [&](bool gated, bool* skipped) -> double {
    sim::SimEngine engine(config);
    if (!engine.Start()) return -1;
    char version[256] = {};
    int32_t length = sizeof(version);
    std::optional<IfChangedGate> gate;
    if (gated) gate.emplace(history, HistoryEngineId{"", "bench", "QA71"});
    const auto start = std::chrono::steady_clock::now();
    const int result = engine_upgrade(engine.slave_path().c_str(), kPacedBaud, "QA71", driver.c_str(), nullptr,
                                      nullptr, firmware.c_str(), nullptr, version, nullptr, &length, nullptr, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *skipped = engine_upgrade_facts().skipped;
    gate.reset();
    engine.Stop();
    if (result != PROTO_SUCCESS) return -1;
    if (!*skipped) {
      // The history now knows this image on this engine.
      HistoryRecord begun;
      begun.time = HistoryTimeNow();
      begun.port = "bench";
      begun.engine.name = "QA71";
      RunOutcome outcome;
      FillOutcomeFromUpgrade(&outcome, RunFiles{firmware.c_str(), driver.c_str(), nullptr, nullptr}, version);
      HistoryWriter(history).Append(RunRecord(begun, outcome));
    }
    return seconds;
  };
  bool skipped = false;
  // --if-changed needs a history that knows the image: one upgrade first,
  // not measured.
  if (ifChanged && upgrade(false, &skipped) < 0) {
    state.SkipWithError("the first upgrade failed");
    return;
  }
  for (auto _ : state) {
    const double seconds = upgrade(ifChanged, &skipped);
    if (seconds < 0 || skipped != ifChanged) {
      state.SkipWithError(seconds < 0 ? "the upgrade failed" : "the engine was not skipped as expected");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_FullUpgrade(benchmark::State& state) { RunUpgradeCase(state, false); }
void BM_IfChangedCurrent(benchmark::State& state) { RunUpgradeCase(state, true); }
BENCHMARK(BM_FullUpgrade)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IfChangedCurrent)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
