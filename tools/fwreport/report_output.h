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

// A writer of `format` onto `out` (which it does not close).
std::unique_ptr<ReportWriter> MakeWriter(Format format, std::FILE* out);

// "2026-12-13 18:50" (UTC), or "" for 0.
std::string FormatTime(int64_t time);
// "2026-12-13T18:50:12Z", or "" for 0.
std::string FormatIsoTime(int64_t time);
// The reason as the table shows it: the name, or for "other" the text as it is.
std::string ShownReason(const TerminalRow& row);

}  // namespace fwreport
