// The main dialog's logic: start-up and discovery, the commands, the upgrade
// worker, the status texts and progress, the dialog's end and the warm boot.
#include "upgrade_dlg.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <optional>
#include <system_error>

#include "command_line.h"
#include "history.h"
#include "manifest_approval.h"
#include "platform.h"
#include "power_gate.h"
#include "power_run.h"
#include "quit_request.h"
#include "run_history.h"
#include "run_report.h"
#include "trace_log.h"

namespace {

// The one dialog of the process, for the StatusCallback.
std::atomic<CUpgradeDlg*> g_dialog{nullptr};

constexpr const wchar_t* kTextScannerInvalid = L"Cannot determine or invalid scanner.  Must exit";
constexpr const wchar_t* kTextPsocMissing = L"ERROR Cannot locate PSOC driver. Contact admin.  Must exit.";
constexpr const wchar_t* kTextFirmwareMissing = L"ERROR Cannot locate Blackfin firmware. Contact admin.  Must exit.";
constexpr const wchar_t* kTextDriverMissing = L"ERROR Cannot locate Blackfin driver. Contact admin.  Must exit.";
constexpr const wchar_t* kTextPortState = L"ERROR port state";
constexpr const wchar_t* kTextTransport = L"Cannot setup scanner transport.  Must exit";
constexpr const wchar_t* kTextCaution =
    L"This upgrade can take several minutes.\r\n\r\nMake sure the computer battery is fully charged or computer is "
    L"powered\r\n\r\nCAUTION: Do not interrupt the upgrade.";
constexpr const wchar_t* kTextWarmBoot = L"Warm boot to activate scanner?";
constexpr const wchar_t* kTextNoFirmware = L"Must specify a correct firmware file(s).";
constexpr const wchar_t* kTextCannotStart = L"Cannot start upgrade. See Admin";
constexpr const wchar_t* kTextCloseUtility = L"Would you like to close the upgrade utility?";
constexpr const char* kUpgradingPrefix = "Upgrading...\r\n\r\n";
constexpr const char kWritingBlock[] = "Writing block ";
// What a failed or interrupted flash leaves, as the results record says it.
constexpr const wchar_t* kTextFlashLeftErased =
    L"The engine's flash is erased and partly written; it must be flashed again before use.";

constexpr size_t kInfoChars = 256;  // hardware configuration and serial number
constexpr uint32_t kTransportBytes = 512;
constexpr size_t kVersionBytes = 256;

// Records a failure text of start-up as an ErrStr result.
void RecordFailure(const wchar_t* text) { LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "%ls", text); }

// Traces and records a text the terminal gave (kInfoChars buffer), or in its
// place the failure text when the query failed.
void RecordTerminalText(UpgradeResult result, wchar_t* info, int index, const wchar_t* failure, int failureIndex) {
  const bool ok = result >= 0;
  if (ok) {
    info[kInfoChars - 1] = L'\0';
  } else {
    CopyWideCut(info, kInfoChars, failure);
  }
  const uint32_t zone = ok ? ZONE_INFO : ZONE_ERROR;
  TraceMsg(true, zone, "%ls%s", info, "\r\n");
  LogResult(true, ok ? index : failureIndex, zone, "%ls", info);
}

std::string Words(const wchar_t* text) { return plat::Narrow(text != nullptr ? text : L""); }

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

constexpr const char* kNothingChanged = "; nothing was changed";

bool StartsWith(const wchar_t* text, const wchar_t* prefix) {
  return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// The controls a person could use to start or end something: disabled while
// an upgrade or a question runs, enabled again afterwards.
void EnableDialogControls(CUpgradeView& view, bool enabled) {
  view.EnableControl(IDC_BUTTON_EXIT, enabled);
  view.EnableControl(IDC_BUTTON_START, enabled);
  view.EnableControl(IDC_BUTTON_BROWSE, enabled);
  view.EnableControl(IDC_EDIT_FIRMWARE, enabled);
}

}  // namespace

void CutAtCharBoundary(char* text, size_t capacity) {
  if (text == nullptr || capacity == 0) return;
  text[capacity - 1] = '\0';
  size_t n = std::strlen(text);
  if (n == 0) return;
  // Walk back over continuation bytes to the lead byte of the last character
  // and drop that character if it lacks some of its bytes.
  size_t lead = n - 1;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  const unsigned char c = static_cast<unsigned char>(text[lead]);
  size_t want = 1;
  if ((c & 0xE0) == 0xC0) want = 2;
  else if ((c & 0xF0) == 0xE0) want = 3;
  else if ((c & 0xF8) == 0xF0) want = 4;
  else if ((c & 0xC0) == 0x80) want = n - lead + 1;  // no lead byte at all: drop the stray bytes
  if (n - lead < want) text[lead] = '\0';
}

CUpgradeDlg::CUpgradeDlg(CTerminalFront& front) : m_front(front) { g_dialog.store(this); }

CUpgradeDlg::~CUpgradeDlg() {
  CUpgradeDlg* self = this;
  g_dialog.compare_exchange_strong(self, nullptr);
  if (m_worker.joinable()) m_worker.join();
}

void CUpgradeDlg::ApplyCommandLine(const wchar_t* text) { ::ApplyCommandLine(text, m_tokens, m_options); }

BoxAnswer CUpgradeDlg::Box(const wchar_t* text, BoxIcon icon, BoxButtons buttons, bool topmost) {
  // Once the program was asked to quit, nobody is waited on.
  if (QuitReason() != 0) return SafeBoxAnswer(buttons);
  MessageBoxRequest request;
  request.text = text;
  request.caption = kAppTitle;
  request.icon = icon;
  request.buttons = buttons;
  request.foregroundTopmost = topmost;
  return m_workerView->ShowMessageBox(request);
}

// ---------------------------------------------------------------------------
// Why a run failed

void CUpgradeDlg::NoteFailure(const std::string& reason) {
  std::lock_guard<std::mutex> guard(m_reasonLock);
  m_failureReason = reason;
}

std::string CUpgradeDlg::FailureReason() const {
  std::lock_guard<std::mutex> guard(m_reasonLock);
  return m_failureReason;
}

std::string CUpgradeDlg::MissingFileReason(const wchar_t* what, const wchar_t* path, wchar_t letter,
                                           const wchar_t* valueName) const {
  if (m_tokens.Given()) {
    const std::string option = Words(std::wstring(1, letter).c_str()) + "<path>";
    if (path[0] == L'\0') return "no " + Words(what) + " was given: give it with " + option + kNothingChanged;
    return "the " + Words(what) + " " + Words(path) + " does not exist (" + plat::HostPath(path) +
           "): give an existing file with " + option + kNothingChanged;
  }
  wchar_t key[kPathChars];
  EngineFilesKey(m_engine, key);
  wchar_t registered[kPathChars] = {};
  if (!RegisteredFilePath(m_engine, valueName, registered) || registered[0] == L'\0') {
    return "the registry names no " + Words(what) + " for the engine " + Words(m_engine) + " (HKEY_LOCAL_MACHINE\\" +
           Words(key) + ", value " + Words(valueName) + "): register it, or give the files on the command line" +
           kNothingChanged;
  }
  return "the " + Words(what) + " " + Words(registered) + " that the registry names for the engine " +
         Words(m_engine) + " does not exist (" + plat::HostPath(registered) + ")" + kNothingChanged;
}

// ---------------------------------------------------------------------------
// Start-up

bool CUpgradeDlg::StartUpFileFailure(const wchar_t* text) {
  if (!m_options.silent) Box(text, BoxIcon::kError, BoxButtons::kOk, true);
  m_view->EnableControl(IDC_BUTTON_START, false);
  if (m_options.silent) {
    EndUpgradeDialog(kEndCodeFailure);
    return true;
  }
  return false;
}

void CUpgradeDlg::OnInitDialog(CUpgradeView& view) {
  m_view = &view;
  m_workerView = std::make_unique<CWorkerView>(view);
  PrepareProgressBar();
  RecordTerminalIdentity();
  m_statusKnown = true;
  UpgradeResult running = FindBuiltInEngine();
  if (running < 0) return;
  SetStatusFont();
  running = SettleRateAndPort(running);
  if (running < 0) return;
  if (!FindCoprocessorFiles(&running)) return;
  if (!FindScannerFiles(&running)) return;
  ShowEngineAndFirmware();
  CheckThePortAndStart(running);
}

// Progress bar: 0 to 100 in steps of 1.
void CUpgradeDlg::PrepareProgressBar() {
  m_progressKnown = true;
  m_view->SetProgressRange(0, 100);
  m_view->SetProgressStep(1);
}

// Hardware configuration and serial number: recorded either way.
void CUpgradeDlg::RecordTerminalIdentity() {
  wchar_t info[kInfoChars] = {};
  UpgradeResult got = m_front.GetHardwareConfiguration(info);
  RecordTerminalText(got, info, RESULT_HW_CFG, L"ERROR acquiring Hw Cfg string", RESULT_ERRSTR);
  if (got >= 0) m_hwCfg = Words(info);
  std::wmemset(info, L'\0', kInfoChars);
  got = m_front.GetSerialNumber(info);
  RecordTerminalText(got, info, RESULT_SERIAL_NUM, L"ERROR acquiring Serial Num", RESULT_SERIAL_NUM);
  if (got >= 0) m_serial = Words(info);
  // The first messages of the run have tried both files.
  WarnUnwritableTraceFiles();
}

// The engine built into the terminal; the dialog ends when there is none.
UpgradeResult CUpgradeDlg::FindBuiltInEngine() {
  const bool silent = m_options.silent != 0;
  int32_t type = 254;
  uint32_t size = kEngineNameChars;
  UpgradeResult running = m_front.DetermineScannerType(&type, m_engine, &size);
  m_engine[kEngineNameChars - 1] = L'\0';
  if (running < 0) {
    NoteFailure(std::string("no scan engine found: the terminal reports no engine that Flashwright upgrades (is "
                            "FLASHWRIGHT_ROOT this terminal's device root?)") +
                kNothingChanged);
    RecordFailure(kTextScannerInvalid);
    if (!silent) Box(kTextScannerInvalid, BoxIcon::kWarning, BoxButtons::kOk, true);
    EndUpgradeDialog(kEndCodeFailure);
  }
  return running;
}

void CUpgradeDlg::SetStatusFont() {
  FontRequest bold;
  bold.face = L"Arial";
  bold.height = 15;
  bold.weight = 700;
  m_view->SetControlFont(IDC_STATUS, bold);
  m_view->Repaint();
}

// Rate and port: the command line, the ports key, the engine catalogue.
UpgradeResult CUpgradeDlg::SettleRateAndPort(UpgradeResult running) {
  const bool silent = m_options.silent != 0;
  running = SettleEngineLink(m_options, m_engine, running);
  if (running < 0) {
    // Nothing to talk to the engine with. An interactive dialog stays as laid
    // out; a silent run has nobody to close it, so it ends as a transport
    // failure does.
    if (silent) {
      NoteFailure("no serial rate or port is known for the engine " + Words(m_engine) +
                  ": give them with r<rate> and p<n>" + kNothingChanged);
      RecordFailure(kTextTransport);
      EndUpgradeDialog(kEndCodeFailure);
    }
  }
  return running;
}

// Co-processor files, for engines that have a co-processor. False when the
// dialog ended.
bool CUpgradeDlg::FindCoprocessorFiles(UpgradeResult* running_io) {
  UpgradeResult& running = *running_io;
  if (!StartsWith(m_engine, L"QF27") && !StartsWith(m_engine, L"QE86")) {
    bool failed = false;
    if (m_tokens.Given()) {
      // A command line without a co-processor image asks for no co-processor
      // phase: an empty path is not looked for, so a successful run records
      // no " not found" failure.
      if (m_options.psocImage[0] != L'\0') running = VerifyFile(m_options.psocImage);
      if (m_options.psocImage[0] != L'\0' && running >= 0) {
        running = VerifyFile(m_options.psocDriver);
        failed = running < 0;
        if (failed) NoteFailure(MissingFileReason(L"co-processor driver", m_options.psocDriver, L'f', kValuePsocDriver));
      }
    } else {
      running = VerifyExistance(kValuePsocImage, m_engine, m_options.psocImage);
      if (running < 0) {
        NoteFailure(MissingFileReason(L"co-processor image", m_options.psocImage, L'g', kValuePsocImage));
      } else {
        running = VerifyExistance(kValuePsocDriver, m_engine, m_options.psocDriver);
        if (running < 0) {
          NoteFailure(MissingFileReason(L"co-processor driver", m_options.psocDriver, L'f', kValuePsocDriver));
        }
      }
      failed = running < 0;
    }
    if (failed && StartUpFileFailure(kTextPsocMissing)) return false;
  }
  return true;
}

// Scanner firmware and flash driver. False when the dialog ended.
bool CUpgradeDlg::FindScannerFiles(UpgradeResult* running_io) {
  UpgradeResult& running = *running_io;
  const wchar_t* missing = nullptr;
  if (m_tokens.Given()) {
    running = VerifyFile(m_options.scannerImage);
    if (running < 0) {
      NoteFailure(MissingFileReason(L"firmware image", m_options.scannerImage, L'b', kValueFirmwareImage));
    } else {
      running = VerifyFile(m_options.scannerDriver);
      if (running < 0) {
        NoteFailure(MissingFileReason(L"flash driver", m_options.scannerDriver, L'a', kValueFlashDriver));
      }
    }
    if (running < 0) missing = kTextDriverMissing;
  } else {
    running = VerifyExistance(kValueFirmwareImage, m_engine, m_options.scannerImage);
    if (running < 0) {
      NoteFailure(MissingFileReason(L"firmware image", m_options.scannerImage, L'b', kValueFirmwareImage));
      missing = kTextFirmwareMissing;
    } else {
      running = VerifyExistance(kValueFlashDriver, m_engine, m_options.scannerDriver);
      if (running < 0) {
        NoteFailure(MissingFileReason(L"flash driver", m_options.scannerDriver, L'a', kValueFlashDriver));
        missing = kTextDriverMissing;
      }
    }
  }
  return missing == nullptr || !StartUpFileFailure(missing);
}

// Caption, Exit button, engine name and firmware path.
void CUpgradeDlg::ShowEngineAndFirmware() {
  wchar_t caption[kEngineNameChars + 32] = {};
  std::swprintf(caption, sizeof(caption) / sizeof(caption[0]), L"%ls - %ls", kAppTitle, m_engine);
  TraceMsg(true, ZONE_INFO, "OnInitDialog - Caption: %ls\r\n", caption);
  m_view->SetCaption(caption);
  m_view->SetControlText(IDC_BUTTON_EXIT, L"Exit");
  wchar_t scanner[kEngineNameChars + 16] = {};
  if (m_engine[0] != L'\0') {
    std::swprintf(scanner, sizeof(scanner) / sizeof(scanner[0]), L"Internal %ls", m_engine);
  } else {
    CopyWideCut(scanner, L"Internal (Unknown)");
  }
  m_view->SetControlText(IDC_SCANNER_NAME, scanner);
  m_view->Repaint();
  m_view->SetControlText(IDC_EDIT_FIRMWARE, m_options.scannerImage);
}

// The engine's port must be in the data-collection service's hands; a
// silent run then starts the upgrade.
void CUpgradeDlg::CheckThePortAndStart(UpgradeResult running) {
  const bool silent = m_options.silent != 0;
  uint32_t state = kPortStateNone;
  if (m_options.port[0] != L'\0') {
    state = kPortStateInUse;
  } else if (running >= 0) {
    uint32_t bytes = kTransportBytes;
    running = m_front.AcquireScanTransportName(m_options.port, &bytes);
    m_options.port[kPortChars - 1] = L'\0';
    if (running < 0) {
      NoteFailure("the terminal names no port for the engine " + Words(m_engine) + " (status " +
                  Hex(static_cast<uint32_t>(running)) + "): give the port with p<n>" + kNothingChanged);
    } else {
      running = m_front.AcquirePortState(&state);
      if (running < 0) {
        NoteFailure("the data-collection service cannot be asked about the port " + Words(m_options.port) +
                    " (status " + Hex(static_cast<uint32_t>(running)) +
                    "): warm-boot the terminal and run again, or give the port with p<n>" + kNothingChanged);
      } else if (state != kPortStateInUse) {
        NoteFailure("the data-collection service does not hold the port " + Words(m_options.port) +
                    " (port state " + std::to_string(state) +
                    ", not 2): warm-boot the terminal and run again, or give the port with p<n>" + kNothingChanged);
      }
      if (state == 3 || state == 4) {
        running = kResultFail;
        LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "ERROR port state.  state: %d", static_cast<int>(state));
        if (!silent) Box(kTextPortState, BoxIcon::kWarning, BoxButtons::kOk, true);
      }
    }
  }
  if (running < 0 || state != kPortStateInUse) {
    RecordFailure(kTextTransport);
    if (!silent) Box(kTextTransport, BoxIcon::kWarning, BoxButtons::kOk, true);
    EndUpgradeDialog(kEndCodeFailure);
  } else if (silent) {
    StartUpgradeThread();
  }
}

// ---------------------------------------------------------------------------
// Commands

bool CUpgradeDlg::OnCommand(int id, int code) {
  TraceMsg(true, ZONE_INFO, "OnCommand(id:0x%x,msg:0x%x\r\n", static_cast<unsigned>(id) & 0xFFFFu,
           static_cast<unsigned>(code) & 0xFFFFu);
  return OnCmdMsg(id, code);
}

bool CUpgradeDlg::OnCmdMsg(int id, int code) {
  if (m_upgrading.load() == 1) {
    TraceMsg(true, ZONE_INFO, "OnCmdMsg(id:0x%x,code:0x%x) - Upgrade in process\r\n", static_cast<unsigned>(id),
             static_cast<unsigned>(code));
    return true;
  }
  TraceMsg(true, ZONE_INFO, "OnCmdMsg(id:0x%x,code:0x%x) - Upgrade NOT in progess\r\n", static_cast<unsigned>(id),
           static_cast<unsigned>(code));
  if (id == IDOK_COMMAND) return true;  // the caption's OK and Enter never close the dialog
  if (code == BN_CLICKED_CODE) {
    switch (id) {
      case IDC_BUTTON_START:
        OnButtonStart();
        return true;
      case IDC_BUTTON_EXIT:
        OnButtonCancel();
        return true;
      case IDC_BUTTON_BROWSE:
        ::OnButtonBrowse(*m_view, m_options);
        return true;
      default:
        break;
    }
  }
  if (id == IDC_EDIT_FIRMWARE && code == EN_CHANGE_CODE) return true;  // no action
  return false;
}

void CUpgradeDlg::OnCopyData(const wchar_t* text) {
  if (text != nullptr && text[0] == L'$') SetStatus(text + 1);
}

void CUpgradeDlg::OnQuitRequested() {
  // A worker that runs ends the dialog in its last view call; a dialog
  // that has ended, or has been asked to close, is left alone.
  if (m_workerRunning.load() || m_endCode.load() >= 0 || m_quitCloseRequested) return;
  TraceMsg(true, ZONE_INFO, "OnQuitRequested - closing\r\n");
  m_quitCloseRequested = true;
  m_view->RequestClose();
}

void CUpgradeDlg::OnButtonStart() {
  TraceMsg(true, ZONE_INFO, "OnButtonStart\r\n");
  StartUpgradeThread();
}

void CUpgradeDlg::OnButtonCancel() {
  TraceMsg(true, ZONE_INFO, "OnButtonCancel\r\n");
  if (m_upgrading.load() != 0) {
    TraceMsg(true, ZONE_INFO, "Cannot close, operation in progress\r\n");
    return;
  }
  TraceMsg(true, ZONE_INFO, "We can close.  No operation in progress\r\n");
  if (m_options.silent) return;
  EnableDialogControls(*m_view, false);
  if (Box(kTextCloseUtility, BoxIcon::kInformation, BoxButtons::kYesNo, true) == BoxAnswer::kYes) {
    m_view->RequestClose();
    return;
  }
  EnableDialogControls(*m_view, true);
}

// ---------------------------------------------------------------------------
// The upgrade worker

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

  auto passed = [this](const wchar_t* path) -> const wchar_t* {
    return std::wcslen(path) >= static_cast<size_t>(m_minimumPathLength) ? path : nullptr;
  };
  const wchar_t* scannerDriver = passed(m_options.scannerDriver);
  const wchar_t* psocDriver = passed(m_options.psocDriver);
  const wchar_t* psocImage = passed(m_options.psocImage);
  const wchar_t* scannerImage = passed(m_options.scannerImage);

  char psocVersion[kVersionBytes] = {};
  char scannerVersion[kVersionBytes] = {};
  int32_t psocVersionLen = static_cast<int32_t>(kVersionBytes);
  int32_t scannerVersionLen = static_cast<int32_t>(kVersionBytes);
  const std::string startTime = HistoryTimeNow();
  const uint64_t startMs = plat::NowMs();
  {
    std::lock_guard<std::mutex> guard(m_reasonLock);
    m_upgradeStartTime = startTime;
  }
  m_upgradeStartMs.store(startMs);
  m_writeStartBlock = -1;
  m_lastJsonPercent = -1;
  m_skipped.store(false);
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
  if (gate) {
    for (const std::string& warning : gate->Warnings()) {
      std::fprintf(stderr, "flashwright: warning: %s\n", warning.c_str());
    }
    if (result >= 0 && (gate->Matched() || approval.SkippedAsCurrent()) && engine_upgrade_facts().skipped) {
      std::lock_guard<std::mutex> guard(m_reasonLock);
      m_skipText = gate->Matched() ? AlreadyCurrentText(gate->Match()) : approval.SkipText();
      m_skipped.store(true);
      TraceMsg(true, ZONE_SUCCESS, "Flashwright - skipped: %s (firmware_ver: %s)\r\n", m_skipText.c_str(),
               engine_upgrade_facts().engine.version);
    }
  }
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
  } else {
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

  RecordUpgrade(result, startTime, startMs, m_skipped.load() ? engine_upgrade_facts().engine.version : scannerVersion);

  m_workerView->EndBusy();
  m_workerView->Repaint();
  return result;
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

void CUpgradeDlg::SetHistory(std::string path, bool ifChanged) {
  m_historyPath = std::move(path);
  m_ifChanged = ifChanged;
}

std::string CUpgradeDlg::SkipText() const {
  std::lock_guard<std::mutex> guard(m_reasonLock);
  return m_skipText;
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

HistoryRecord CUpgradeDlg::RunRecord(const std::string& time, const char* firmwareAfter) const {
  HistoryRecord record = StartedRecord(time);
  // The protocol was given the front's narrow file names.
  const auto passed = [this](const wchar_t* path) {
    return std::wcslen(path) >= static_cast<size_t>(m_minimumPathLength) ? Words(path) : std::string();
  };
  const std::string image = passed(m_options.scannerImage);
  const std::string driver = passed(m_options.scannerDriver);
  RunFiles files;
  files.image = image.empty() ? nullptr : image.c_str();
  files.driver = driver.empty() ? nullptr : driver.c_str();
  FillRecordFromUpgrade(&record, files, firmwareAfter);
  return record;
}

void CUpgradeDlg::AppendRecord(const HistoryRecord& record) const {
  if (!m_historyPath.empty()) {
    HistoryWriter writer(m_historyPath);
    std::string warning;
    if (!writer.Append(record, &warning) && !m_historyWarned.exchange(true)) {
      std::fprintf(stderr, "flashwright: warning: %s; the run goes on without it\n", warning.c_str());
    }
    ClearRunMark(m_historyPath);
  }
  if (m_events != nullptr) m_events->Result(record);
}

void CUpgradeDlg::RecordUpgrade(UpgradeResult result, const std::string& time, uint64_t startMs,
                                const char* firmwareAfter) {
  if (m_historyPath.empty() && m_events == nullptr) return;
  // A run that succeeded, or was skipped, leaves the engine at the version it reported.
  HistoryRecord record = RunRecord(time, result >= 0 ? firmwareAfter : nullptr);
  record.manifest_version = m_manifestVersion;
  const int signo = QuitReason();
  const bool boardId = (static_cast<uint32_t>(result) & 0xFFFFu) == 3;
  if (result >= 0) {
    record.result = m_skipped.load() ? HistoryResult::kSkipped : HistoryResult::kOk;
    record.exit_status = kExitSuccess;
    record.reason = m_skipped.load() ? SkipText() : "Download successful.";
  } else {
    record.result = signo != 0 ? HistoryResult::kInterrupted : HistoryResult::kFailed;
    record.exit_status = signo != 0             ? 128 + signo
                         : m_notApproved.load() ? kExitNotApproved
                         : boardId              ? kExitBoardId
                                                : kExitFailure;
    record.reason = FailureReason();
  }
  if (m_deferred.load()) {
    record.result = HistoryResult::kDeferred;
    record.exit_status = kExitDeferred;
  }
  record.power_end = ReadRunPower();
  record.duration_ms = plat::NowMs() - startMs;
  AppendRecord(record);
}

void CUpgradeDlg::RecordRunWithoutUpgrade() {
  if (m_historyPath.empty() && m_events == nullptr) return;
  HistoryRecord record = RunRecord(HistoryTimeNow(), nullptr);
  const int signo = QuitReason();
  record.result = signo != 0 ? HistoryResult::kInterrupted : HistoryResult::kFailed;
  record.exit_status = signo != 0 ? 128 + signo : ExitStatusFor(*this);
  record.reason = FailureReason();
  if (record.reason.empty()) record.reason = "the run ended before the engine was reached" + std::string(kNothingChanged);
  AppendRecord(record);
}

void CUpgradeDlg::RecordEndedAtOnce(int signo, const std::string& left) const {
  if (!Upgrading() || (m_historyPath.empty() && m_events == nullptr)) return;
  std::string time;
  {
    std::lock_guard<std::mutex> guard(m_reasonLock);
    time = m_upgradeStartTime;
  }
  HistoryRecord record = RunRecord(time, nullptr);
  record.result = HistoryResult::kInterrupted;
  record.exit_status = 128 + signo;
  record.reason = "interrupted again and ended at once " + left;
  record.duration_ms = plat::NowMs() - m_upgradeStartMs.load();
  AppendRecord(record);
}

int CUpgradeDlg::StatusCallback(const char* text, uint32_t, uint32_t) {
  CUpgradeDlg* dialog = g_dialog.load();
  if (text == nullptr || std::strlen(text) > 128 || dialog == nullptr) return 0;
  dialog->OnStatusText(text);
  return 0;
}

void CUpgradeDlg::OnStatusText(const char* text) {
  if (m_workerView == nullptr) return;
  if (m_progressTotal == 0) m_progressTotal = static_cast<float>(KpxGetTotalBlocks());
  if (m_progressKnown && m_progressTotal != 0 && m_workerView->GetProgressPos() < 100) {
    const float share = static_cast<float>(KpxGetCurrentBlock()) / m_progressTotal * 100.0f;
    m_workerView->SetProgressPos(static_cast<int>(share));
  }
  // The image write: the time left once its pace is steady, after the
  // system's text where the status has room for it.
  std::string left;
  const bool writing = std::strncmp(text, kWritingBlock, sizeof(kWritingBlock) - 1) == 0;
  if (writing) {
    const int32_t done = KpxGetCurrentBlock();
    const int32_t total = KpxGetTotalBlocks();
    if (m_writeStartBlock < 0) {
      m_writeStartBlock = done;
      m_writeStartMs = plat::NowMs();
    }
    const uint64_t elapsedMs = plat::NowMs() - m_writeStartMs;
    const int64_t leftMs = write_time_left_ms(done, total, m_writeStartBlock, elapsedMs, m_options.baud);
    if (leftMs >= 0) {
      const int64_t seconds = (leftMs + 999) / 1000;
      char note[40];
      std::snprintf(note, sizeof(note), "%lld:%02lld left", static_cast<long long>(seconds / 60),
                    static_cast<long long>(seconds % 60));
      left = note;
    }
    const int percent = total > 0 ? static_cast<int>(int64_t{done} * 100 / total) : 0;
    if (m_events != nullptr && percent != m_lastJsonPercent) {
      m_lastJsonPercent = percent;
      const int64_t bytes = int64_t{done - m_writeStartBlock} * FLASH_BLOCK_SIZE;
      const uint64_t rate = elapsedMs > 0 && bytes > 0 ? static_cast<uint64_t>(bytes * 1000 / elapsedMs) : 0;
      m_events->Progress(done, total, rate, leftMs);
    }
  } else if (m_events != nullptr) {
    m_events->Phase(text);
  }
  // The time left has a place of its own: the status is the system's text,
  // cut to the status buffer, never past it.
  if (writing) m_workerView->SetControlText(IDC_TIME_LEFT, plat::Widen(left).c_str());
  const char* prefix = m_upgrading.load() != 0 ? kUpgradingPrefix : "";
  std::snprintf(m_status, sizeof(m_status), "%s%s", prefix, text);
  CutAtCharBoundary(m_status, sizeof(m_status));
  wchar_t wide[kStatusBytes] = {};
  plat::NarrowToWide(m_status, -1, wide, static_cast<int>(kStatusBytes));
  wide[kStatusBytes - 1] = L'\0';
  SetStatus(wide);
}

void CUpgradeDlg::SetStatus(const wchar_t* text) {
  if (text == nullptr || !m_statusKnown || m_workerView == nullptr) {
    TraceMsg(false, ZONE_INFO, "SetStatus - Input invalid\r\n");
    return;
  }
  m_workerView->SetControlText(IDC_STATUS, text);
  m_workerView->Repaint();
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

void CUpgradeDlg::WarmBootTerminal() {
  CloseTraceLog();
  m_front.BootTerminal();
}

int ExitStatusFor(const CUpgradeDlg& dialog) {
  if (dialog.UpgradeSucceeded()) return kExitSuccess;
  const UpgradeResult last = dialog.LastUpgradeResult();
  if (dialog.UpgradeTried() && dialog.LastUpgradeNotApproved()) return kExitNotApproved;
  if (dialog.UpgradeTried() && (static_cast<uint32_t>(last) & 0xFFFFu) == 3) return kExitBoardId;
  if (dialog.UpgradeTried() && dialog.LastUpgradeDeferred()) return kExitDeferred;
  // A dialog ended by a failure, or closed after a failed upgrade, tells
  // the script the upgrade did not happen; one closed without trying, that
  // nobody tried.
  if (dialog.EndCode() == kEndCodeFailure || dialog.UpgradeTried()) return kExitFailure;
  return kExitClosed;
}
