// The main dialog's logic at its base: its life, its message boxes, why a run
// failed, the warm boot and the exit status it leaves, and the words the
// other parts share. The parts above it each have a file of their own, and
// calls run one way, from the top down: the commands (dialog_actions.cpp),
// the start-up (dialog_startup.cpp), the upgrade worker (upgrade_worker.cpp),
// the history record and the dialog's end (dialog_record.cpp), the status
// texts (dialog_status.cpp), then this file.
#include "upgrade_dlg.h"

#include <cstdio>
#include <cwchar>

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

// Why a run was skipped: the engine already runs the image.
std::string CUpgradeDlg::SkipText() const {
  std::lock_guard<std::mutex> guard(m_reasonLock);
  return m_skipText;
}

// A file name as the front is handed it: one shorter than the least a path
// can be is no file given.
const wchar_t* CUpgradeDlg::PassedPath(const wchar_t* path) const {
  return std::wcslen(path) >= static_cast<size_t>(m_minimumPathLength) ? path : nullptr;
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
