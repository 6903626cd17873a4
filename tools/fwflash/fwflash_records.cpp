// fwflash's records of runs ended outside the usual path.
#include "fwflash_records.h"

#include <mutex>
#include <optional>

#include "command_line.h"
#include "fwflash_ports.h"
#include "platform.h"
#include "run_history.h"

namespace fwflash {

namespace {

// A copy of everything the signal watcher needs to append the record on its own: the history file,
// the base record, the file paths as given, and the start time.
struct Pending {
  std::string path;
  HistoryRecord record;
  std::string image, driver, psoc_image, psoc_driver;
  uint64_t start_ms = 0;
};
// The lock guards g_pending, which is empty whenever no attempt is under way.
std::mutex g_pending_lock;
std::optional<Pending> g_pending;

// An empty path is passed as nullptr, so a file that was not given is not reported.
const char* Given(const std::string& path) { return path.empty() ? nullptr : path.c_str(); }

}  // namespace

std::string RecordedPort(const Options& options) {
  // A name given with --port-name takes precedence over the path the port was opened by.
  return options.port_name.empty() ? options.port : options.port_name;
}

HistoryRecord BaseRecord(const Options& options) {
  HistoryRecord record;
  record.time = HistoryTimeNow();
  record.program = "fwflash";
  record.program_version = cli::VersionText();
  record.port = RecordedPort(options);
  record.label = options.label;
  // The serial is looked up through the port's host path and is "" for a port that is no USB
  // adapter.
  record.adapter_serial = AdapterSerial(plat::HostPath(options.port.c_str()));
  record.baud = options.baud;
  record.engine.name = options.engine;
  return record;
}

void BeginPendingRecord(const std::string& history_path, const HistoryRecord& record, const Options& options) {
  std::lock_guard<std::mutex> guard(g_pending_lock);
  // The clock starts here, so the duration of an interrupted record counts from this call.
  g_pending = Pending{history_path, record, options.image, options.driver, options.psoc_image, options.psoc_driver,
                      plat::NowMs()};
}

void EndPendingRecord() {
  std::lock_guard<std::mutex> guard(g_pending_lock);
  g_pending.reset();
}

void WritePendingRecord(int signo, const std::string& reason) {
  std::lock_guard<std::mutex> guard(g_pending_lock);
  if (!g_pending) return;
  RunOutcome ended;
  ended.signo = signo;
  // For example, a signal numbered 2 is recorded with exit status 130.
  ended.exit_status = 128 + signo;
  ended.reason = reason;
  ended.duration_ms = plat::NowMs() - g_pending->start_ms;
  FillOutcomeFromUpgrade(&ended,
                         RunFiles{Given(g_pending->image), Given(g_pending->driver), Given(g_pending->psoc_image),
                                  Given(g_pending->psoc_driver)},
                         nullptr);
  HistoryWriter(g_pending->path).Append(RunRecord(g_pending->record, ended));
  // Clearing after the append keeps a further signal from appending the same attempt twice.
  g_pending.reset();
}

}  // namespace fwflash
