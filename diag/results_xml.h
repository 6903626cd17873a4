// The results record "\\My Documents\\KPXResults.xml": one tagged line per
// recorded value, between a root start tag and a root end tag. Narrow text,
// lines ended by CR LF, no escaping. Private to diag/: only the trace log
// owns an instance and calls it, with the trace log's lock held.
//
// The record is well-formed after every element, whenever the program ends:
// each line is written together with the root end tag, and the next line
// is written over that end tag.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

// Longest line of the record, tags and "\r\n" included.
constexpr size_t kResultsLineMax = 511;

// The element tag of a LogResult index, or nullptr for an index outside the
// table (9, "end of the table", included).
const char* ResultsTag(int index);

class CResultsXml {
 public:
  explicit CResultsXml(const wchar_t* path) : m_path(path) {}
  CResultsXml(const CResultsXml&) = delete;
  CResultsXml& operator=(const CResultsXml&) = delete;

  // Starts the record. The first start of the process creates the file
  // afresh with the root start and end tags; once the record has been
  // closed, a start reopens it and goes on before its end tag. Does nothing
  // while the record is open, and nothing either once creation has failed
  // (the record then stays broken for the rest of the process). 1 on
  // success, 0 on failure.
  int Open();
  // Appends "\t<tag>value</tag>\r\n", starting the record first if needed.
  // A value too long for the line is cut so the line still ends with its end
  // tag. 0 when the line could not be written whole (or the index has no
  // tag); 1 otherwise, also when the record is broken and nothing is written.
  int Add(int index, const char* value);
  // Writes the root end tag and closes the file. A broken record stays broken.
  int Close();
  // A new upgrade starts: the record keeps what was recorded before the
  // process's first upgrade (the terminal's hardware configuration and
  // serial number), and drops the values of an earlier upgrade of the
  // process. Starts the record if needed.
  void BeginUpgrade();

  // What process exit does: the file is closed as it stands, and the record
  // counts as not started (tests use it to begin like a new process).
  void Abandon();

  // Whether the file was ever created by this object, and the platform
  // error of its last failed creation (0 when none failed).
  bool EverOpened() const { return m_everOpened; }
  uint32_t OpenError() const { return m_openError; }

 private:
  bool IsValid() const { return m_file != plat::kNoHandle && m_file != plat::kInvalidHandle; }
  // Writes `length` bytes of line at the end of the record, followed by the
  // root end tag, and moves the end of the record past the line. A write
  // that fails leaves the end tag where it was.
  bool Append(const char* line, size_t length);
  // Puts the root end tag at the end of the record and cuts the file there.
  bool EndAt(int64_t end);
  int Reopen();

  plat::Handle m_file = plat::kNoHandle;  // kNoHandle: not open; kInvalidHandle: broken
  const wchar_t* m_path;
  bool m_everOpened = false;
  uint32_t m_openError = 0;

  // Where the root end tag stands: the length of the record without it;
  // -1 until the record has been started in this process.
  int64_t m_end = -1;
  // The end of the record when the process's first upgrade began; -1 before.
  int64_t m_upgradeStart = -1;
};
