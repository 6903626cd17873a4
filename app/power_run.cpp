// The terminal's power around a run, and the mark of a run under way.
#include "power_run.h"

#include "platform.h"
#include "power_gate.h"

namespace {

std::string MarkPath(const std::string& historyPath) { return historyPath + ".running"; }

}  // namespace

HistoryRecord::Power ReadRunPower() {
  const plat::PowerStatus status = plat::GetPowerStatus();
  HistoryRecord::Power power;
  power.source = PowerSourceName(status);
  if (BatteryLevel(status) >= 0) power.battery = static_cast<uint32_t>(BatteryLevel(status));
  return power;
}

bool MarkRunStarted(const std::string& historyPath, const HistoryRecord& started, std::string* warning) {
  const std::string path = MarkPath(historyPath);
  (void)plat::DeleteFileAt(plat::Widen(path).c_str());
  HistoryRecord mark = started;
  mark.result = HistoryResult::kInterrupted;
  mark.reason = kPowerLostReason;
  HistoryWriter writer(path, 0);
  if (writer.Append(mark, warning)) return true;
  // The mark is the history's own, in its folder: said as the history's
  // warning, so that a folder that cannot be written is named once, the same
  // way whichever write meets it first.
  if (warning != nullptr) {
    const std::string markHost = plat::HostPath(path.c_str());
    const size_t at = warning->find(markHost);
    if (at != std::string::npos) warning->replace(at, markHost.size(), plat::HostPath(historyPath.c_str()));
  }
  return false;
}

void ClearRunMark(const std::string& historyPath) {
  (void)plat::DeleteFileAt(plat::Widen(MarkPath(historyPath)).c_str());
}

std::optional<std::string> TakeUnfinishedRun(const std::string& historyPath) {
  const std::string path = MarkPath(historyPath);
  if (!plat::FileExists(plat::Widen(path).c_str())) return std::nullopt;
  std::optional<HistoryRecord> lost;
  (void)ReadHistory(
      plat::HostPath(path.c_str()),
      [&](const HistoryRecord& record, size_t) {
        lost = record;
        return true;
      },
      nullptr);
  std::string when = lost ? " (started " + lost->time + ")" : "";
  if (lost) {
    // Its record goes into the history as it stood when the run started.
    HistoryWriter writer(historyPath);
    (void)writer.Append(*lost);
  }
  ClearRunMark(historyPath);
  return "the last run" + when + " did not end: the terminal lost power during it; the engine is flashed whole again";
}
