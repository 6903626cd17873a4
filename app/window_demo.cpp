// The demonstration logic for the dialog window: a real flash of a
// simulated engine on a worker, reported to the window through the view.
#include "window_demo.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "engine_protocol.h"
#include "platform.h"
#include "run_options.h"
#include "sample_firmware.h"
#include "status_message.h"
#include "trace_log.h"

namespace {

// Shown in the caution box before each non-silent upgrade. OK goes on with the flash, and any
// other answer re-enables the controls and returns.
constexpr const wchar_t* kCautionText =
    L"This upgrade can take several minutes.\r\n\r\nMake sure the computer battery is fully charged or computer is "
    L"powered\r\n\r\nCAUTION: Do not interrupt the upgrade.";
// The status line is built in a buffer of this size. The 16-character "Upgrading..." prefix plus
// text is cut to 127 characters, so at most 111 characters of text survive while upgrading.
constexpr size_t kStatusBytes = 128;

// The StatusCallback is a plain function: it reaches the logic through this.
CDemoDialogLogic* g_logic = nullptr;

}  // namespace

// The image size is widened to size_t before it is multiplied by 1024. The && stops at the first
// failed write, but the paths in settings are set either way.
bool PrepareDemoFiles(const std::string& folder, uint32_t image_kib, DemoSettings* settings) {
  settings->driver = folder + "/demo.drv";
  settings->image = folder + "/demo.bin";
  const std::vector<uint8_t> image = sample::ImageBytes(static_cast<size_t>(image_kib) * 1024);
  return sample::WriteBytes(settings->driver, sample::DriverBytes(4096)) &&
         sample::WriteBytes(settings->image,
                            sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}}, image));
}

// StatusCallback reaches the most recently constructed instance. Destroying any instance clears
// the pointer.
CDemoDialogLogic::CDemoDialogLogic(DemoSettings settings) : m_settings(std::move(settings)) { g_logic = this; }

// The worker is joined before g_logic is cleared, so any callback it makes still finds this
// object.
CDemoDialogLogic::~CDemoDialogLogic() {
  if (m_worker.joinable()) m_worker.join();
  g_logic = nullptr;
}

// m_view is kept for commands and for the worker's CWorkerView. In silent mode the upgrade starts
// at once, with no click.
void CDemoDialogLogic::OnInitDialog(CUpgradeView& view) {
  m_view = &view;
  view.SetProgressRange(0, 100);
  view.SetProgressStep(1);
  view.SetControlFont(IDC_STATUS, FontRequest{L"Arial", 15, 700});
  const std::wstring caption = std::wstring(kAppTitle) + L" - " + m_settings.engine;
  view.SetCaption(caption.c_str());
  view.SetControlText(IDC_BUTTON_EXIT, L"Exit");
  const std::wstring name = L"Internal " + m_settings.engine;
  view.SetControlText(IDC_SCANNER_NAME, name.c_str());
  view.Repaint();
  view.SetControlText(IDC_EDIT_FIRMWARE, m_settings.editText.c_str());
  if (m_settings.silent) StartUpgradeThread();
}

// Returns true for handled ids and false for unknown ones, so the caller can handle those. While
// m_upgrading is set, every command is counted and swallowed.
bool CDemoDialogLogic::OnCommand(int id, int /*code*/) {
  if (m_upgrading) {
    ++m_commandsDropped;  // nothing reaches the dialog while an upgrade runs
    return true;
  }
  switch (id) {
    case IDOK_COMMAND:
      ++m_okCommands;
      return true;  // never closes the dialog
    case IDC_BUTTON_START:
      StartUpgradeThread();
      return true;
    case IDC_BUTTON_EXIT: {
      // In silent mode there is no confirmation, so Exit does nothing. Otherwise the controls stay
      // disabled while the box is open and come back only on No.
      if (m_settings.silent) return true;
      EnableControls(*m_view, false);
      MessageBoxRequest box;
      box.text = L"Would you like to close the upgrade utility?";
      box.buttons = BoxButtons::kYesNo;
      box.foregroundTopmost = true;
      if (m_view->ShowMessageBox(box) == BoxAnswer::kYes) {
        m_view->RequestClose();
      } else {
        EnableControls(*m_view, true);
      }
      return true;
    }
    case IDC_BUTTON_BROWSE: {
      CRunOptions options;
      OnButtonBrowse(*m_view, options);
      return true;
    }
    default:
      return false;
  }
}

void CDemoDialogLogic::OnCopyData(const wchar_t* text) {
  if (const wchar_t* status = StatusFromMessage(text)) SetStatus(*m_view, status);
}

void CDemoDialogLogic::StartUpgradeThread() {
  if (m_worker.joinable()) {
    // The previous worker enables Start before its last view calls: until
    // it has made them, joining it here (on the view's thread) would wait
    // for calls only this thread can carry out. Such a click is dropped.
    if (!m_workerEnded) return;
    m_worker.join();
  }
  // Cleared before the thread starts, so a later Start sees this worker as running until it has
  // made its last view call.
  m_workerEnded = false;
  m_worker = std::thread([this] {
    {
      CWorkerView view(*m_view);
      // m_workerView points at a stack object. It is cleared before that object is destroyed, so
      // StatusCallback drops any call made outside this window.
      m_workerView = &view;
      RunUpgrade(view);
      m_workerView = nullptr;
    }
    m_workerEnded = true;
  });
}

void CDemoDialogLogic::EnableControls(CUpgradeView& view, bool enabled) {
  view.EnableControl(IDC_BUTTON_EXIT, enabled);
  view.EnableControl(IDC_BUTTON_START, enabled);
  view.EnableControl(IDC_EDIT_FIRMWARE, enabled);
  view.EnableControl(IDC_BUTTON_BROWSE, enabled);
}

void CDemoDialogLogic::RunUpgrade(CUpgradeView& view) {
  EnableControls(view, false);
  if (!m_settings.silent) {
    MessageBoxRequest caution;
    caution.text = kCautionText;
    caution.icon = BoxIcon::kWarning;
    caution.buttons = BoxButtons::kOkCancel;
    if (view.ShowMessageBox(caution) != BoxAnswer::kOk) {
      EnableControls(view, true);
      return;
    }
  }
  // Runs before m_upgrading is set, so this status has no "Upgrading..." prefix. ExecuteUpgrade
  // resets m_total afterwards, discarding any total read here.
  StatusCallback("Preparing for upgrade...", 25, 25);
  m_upgrading = true;
  const int result = ExecuteUpgrade(view);
  m_upgrading = false;
  ++m_upgradesDone;
  // End code 5 closes the dialog after No to the warm boot, or after any failure in silent mode. A
  // silent success or a non-silent failure leaves the dialog open.
  if (result == PROTO_SUCCESS && !m_settings.silent) {
    MessageBoxRequest boot;
    boot.text = L"Warm boot to activate scanner?";
    boot.buttons = BoxButtons::kYesNo;
    boot.foregroundTopmost = true;
    if (view.ShowMessageBox(boot) == BoxAnswer::kNo) view.EndDialog(5);
  } else if (result != PROTO_SUCCESS && m_settings.silent) {
    view.EndDialog(5);
  }
  EnableControls(view, true);
}

int CDemoDialogLogic::ExecuteUpgrade(CUpgradeView& view) {
  view.BeginBusy();
  // Each upgrade takes its own block total and starts the bar at 0.
  m_total = 0;
  view.SetProgressPos(0);
  // The engine is kept after Stop so LastEngine can inspect it. If Start fails, result stays 0 and
  // no transfer is attempted.
  m_engine = std::make_unique<sim::SimEngine>(m_settings.engineConfig);
  int result = 0;
  if (m_engine->Start()) {
    char version[256] = {};
    int32_t version_len = sizeof(version);
    const std::string engine = plat::Narrow(m_settings.engine);
    result = engine_upgrade(m_engine->slave_path().c_str(), 115200, engine.c_str(), m_settings.driver.c_str(),
                            nullptr, nullptr, m_settings.image.c_str(), nullptr, version, nullptr, &version_len,
                            &CDemoDialogLogic::StatusCallback, plat::kNoHandle);
    m_engine->Stop();
  }
  if (result == PROTO_SUCCESS) {
    if (!m_settings.silent) SetStatus(view, L"Download successful.");
  } else if (!m_settings.silent) {
    // An unsupported board gets its own message, and every other failure code shows the generic
    // one.
    SetStatus(view, result == PROTO_BOARD_NOT_SUPPORTED ? L"BOARD ID ERROR!" : L"DOWNLOAD ERROR!");
  }
  view.EndBusy();
  return result;
}

void CDemoDialogLogic::SetStatus(CUpgradeView& view, const wchar_t* text) {
  view.SetControlText(IDC_STATUS, text);
  view.Repaint();
}

// A plain function, so it reaches the logic through g_logic. It returns 0 in every case.
int CDemoDialogLogic::StatusCallback(const char* text, uint32_t, uint32_t) {
  CDemoDialogLogic* self = g_logic;
  if (self == nullptr || self->m_workerView == nullptr || text == nullptr || std::strlen(text) > 128) return 0;
  CUpgradeView& view = *self->m_workerView;
  // The total is read once per upgrade. While it stays 0, the bar is left alone.
  if (self->m_total == 0) self->m_total = static_cast<float>(KpxGetTotalBlocks());
  if (self->m_total != 0 && view.GetProgressPos() < 100) {
    // The block ratio becomes a percentage truncated to an int. For example, block 30 of 120 gives
    // 25. Once the bar reads 100 it is no longer moved, and onProgress fires only after a move.
    view.SetProgressPos(static_cast<int>(static_cast<float>(KpxGetCurrentBlock()) / self->m_total * 100.0f));
    if (self->m_settings.onProgress) self->m_settings.onProgress(view.GetProgressPos());
  }
  char status[kStatusBytes] = {};
  std::snprintf(status, sizeof(status), "%s%s", self->m_upgrading ? "Upgrading...\r\n\r\n" : "", text);
  self->SetStatus(view, plat::Widen(status).c_str());
  return 0;
}
