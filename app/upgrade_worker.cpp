// The upgrade worker: its start, the caution and the warm boot, one call of
// the terminal front's upgrade with the manifest's and --if-changed's gates,
// and what the run says once it returns.
#include <cstdio>
#include <cwchar>
#include <optional>
#include <system_error>

#include "history.h"
#include "manifest_approval.h"
#include "platform.h"
#include "power_gate.h"
#include "quit_request.h"
#include "run_history.h"
#include "run_report.h"
#include "trace_log.h"
#include "upgrade_dlg.h"
#include "upgrade_dlg_parts.h"

using dlg::EnableDialogControls;
using dlg::Hex;
using dlg::kNothingChanged;
using dlg::RecordFailure;
using dlg::Words;

namespace {

constexpr const wchar_t* kTextCaution =
    L"This upgrade can take several minutes.\r\n\r\nMake sure the computer battery is fully charged or computer is "
    L"powered\r\n\r\nCAUTION: Do not interrupt the upgrade.";
constexpr const wchar_t* kTextWarmBoot = L"Warm boot to activate scanner?";
constexpr const wchar_t* kTextNoFirmware = L"Must specify a correct firmware file(s).";
constexpr const wchar_t* kTextCannotStart = L"Cannot start upgrade. See Admin";
// What a failed or interrupted flash leaves, as the results record says it.
constexpr const wchar_t* kTextFlashLeftErased =
    L"The engine's flash is erased and partly written; it must be flashed again before use.";

constexpr size_t kVersionBytes = 256;

}  // namespace

void CUpgradeDlg::StartUpgradeThread() {
  // A Start that reaches the dialog while a worker still runs (a command
  // queued before the buttons were disabled, or one that arrives while the
  // worker asks a question) is dropped: joining that worker here would wait
  // for view calls only this thread can carry out, and the worker still
  // reads the options the edit box would overwrite.
  if (m_workerRunning.load()) {
    TraceMsg(true, ZONE_INFO, "StartUpgradeThread - Upgrade worker still running.  Start ignored\r\n");
    return;
  }
  if (!m_options.silent) m_view->GetControlText(IDC_EDIT_FIRMWARE, m_options.scannerImage, kPathChars);
  // The previous worker marked itself done in its last view call, so it has
  // no more view work and ends at once.
  if (m_worker.joinable()) m_worker.join();
  bool started = false;
  if (!m_failThreadStart) {
    m_workerRunning.store(true);
    try {
      m_worker = std::thread([this] { RunUpgrade(); });
      started = true;
    } catch (const std::system_error&) {
      m_workerRunning.store(false);
      started = false;
    }
  }
  m_failThreadStart = false;
  if (started) return;
  if (m_options.silent) {
    TraceMsg(true, ZONE_INFO, "DEBUG: Warm boot not permitted\r\n");
    NoteFailure(std::string("the upgrade could not be started (no thread for it)") + kNothingChanged);
    // Nobody would close a silent dialog that has no worker.
    RecordFailure(kTextCannotStart);
    EndUpgradeDialog(kEndCodeFailure);
  } else {
    Box(kTextCannotStart, BoxIcon::kInformation, BoxButtons::kYesNo, true);
  }
}

void CUpgradeDlg::DisableControls() {
  CUpgradeView& view = *m_view;
  m_workerView->RunOnViewThread([&view] { EnableDialogControls(view, false); });
}

void CUpgradeDlg::FinishWorker() {
  // The worker's last view call: the controls come back and the worker is
  // marked done in one trip to the view's thread, so the dialog's thread
  // never sees Start enabled while this worker may still call the view.
  CUpgradeView& view = *m_view;
  m_workerView->RunOnViewThread([this, &view] {
    EnableDialogControls(view, true);
    m_workerRunning.store(false);
    // A program asked to quit closes the dialog once the worker is done
    // (unless the worker ended it), here, where the dialog's thread cannot
    // miss it.
    if (QuitReason() != 0 && m_endCode.load() < 0) {
      m_endCode.store(IDCANCEL_COMMAND);
      view.EndDialog(IDCANCEL_COMMAND);
    }
  });
}

int CUpgradeDlg::RunUpgrade() {
  const bool silent = m_options.silent != 0;
  DisableControls();
  if (!silent && Box(kTextCaution, BoxIcon::kWarning, BoxButtons::kOkCancel, false) != BoxAnswer::kOk) {
    FinishWorker();
    return 0;
  }

  // Each upgrade takes its own block total, starts with an empty bar and
  // has its own part of the results record.
  BeginUpgradeRecord();
  m_progressTotal = 0;
  KpxResetProgress();
  m_workerView->SetProgressPos(0);

  if (m_events != nullptr) {
    m_events->Start("flashwright", Words(m_engine), Words(m_options.port), m_options.baud,
                    Words(m_options.scannerImage));
  }
  StatusCallback("Preparing for upgrade...", 25, 25);
  // Said before anything is flashed: a file that cannot be written now.
  WarnUnwritableTraceFiles();
  if (VerifyFile(m_options.scannerImage) >= 0 || VerifyFile(m_options.psocImage) >= 0) {
    m_upgrading.store(1);
    const UpgradeResult result = ExecuteUpgrade();
    m_upgrading.store(0);
    if (result < 0) {
      CloseTraceLog();
    } else if (m_skipped.load()) {
      // Nothing was flashed: nothing to warm-boot for.
      TraceMsg(true, ZONE_INFO, "The engine already runs this image: no warm boot\r\n");
      CloseTraceLog();
      if (silent) EndUpgradeDialog(kEndCodeCurrent);
    } else if (silent) {
      TraceMsg(true, ZONE_INFO, "Silent mode: Warm booting\r\n");
      WarmBootTerminal();
      EndAfterWarmBoot();
    } else if (Box(kTextWarmBoot, BoxIcon::kInformation, BoxButtons::kYesNo, true) == BoxAnswer::kYes) {
      TraceMsg(true, ZONE_INFO, "Warm booting\r\n");
      WarmBootTerminal();
      EndAfterWarmBoot();
    } else {
      TraceMsg(true, ZONE_INFO, "Exiting application\r\n");
      EndUpgradeDialog(kEndCodeFailure);
    }
  } else if (!silent) {
    Box(kTextNoFirmware, BoxIcon::kInformation, BoxButtons::kOk, true);
  } else {
    // A silent run whose files went away has nobody to tell: it ends.
    NoteFailure("the firmware image " + Words(m_options.scannerImage) + " no longer exists" + kNothingChanged);
    RecordFailure(kTextNoFirmware);
    EndUpgradeDialog(kEndCodeFailure);
  }
  FinishWorker();
  return 0;
}

void CUpgradeDlg::EndAfterWarmBoot() {
  // The terminal restarts under a program that asked for a warm boot; where
  // the request returns, the program ends as it would on the terminal.
  m_front.ReleaseTerminalInterface();
  m_endCode.store(kEndCodeWarmBoot);
  m_workerView->EndDialog(kEndCodeWarmBoot);
}

UpgradeResult CUpgradeDlg::ExecuteUpgrade() {
  m_workerView->BeginBusy();
  m_workerView->Repaint();

  const wchar_t* scannerDriver = PassedPath(m_options.scannerDriver);
  const wchar_t* psocDriver = PassedPath(m_options.psocDriver);
  const wchar_t* psocImage = PassedPath(m_options.psocImage);
  const wchar_t* scannerImage = PassedPath(m_options.scannerImage);

  char psocVersion[kVersionBytes] = {};
  char scannerVersion[kVersionBytes] = {};
  int32_t psocVersionLen = static_cast<int32_t>(kVersionBytes);
  int32_t scannerVersionLen = static_cast<int32_t>(kVersionBytes);
  const std::string startTime = HistoryTimeNow();
  const uint64_t startMs = plat::NowMs();
  BeginUpgradeRun(startTime, startMs);
  // The manifest first, its gate before --if-changed's: a file it does not
  // approve is refused even where the engine is current.
  const auto named = [](const wchar_t* path) { return path != nullptr ? Words(path) : std::string(); };
  CManifestApproval approval(Words(m_options.manifest), {named(scannerImage), named(scannerDriver),
                                                          named(psocImage), named(psocDriver)});
  const bool approved = approval.CheckBeforeUpgrade();
  std::optional<IfChangedGate> gate;
  if (m_ifChanged && !m_historyPath.empty()) {
    gate.emplace(m_historyPath, HistoryEngineId{m_serial, Words(m_options.port), Words(m_engine)});
    approval.AddCurrentGate(m_historyPath, m_serial);
  }
  const UpgradeRequest request{m_options.port, m_options.baud,  m_engine,         scannerDriver,
                               psocDriver,     psocImage,       scannerImage,     psocVersion,
                               scannerVersion, &psocVersionLen, &scannerVersionLen, &CUpgradeDlg::StatusCallback};
  MarkRunStarted(startTime);
  power_gate_forget();
  const UpgradeResult result = RunApprovedUpgrade(request, approved, approval);
  m_deferred.store(result < 0 && power_gate_deferred());
  m_workerView->SetControlText(IDC_TIME_LEFT, L"");
  m_lastResult.store(result);
  m_upgradesRun.fetch_add(1);
  if (gate) NoteSkipped(result, *gate, approval);
  NoteUpgradeReason(result, approval);
  ShowUpgradeEnd(result);

  RecordUpgrade(result, startTime, startMs, m_skipped.load() ? engine_upgrade_facts().engine.version : scannerVersion);

  m_workerView->EndBusy();
  m_workerView->Repaint();
  return result;
}

void CUpgradeDlg::BeginUpgradeRun(const std::string& startTime, uint64_t startMs) {
  {
    std::lock_guard<std::mutex> guard(m_reasonLock);
    m_upgradeStartTime = startTime;
  }
  m_upgradeStartMs.store(startMs);
  m_writeStartBlock = -1;
  m_lastJsonPercent = -1;
  m_skipped.store(false);
}

void CUpgradeDlg::NoteSkipped(UpgradeResult result, const IfChangedGate& gate, const CManifestApproval& approval) {
  for (const std::string& warning : gate.Warnings()) {
    std::fprintf(stderr, "flashwright: warning: %s\n", warning.c_str());
  }
  if (result >= 0 && (gate.Matched() || approval.SkippedAsCurrent()) && engine_upgrade_facts().skipped) {
    std::lock_guard<std::mutex> guard(m_reasonLock);
    m_skipText = gate.Matched() ? AlreadyCurrentText(gate.Match()) : approval.SkipText();
    m_skipped.store(true);
    TraceMsg(true, ZONE_SUCCESS, "Flashwright - skipped: %s (firmware_ver: %s)\r\n", m_skipText.c_str(),
             engine_upgrade_facts().engine.version);
  }
}

void CUpgradeDlg::NoteUpgradeReason(UpgradeResult result, const CManifestApproval& approval) {
  if (result >= 0) {
    NoteFailure("");
  } else if (m_notApproved.load()) {
    NoteFailure(approval.Reason());
  } else {
    std::string reason = m_front.UpgradeFailureReason();
    if (reason.empty()) {
      reason = "the upgrade failed (status " + Hex(static_cast<uint32_t>(result)) + "); the trace log tells where";
    }
    NoteFailure(reason);
  }
}

void CUpgradeDlg::ShowUpgradeEnd(UpgradeResult result) {
  if (result >= 0) {
    // The protocol's block counter is the 0-based index of the full block
    // being written, never the count written, so the bar stops a few
    // percent short of its end: a flash that succeeded has written every
    // block.
    if (m_skipped.load()) {
      if (!m_options.silent) SetStatus(plat::Widen(SkipText()).c_str());
    } else {
      if (m_progressKnown) m_workerView->SetProgressPos(100);
      if (!m_options.silent) SetStatus(L"Download successful.");
    }
    return;
  }
  CopyWideCut(m_failureText, FailureTitle(result));
  if (!m_options.silent) {
    SetStatus(m_failureText);
    // Nothing was flashed: the user is told why, and what to do, in a box.
    if (m_deferred.load()) Box(plat::Widen(FailureReason()).c_str(), BoxIcon::kWarning, BoxButtons::kOk, true);
    if (engine_upgrade_phase_results().flash_left_erased) m_workerView->ShowStatusNote(kTextFlashLeftErased);
  } else {
    EndUpgradeDialog(kEndCodeFailure);
  }
}

const wchar_t* CUpgradeDlg::FailureTitle(UpgradeResult result) const {
  if (m_deferred.load()) return L"BATTERY TOO LOW!";
  if (m_notApproved.load()) return L"FIRMWARE NOT APPROVED!";
  return (static_cast<uint32_t>(result) & 0xFFFFu) == 3 ? L"BOARD ID ERROR!" : L"DOWNLOAD ERROR!";
}

UpgradeResult CUpgradeDlg::RunApprovedUpgrade(const UpgradeRequest& request, bool approved,
                                              const CManifestApproval& approval) {
  const UpgradeResult result = approved ? m_front.FlashwrightFirmware(request) : kResultFail;
  m_notApproved.store(approval.Refused());
  m_manifestVersion = approval.ManifestVersion();
  return result;
}
