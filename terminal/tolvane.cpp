// CTolvaneInterface: fixed answers, the power timeouts, port arbitration
// through a temporary CFerrixInterface, and the upgrade that first pushes a
// bootloader through CTM9SE.
#include "tolvane.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "family_kit.h"
#include "ferrix.h"
#include "image_file.h"
#include "power_timeouts.h"
#include "terminal_internal.h"
#include "tm9se.h"
#include "trace_log.h"
#include "transport.h"

// Registry key, under the local-machine root, that ReadBootloaderPath opens to find the bootloader
// image's path.
const wchar_t kTolvaneBootloaderKey[] = L"\\Software\\Norlith\\ADCDevices\\QF27";
const wchar_t kTolvaneBootloaderValue[] = L"Bootloader";

namespace {

// GetModel reports a Tolvane only when this library can be loaded.
constexpr wchar_t kQuillonLibrary[] = L"Quillon.dll";
constexpr wchar_t kTolvaneTransportName[] = L"COM2:";
// ZenraRequestVersion copies this text with its terminator, so the length it reports is 8 (seven
// characters plus NUL).
constexpr char kTolvaneEngineVersion[] = "CPU 3.0";

}  // namespace

// The three names locate the AC and battery suspend timeouts under the local-machine root;
// PowerTimeouts hands them to every keeper it builds.
CTolvaneInterface::CTolvaneInterface()
    : m_hKeyRoot(plat::RootKey::kLocalMachine),
      m_szBattValueName(L"BattSuspendTimeout"),
      m_szACValueName(L"ACSuspendTimeout"),
      m_szTimeoutsKey(L"System\\CurrentControlSet\\Control\\Power\\Timeouts"),
      m_dwReserved(0) {}

// The caller's buffer must hold 18 wide characters: the 17-character text plus its terminator.
HRESULT CTolvaneInterface::GetSerialNumber(wchar_t* buffer) {
  std::wcscpy(buffer, L"Tolvane_SerialNum");
  return S_OK;
}

// The caller's buffer must hold 14 wide characters: the 13-character text plus its terminator.
HRESULT CTolvaneInterface::GetHardwareConfiguration(wchar_t* buffer) {
  std::wcscpy(buffer, L"Tolvane_HwCfg");
  return S_OK;
}

// The engine is switched by its bootloader transfer (UpgradeFirmware).
HRESULT CTolvaneInterface::SetMode(uint32_t, uint32_t) { return S_OK; }
HRESULT CTolvaneInterface::InitScannerInterface() { return S_OK; }

HRESULT CTolvaneInterface::InternalDeviceType(int32_t* type) {
  *type = TOLVANE_DEVICE_TYPE;
  return S_OK;
}

// The warm boot's result is discarded, so this reports S_OK whether or not the boot was started.
HRESULT CTolvaneInterface::BootTerminal() {
  (void)term::WarmBootTerminal();
  return S_OK;
}

HRESULT CTolvaneInterface::OpenSysio() {
  TraceMsg(true, ZONE_INFO, "Tolvane::OpenSysio\r\n");
  return S_OK;
}

HRESULT CTolvaneInterface::CloseSysio() {
  TraceMsg(true, ZONE_INFO, "Tolvane::CloseSysio\r\n");
  return S_OK;
}

// Either answer is seven characters, so the buffer needs room for 8 wide characters; E_FAIL comes
// with "Unknown".
HRESULT CTolvaneInterface::GetModel(wchar_t* buffer) {
  // The library stays loaded: CTM9SE finds it there.
  if (plat::LoadModule(kQuillonLibrary) != nullptr) {
    std::wcscpy(buffer, L"Tolvane");
    return S_OK;
  }
  std::wcscpy(buffer, L"Unknown");
  return E_FAIL;
}

// --- keep-alive: the power timeouts in the registry, in minutes ------------

int32_t CTolvaneInterface::ACDeviceOff = 0;
// Process-wide values bound by reference into g_saved, so what one KeepAlive(1) saves is seen by
// every instance and by the later restore.
int32_t CTolvaneInterface::DCDeviceOff = 0;

namespace {

// This class's power-timeout texts: each ends with a line end.
const term::PowerTimeoutTexts kTolvaneTimeoutTexts = {
    "CTolvaneInterface",
    "CTolvaneInterface::GetDeviceOff_ExtPwr - ERROR reading reg ACsuspend: %d\r\n",
    "CTolvaneInterface::GetDevOffBatt - ERROR reading registry entry\r\n",
    "CTolvaneInterface::GetDevOffBatt - sys_val: %dsec, user_val: %dmin\r\n",
    "CTolvaneInterface::SetDevOffBatt - Adjusted input: 0x%x\r\n",
    "CTolvaneInterface::KeepAlive - Saved current AC/DC autoshutoff. ACDeviceOff: %d, DCDeviceOff: %d\r\n",
    "CTolvaneInterface::KeepAlive - Failed to save cur AC/DC autoshutoff. hrACDeviceOff: 0x%x, hrDCDeviceOff: 0x%x\r\n",
    "CTolvaneInterface::KeepAlive - Failed to disable AC/DC autoshutoff. hrACDeviceOff: 0x%x, hrDCDeviceOff: "
    "0x%x\r\n",
    "CTolvaneInterface::KeepAlive - Restore AC/DC autoshutoff. ACDeviceOff: %d, DCDeviceOff: %d\r\n",
    "CTolvaneInterface::KeepAlive - Failed to restore AC/DC autoshutoff. hrACDeviceOff: 0x%x, hrDCDeviceOff: "
    "0x%x\r\n",
};

// What the last KeepAlive(1) saved, this class's own.
term::PowerTimeoutSave g_saved{CTolvaneInterface::ACDeviceOff, CTolvaneInterface::DCDeviceOff};

}  // namespace

// Clears g_saved, which holds references to ACDeviceOff and DCDeviceOff.
void CTolvaneInterface::ResetKeepAliveForTesting() { g_saved.Reset(); }

// A keeper is built anew on every call. Only the pointer to g_saved carries state from one call to
// the next, so a KeepAlive restore can use what an earlier KeepAlive(1) saved.
term::PowerTimeoutKeeper CTolvaneInterface::PowerTimeouts() {
  return term::PowerTimeoutKeeper(kTolvaneTimeoutTexts, {m_hKeyRoot, m_szTimeoutsKey, m_szACValueName,
                                                          m_szBattValueName},
                                  &g_saved);
}

// Each of these five forwards builds its own keeper through PowerTimeouts and returns that
// keeper's result unchanged.
HRESULT CTolvaneInterface::GetDeviceOff_ExtPwr(int32_t* minutes) { return PowerTimeouts().GetDeviceOff_ExtPwr(minutes); }
HRESULT CTolvaneInterface::SetDeviceOff_ExtPwr(int32_t minutes) { return PowerTimeouts().SetDeviceOff_ExtPwr(minutes); }
HRESULT CTolvaneInterface::GetDevOffBatt(int32_t* minutes) { return PowerTimeouts().GetDevOffBatt(minutes); }
HRESULT CTolvaneInterface::SetDevOffBatt(int32_t minutes) { return PowerTimeouts().SetDevOffBatt(minutes); }
HRESULT CTolvaneInterface::KeepAlive(uint32_t on) { return PowerTimeouts().KeepAlive(on); }

// --- port arbitration, borrowed ----------------------------------------------

HRESULT CTolvaneInterface::UpgradeScanner(const wchar_t* port) {
  // The CFerrixInterface exists only for this call and is deleted when the unique_ptr leaves
  // scope; no state survives between calls.
  std::unique_ptr<CFerrixInterface> ferrix(new CFerrixInterface());
  return ferrix->UpgradeScanner(port);
}

HRESULT CTolvaneInterface::RelinquishTransport(const wchar_t* port) {
  std::unique_ptr<CFerrixInterface> ferrix(new CFerrixInterface());
  return ferrix->RelinquishTransport(port);
}

// With a null buffer nothing is written and *length is left as it was, yet the result is still
// S_OK.
HRESULT CTolvaneInterface::ZenraRequestVersion(char* buffer, uint32_t* length) {
  if (buffer != nullptr) {
    std::memcpy(buffer, kTolvaneEngineVersion, sizeof(kTolvaneEngineVersion));
    *length = sizeof(kTolvaneEngineVersion);
  }
  return S_OK;
}

// The state is fixed at enabled, whatever the port is doing.
HRESULT CTolvaneInterface::AcquirePortState(uint32_t* state) {
  *state = PORT_STATE_ENABLED;
  return S_OK;
}

// The enable flag is ignored.
HRESULT CTolvaneInterface::ScannerPortControl(uint8_t) { return S_OK; }

// The size counts two bytes per character and excludes the terminator: the five characters of
// "COM2:" give 10.
HRESULT CTolvaneInterface::AcquireScanTransportName(wchar_t* transport, uint32_t* size) {
  std::wcscpy(transport, kTolvaneTransportName);
  *size = static_cast<uint32_t>(std::wcslen(kTolvaneTransportName) * 2);
  return S_OK;
}

namespace {

// The bootloader's path from the registry; false when it is not set.
bool ReadBootloaderPath(wchar_t* path, uint32_t path_bytes) {
  plat::Handle key = plat::kNoHandle;
  if (!plat::RegistryOpenKey(plat::RootKey::kLocalMachine, kTolvaneBootloaderKey, false, &key)) return false;
  uint32_t type = 0;
  // One wide character is held back from the query. With the caller's zero-filled 520-byte buffer,
  // 518 bytes are offered, so the last character stays the terminator even for the longest value.
  uint32_t size = static_cast<uint32_t>(path_bytes - sizeof(wchar_t));
  // An empty value, or one whose first character is NUL, counts as not set, the same as a failed
  // query.
  const bool found =
      plat::RegistryQueryValue(key, kTolvaneBootloaderValue, &type, path, &size) && size != 0 && path[0] != L'\0';
  // The key is closed whether or not a path was found.
  plat::CloseHandle(key);
  return found;
}

// Reads the whole bootloader into *image (*size bytes). Opened read-only
// through the image room; others may read it meanwhile.
HRESULT ReadBootloader(const wchar_t* path, std::unique_ptr<uint8_t[]>* image, uint32_t* size) {
  ImageFile file = ImageFile::Open(term::NarrowArg(path).get());
  if (!file.valid()) {
    // The HRESULT is taken before tracing, so the open's own error is what the caller gets.
    const HRESULT failure = term::FailureFromLastError();
    TraceMsg(true, ZONE_INFO, "Tolvane::UpgradeFirmware - ERROR Opening bootloader: %ls\r\n", path);
    upgrade_failure_note("the engine's bootloader %ls cannot be opened; the engine's flash was not touched", path);
    return failure;
  }
  const uint64_t file_size = file.facts().size;
  // An unknown size and a zero-byte file are both refused before anything is allocated.
  if (!file.facts().size_known || file_size == 0) {
    // The code is read before TraceMsg so the trace shows the stat failure's error.
    const plat::ErrorCode code = plat::LastError();
    TraceMsg(true, ZONE_INFO, "Tolvane::UpgradeFirmware - ERROR Cannot retrieve bootloader file stats. win32err:0x%x\r\n",
             code);
    upgrade_failure_note("the engine's bootloader %ls is empty or cannot be read; the engine's flash was not touched",
                         path);
    return term::FailureFromLastError();
  }
  // The limit is exclusive: 29999 bytes passes and 30000 is refused. This branch returns a plain
  // E_FAIL and writes no failure note.
  if (file_size >= TOLVANE_BOOTLOADER_MAX_BYTES) {
    TraceMsg(true, ZONE_INFO, "Tolvane::UpgradeFirmware - ERROR Bootloader file size incorrect. size: %d\r\n",
             static_cast<int>(static_cast<uint32_t>(file_size)));
    return E_FAIL;
  }
  *size = static_cast<uint32_t>(file_size);
  // The nothrow allocation yields null instead of throwing, and that null is reported below as an
  // HRESULT.
  image->reset(new (std::nothrow) uint8_t[*size]);
  if (*image == nullptr) {
    // The error is set here so FailureFromLastError maps an out-of-resources failure.
    plat::SetLastErrorCode(plat::kErrNoResources);
    TraceMsg(true, ZONE_INFO, "Tolvane::UpgradeFirmware - ERROR Bootloader buff allocation. win32err:0x%x\r\n",
             plat::LastError());
    return term::FailureFromLastError();
  }
  // A short read is a failure. The error code is saved and set again after the trace so
  // FailureFromLastError still sees the read's error.
  if (file.Read(image->get(), *size) != *size) {
    const plat::ErrorCode code = plat::LastError();
    TraceMsg(true, ZONE_INFO, "Tolvane::UpgradeFirmware - ERROR Bootloader read failed. win32err:0x%x\r\n", code);
    plat::SetLastErrorCode(code);
    return term::FailureFromLastError();
  }
  return S_OK;
}

// Sends the bootloader through a CTM9SE on the port, at the bootloader's
// rate; *loaded is the loader's answer (1: taken). The loader is handed back
// in *loader, to be deleted once the upgrade is over.
HRESULT SendBootloader(const wchar_t* port, const uint8_t* image, uint32_t size, std::unique_ptr<CTM9SE>* loader,
                       int* loaded) {
  const term::NarrowArg narrow_port(port);
  // Any result other than 1 fails. In that case no loader is created and *loaded is left
  // untouched.
  if (transport_open(narrow_port.get(), TOLVANE_BOOTLOADER_BAUD, plat::kNoHandle) != 1) {
    TraceMsg(true, ZONE_INFO, "Tolvane::UpgradeFirmware - Failed to acquire transport.  port: %ls\r\n",
             port != nullptr ? port : L"(null)");
    return E_FAIL;
  }
  const plat::Handle handle = transport_get_handle();

  // The loader works on the handle the transport opened; the loader is owned by the caller through
  // *loader.
  loader->reset(new CTM9SE());
  (void)(*loader)->Attach(nullptr, handle);
  // Elapsed time is taken as an unsigned difference, so it stays correct if the tick counter wraps
  // during the transfer.
  const uint32_t start = plat::TickCount();
  *loaded = (*loader)->SendBootLoader(image, size);
  const uint32_t elapsed = plat::TickCount() - start;
  TraceMsg(true, ZONE_INFO, "Tolvane::UpgradeFirmware - 0x%x=SendBootLoader(). dur: %d\r\n", *loaded,
           static_cast<int>(elapsed));

  // The port goes back to the transport, which closes it once; that close
  // also ends the loader's CTS monitor. The engine upgrade then opens the
  // port afresh by name, at the engine's own rate.
  (void)(*loader)->ReleasePort();
  transport_close();
  return S_OK;
}

}  // namespace

HRESULT CTolvaneInterface::UpgradeFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine,
                                           const wchar_t* scanner_driver, const wchar_t*, const wchar_t*,
                                           const wchar_t* scanner_image, char* psoc_version,
                                           char* scanner_version, int32_t* psoc_version_len,
                                           int32_t* scanner_version_len, StatusCallback callback) {
  (void)psoc_version;
  // The bootloader's path; without it nothing is traced and the port is untouched.
  wchar_t path[TOLVANE_BOOTLOADER_PATH_BYTES / sizeof(uint16_t)] = {};
  // When there is no path, E_FAIL is returned before any file or port is touched.
  if (!ReadBootloaderPath(path, static_cast<uint32_t>(sizeof(path)))) return E_FAIL;
  std::unique_ptr<uint8_t[]> image;
  uint32_t size = 0;
  // A bootloader that cannot be read stops the upgrade before the port is opened.
  if (const HRESULT hr = ReadBootloader(path, &image, &size); hr != S_OK) return hr;
  std::unique_ptr<CTM9SE> loader;
  int loaded = 0;
  // On a transport failure the loader is still empty, so nothing needs deleting.
  if (const HRESULT hr = SendBootloader(port, image.get(), size, &loader, &loaded); hr != S_OK) return hr;

  HRESULT hr = S_OK;
  // Only an answer of exactly 1 counts as taken; any other value goes to the failure branch.
  if (loaded == 1) {
    // The scanner phase only: no co-processor files, no co-processor version buffer.
    const UpgradeRequest scanner_only{port,    baud,          engine,  scanner_driver,  nullptr,
                                      nullptr, scanner_image, nullptr, scanner_version, psoc_version_len,
                                      scanner_version_len, callback};
    // The engine catalogue is dispatched with no handle, so the engine upgrade opens the port by
    // name at the caller's baud.
    hr = term::DispatchOverTable(ScannerTypeTable, ScannerTypeTableCount, scanner_only, plat::kNoHandle,
                                 {"Tolvane::UpgradeFirmware", "Tolvane::UpgradeFirmware - ERROR Upgrade\r\n"},
                                 nullptr);
  } else {
    // The failure is recorded in the upgrade note, the result log and the trace.
    hr = E_FAIL;
    upgrade_failure_note("the engine did not take its bootloader on %ls; the engine's flash was not touched",
                         port != nullptr ? port : L"(none)");
    LogResult(true, RESULT_ERRSTR, ZONE_INFO, "%s", "ERROR SendBootLoader");
    TraceMsg(true, ZONE_INFO, "%s%s%s", "Tolvane::UpgradeFirmware - ", "ERROR SendBootLoader", "\r\n");
  }

  TraceMsg(true, ZONE_INFO, "Tolvane::UpgradeFirmware - Deleting TM9SE object\r\n");
  // The loader is deleted only after the transport has closed the port, on both the success and
  // the failure path.
  loader.reset();
  return hr;
}
