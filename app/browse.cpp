// The browse button: choosing the scanner firmware file with the open-file
// dialog.
#include <cwchar>

#include "run_options.h"
#include "trace_log.h"

void OnButtonBrowse(CUpgradeView& view, CRunOptions& options) {
  // The folder of the path in the edit box, with its trailing backslash; a
  // text without a backslash stays whole.
  wchar_t folder[kPathChars] = {};
  view.GetControlText(IDC_EDIT_FIRMWARE, folder, kPathChars);
  folder[kPathChars - 1] = L'\0';
  if (wchar_t* last = wcsrchr(folder, L'\\'); last != nullptr) last[1] = L'\0';

  wchar_t path[kPathChars] = {};
  if (BrowseForFile(view, IDC_EDIT_FIRMWARE, folder, path, kFirmwareFileFilter) >= 0 && VerifyFile(path) >= 0) {
    CopyWideCut(options.scannerImage, path);
    view.EnableControl(IDC_BUTTON_START, true);
  }
}

UpgradeResult BrowseForFile(CUpgradeView& view, int editId, const wchar_t* initialFolder,
                            wchar_t (&out)[kPathChars], const wchar_t* filter) {
  OpenFileRequest request;
  request.filter = filter != nullptr ? filter : L"";
  request.initialFolder = initialFolder != nullptr ? initialFolder : L"";
  wchar_t chosen[kPathChars] = {};
  if (!view.ShowOpenFileDialog(request, chosen, kPathChars)) {
    TraceMsg(false, ZONE_INFO, "Operation cancelled\r\n");
    return kResultNotImpl;
  }
  chosen[kPathChars - 1] = L'\0';
  view.Repaint();
  UpgradeResult result = kResultOk;
  if (chosen[0] == L'\0') {
    TraceMsg(false, ZONE_ERROR, "Please select or cancel operation\r\n");
    view.EnableControl(IDC_BUTTON_START, false);
    result = kResultFail;
  } else {
    view.SetControlText(editId, chosen);
    CopyWideCut(out, chosen);
    view.EnableControl(IDC_BUTTON_START, true);
  }
  view.Repaint();
  return result;
}
