// The report's outputs: a table for the terminal, CSV, JSON and one
// self-contained HTML page. Each is written as the rows come (its memory
// does not grow with the number of terminals): rows first, then the totals
// and what could not be read.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "report_store.h"

namespace fwreport {

enum class Format { kTable, kCsv, kJson, kHtml };

class ReportWriter {
 public:
  virtual ~ReportWriter() = default;
  virtual void Begin() = 0;
  virtual void Row(const ReportRow& row) = 0;
  // Called once after the rows, with each unreadable unit through Problem.
  virtual void Totals(const ReportTotals& totals) = 0;
  virtual void Problem(const std::string& unit, const std::string& what) = 0;
  virtual void End() = 0;
};

class Fleet;
// What the fleet view adds to an output: the table and the JSON write its
// sections after the rest, the page its overview before the terminals (so
// the totals are known before the rows).
struct FleetFacts {
  const Fleet* fleet = nullptr;
  const ReportTotals* totals = nullptr;
  int64_t report_time = 0;  // when the report was made
  int64_t not_read = 0;     // what could not be read, counted
};

// A writer of `format` onto `out` (which it does not close).
std::unique_ptr<ReportWriter> MakeWriter(Format format, std::FILE* out, const FleetFacts* facts = nullptr);

// Text made safe inside HTML (element or attribute).
std::string Html(const std::string& text);
// The outcome a row shows: its outcome, or "not reported" for a terminal
// of the inventory without files.
std::string ShownOutcome(const ReportRow& row);

// "2026-12-13 18:50" (UTC), or "" for 0.
std::string FormatTime(int64_t time);
// "2026-12-13T18:50:12Z", or "" for 0.
std::string FormatIsoTime(int64_t time);
// The reason as the table shows it: the name, or for "other" the text as it is.
std::string ShownReason(const TerminalRow& row);

}  // namespace fwreport
