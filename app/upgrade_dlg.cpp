// The main dialog's logic as a whole: its life, its message boxes, why a run
// failed, the commands, the dialog's end and the warm boot, and the exit
// status it leaves. Its start-up, upgrade worker, status texts and history
// record have files of their own (dialog_startup.cpp, upgrade_worker.cpp,
// dialog_status.cpp, dialog_record.cpp).
#include "upgrade_dlg.h"

#include <cstdio>

#include "command_line.h"
#include "platform.h"
#include "quit_request.h"
#include "trace_log.h"
#include "upgrade_dlg_parts.h"

namespace dlg {

std::atomic<CUpgradeDlg*> g_dialog{nullptr};

// Records a failure text of start-up as an ErrStr result.
void RecordFailure(const wchar_t* text) { LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "%ls", text); }

std::string Words(const wchar_t* text) { return plat::Narrow(text != nullptr ? text : L""); }

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

void EnableDialogControls(CUpgradeView& view, bool enabled) {
  view.EnableControl(IDC_BUTTON_EXIT, enabled);
  view.EnableControl(IDC_BUTTON_START, enabled);
  view.EnableControl(IDC_BUTTON_BROWSE, enabled);
  view.EnableControl(IDC_EDIT_FIRMWARE, enabled);
}

}  // namespace dlg

namespace {

constexpr const wchar_t* kTextCloseUtility = L"Would you like to close the upgrade utility?";

}  // namespace

using dlg::EnableDialogControls;
using dlg::g_dialog;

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
