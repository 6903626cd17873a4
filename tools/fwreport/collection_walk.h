// Walking a collection: the folders and archives (.zip, .tar, .tar.gz,
// .tgz, .tar.bz2, .tar.xz) that a device management collected, one per
// terminal. A folder that holds a results record, a trace log or a history
// is one terminal's; a folder with none of them and no folder inside is
// named as one that holds no record. An archive holds one terminal per
// folder inside it that holds such files.
#pragma once

#include <cstdint>
#include <string>

#include "report_readers.h"

namespace fwreport {

// The files the report reads, by name (any case).
constexpr const char* kRecordName = "KPXResults.xml";
constexpr const char* kTraceName = "flwright.log";
constexpr const char* kHistoryName = "flwright-history.jsonl";

// How much of a file the report reads: the start of a results record and
// a trace log (a handheld's are a few KiB), the end of a history (its
// newest lines; the handheld rotates it at 16 MiB). What is left of a file
// larger than that is skipped, and the file named as oversized.
constexpr int64_t kRecordReadMax = 1024 * 1024;
constexpr int64_t kTraceReadMax = 2 * 1024 * 1024;
constexpr int64_t kHistoryReadMax = 1024 * 1024;
// In an archive the end of a history is reached by reading through it: no
// further than this.
constexpr int64_t kHistoryStreamMax = 32 * 1024 * 1024;

// What the walk finds, unit by unit. A unit is a terminal's folder or an
// archive; its signature holds the sizes and modification times of what it
// reads (and where the file system keeps them: a file rewritten with the
// same size and time has another), so that a unit whose signature has not
// changed need not be read.
class CollectionVisitor {
 public:
  virtual ~CollectionVisitor() = default;
  // True when the unit was read before with this signature: it is not read again.
  virtual bool Known(const std::string& unit, const std::string& signature) = 0;
  // A unit is about to be read (Terminal and Problem calls for it follow).
  virtual void BeginUnit(const std::string& unit, const std::string& signature) = 0;
  virtual void Terminal(const std::string& unit, const TerminalFacts& facts) = 0;
  // Something of the unit could not be read: `what` says what, in a few words.
  virtual void Problem(const std::string& unit, const std::string& what) = 0;
};

// Walks one path of the command line: a folder (recursively) or an archive.
// False with *error when the path itself cannot be read (it does not exist,
// or is neither a folder nor an archive). With threads > 1 the folders and
// archives of a folder PATH are shared among that many threads, which call
// the visitor at the same time: it must then be safe for that.
bool WalkCollection(const std::string& path, CollectionVisitor& visitor, std::string* error, int threads = 1);

// Reads one archive held in memory, as the walk reads an archive file
// (units are named `name`); for the fuzz target and the tests.
void ReadArchiveBytes(const std::string& name, const void* bytes, size_t size, int64_t fallback_time,
                      CollectionVisitor& visitor);

// Whether a file name is one of an archive the walk reads.
bool IsArchiveName(const std::string& name);

}  // namespace fwreport
