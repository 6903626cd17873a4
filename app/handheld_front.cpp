// The dialog's terminal front bound to the handheld's terminal front functions.
#include <string>

#include "terminal_interface.h"
#include "upgrade_dlg.h"

namespace {

// Each override forwards to the global terminal-front function of the same name.
// FlashwrightFirmware unpacks the UpgradeRequest into that function's positional arguments, in its
// order.
class CHandheldFront final : public CTerminalFront {
 public:
  UpgradeResult GetHardwareConfiguration(wchar_t* text) override { return ::GetHardwareConfiguration(text); }
  UpgradeResult GetSerialNumber(wchar_t* text) override { return ::GetSerialNumber(text); }
  UpgradeResult DetermineScannerType(int32_t* type, wchar_t* name, uint32_t* size) override {
    return ::DetermineScannerType(type, name, size);
  }
  UpgradeResult AcquireScanTransportName(wchar_t* transport, uint32_t* size) override {
    return ::AcquireScanTransportName(transport, size);
  }
  UpgradeResult AcquirePortState(uint32_t* state) override { return ::AcquirePortState(state); }
  UpgradeResult FlashwrightFirmware(const UpgradeRequest& r) override {
    return ::FlashwrightFirmware(r.port, r.baud, r.engine, r.scanner_driver, r.psoc_driver, r.psoc_image,
                                 r.scanner_image, r.psoc_version, r.scanner_version, r.psoc_version_len,
                                 r.scanner_version_len, r.callback);
  }
  void BootTerminal() override { ::BootTerminal(); }
  void ReleaseTerminalInterface() override { ::ReleaseTerminalInterface(); }
  std::string TerminalModel() override {
    CTerminalInterface* adapter = CurrentTerminalInterface();
    wchar_t model[256] = {};
    // An empty string means either that there is no current adapter or that reading the model
    // failed.
    if (adapter == nullptr || adapter->GetModel(model) < 0) return {};
    // Forces a terminator in case GetModel filled all 256 characters.
    model[255] = L'\0';
    return plat::Narrow(model);
  }
  std::string UpgradeFailureReason() override {
    char text[512] = {};
    // The buffer is zero-filled, so if nothing is written into it the reason is an empty string.
    upgrade_failure_text(text, sizeof(text));
    return text;
  }
};

// Compile-time check that the dialog's board-id status equals the front's invalid-board error, so
// that status keeps its meaning when passed between them.
static_assert(kBoardIdStatus == E_SCANNER_INVALID_BOARD, "the dialog knows the front's board-id status");

}  // namespace

CTerminalFront& HandheldTerminalFront() {
  // A function-local static: one front for the whole process, built on the first call.
  static CHandheldFront front;
  return front;
}
