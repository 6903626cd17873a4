// The runs of a terminal's history.
#include "report_runs.h"

#include "history.h"
#include "report_readers.h"

namespace fwreport {

std::vector<RunFact> ReadRuns(std::string_view history) {
  std::vector<RunFact> runs;
  size_t at = 0;
  while (at < history.size()) {
    size_t end = history.find('\n', at);
    if (end == std::string_view::npos) end = history.size();
    std::string_view line = history.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    HistoryRecord record;
    if (line.empty() || line.size() > kHistoryLineMax || ParseHistoryLine(line, &record) != HistoryLineStatus::kOk) {
      continue;
    }
    RunFact run;
    run.time = ParseIsoTime(record.time);
    run.result = HistoryResultName(record.result);
    if (const HistoryFile* image = record.File("image"); image != nullptr) run.image = image->sha256;
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace fwreport
