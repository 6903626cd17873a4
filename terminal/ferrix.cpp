// CFerrixInterface: port arbitration with the data-collection service and the
// platform-abstraction library's operations.
#include "ferrix.h"

#include "terminal_internal.h"
#include "trace_log.h"

const wchar_t kAdcConnectionProgId[] = L"Norlith.ADCConnection";

CFerrixInterface::CFerrixInterface() : m_progId(kAdcConnectionProgId) {}

HRESULT CFerrixInterface::GetSerialNumber(wchar_t* buffer) { return pal::GetSerialNumber(buffer); }
HRESULT CFerrixInterface::GetHardwareConfiguration(wchar_t* buffer) { return pal::GetHardwareConfiguration(buffer); }
HRESULT CFerrixInterface::SetMode(uint32_t, uint32_t mode) { return pal::KpxSetMode(mode); }
HRESULT CFerrixInterface::InitScannerInterface() { return pal::InternalScannerInterfaceInit(); }
HRESULT CFerrixInterface::KeepAlive(uint32_t on) { return pal::KpxKeepAlive(on); }
HRESULT CFerrixInterface::InternalDeviceType(int32_t* type) { return pal::InternalDeviceType(type); }
HRESULT CFerrixInterface::BootTerminal() { return pal::BootTerminal(48); }
HRESULT CFerrixInterface::OpenSysio() { return pal::SysioOpen(); }
HRESULT CFerrixInterface::CloseSysio() { return pal::SysioClose(); }
HRESULT CFerrixInterface::GetModel(wchar_t* buffer) { return pal::GetModel(buffer); }

HRESULT CFerrixInterface::UpgradeFirmware(const wchar_t*, uint32_t, const wchar_t*, const wchar_t*,
                                          const wchar_t*, const wchar_t*, const wchar_t*, char*, char*,
                                          int32_t*, int32_t*, StatusCallback) {
  TraceMsg(true, ZONE_ERROR, "CFerrixInterface::UpgradeFirmware - ERROR upgrade not supported on this terminal\r\n");
  return E_NOTIMPL;
}

// --- port arbitration (filled in next) -------------------------------------

HRESULT CFerrixInterface::UpgradeScanner(const wchar_t*) { return E_NOTIMPL; }
HRESULT CFerrixInterface::RelinquishTransport(const wchar_t*) { return E_NOTIMPL; }
HRESULT CFerrixInterface::ZenraRequestVersion(char* buffer, uint32_t* length) {
  return ZenraRequestVersion(InternalScannerId(), buffer, length);
}
HRESULT CFerrixInterface::ZenraRequestVersion(uint32_t, char*, uint32_t*) { return E_NOTIMPL; }
HRESULT CFerrixInterface::AcquirePortState(uint32_t*) { return E_NOTIMPL; }
HRESULT CFerrixInterface::ScannerPortControl(uint8_t) { return E_NOTIMPL; }
HRESULT CFerrixInterface::AcquireScanTransportName(wchar_t*, uint32_t*) { return E_NOTIMPL; }
HRESULT CFerrixInterface::AcquireAdcConnection(plat::IAdcConnection**, plat::Guid*) { return E_FAIL; }
HRESULT CFerrixInterface::ReadTransportFromReg(plat::RootKey, const wchar_t*, const wchar_t*, wchar_t*, uint32_t*) {
  return E_FAIL;
}
