// The platform-abstraction library binding: the library is loaded on first
// need (bare names, then the program's own folder) and kept for the process;
// every forwarding function resolves its export anew on each call. PalTrace
// reports to the event log only, under the binding's own identifiers.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "ferrix.h"
#include "terminal_internal.h"

namespace {

// The library and the names tried, in order: bare names first, then the same
// files in the program's own folder.
plat::ModuleHandle g_hPal = nullptr;
const wchar_t kPalDebugName[] = L"QZTOXAPALDebug.dll";
const wchar_t kPalName[] = L"QZTOXAPAL.dll";
const wchar_t kPalDebugNameInProgramFolder[] = L"QZTOXAPALdebug.DLL";
const wchar_t kPalNameInProgramFolder[] = L"QZTOXAPAL.DLL";

// PalTrace's own binding of the event-log library, separate from the trace log's.
using LogStringFn = void (*)(uint32_t identifier, const char* format, ...);
plat::ModuleHandle g_hPalEventLog = nullptr;
LogStringFn m_pfnPalLogString = nullptr;
const wchar_t kEventLogLibrary[] = L"QZTEventLog.dll";
const char kEventLogExport[] = "QZTLogString";

// The program's folder with its trailing separator ("\\Program Files\\Flashwright\\").
std::wstring ProgramFolder() {
  std::wstring path = plat::ProgramPath();
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

// Resolves one export and returns its status, or LoadPal's when it is missing.
template <class Fn, class... Args>
HRESULT Forward(const wchar_t* export_name, Args... args) {
  void* function = nullptr;
  const HRESULT hr = term::LoadPal(export_name, &function);
  if (hr < 0) return hr;
  return reinterpret_cast<Fn>(function)(args...);
}

}  // namespace

namespace term {

int PalTrace(bool, uint32_t identifier, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (g_hPalEventLog == nullptr) g_hPalEventLog = plat::LoadModule(kEventLogLibrary);
  if (g_hPalEventLog != nullptr) {
    const ExportEntry entry[] = {{kEventLogExport, 0, EntrySlot(&m_pfnPalLogString)}};
    (void)BindExports(&g_hPalEventLog, entry, nullptr);
  }
  // The text goes as an argument, never as the format: a '%' in a path
  // must reach the event log as it is.
  if (m_pfnPalLogString != nullptr) m_pfnPalLogString(identifier, "%s", message);
  return 0;
}

HRESULT LoadPal(const wchar_t* export_name, void** function) {
  const uint32_t pid = plat::ProcessId();
  plat::ErrorCode error = plat::kErrNone;
  if (g_hPal == nullptr) {
    PalTrace(true, PAL_ZONE_INFO, "PAL Loading: %ls, procid: 0x%x\r\n", kPalDebugName, pid);
    g_hPal = plat::LoadModule(kPalDebugName);
    error = plat::LastError();
    std::wstring loaded = kPalDebugName;
    const std::wstring folder = ProgramFolder();
    const std::wstring candidates[] = {kPalName, folder + kPalDebugNameInProgramFolder,
                                       folder + kPalNameInProgramFolder};
    for (const std::wstring& candidate : candidates) {
      if (g_hPal != nullptr) break;
      PalTrace(true, PAL_ZONE_INFO, "Cannot load %ls. win32err: 0x%x. procid: 0x%x\r\n", candidate.c_str(),
               error, pid);
      g_hPal = plat::LoadModule(candidate.c_str());
      error = plat::LastError();
      loaded = candidate;
    }
    if (g_hPal != nullptr) pal::LogVersion(loaded.c_str(), 0);
  }
  if (g_hPal == nullptr) {
    PalTrace(true, PAL_ZONE_ERROR, "Failed to load PAL win32err: 0x%x, procid: 0x%x\r\n", error, pid);
    return E_NOTIMPL;
  }
  PalTrace(true, PAL_ZONE_INFO, "Acquiring %ls from PAL. procid: 0x%x\r\n", export_name, pid);
  const std::string name = plat::Narrow(export_name);
  void* address = nullptr;
  const ExportEntry entry[] = {{name.c_str(), 0, &address}};
  if (!BindExports(&g_hPal, entry, [&](const ExportEntry&, plat::ErrorCode find_error) {
        PalTrace(true, PAL_ZONE_INFO, "PAL method %ls not supported. win32err: 0x%x, procid: 0x%x\r\n", export_name,
                 find_error, pid);
        return false;
      })) {
    return E_NOTIMPL;
  }
  PalTrace(true, PAL_ZONE_INFO, "PAL proc: %ls loaded. procid: 0x%x\r\n", export_name, pid);
  *function = address;
  return S_OK;
}

void ResetPalBindingForTesting() {
  // The libraries stay mapped (the handheld never frees them either); only
  // the binding forgets them, so the next call loads from the current root.
  g_hPal = nullptr;
  g_hPalEventLog = nullptr;
  m_pfnPalLogString = nullptr;
}

}  // namespace term

namespace pal {

HRESULT GetHardwareConfiguration(wchar_t* buffer) {
  return Forward<HRESULT (*)(wchar_t*)>(L"PALSysinfo_GetHardwareConfiguration", buffer);
}

HRESULT GetSerialNumber(wchar_t* buffer) {
  return Forward<HRESULT (*)(wchar_t*)>(L"PALSysinfo_GetSerialNumber", buffer);
}

HRESULT KpxSetMode(uint32_t mode) { return Forward<HRESULT (*)(uint32_t)>(L"PALSysio_KpxSetMode", mode); }

HRESULT SysioOpen() { return Forward<HRESULT (*)()>(L"PALSysio_Open"); }

HRESULT SysioClose() { return Forward<HRESULT (*)()>(L"PALSysio_Close"); }

HRESULT KpxKeepAlive(uint32_t on) { return Forward<HRESULT (*)(uint32_t)>(L"PALSysio_KpxKeepAlive", on); }

HRESULT InternalScannerInterfaceInit() {
  return Forward<HRESULT (*)()>(L"PALSysio_InternalScannerInterfaceInit");
}

HRESULT InternalDeviceType(int32_t* type) {
  // The export also fills an 8-byte record of its own, which nobody reads.
  uint8_t options[8] = {};
  return Forward<HRESULT (*)(int32_t*, void*)>(L"PALMFGOpt_InternalDeviceType", type, static_cast<void*>(options));
}

HRESULT BootTerminal(int8_t value) {
  return Forward<HRESULT (*)(int32_t)>(L"PALSysio_BootTerminal", static_cast<int32_t>(value));
}

HRESULT GetModel(wchar_t* buffer) { return Forward<HRESULT (*)(wchar_t*)>(L"PALSysinfo_GetModel", buffer); }

HRESULT LogVersion(const wchar_t* library, uint32_t flags) {
  return Forward<HRESULT (*)(const wchar_t*, uint32_t)>(L"PALVER_LogVersion", library, flags);
}

}  // namespace pal
