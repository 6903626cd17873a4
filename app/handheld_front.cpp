// The dialog's terminal front bound to the handheld's terminal adapters.
#include "terminal_interface.h"
#include "trace_log.h"
#include "upgrade_dlg.h"

namespace {

CTerminalInterface* Adapter() {
  if (CurrentTerminalInterface() == nullptr) SetupTerminalInterface();
  return CurrentTerminalInterface();
}

class CHandheldFront final : public CTerminalFront {
 public:
  UpgradeResult GetHardwareConfiguration(wchar_t* text) override {
    CTerminalInterface* adapter = Adapter();
    return adapter != nullptr ? adapter->GetHardwareConfiguration(text) : E_FAIL;
  }
  UpgradeResult GetSerialNumber(wchar_t* text) override {
    CTerminalInterface* adapter = Adapter();
    return adapter != nullptr ? adapter->GetSerialNumber(text) : E_FAIL;
  }
  UpgradeResult DetermineScannerType(int32_t* type, wchar_t* name, uint32_t* size) override {
    return ::DetermineScannerType(type, name, size);
  }
  UpgradeResult AcquireScanTransportName(wchar_t* transport, uint32_t* size) override {
    CTerminalInterface* adapter = Adapter();
    return adapter != nullptr ? adapter->AcquireScanTransportName(transport, size) : E_FAIL;
  }
  UpgradeResult AcquirePortState(uint32_t* state) override {
    CTerminalInterface* adapter = Adapter();
    return adapter != nullptr ? adapter->AcquirePortState(state) : E_FAIL;
  }
  UpgradeResult FlashwrightFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine,
                                    const wchar_t* scanner_driver, const wchar_t* psoc_driver,
                                    const wchar_t* psoc_image, const wchar_t* scanner_image, char* psoc_version,
                                    char* scanner_version, int32_t* psoc_version_len, int32_t* scanner_version_len,
                                    StatusCallback callback) override {
    (void)psoc_driver;
    (void)psoc_image;
    (void)psoc_version;
    CTerminalInterface* adapter = Adapter();
    if (port == nullptr || adapter == nullptr) return E_FAIL;
    adapter->KeepAlive(1);
    HRESULT status = adapter->InitScannerInterface();
    if (status >= 0) {
      status = adapter->OpenSysio();
      if (status >= 0) {
        if (scanner_driver != nullptr && scanner_image != nullptr) {
          status = adapter->UpgradeScanner(port);
          if (status >= 0) {
            adapter->SetMode(InternalScannerId(), 1);
            status = adapter->UpgradeFirmware(port, baud, engine, scanner_driver, nullptr, nullptr, scanner_image,
                                              nullptr, scanner_version, psoc_version_len, scanner_version_len,
                                              callback);
            if (status < 0) status = E_FAIL;
            adapter->RelinquishTransport(port);
            adapter->InitScannerInterface();
          }
        }
        adapter->CloseSysio();
      }
    }
    adapter->KeepAlive(0);
    return status;
  }
  void BootTerminal() override {
    CTerminalInterface* adapter = Adapter();
    if (adapter != nullptr) adapter->BootTerminal();
  }
  void ReleaseTerminalInterface() override { ::ReleaseTerminalInterface(); }
};

}  // namespace

CTerminalFront& HandheldTerminalFront() {
  static CHandheldFront front;
  return front;
}
