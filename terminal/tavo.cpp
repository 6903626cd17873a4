// CTavoInterface: HAL parameter reads, power timeouts, OS information,
// system I/O through tessaro.dll and the engine-catalogue dispatch.
#include "tavo.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

#include "family_kit.h"
#include "power_timeouts.h"
#include "terminal_internal.h"
#include "trace_log.h"

// These are shared by every object. g_saved binds references to both, so KeepAlive(1) stores the
// saved minutes here and ResetKeepAliveForTesting zeroes them.
int32_t CTavoInterface::ACDeviceOff = 0;
int32_t CTavoInterface::DCDeviceOff = 0;

namespace {

const wchar_t kTessaroLibrary[] = L"tessaro.dll";
const wchar_t kCeddkLibrary[] = L"ceddk.dll";
const wchar_t kBattSuspendTimeout[] = L"BattSuspendTimeout";
const wchar_t kACSuspendTimeout[] = L"ACSuspendTimeout";
const wchar_t kPowerTimeoutsKey[] = L"System\\CurrentControlSet\\Control\\Power\\Timeouts";

// HAL parameters read through the HAL parameter control.
constexpr uint32_t HAL_PARM_DEVICE_CODE = 26;
constexpr uint32_t HAL_PARM_HW_CONFIG = 10;
constexpr uint32_t HAL_HW_CONFIG_BYTES = 64;
constexpr uint32_t HAL_DEVICE_CODE_MASK = 0x7F;

}  // namespace

// The names point at the file-scope arrays, which outlive every object. PowerTimeouts builds its
// registry place from them together with m_hRegRoot.
CTavoInterface::CTavoInterface()
    : m_sBattValue(kBattSuspendTimeout), m_sExtPwrValue(kACSuspendTimeout), m_sTimeoutsKey(kPowerTimeoutsKey) {}

// This forwards to the platform-abstraction library unchanged.
HRESULT CTavoInterface::GetSerialNumber(wchar_t* buffer) { return pal::GetSerialNumber(buffer); }

HRESULT CTavoInterface::UpgradeFirmware(const wchar_t*, uint32_t, const wchar_t*, const wchar_t*, const wchar_t*,
                                        const wchar_t*, const wchar_t*, char*, char*, int32_t*, int32_t*,
                                        StatusCallback) {
  // Every argument is ignored.
  return S_OK;
}

// --- platform libraries ----------------------------------------------------

namespace {

// Loads a platform library once into *module; the load's failure as a status.
HRESULT LoadOnce(plat::ModuleHandle* module, const wchar_t* name) {
  // A module that is already loaded is kept and never loaded again.
  if (*module != nullptr) return S_OK;
  *module = plat::LoadModule(name);
  // A failed load leaves *module null, so the next call tries again.
  if (*module != nullptr) return S_OK;
  const plat::ErrorCode error = plat::LastError();
  TraceMsg(true, ZONE_ERROR, "Tavo::InternalDeviceType - ERROR LoadLibrary( %ls ) win32err:0x%x", name, error);
  // The platform error code becomes the returned HRESULT.
  return HResultFromError(static_cast<int32_t>(error));
}

}  // namespace

HRESULT CTavoInterface::LoadPlatformDlls() {
  const HRESULT hr = LoadOnce(&m_hTessaro, kTessaroLibrary);
  // ceddk.dll is tried only after tessaro.dll has loaded. A tessaro failure returns its status and
  // leaves ceddk unloaded.
  return hr < 0 ? hr : LoadOnce(&m_hCeddk, kCeddkLibrary);
}

HRESULT CTavoInterface::CallSysio(const char* export_name, const char* failure_format) {
  // A failure to load either library stops the call, even though only tessaro's export is used
  // below.
  HRESULT hr = LoadPlatformDlls();
  if (hr < 0) return hr;
  // Looked up on every call; never call an entry point the library lacks.
  using SysioFn = int32_t (*)();
  SysioFn fn = nullptr;
  // A single-entry table binds export_name to fn inside the tessaro module.
  const term::ExportEntry entry[] = {{export_name, 0, term::EntrySlot(&fn)}};
  plat::ErrorCode error = plat::kErrNone;
  // When the export cannot be bound, the callback keeps the error for the returned HRESULT and
  // traces it.
  if (!term::BindExports(&m_hTessaro, entry, [&](const term::ExportEntry&, plat::ErrorCode e) {
        error = e;
        TraceMsg(true, ZONE_ERROR, "Tavo::%s - ERROR GetProcAddress( %s ) win32err:0x%x\r\n",
                 std::strcmp(export_name, "Open_HCR0") == 0 ? "OpenSysio" : "CloseSysio", export_name, error);
        return false;
      })) {
    return HResultFromError(static_cast<int32_t>(error));
  }
  // fn is called only after the binding succeeded.
  const int32_t fRet = fn();
  // A zero return is only traced. hr is still the S_OK from the library loads.
  if (fRet == 0) TraceMsg(true, ZONE_ERROR, failure_format, static_cast<unsigned>(fRet));
  return hr;
}

HRESULT CTavoInterface::OpenSysio() {
  return CallSysio("Open_HCR0", "Tavo::OpenSysio( ) ERROR fRet:0x%x=Open_HCR0()");
}

HRESULT CTavoInterface::CloseSysio() {
  return CallSysio("Close_HCR0", "Tavo::CloseSysio( ) ERROR fRet:0x%x=Close_HCR0()");
}

// --- power timeouts ----------------------------------------------------------

namespace {

// The power-timeout texts of the Tavo family (the KeepAlive lines end without a line end).
const term::PowerTimeoutTexts kTavoTimeoutTexts = {
    "Tavo",
    "GetDeviceOff_ExtPwr - ERROR reading reg ACsuspend: %d\r\n",
    "Tavo::GetDevOffBatt - Error reading registry entry\r\n",
    "Tavo::GetDevOffBatt - sys_val: %dsec, user_val: %dmin\r\n",
    "Tavo::SetDevOffBatt - Adjusted input: 0x%x\r\n",
    "Tavo::KeepAlive - Saved current AC/DC autoshutoff. ACDeviceOff: %d, DCDeviceOff: %d",
    "Tavo::KeepAlive - Failed to save cur AC/DC autoshutoff. hrACDeviceOff: 0x%x, hrDCDeviceOff: 0x%x",
    "Tavo::KeepAlive - Failed to disable AC/DC autoshutoff. hrACDeviceOff: 0x%x, hrDCDeviceOff: 0x%x",
    "Tavo::KeepAlive - Restore AC/DC autoshutoff. ACDeviceOff: %d, DCDeviceOff: %d",
    "Tavo::KeepAlive - Failed to restore AC/DC autoshutoff. hrACDeviceOff: 0x%x, hrDCDeviceOff: 0x%x",
};

// What the last KeepAlive(1) of any object of the family saved.
term::PowerTimeoutSave g_saved{CTavoInterface::ACDeviceOff, CTavoInterface::DCDeviceOff};

}  // namespace

// A fresh keeper is built on every call, holding the family's texts, this object's registry place
// and the family-wide g_saved. Its m_lastError lasts for one call only, which is why KeepAlive
// reads and classifies within one keeper.
term::PowerTimeoutKeeper CTavoInterface::PowerTimeouts() {
  return term::PowerTimeoutKeeper(kTavoTimeoutTexts, {m_hRegRoot, m_sTimeoutsKey, m_sExtPwrValue, m_sBattValue},
                                  &g_saved);
}

HRESULT CTavoInterface::GetDeviceOff_ExtPwr(int32_t* minutes) { return PowerTimeouts().GetDeviceOff_ExtPwr(minutes); }
HRESULT CTavoInterface::SetDeviceOff_ExtPwr(int32_t minutes) { return PowerTimeouts().SetDeviceOff_ExtPwr(minutes); }
HRESULT CTavoInterface::GetDevOffBatt(int32_t* minutes) { return PowerTimeouts().GetDevOffBatt(minutes); }
HRESULT CTavoInterface::SetDevOffBatt(int32_t minutes) { return PowerTimeouts().SetDevOffBatt(minutes); }
// KeepAlive(1) and KeepAlive(0) may run on different objects, because what is saved lives in
// g_saved.
HRESULT CTavoInterface::KeepAlive(uint32_t on) { return PowerTimeouts().KeepAlive(on); }

// --- HAL ---------------------------------------------------------------------

HRESULT CTavoInterface::InternalDeviceType(int32_t* type) {
  HRESULT hr = S_OK;
  // The parameter number is sent as four little-endian bytes.
  const uint8_t in[4] = {HAL_PARM_DEVICE_CODE, 0, 0, 0};  // 26, little-endian
  uint8_t out[4] = {};
  if (!plat::KernelIoControl(plat::kIoctlHalReadParameter, in, sizeof(in), out, sizeof(out), nullptr)) {
    TraceMsg(true, ZONE_ERROR, "Tavo::InternalDeviceType - KernelIoControl (IOCTL_HAL_QZT_READ_PARM) error: %x",
             plat::LastError());
    hr = E_FAIL;
  } else {
    // The bytes are assembled little-endian whatever the host order. For example, out {0x85, 0x01,
    // 0, 0} gives 0x185, which the 0x7F mask turns into 5 before the table lookup.
    const uint32_t value = static_cast<uint32_t>(out[0]) | (static_cast<uint32_t>(out[1]) << 8) |
                           (static_cast<uint32_t>(out[2]) << 16) | (static_cast<uint32_t>(out[3]) << 24);
    // With a null type, the HAL is still read and only the trace shows the outcome.
    if (type != nullptr) *type = term::DeviceTypeFromHalCode(value & HAL_DEVICE_CODE_MASK);
  }
  // A null type is traced as DEVICE_TYPE_UNKNOWN. After a HAL failure, the trace shows whatever
  // *type already held.
  TraceMsg(true, ZONE_INFO, "Tavo::InternalDeviceType - Exit hr: 0x%x, devtype: %d\r\n", static_cast<unsigned>(hr),
           type != nullptr ? static_cast<int>(*type) : DEVICE_TYPE_UNKNOWN);
  return hr;
}

HRESULT CTavoInterface::GetHardwareConfiguration(wchar_t* buffer) {
  // Parameter 10 is sent as two bytes, the second one zero.
  const uint8_t in[2] = {HAL_PARM_HW_CONFIG, 0x00};
  char out[HAL_HW_CONFIG_BYTES] = {};
  uint32_t returned = 0;
  if (!plat::KernelIoControl(plat::kIoctlHalReadParameter, in, sizeof(in), out, sizeof(out), &returned)) {
    return E_FAIL;
  }
  if (buffer != nullptr) {
    // Clamping keeps strnlen inside out and caps the fill at 128 characters.
    if (returned > sizeof(out)) returned = sizeof(out);
    // The text, then terminators up to twice the bytes returned.
    const size_t fill = 2u * returned;
    // The text ends at the first zero byte, or at the returned byte count if there is none.
    const size_t text_bytes = strnlen(out, returned);
    wchar_t wide[HAL_HW_CONFIG_BYTES + 1] = {};
    // At most 64 characters are converted into the 65-character array. An empty text skips the
    // conversion.
    int n = text_bytes > 0 ? plat::NarrowToWide(out, static_cast<int>(text_bytes), wide, HAL_HW_CONFIG_BYTES) : 0;
    // A negative conversion result copies no text, so the buffer gets only terminators.
    if (n < 0) n = 0;
    size_t i = 0;
    // For example, 10 bytes returned holding "ABCD" writes 4 characters and then 16 zeros, 20 in
    // all.
    for (; i < fill && i < static_cast<size_t>(n); ++i) buffer[i] = wide[i];
    for (; i < fill; ++i) buffer[i] = L'\0';
  }
  return S_OK;
}

HRESULT CTavoInterface::GetModel(wchar_t* buffer) {
  // 128 characters hold the largest possible fill of 2 x 64.
  wchar_t config[128] = {};
  (void)GetHardwareConfiguration(config);
  if (buffer == nullptr || config[0] == L'\0') return E_FAIL;
  // The first wcscpy places a terminator at index 5, because wcsncpy of 5 characters adds none.
  // For example, "T7A01X" yields "T7A01", and "AB" yields "AB" padded with zeros.
  std::wcscpy(buffer, L"00000");
  std::wcsncpy(buffer, config, 5);
  return S_OK;
}

HRESULT CTavoInterface::GetOSInfo(wchar_t* os, wchar_t* version) {
  plat::OsVersionInfo info{};
  // On either failure, E_FAIL is returned before any buffer is written.
  if (!plat::GetOsVersion(&info) || info.platform_id != plat::kPlatformIdHandheldOs) return E_FAIL;
  if (os != nullptr) {
    wchar_t platform_type[260] = {};
    (void)plat::GetSystemParameterText(plat::kSystemParameterPlatformType, platform_type, sizeof(platform_type));
    platform_type[259] = L'\0';
    // The match ignores case, and the platform's own spelling is what gets copied.
    if (plat::EqualsIgnoringCase(platform_type, L"PocketPC")) {
      std::wcscpy(os, platform_type);
    } else {
      std::wcscpy(os, L"WINCE");
    }
  }
  if (version != nullptr) {
    wchar_t text[32] = {};
    // For example, major 5 and minor 2 give "5.02".
    std::swprintf(text, sizeof(text) / sizeof(text[0]), L"%d.%02d", static_cast<int>(info.major),
                  static_cast<int>(info.minor));
    std::wcscpy(version, text);
  }
  return S_OK;
}

// --- engine-catalogue dispatch ----------------------------------------------

HRESULT CTavoInterface::DispatchEngineUpgrade(const wchar_t* port, uint32_t baud, const wchar_t* engine,
                                              const wchar_t* scanner_driver, const wchar_t* psoc_driver,
                                              const wchar_t* psoc_image, const wchar_t* scanner_image,
                                              char* psoc_version, char* scanner_version, int32_t* psoc_version_len,
                                              int32_t* scanner_version_len, StatusCallback callback,
                                              plat::Handle port_handle) {
  // The caller's arguments are bundled in order into one request for the table dispatch.
  const UpgradeRequest request{port,         baud,         engine,         scanner_driver,   psoc_driver,
                               psoc_image,   scanner_image, psoc_version, scanner_version, psoc_version_len,
                               scanner_version_len, callback};
  // The first name string is the prefix the dispatch's trace lines carry.
  return term::DispatchOverTable(ScannerTypeTable, ScannerTypeTableCount, request, port_handle,
                                 {"Tavo::DispatchEngineUpgrade", nullptr}, nullptr);
}

namespace term {

// This zeroes ACDeviceOff and DCDeviceOff through g_saved's references and marks both timeouts
// kNothing.
void ResetKeepAliveForTesting() { g_saved.Reset(); }

}  // namespace term
