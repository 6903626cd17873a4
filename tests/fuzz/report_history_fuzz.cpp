// The history as the report reads it, on any bytes: every line that is not
// empty is either a record or counted as skipped, the facts are the last
// record's, and that record written again reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "history.h"
#include "report_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fwreport::HistoryFacts facts = fwreport::ReadHistoryFacts(bytes);

  // The model: lines split at "\n", a "\r" before it dropped, empty ones skipped.
  int lines = 0, records = 0;
  HistoryRecord last;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    ++lines;
    HistoryRecord record;
    if (line.size() <= kHistoryLineMax && ParseHistoryLine(line, &record) == HistoryLineStatus::kOk) {
      ++records;
      last = record;
    }
  }
  if (facts.skipped_lines != lines - records || facts.any_record != (records > 0)) abort();
  if (records > 0) {
    if (facts.reason != last.reason || facts.serial != last.terminal.serial || facts.time != last.time ||
        facts.result != HistoryResultName(last.result)) {
      abort();
    }
    HistoryRecord again;
    if (ParseHistoryLine(FormatHistoryLine(last), &again) != HistoryLineStatus::kOk || again.reason != last.reason ||
        again.terminal.serial != last.terminal.serial || again.result != last.result) {
      abort();
    }
  }
  return 0;
}
