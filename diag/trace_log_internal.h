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
  // Closes the trace file if it is open, cut after this process's lines;
  // the results record is left as it stands (well-formed: its end tag is
  // written after every element).
  ~CTraceLog();
  CTraceLog(const CTraceLog&) = delete;
  CTraceLog& operator=(const CTraceLog&) = delete;

  // Serialises the opening step, the event-log binding and every write.
  // Re-entrant: the opening step can trace (a failed results start tag).
  std::recursive_mutex& Lock() { return m_lock; }

  // The opening step: opens the trace file (read/write, no sharing,
  // open-or-create), places the writing after this process's earlier lines
  // (at the beginning on the first open), cuts off whatever follows, and
  // starts the results record. Does nothing while the trace file is open.
  // Lock held.
  void EnsureOpen();
  // Writes exactly `length` bytes to the trace file if it is open; a failed
  // or short write is ignored. Lock held.
  void Write(const char* text, size_t length);
  // Closes the trace file, cut after this process's lines, and ends the
  // results record. Lock held.
  void Close();
  // Closes the trace file and leaves the results record as it stands, as
  // process exit would; the next message begins as in a new process, and
  // whether either file was opened is forgotten. Lock held.
  void Abandon();
  // A new upgrade starts: opens both files if needed and starts the
  // upgrade's part of the results record. Lock held.
  void BeginUpgrade();

  CResultsXml& Results() { return m_results; }
  // Whether the trace file was ever opened, and its last failed open's error.
  bool TraceEverOpened() const { return m_traceEverOpened; }
  uint32_t TraceOpenError() const { return m_traceOpenError; }

 private:
  void CloseTraceFile();
  void CutAtWritten();

  std::recursive_mutex m_lock;
  plat::Handle m_file = plat::kNoHandle;  // kNoHandle: none
  uint64_t m_written = 0;                 // bytes this process wrote to the trace file
  char m_tracePath[260];
  CResultsXml m_results;
  bool m_traceEverOpened = false;
  uint32_t m_traceOpenError = 0;
};

// The one trace log of the process.
CTraceLog& TheTraceLog();

namespace diag_testing {

// Puts the trace log back where a new process starts: trace file closed,
// results record left as it stands, event-log library released.
void ResetTraceLogForTest();

}  // namespace diag_testing
