// The platform-abstraction library binding: LoadPal, PalTrace and one
// forwarding function per export.
#include "ferrix.h"
#include "terminal_internal.h"

namespace term {
int PalTrace(bool, uint32_t, const char*, ...) { return 0; }
HRESULT LoadPal(const wchar_t*, void**) { return E_NOTIMPL; }
void ResetPalBindingForTesting() {}
}  // namespace term

namespace pal {
HRESULT GetHardwareConfiguration(wchar_t*) { return E_NOTIMPL; }
HRESULT GetSerialNumber(wchar_t*) { return E_NOTIMPL; }
HRESULT KpxSetMode(uint32_t) { return E_NOTIMPL; }
HRESULT SysioOpen() { return E_NOTIMPL; }
HRESULT SysioClose() { return E_NOTIMPL; }
HRESULT KpxKeepAlive(uint32_t) { return E_NOTIMPL; }
HRESULT InternalScannerInterfaceInit() { return E_NOTIMPL; }
HRESULT InternalDeviceType(int32_t*) { return E_NOTIMPL; }
HRESULT BootTerminal(int8_t) { return E_NOTIMPL; }
HRESULT GetModel(wchar_t*) { return E_NOTIMPL; }
HRESULT LogVersion(const wchar_t*, uint32_t) { return E_NOTIMPL; }
}  // namespace pal
