// The static trace log behind TraceMsg, LogResult and CloseTraceLog. Private
// to diag/ (and its tests).
#pragma once

#include <cstddef>
#include <mutex>

#include "platform.h"
#include "results_xml.h"

// Size of the narrow message buffer (the longest message is one byte less)
// and of the wide buffer it is converted into for the debugger output.
constexpr size_t kTraceMessageBytes = 1024;
constexpr size_t kTraceWideChars = 2048;

class CTraceLog {
 public:
  CTraceLog();
  // Closes the trace file if it is open; the results record is left as it
  // is (a run that ends without CloseTraceLog leaves no root end tag).
  ~CTraceLog();
  CTraceLog(const CTraceLog&) = delete;
  CTraceLog& operator=(const CTraceLog&) = delete;

  // Serialises the opening step, the event-log binding and every write.
  // Re-entrant: the opening step can trace (a failed results start tag).
  std::recursive_mutex& Lock() { return m_lock; }

  // The opening step: opens the trace file (read/write, no sharing,
  // open-or-create, written from its beginning) and starts the results
  // record. Does nothing while the trace file is open. Lock held.
  void EnsureOpen();
  // Writes exactly `length` bytes to the trace file if it is open; a failed
  // or short write is ignored. Lock held.
  void Write(const char* text, size_t length);
  // Closes the trace file and ends the results record. Lock held.
  void Close();
  // Closes the trace file and abandons the results record without its end
  // tag, as process exit would, and forgets whether either was opened (a
  // test begins like a new process). Lock held.
  void Abandon();

  CResultsXml& Results() { return m_results; }
  // Whether the trace file was ever opened, and its last failed open's error.
  bool TraceEverOpened() const { return m_traceEverOpened; }
  uint32_t TraceOpenError() const { return m_traceOpenError; }

 private:
  void CloseTraceFile();

  std::recursive_mutex m_lock;
  plat::Handle m_file = plat::kNoHandle;  // kNoHandle: none
  char m_tracePath[260];
  CResultsXml m_results;
  bool m_traceEverOpened = false;
  uint32_t m_traceOpenError = 0;
};

// The one trace log of the process.
CTraceLog& TheTraceLog();

namespace diag_testing {

// Puts the trace log back where a new process starts: trace file closed,
// results record abandoned without its end tag, event-log library released.
void ResetTraceLogForTest();

}  // namespace diag_testing
