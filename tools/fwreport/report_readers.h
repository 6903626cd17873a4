// What one terminal's collected files say: the results record
// "KPXResults.xml", the trace log "flwright.log" and the history
// "flwright-history.jsonl" read as the handheld writes them (narrow text, no
// escaping, cut short wherever the run ended), and the terminal's row of the
// report made from them. Nothing here touches a file: the readers take the
// bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report_runs.h"

namespace fwreport {

// Bytes as the handheld wrote them, made fit to show: UTF-8 kept, a byte
// that is not UTF-8 and a control byte written as "\xNN", a line end or TAB
// inside a value as one blank, blanks at both ends dropped. The result is
// valid UTF-8 without control characters; "<" and "&" stay as they are.
std::string CleanText(std::string_view bytes);

// Every text a row shows is at most this many bytes of cleaned text; a
// longer one is cut, and says so and how long it was.
constexpr size_t kShownTextMax = 300;
// CleanText, cut to kShownTextMax bytes (at a character's start) with
// " [cut: N bytes in all]" behind when the bytes held more. Only the start
// of the bytes is looked at.
std::string ShownText(std::string_view bytes);

// A name (a folder, an archive's entry) as the outputs show it: CleanText's
// escapes for control bytes, line ends and bytes that are not UTF-8, but
// blanks kept as they are.
std::string ShownName(std::string_view bytes);

// Seconds since 1970 of a UTC time "YYYY-MM-DDTHH:MM:SSZ"; 0 when it is not one.
int64_t ParseIsoTime(const std::string& text);

// The terminal family of an adapter class as the trace log names it
// ("CTM40WMInterface" or "TM40WM" gives "TM40"); an unknown one as it is.
std::string FamilyOf(std::string_view adapter);

// The results record. Every element is kept in file order, its value as it
// stands (uncleaned); an element whose end tag is missing is the last one
// and holds what the file kept of it.
struct ResultsRecord {
  bool has_root = false;   // the root start tag opens the file
  bool complete = false;   // the root end tag closes it
  bool cut_value = false;  // the last element lacks its end tag
  std::vector<std::pair<std::string, std::string>> elements;  // tag, raw value
  std::string problem;     // why the rest could not be read, empty when all was

  // The first value of a tag, or empty; All: every value of a tag, in order.
  std::string First(std::string_view tag) const;
  std::vector<std::string> All(std::string_view tag) const;
};
ResultsRecord ReadResultsRecord(std::string_view bytes);

// What the trace log of the last run tells.
struct TraceFacts {
  std::string family;          // the adapter chosen ("TM7", "Tavo", ...)
  std::string engine;          // the engine the dialog named or the link found
  std::string firmware_before; // read from the engine before the flash
  std::string firmware_after;  // read back after it
  bool succeeded = false;      // the front traced the upgrade successful
  bool erased = false;         // the run began erasing the engine's flash
  std::vector<std::string> errors;  // lines that report a failure, in order (raw)
};
TraceFacts ReadTraceLog(std::string_view bytes);

// What the history's last record tells (the run it closes).
struct HistoryFacts {
  bool any_record = false;
  std::string result;  // "ok", "failed", "skipped", "interrupted"
  std::string reason;  // the run's closing line
  std::string serial, hw_cfg, adapter, engine, firmware_before, firmware_after;
  std::string time;     // UTC, ISO 8601
  bool erased = false;  // the run went as far as the erase (its phases, or its closing line says so)
  std::string image_sha256;      // the image's SHA-256 as the run read it, or ""
  std::string manifest_version;  // the version of the package's manifest the run was checked against, or ""
  int skipped_lines = 0;  // lines that are no record this reader takes
};
// Reads the history once: its last record's facts, and with `runs` every
// record's run, in file order.
HistoryFacts ReadHistoryFacts(std::string_view bytes, std::vector<RunFact>* runs = nullptr);

// Outcomes of a terminal, in report order. "scanner unusable": the run
// erased the engine's flash and did not write it whole (whatever stopped
// it): the terminal must be flashed again, or go to a depot. "deferred": the
// power gate left the engine untouched on a low battery.
enum class Outcome { kUpgraded, kFailed, kInterrupted, kUnfinished, kUnusable, kDeferred };
const char* OutcomeName(Outcome outcome);
constexpr int kOutcomeCount = 6;

// Why a run did not succeed, in the user's terms: the name of a row of the
// reason table ("link detection", ...) or "other".
struct Reason {
  std::string name;    // empty for a terminal that was upgraded
  std::string detail;  // the system's own text that gave it, cleaned
};
// The first text that a row of the reason table knows decides; a text no
// row knows gives "other" with the text itself as detail.
Reason ClassifyTexts(const std::vector<std::string>& texts);
// Every reason name of the table, in order, "other" last.
const std::vector<std::string>& ReasonNames();

// The files of one terminal as collected (whole; the walk reads them into
// TerminalFacts instead).
struct TerminalFiles {
  std::string source;     // the folder, or "ARCHIVE" / "ARCHIVE:FOLDER/"
  int64_t time = 0;       // newest modification time of its files
  bool has_record = false, has_trace = false, has_history = false;
  std::string record, trace, history;  // their bytes
};

// The files of a terminal as far as a row needs them: what each reader
// found, every text already cut to what a row shows, so that it stays small
// whatever the files hold.
enum class FileKind { kRecord, kTrace, kHistory };
const char* FileKindName(FileKind kind);  // "results record", "trace log", "history"
struct TerminalFacts {
  std::string source;
  int64_t time = 0;  // newest modification time of its files
  bool has_record = false, has_trace = false, has_history = false;
  ResultsRecord record;
  TraceFacts trace;
  HistoryFacts history;
  std::vector<RunFact> runs;  // every record of the history as read (its newest ones when it was cut)
  std::vector<std::string> problems;  // what the walk found wrong with its files (oversized, ...)
};
// Reads one file's bytes into the facts (a file given twice: the later wins).
void AddFile(TerminalFacts* facts, FileKind kind, std::string_view bytes, int64_t time);
TerminalFacts ReadFacts(const TerminalFiles& files);

// One row of the report.
struct TerminalRow {
  std::string serial, hw_cfg, family, engine, firmware_before, firmware_after, flash_ver;
  Outcome outcome = Outcome::kUnfinished;
  std::string reason, detail;
  int64_t time = 0;
  std::string decided_by;  // the file whose run the row tells: FileKindName, or "" for none
  std::string source;
  std::string problem;  // what could not be read of its files, empty when all was
  std::string image_sha256, manifest_version;  // from the history's last record
};
TerminalRow MakeRow(const TerminalFacts& facts);
TerminalRow MakeRow(const TerminalFiles& files);

}  // namespace fwreport
