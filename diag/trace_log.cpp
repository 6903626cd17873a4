// The process-wide trace log: every message goes to the maker's event-log
// library (when asked), the debugger output and the trace file
// "\\My Documents\\flwright.log"; recorded values go to the results record.
#include "trace_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "trace_log_internal.h"

namespace {

const char kTracePath[] = "\\My Documents\\flwright.log";
const wchar_t kResultsPath[] = L"\\My Documents\\KPXResults.xml";
const wchar_t kEventLogLibrary[] = L"\\Windows\\QZTEventLog.dll";
const char kEventLogExport[] = "QZTLogString";

// The event-log library's entry: a zone and a printf format with its arguments.
using QZTLogStringFn = void (*)(uint32_t zone, const char* format, ...);

// The event-log binding, loaded on the first message and released by
// CloseTraceLog. Guarded by the trace log's lock.
plat::ModuleHandle g_eventLogLibrary = nullptr;
QZTLogStringFn m_pfnQZTLogString = nullptr;

// Set once the static trace log is destroyed at process exit; a message traced
// after that (from another static's destructor) reaches the debugger only.
std::atomic<bool> g_traceLogGone{false};

// Set by CloseTraceLogForExit: the files stay closed, messages reach the
// debugger output only.
std::atomic<bool> g_traceLogSealed{false};

// Where the library is looked for, mapped once per binding (CloseTraceLog
// forgets it), so that looking again on every message allocates nothing.
plat::ModuleProbe* g_eventLogProbe = nullptr;

// Loads the library and resolves its entry if not done yet. A failure leaves
// the item empty, to be tried again on the next message; nothing is reported.
QZTLogStringFn BindEventLog() {
  if (g_eventLogLibrary == nullptr) {
    if (g_eventLogProbe == nullptr) g_eventLogProbe = new plat::ModuleProbe(kEventLogLibrary);
    if (g_eventLogProbe->Present()) g_eventLogLibrary = plat::LoadModule(kEventLogLibrary);
  }
  if (g_eventLogLibrary != nullptr && m_pfnQZTLogString == nullptr) {
    m_pfnQZTLogString = reinterpret_cast<QZTLogStringFn>(plat::FindExport(g_eventLogLibrary, kEventLogExport));
  }
  return m_pfnQZTLogString;
}

void ReleaseEventLog() {
  delete g_eventLogProbe;
  g_eventLogProbe = nullptr;
  if (g_eventLogLibrary != nullptr) plat::ReleaseModule(g_eventLogLibrary);
  g_eventLogLibrary = nullptr;
  m_pfnQZTLogString = nullptr;
}

bool EndsWithLineEnd(const char* text) {
  const size_t length = strlen(text);
  return length >= 2 && text[length - 2] == '\r' && text[length - 1] == '\n';
}

// Formats into the message buffer and returns the message's length. A
// message too long for the buffer is cut at a character boundary; if its
// format ends the line, the cut message still ends with "\r\n". Wide
// arguments never make the formatting fail: a byte that is not UTF-8, carried
// through wide text, comes back as itself.
size_t FormatMessage(char (&message)[kTraceMessageBytes], const char* format, va_list args) {
  constexpr size_t kMax = kTraceMessageBytes - 1;
  const int formatted = plat::FormatText(message, sizeof(message), format, args);
  const size_t full = static_cast<size_t>(formatted);
  if (full <= kMax) return full;
  size_t length = 0;
  if (EndsWithLineEnd(format)) {
    length = plat::Utf8CutLength(message, full, kMax - 2);
    message[length++] = '\r';
    message[length++] = '\n';
  } else {
    length = plat::Utf8CutLength(message, full, kMax);
  }
  message[length] = '\0';
  return length;
}

// One message, formatted and converted for the debugger output, in buffers
// on the caller's stack: no heap allocation per message.
struct FormattedMessage {
  char text[kTraceMessageBytes];
  size_t length = 0;
  wchar_t wide[kTraceWideChars] = {};

  void Format(const char* format, va_list args) {
    length = FormatMessage(text, format, args);
    plat::NarrowToWide(text, -1, wide, static_cast<int>(kTraceMessageBytes));
  }
};

}  // namespace

CTraceLog::CTraceLog() : m_results(kResultsPath) {
  memset(m_tracePath, 0, sizeof(m_tracePath));
  memcpy(m_tracePath, kTracePath, sizeof(kTracePath));
}

CTraceLog::~CTraceLog() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  CloseTraceFile();
  g_traceLogGone = true;
}

void CTraceLog::EnsureOpen() {
  if (m_file != plat::kNoHandle) return;
  wchar_t path[sizeof(m_tracePath)];
  plat::NarrowToWide(m_tracePath, -1, path, static_cast<int>(sizeof(m_tracePath)));
  // Open-or-create. The process writes its lines from the file's beginning,
  // and after its own earlier lines when a message comes after
  // CloseTraceLog; whatever lies beyond (an earlier run's longer log) is cut
  // off, so that the file holds this process's lines only, however the
  // process ends.
  const plat::Handle file = plat::OpenFile(path, plat::kAccessRead | plat::kAccessWrite, plat::kShareNone,
                                           plat::Disposition::kOpenAlways);
  m_file = file == plat::kInvalidHandle ? plat::kNoHandle : file;
  m_traceOpenError = m_file == plat::kNoHandle ? plat::LastError() : 0;
  m_traceEverOpened = m_traceEverOpened || m_file != plat::kNoHandle;
  if (m_file != plat::kNoHandle) CutAtWritten();
  m_results.Open();
}

void CTraceLog::Write(const char* text, size_t length) {
  if (m_file == plat::kNoHandle) return;
  uint32_t written = 0;
  plat::Write(m_file, text, static_cast<uint32_t>(length), &written);
  m_written += written;
}

void CTraceLog::Close() {
  // The record first: a failure to write its end tag is traced while the
  // trace file is still open, so it lands at the end of this run's log.
  m_results.Close();
  CloseTraceFile();
}

void CTraceLog::Abandon() {
  CloseTraceFile();
  m_written = 0;
  m_results.Abandon();
  m_traceEverOpened = false;
  m_traceOpenError = 0;
}

void CTraceLog::BeginUpgrade() {
  EnsureOpen();
  m_results.BeginUpgrade();
}

void CTraceLog::CutAtWritten() {
  // Reported to the debugger only: this runs inside the trace log, also
  // while it is destroyed at process exit.
  if (!plat::Seek(m_file, static_cast<int64_t>(m_written), plat::SeekFrom::kBegin) || !plat::SetEndOfFile(m_file)) {
    plat::DebugOutput(L"CTraceLog - ERROR cutting the trace file after this run's lines\r\n");
  }
}

void CTraceLog::CloseTraceFile() {
  if (m_file == plat::kNoHandle) return;
  CutAtWritten();
  plat::CloseHandle(m_file);
  m_file = plat::kNoHandle;
}

CTraceLog& TheTraceLog() {
  static CTraceLog log;
  return log;
}

void TraceMsg(bool toEventLog, uint32_t zone, const char* format, ...) {
  FormattedMessage message;
  va_list args;
  va_start(args, format);
  message.Format(format, args);
  va_end(args);
  if (g_traceLogGone) return plat::DebugOutput(message.wide);

  CTraceLog& log = TheTraceLog();
  std::lock_guard<std::recursive_mutex> guard(log.Lock());
  if (g_traceLogSealed) return plat::DebugOutput(message.wide);
  QZTLogStringFn log_string = BindEventLog();
  if (toEventLog && log_string != nullptr) log_string(zone, "%s", message.text);
  plat::DebugOutput(message.wide);
  log.EnsureOpen();
  log.Write(message.text, message.length);
}

void LogResult(bool /*toEventLog*/, int index, uint32_t /*zone*/, const char* format, ...) {
  FormattedMessage message;
  va_list args;
  va_start(args, format);
  message.Format(format, args);
  va_end(args);
  if (g_traceLogGone) return plat::DebugOutput(message.wide);

  CTraceLog& log = TheTraceLog();
  std::lock_guard<std::recursive_mutex> guard(log.Lock());
  plat::DebugOutput(message.wide);
  if (g_traceLogSealed) return;
  log.EnsureOpen();
  if (index != RESULT_NONE) log.Results().Add(index, message.text);
}

void BeginUpgradeRecord() {
  if (g_traceLogGone) return;
  CTraceLog& log = TheTraceLog();
  std::lock_guard<std::recursive_mutex> guard(log.Lock());
  if (g_traceLogSealed) return;
  log.BeginUpgrade();
}

void CloseTraceLog() {
  if (g_traceLogGone) return;
  CTraceLog& log = TheTraceLog();
  std::lock_guard<std::recursive_mutex> guard(log.Lock());
  log.Close();
  ReleaseEventLog();
}

TraceFilesStatus GetTraceFilesStatus() {
  TraceFilesStatus status;
  if (g_traceLogGone) return status;
  CTraceLog& log = TheTraceLog();
  std::lock_guard<std::recursive_mutex> guard(log.Lock());
  status.traceOpened = log.TraceEverOpened();
  status.traceError = log.TraceOpenError();
  status.resultsOpened = log.Results().EverOpened();
  status.resultsError = log.Results().OpenError();
  return status;
}

void CloseTraceLogForExit() {
  if (g_traceLogGone) return;
  CTraceLog& log = TheTraceLog();
  std::lock_guard<std::recursive_mutex> guard(log.Lock());
  if (g_traceLogSealed) return;
  log.Close();
  g_traceLogSealed = true;
  ReleaseEventLog();
}

namespace diag_testing {

void ResetTraceLogForTest() {
  CTraceLog& log = TheTraceLog();
  std::lock_guard<std::recursive_mutex> guard(log.Lock());
  log.Abandon();
  ReleaseEventLog();
  g_traceLogSealed = false;
}

}  // namespace diag_testing

std::string ErrorInWords(uint32_t code) {
  switch (code) {
    case plat::kErrNotFound:
      return "no such file or folder";
    case plat::kErrAccessDenied:
      return "access denied";
    case plat::kErrSharingViolation:
      return "held by another program";
    case plat::kErrDiskFull:
      return "no room left";
    case plat::kErrInvalidParameter:
      return "not a valid name";
    default:
      return "error " + std::to_string(code);
  }
}
