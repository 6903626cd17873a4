// The history as its reader shows it: filtered, as a table, as JSON lines
// or as CSV, streamed record by record (memory does not grow with the file).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "history.h"

enum class HistoryFormat { kTable, kJson, kCsv };

struct HistoryFilter {
  std::string since;        // records at or after this UTC time (ParseHistorySince); "" for all
  bool failedOnly = false;  // results failed and interrupted only
  std::string port;         // records of this port only; "" for all
};

// Text from the engine or a file as the terminal should show it: control
// characters escaped (\xNN), so an escape sequence or a carriage return in a
// version text cannot redraw the technician's screen.
std::string Printable(std::string_view text);

// --since DATE: "today", "2026-12-13", "2026-12-13T10:42", "2026-12-13T10:42:07"
// (a trailing "Z" allowed; times are UTC). *since receives the form the
// records' times compare with. False with a one-line *error otherwise.
bool ParseHistorySince(const std::string& text, std::string* since, std::string* error);

bool HistoryMatches(const HistoryRecord& record, const HistoryFilter& filter);

struct HistoryPrintResult {
  size_t shown = 0;
  bool readable = true;  // false: the file exists but cannot be read
};
// Streams the history at `path` (and its rotated generation, oldest first)
// through the filter to `out`. A table has a heading line; CSV a header
// row; JSON one record per line. Warnings (skipped lines) go to onWarning.
HistoryPrintResult PrintHistory(const std::string& path, HistoryFormat format, const HistoryFilter& filter,
                                std::FILE* out, const HistoryWarningFn& onWarning);
