// The program's words to its user outside the dialog: trace files that
// cannot be written, and where the files of a run are.
#include "run_report.h"

#include <cstdio>
#include <mutex>

#include "platform.h"
#include "trace_log.h"

namespace {

// Both paths are device paths; plat::HostPath turns each into the host path that the warnings and
// the closing lines print.
constexpr const wchar_t* kTraceLogPath = L"\\My Documents\\flwright.log";
constexpr const wchar_t* kResultsPath = L"\\My Documents\\KPXResults.xml";

// The lock guards the two flags, so each warning prints at most once per process even when several
// threads call WarnUnwritableTraceFiles at the same moment.
std::mutex g_warnLock;
bool g_traceWarned = false;
bool g_resultsWarned = false;

}  // namespace

void WarnUnwritableTraceFiles() {
  // The status is read before the lock is taken; only the test and set of each flag is serialized.
  const TraceFilesStatus status = GetTraceFilesStatus();
  std::lock_guard<std::mutex> guard(g_warnLock);
  if (status.traceError != 0 && !g_traceWarned) {
    g_traceWarned = true;
    std::fprintf(stderr, "flashwright: warning: the trace log %s cannot be written (%s); the run goes on without it\n",
                 plat::HostPath(kTraceLogPath).c_str(), ErrorInWords(status.traceError).c_str());
  }
  if (status.resultsError != 0 && !g_resultsWarned) {
    g_resultsWarned = true;
    std::fprintf(stderr,
                 "flashwright: warning: the results record %s cannot be written (%s); the run goes on without it\n",
                 plat::HostPath(kResultsPath).c_str(), ErrorInWords(status.resultsError).c_str());
  }
}

std::string TraceFilesLines() {
  const TraceFilesStatus status = GetTraceFilesStatus();
  std::string lines;
  // A file that opened gets its path, one whose opening failed gets "not written" with the reason,
  // and one with neither state adds no line.
  auto line = [&lines](const char* label, bool opened, uint32_t error, const wchar_t* path) {
    if (opened) {
      lines += std::string(label) + plat::HostPath(path) + "\n";
    } else if (error != 0) {
      lines += std::string(label) + "not written: " + plat::HostPath(path) + " (" + ErrorInWords(error) + ")\n";
    }
  };
  line("Trace log:      ", status.traceOpened, status.traceError, kTraceLogPath);
  line("Results record: ", status.resultsOpened, status.resultsError, kResultsPath);
  return lines;
}
