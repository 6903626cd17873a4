// The history: the third of a run's records, beside the trace log and the
// results record. Every run appends one record (also one that stopped before
// it reached the engine), one JSON object on one line, to a history file:
// flwright-history.jsonl in "\\My Documents" on the handheld, in the --logs
// folder for a bench batch.
// Concurrent runs never interleave (one locked append per record), and the
// file is moved aside to "<path>.1" past a size instead of growing without
// end.
//
// The reader streams the file line by line (its memory does not grow with
// the file) and skips a line it cannot use (cut short, not JSON, not a
// history record, a newer schema) with a warning naming the line, reading
// the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The schema this code writes, and the one it reads (a record names its own).
inline constexpr char kHistorySchema[] = "flashwright.history/1";
inline constexpr char kHistorySchemaPrefix[] = "flashwright.history/";
constexpr int kHistorySchemaVersion = 1;

// The history's file name in its folder.
inline constexpr char kHistoryFileName[] = "flwright-history.jsonl";
// The handheld's history, as a device path.
inline constexpr char kHistoryDevicePath[] = "\\My Documents\\flwright-history.jsonl";

// A history past this size is moved aside before the next append.
constexpr uint64_t kHistoryRotateBytes = 16ull * 1024 * 1024;
// A line longer than this is not a record the writer made: skipped unread.
constexpr size_t kHistoryLineMax = 64 * 1024;

// kDeferred: the power gate left the engine untouched on a battery that
// could not hold the upgrade; the run is to be tried again later.
enum class HistoryResult { kOk, kFailed, kSkipped, kInterrupted, kDeferred };
// "ok", "failed", "skipped", "interrupted", "deferred".
const char* HistoryResultName(HistoryResult result);
bool ParseHistoryResult(std::string_view name, HistoryResult* result);

// A file the run used: its role ("image", "driver", "psoc_image",
// "psoc_driver"), its path as given, its size and its SHA-256 (64 lower-case
// hex digits; "" when the run did not read it whole).
struct HistoryFile {
  std::string role;
  std::string path;
  uint64_t size = 0;
  std::string sha256;
};

// One phase of the run and its length: "detect", "driver", "board",
// "erase", "write", "version", or the terminal's own ("prepare", "restore").
struct HistoryPhase {
  std::string name;
  uint64_t ms = 0;
};

struct HistoryRecord {
  std::string schema = kHistorySchema;
  std::string time;  // UTC, ISO 8601: "2026-12-13T10:42:07Z"
  std::string program;
  std::string program_version;
  struct Terminal {
    std::string serial;
    std::string hw_cfg;
    std::string adapter;
  } terminal;
  struct Engine {
    std::string name;                    // "QA71"
    std::string autodetect;              // the autodetect answer: "0x71"
    std::optional<uint32_t> scanner_type;
    std::optional<uint32_t> board_id;
    std::string driver_version;
    std::string firmware_before;
    std::string firmware_after;
  } engine;
  std::string port;
  uint32_t baud = 0;
  std::vector<HistoryFile> files;
  std::vector<HistoryPhase> phases;
  HistoryResult result = HistoryResult::kFailed;
  int exit_status = 0;
  std::string reason;  // the run's closing line
  uint64_t duration_ms = 0;
  uint32_t attempt = 1;  // 1 for a first try; a depot retry counts on
  // The version the package's manifest names, when the files were checked
  // against one ("" when not: then the record has no such member).
  std::string manifest_version;
  // A depot's unit: its label (work order, serial number; "" when none was
  // given) and the USB serial number of the adapter it was flashed through
  // ("" for none). Written only when given; older records have neither.
  std::string label;
  std::string adapter_serial;
  // The terminal's power at the run's start and end: the source ("charger",
  // "battery", "unknown"; "" when the run did not read it) and the battery's
  // level in percent (unset: unknown). Written only when read.
  struct Power {
    std::string source;
    std::optional<uint32_t> battery;
  };
  Power power_start;
  Power power_end;

  // The file of the given role, or nullptr.
  const HistoryFile* File(std::string_view role) const;
};

// The current time as a record's `time`.
std::string HistoryTimeNow();

// How a run ended, as its program knows it. A record of the history is made
// from this alone (RunRecord), the same way for every program.
struct RunOutcome {
  // What the upgrade learned (run_history.h, FillOutcomeFromUpgrade): the
  // engine's answers (its name aside), the files the run was given, each
  // phase's time.
  HistoryRecord::Engine engine;
  std::vector<HistoryFile> files;
  std::vector<HistoryPhase> phases;
  int exit_status = 0;     // the program's exit status for the run
  int signo = 0;           // the stop signal that ended the run before it succeeded, or 0
  bool skipped = false;    // a gate left the engine as it was: it already runs the image
  bool deferred = false;   // the power gate left the engine untouched
  std::string reason;      // the run's closing line
  uint64_t duration_ms = 0;
  std::string manifest_version;   // "" when no manifest was checked
  HistoryRecord::Power power_end;  // unread: no such member
};

// The run's result: deferred (the power gate), interrupted (a stop signal),
// skipped, ok (exit status 0) or failed, in that order.
HistoryResult RunResult(const RunOutcome& outcome);

// The whole record of a run: what was known as it began (`start`: time,
// program, terminal, the engine's name, port, rate, attempt, label, adapter,
// the power at its start) and how it ended.
HistoryRecord RunRecord(const HistoryRecord& start, const RunOutcome& outcome);

// The record as one line of JSON, without the line end.
std::string FormatHistoryLine(const HistoryRecord& record);

enum class HistoryLineStatus {
  kOk,
  kNotJson,       // not a JSON text (also a line cut short)
  kForeign,       // JSON, but not a history record, or a field of the wrong kind
  kNewerSchema,   // a history record of a schema newer than this code reads
};
// Parses one line (without its line end). Fields this code does not know
// are ignored; a field it knows with a value of the wrong kind makes the
// line foreign. *why (when given) tells what is wrong.
HistoryLineStatus ParseHistoryLine(std::string_view line, HistoryRecord* record, std::string* why = nullptr);

// The history's lines as the writer ends them: the bytes up to each LF,
// the CR of a CR LF dropped. The bytes come in chunks (a file read piece by
// piece, or all of it at once), and a line may span chunks. A line longer
// than kHistoryLineMax bytes (its CR counted) is not kept, only said; the
// bytes after the last LF are a last line without its end (a record the
// writer never finished, or one whose line end alone is missing).
struct HistoryFileLine {
  std::string_view text;      // without its line end; empty when too long
  size_t number = 0;          // from 1
  bool tooLong = false;       // longer than kHistoryLineMax: skipped unread
  bool unterminated = false;  // the last line, with no LF after it
};
// Called with each line, in order (an empty one too, but not an empty last
// line without its end); return false to stop. The text lives until the
// next call.
using HistoryLineFn = std::function<bool(const HistoryFileLine& line)>;

class HistoryLineReader {
 public:
  explicit HistoryLineReader(HistoryLineFn onLine) : m_onLine(std::move(onLine)) {}
  // Splits the next chunk; false once onLine asked to stop.
  bool Feed(std::string_view chunk);
  // Hands over the last line when it has no line end; false when onLine asked to stop.
  bool Finish();

 private:
  bool Deliver(std::string_view text, bool unterminated);

  HistoryLineFn m_onLine;
  std::string m_line;      // the start of a line that spans chunks
  bool m_tooLong = false;  // the current line passed kHistoryLineMax: skipped to its end
  size_t m_number = 1;
};

// Every line of a history held whole in memory, as HistoryLineReader gives them.
bool ForEachHistoryLine(std::string_view bytes, const HistoryLineFn& onLine);

// Appends records to one history file. Each Append is one locked append of
// the whole line (see plat::AppendRecord); a failure is reported once per
// writer: the first failed Append fills *warning, later ones only return
// false.
class HistoryWriter {
 public:
  explicit HistoryWriter(std::string path, uint64_t rotateAt = kHistoryRotateBytes)
      : m_path(std::move(path)), m_rotateAt(rotateAt) {}
  bool Append(const HistoryRecord& record, std::string* warning = nullptr);
  // The same for a record already formatted (FormatHistoryLine), so that one
  // text goes to the history and to a --json result event.
  bool AppendLine(std::string line, std::string* warning = nullptr);
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;  // a device path or a host path
  uint64_t m_rotateAt;
  bool m_warned = false;
};

enum class HistoryReadStatus {
  kOk,        // read to its end (lines may have been skipped, with warnings)
  kStopped,   // the record callback asked to stop
  kMissing,   // no such file: an empty history
  kFailed,    // not readable (a folder, no access, a read error): one warning
};
// Called with each record, in file order; return false to stop reading.
using HistoryRecordFn = std::function<bool(const HistoryRecord& record, size_t line)>;
// Called with each warning: "<path>:<line>: skipped: <why>", or for a file
// that cannot be read "<path>: <why>".
using HistoryWarningFn = std::function<void(const std::string& warning)>;

// Streams one history file. onWarning may be empty.
HistoryReadStatus ReadHistory(const std::string& path, const HistoryRecordFn& onRecord,
                              const HistoryWarningFn& onWarning);
// Streams the file moved aside by the last rotation ("<path>.1", when it is
// there) and then the history itself: all the history there is, oldest first.
HistoryReadStatus ReadHistoryWithRotated(const std::string& path, const HistoryRecordFn& onRecord,
                                         const HistoryWarningFn& onWarning);

// The engine a run worked on, as the history tells engines apart: on a
// terminal its serial number; on the bench (no serial) its port and its
// engine name.
struct HistoryEngineId {
  std::string serial;
  std::string port;
  std::string engine;
};
// Whether the record is a run on that engine.
bool HistoryRecordIsOf(const HistoryRecord& record, const HistoryEngineId& id);

// How a record's run compares with an image and a board: it wrote that
// image (the same SHA-256, read whole) on that board (scanner type and board
// id), another image, or this image on another board.
enum class ImageBoardMatch { kSame, kOtherImage, kOtherBoard };
ImageBoardMatch CompareImageAndBoard(const HistoryRecord& record, const std::string& imageSha256,
                                     uint32_t scannerType, uint32_t boardId);

// --if-changed: what the engine reports now and what would be written.
struct CurrentQuery {
  HistoryEngineId engine;
  std::string imageSha256;
  uint32_t scannerType = 0;
  uint32_t boardId = 0;
  bool versionReported = false;  // the engine answered with a firmware version
  std::string firmwareNow;       // the version it reports
};
struct CurrentVerdict {
  bool current = false;  // nothing needs flashing
  HistoryRecord match;   // current: the record that says so
  std::string why;       // not current: why it is flashed, in the user's terms
};
// The engine is current when all hold: it reports a version; the newest
// record of the history (the rotated generation included) for this engine
// is an `ok` or `skipped` run of this image (same SHA-256) on this board
// whose firmware_after is the version the engine reports now; and no line
// after it is one the reader had to skip (a record cut short). A failed or
// interrupted run after it is its newest record, so it flashes. onWarning
// gets the lines the reading skipped (and a history that cannot be read).
CurrentVerdict FindCurrentUpgrade(const std::string& path, const CurrentQuery& query,
                                  const HistoryWarningFn& onWarning);
