// The runs of a terminal's history.
#include "report_runs.h"

#include "history.h"
#include "report_readers.h"

namespace fwreport {

RunFact MakeRunFact(const HistoryRecord& record) {
  RunFact run;
  run.time = ParseIsoTime(record.time);
  run.result = HistoryResultName(record.result);
  if (const HistoryFile* image = record.File("image"); image != nullptr) run.image = image->sha256;
  return run;
}

}  // namespace fwreport
