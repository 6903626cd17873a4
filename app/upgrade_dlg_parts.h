// What the parts of the dialog's logic share: the words of its reasons and
// the controls it disables while it works. Private to app/.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "upgrade_dlg.h"

namespace dlg {

// The one dialog of the process, for the StatusCallback.
extern std::atomic<CUpgradeDlg*> g_dialog;

// The close of a reason for a run that changed nothing.
inline constexpr const char* kNothingChanged = "; nothing was changed";

// Records a failure text of start-up as an ErrStr result.
void RecordFailure(const wchar_t* text);

std::string Words(const wchar_t* text);
// "0x%08X".
std::string Hex(uint32_t value);

// The controls a person could use to start or end something: disabled while
// an upgrade or a question runs, enabled again afterwards.
void EnableDialogControls(CUpgradeView& view, bool enabled);

}  // namespace dlg
