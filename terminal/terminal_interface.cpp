// The terminal front: the current adapter, the built-in scanner's identifier,
// the device type query and the engine name lookup, and the adapters' shared
// helpers.
#include "terminal_interface.h"

#include <cwchar>

#include "ferrix.h"
#include "terminal_internal.h"
#include "trace_log.h"

namespace {

CTerminalInterface* g_pTerminal = nullptr;

}  // namespace

uint32_t InternalScannerId() { return 1; }

CTerminalInterface* CurrentTerminalInterface() { return g_pTerminal; }

void InstallTerminalInterface(CTerminalInterface* adapter) {
  if (g_pTerminal == adapter) return;
  delete g_pTerminal;
  g_pTerminal = adapter;
}

HRESULT SetupTerminalInterface() {
  // Only the adapter of last resort exists so far.
  if (g_pTerminal == nullptr) {
    TraceMsg(true, ZONE_INFO, "SetupTerminalInterface - Instantiating CFerrixInterface\r\n");
    g_pTerminal = new CFerrixInterface();
  }
  return S_OK;
}

void ReleaseTerminalInterface() {
  delete g_pTerminal;
  g_pTerminal = nullptr;
}

HRESULT InternalDeviceType(int32_t* type) {
  if (g_pTerminal == nullptr) SetupTerminalInterface();
  if (g_pTerminal == nullptr) {
    TraceMsg(true, ZONE_ERROR, "\r\nInternalDeviceType - ERROR Terminal interface: 0x%x invalid\r\n", 0u);
    return E_FAIL;
  }
  return g_pTerminal->InternalDeviceType(type);
}

HRESULT DetermineScannerType(int32_t* type, wchar_t* sScanType, uint32_t* size) {
  int32_t device_type = DEVICE_TYPE_UNKNOWN;
  const HRESULT hr = InternalDeviceType(&device_type);
  if (hr < 0) {
    TraceMsg(true, ZONE_ERROR, "\r\nDetermineScannerType - ERROR Cannot determine scanner type. hr: 0x%x\r\n",
             static_cast<unsigned>(hr));
    return hr;
  }
  if (sScanType == nullptr) {
    TraceMsg(true, ZONE_ERROR, "\r\nDetermineScannerType - ERROR sScanType invalid\r\n");
    return E_FAIL;
  }
  const ScannerTypeEntry* row = nullptr;
  for (int i = 0; i < ScannerTypeTableCount; ++i) {
    if (ScannerTypeTable[i].device_type == device_type) {
      row = &ScannerTypeTable[i];
      break;
    }
  }
  if (row == nullptr) {
    if (size != nullptr) *size = 0;
    return E_FAIL;
  }
  const uint32_t n = static_cast<uint32_t>(std::wcslen(row->name));
  const uint32_t capacity = size != nullptr ? *size : 0;
  if (size != nullptr) *size = n;
  if (capacity < n + 1) {
    TraceMsg(true, ZONE_ERROR, "\r\nDetermineScannerType - ERROR sScanType too small\r\n");
    return E_FAIL;
  }
  std::wmemcpy(sScanType, row->name, n + 1);
  if (type != nullptr) *type = device_type;
  return S_OK;
}

namespace term {

void RecordError(const char* text) {
  LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "%s", text);
  TraceMsg(true, ZONE_ERROR, "%s%s", text, "\r\n");
}

NarrowArg::NarrowArg(const wchar_t* wide) {
  if (wide == nullptr) return;
  null_ = false;
  text_ = plat::Narrow(wide);
}

}  // namespace term
