// A run's history record from how the run ended: the one place a program's
// outcome becomes the record's result.
#include <utility>

#include "history.h"

HistoryResult RunResult(const RunOutcome& outcome) {
  if (outcome.deferred) return HistoryResult::kDeferred;
  if (outcome.signo != 0) return HistoryResult::kInterrupted;
  if (outcome.skipped) return HistoryResult::kSkipped;
  return outcome.exit_status == 0 ? HistoryResult::kOk : HistoryResult::kFailed;
}

HistoryRecord RunRecord(const HistoryRecord& start, const RunOutcome& outcome) {
  HistoryRecord record = start;
  std::string name = std::move(record.engine.name);
  record.engine = outcome.engine;
  record.engine.name = std::move(name);
  record.files = outcome.files;
  record.phases = outcome.phases;
  record.result = RunResult(outcome);
  record.exit_status = outcome.exit_status;
  record.reason = outcome.reason;
  record.duration_ms = outcome.duration_ms;
  record.manifest_version = outcome.manifest_version;
  record.power_end = outcome.power_end;
  return record;
}
