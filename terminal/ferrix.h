// CFerrixInterface: the adapter of last resort. Port arbitration with the
// data-collection service and the platform-abstraction library's operations;
// the base of the Tavo family adapters. Private to terminal/.
#pragma once

#include "terminal_interface.h"

// The ProgID of the data-collection service's connection object.
extern const wchar_t kAdcConnectionProgId[];  // "Norlith.ADCConnection"

class CFerrixInterface : public CTerminalInterface {
 public:
  CFerrixInterface();

  HRESULT GetSerialNumber(wchar_t* buffer) override;
  HRESULT GetHardwareConfiguration(wchar_t* buffer) override;
  HRESULT SetMode(uint32_t scanner_id, uint32_t mode) override;
  HRESULT InitScannerInterface() override;
  HRESULT KeepAlive(uint32_t on) override;
  HRESULT InternalDeviceType(int32_t* type) override;
  HRESULT BootTerminal() override;
  HRESULT OpenSysio() override;
  HRESULT CloseSysio() override;
  HRESULT GetModel(wchar_t* buffer) override;
  HRESULT UpgradeScanner(const wchar_t* port) override;
  HRESULT RelinquishTransport(const wchar_t* port) override;
  HRESULT ZenraRequestVersion(char* buffer, uint32_t* length) override;
  HRESULT AcquirePortState(uint32_t* state) override;
  HRESULT ScannerPortControl(uint8_t enable) override;
  HRESULT AcquireScanTransportName(wchar_t* transport, uint32_t* size) override;
  // Answers E_NOTIMPL: this terminal has no way to upgrade its engine.
  HRESULT UpgradeFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine,
                          const wchar_t* scanner_driver, const wchar_t* psoc_driver,
                          const wchar_t* psoc_image, const wchar_t* scanner_image,
                          char* psoc_version, char* scanner_version, int32_t* psoc_version_len,
                          int32_t* scanner_version_len, StatusCallback callback) override;

  // Obtains a connection object when *connection is empty (S_OK, nothing done
  // when it is set). E_FAIL when it cannot be created.
  HRESULT AcquireAdcConnection(plat::IAdcConnection** connection, plat::Guid* clsid);
  // Reads one string value; *size in bytes (in/out).
  HRESULT ReadTransportFromReg(plat::RootKey root, const wchar_t* key, const wchar_t* value,
                               wchar_t* out, uint32_t* size);
  HRESULT ZenraRequestVersion(uint32_t port_id, char* buffer, uint32_t* length);

 protected:
  const wchar_t* m_progId;
};

// The forwarding functions of the platform-abstraction library: each resolves
// its export on every call and returns the export's status, or LoadPal's.
namespace pal {
HRESULT GetHardwareConfiguration(wchar_t* buffer);
HRESULT GetSerialNumber(wchar_t* buffer);
HRESULT KpxSetMode(uint32_t mode);
HRESULT SysioOpen();
HRESULT SysioClose();
HRESULT KpxKeepAlive(uint32_t on);
HRESULT InternalScannerInterfaceInit();
HRESULT InternalDeviceType(int32_t* type);
HRESULT BootTerminal(int8_t value);
HRESULT GetModel(wchar_t* buffer);
HRESULT LogVersion(const wchar_t* library, uint32_t flags);
}  // namespace pal
