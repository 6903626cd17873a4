// The dialog's commands: its buttons, the caption's OK, a status sent from
// outside, and a request to quit. The top of the dialog's logic: it starts
// the upgrade worker and asks the parts below.
#include "trace_log.h"
#include "upgrade_dlg.h"
#include "upgrade_dlg_parts.h"

using dlg::EnableDialogControls;

namespace {

constexpr const wchar_t* kTextCloseUtility = L"Would you like to close the upgrade utility?";

}  // namespace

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
