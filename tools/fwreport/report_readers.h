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

namespace fwreport {

// Bytes as the handheld wrote them, made fit to show: UTF-8 kept, a byte
// that is not UTF-8 and a control byte written as "\xNN", a line end or TAB
// inside a value as one blank, blanks at both ends dropped. The result is
// valid UTF-8 without control characters; "<" and "&" stay as they are.
std::string CleanText(std::string_view bytes);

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
  int skipped_lines = 0;  // lines that are no record this reader takes
};
HistoryFacts ReadHistoryFacts(std::string_view bytes);

// Outcomes of a terminal, in report order.
// kDeferred: the power gate left the engine untouched on a low battery.
enum class Outcome { kUpgraded, kFailed, kInterrupted, kUnfinished, kDeferred };
const char* OutcomeName(Outcome outcome);
constexpr int kOutcomeCount = 5;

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

// The files of one terminal as collected.
struct TerminalFiles {
  std::string source;     // the folder, or "ARCHIVE" / "ARCHIVE:FOLDER/"
  int64_t time = 0;       // newest modification time of its files
  bool has_record = false, has_trace = false, has_history = false;
  std::string record, trace, history;  // their bytes
};

// One row of the report.
struct TerminalRow {
  std::string serial, hw_cfg, family, engine, firmware_before, firmware_after, flash_ver;
  Outcome outcome = Outcome::kUnfinished;
  std::string reason, detail;
  int64_t time = 0;
  std::string source;
  std::string problem;  // what could not be read of its files, empty when all was
};
TerminalRow MakeRow(const TerminalFiles& files);

}  // namespace fwreport
