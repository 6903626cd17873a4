// The run's history record as the dialog makes it: the mark of a run under
// way, the record of an upgrade, of a run that ended before one, and of one
// ended at once by a second stop signal; the same line goes to the history
// and to the --json result event; and the dialog's end, which leaves the
// record of a run that ended before its upgrade.
#include <cstdio>

#include "command_line.h"
#include "platform.h"
#include "power_run.h"
#include "quit_request.h"
#include "run_history.h"
#include "trace_log.h"
#include "upgrade_dlg.h"
#include "upgrade_dlg_parts.h"

using dlg::kNothingChanged;
using dlg::Words;

void CUpgradeDlg::SetHistory(std::string path, bool ifChanged) {
  m_historyPath = std::move(path);
  m_ifChanged = ifChanged;
}

HistoryRecord CUpgradeDlg::StartedRecord(const std::string& time) const {
  HistoryRecord record;
  record.time = time;
  record.program = "flashwright";
  record.program_version = cli::VersionText();
  record.terminal = {m_serial, m_hwCfg, m_front.TerminalModel()};
  record.engine.name = Words(m_engine);
  record.port = Words(m_options.port);
  record.baud = m_options.baud;
  record.power_start = m_powerStart;
  return record;
}

void CUpgradeDlg::MarkRunStarted(const std::string& time) {
  m_powerStart = ReadRunPower();
  std::string warning;
  if (!m_historyPath.empty() && !::MarkRunStarted(m_historyPath, StartedRecord(time), &warning) &&
      !m_historyWarned.exchange(true)) {
    std::fprintf(stderr, "flashwright: warning: %s; the run goes on without it\n", warning.c_str());
  }
}

RunOutcome CUpgradeDlg::UpgradeOutcome(bool succeeded, const char* firmwareAfter) const {
  RunOutcome outcome;
  // The files as the front was handed them: the image and the flash driver.
  const auto given = [this](const wchar_t* path) {
    const wchar_t* passed = PassedPath(path);
    return passed != nullptr ? Words(passed) : std::string();
  };
  const std::string image = given(m_options.scannerImage);
  const std::string driver = given(m_options.scannerDriver);
  RunFiles files;
  files.image = image.empty() ? nullptr : image.c_str();
  files.driver = driver.empty() ? nullptr : driver.c_str();
  FillOutcomeFromUpgrade(&outcome, files, firmwareAfter);
  outcome.signo = succeeded ? 0 : QuitReason();
  outcome.deferred = m_deferred.load();
  outcome.exit_status = outcome.deferred      ? kExitDeferred
                        : outcome.signo != 0  ? 128 + outcome.signo
                                              : ExitStatusFor(*this);
  return outcome;
}

void CUpgradeDlg::AppendRecord(const std::string& time, const RunOutcome& outcome) const {
  const std::string line = FormatHistoryLine(RunRecord(StartedRecord(time), outcome));
  if (!m_historyPath.empty()) {
    HistoryWriter writer(m_historyPath);
    std::string warning;
    if (!writer.AppendLine(line, &warning) && !m_historyWarned.exchange(true)) {
      std::fprintf(stderr, "flashwright: warning: %s; the run goes on without it\n", warning.c_str());
    }
    ClearRunMark(m_historyPath);
  }
  if (m_events != nullptr) m_events->ResultLine(line);
}

void CUpgradeDlg::RecordUpgrade(UpgradeResult result, const std::string& time, uint64_t startMs,
                                const char* firmwareAfter) {
  if (m_historyPath.empty() && m_events == nullptr) return;
  // A run that succeeded, or was skipped, leaves the engine at the version it reported.
  RunOutcome outcome = UpgradeOutcome(result >= 0, result >= 0 ? firmwareAfter : nullptr);
  outcome.skipped = result >= 0 && m_skipped.load();
  outcome.reason = outcome.skipped ? SkipText() : result >= 0 ? "Download successful." : FailureReason();
  outcome.manifest_version = m_manifestVersion;
  outcome.power_end = ReadRunPower();
  outcome.duration_ms = plat::NowMs() - startMs;
  AppendRecord(time, outcome);
}

void CUpgradeDlg::RecordRunWithoutUpgrade() {
  if (m_historyPath.empty() && m_events == nullptr) return;
  const std::string time = HistoryTimeNow();
  RunOutcome outcome = UpgradeOutcome(false, nullptr);
  outcome.reason = FailureReason();
  if (outcome.reason.empty()) outcome.reason = "the run ended before the engine was reached" + std::string(kNothingChanged);
  AppendRecord(time, outcome);
}

void CUpgradeDlg::RecordEndedAtOnce(int signo, const std::string& left) const {
  if (!Upgrading() || (m_historyPath.empty() && m_events == nullptr)) return;
  std::string time;
  {
    std::lock_guard<std::mutex> guard(m_reasonLock);
    time = m_upgradeStartTime;
  }
  RunOutcome outcome = UpgradeOutcome(false, nullptr);
  outcome.signo = signo;
  outcome.exit_status = 128 + signo;
  outcome.deferred = false;
  outcome.reason = "interrupted again and ended at once " + left;
  outcome.duration_ms = plat::NowMs() - m_upgradeStartMs.load();
  AppendRecord(time, outcome);
}

void CUpgradeDlg::EndUpgradeDialog(int code) {
  m_front.ReleaseTerminalInterface();
  m_endCode.store(code);
  // A run that fails before any upgrade leaves its record too: a later
  // reader must not take an older success for this engine's state.
  if (code == kEndCodeFailure && !UpgradeTried()) RecordRunWithoutUpgrade();
  CloseTraceLog();
  if (m_workerView != nullptr) m_workerView->EndDialog(code);
}
