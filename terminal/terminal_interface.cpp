// The terminal front: the current adapter, the front functions and the
// upgrade bracket, the built-in scanner's identifier, the engine name lookup,
// and the adapters' shared helpers. The choice of adapter for a terminal is
// adapter_choice.cpp's, above the adapters.
#include "terminal_interface.h"

#include <cstdint>
#include <cwchar>

#include "power_gate.h"
#include "terminal_internal.h"
#include "trace_log.h"

namespace {

CTerminalInterface* g_pTerminal = nullptr;
// Tick count when the upgrade's scanner interface came up.
uint32_t g_upgradeStartTick = 0;

// Makes sure an adapter exists: the first front call, and every call after a
// failed model query, runs the selection. Returns the selection's status
// (S_OK when an adapter existed already).
HRESULT EnsureAdapter() {
  if (g_pTerminal != nullptr) return S_OK;
  return SetupTerminalInterface();
}

// The value the no-adapter lines show: the empty adapter reference.
unsigned AdapterValue() { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(g_pTerminal)); }

constexpr char kKeepAliveInvalid[] = "\r\nKeepTerminalAlive - ERROR Terminal interface invalid.  interface: 0x%x\r\n";

// What a front function answers when no adapter could be had: the
// selection's status, or E_FAIL.
enum class NoAdapter { kSetupStatus, kFail };

// A front function: makes sure an adapter exists and answers what `call`
// answers on it; without one, traces `invalid` (its %x the empty adapter
// reference) and answers as `answer` says.
template <class Call>
HRESULT OnAdapter(NoAdapter answer, const char* invalid, Call call) {
  const HRESULT setup = EnsureAdapter();
  if (g_pTerminal != nullptr) return call(*g_pTerminal);
  TraceMsg(true, ZONE_ERROR, invalid, AdapterValue());
  return answer == NoAdapter::kSetupStatus ? setup : E_FAIL;
}

}  // namespace

uint32_t InternalScannerId() { return 1; }

CTerminalInterface* CurrentTerminalInterface() { return g_pTerminal; }

void InstallTerminalInterface(CTerminalInterface* adapter) {
  if (g_pTerminal == adapter) return;
  delete g_pTerminal;
  g_pTerminal = adapter;
}

CTerminalInterface* TakeTerminalInterface() {
  CTerminalInterface* adapter = g_pTerminal;
  g_pTerminal = nullptr;
  return adapter;
}

void ReleaseTerminalInterface() {
  delete g_pTerminal;
  g_pTerminal = nullptr;
}

// --- front functions --------------------------------------------------------

HRESULT GetSerialNumber(wchar_t* buffer) {
  return OnAdapter(NoAdapter::kSetupStatus, kKeepAliveInvalid,
                   [&](CTerminalInterface& t) { return t.GetSerialNumber(buffer); });
}

HRESULT GetHardwareConfiguration(wchar_t* buffer) {
  return OnAdapter(NoAdapter::kSetupStatus, kKeepAliveInvalid,
                   [&](CTerminalInterface& t) { return t.GetHardwareConfiguration(buffer); });
}

HRESULT ScannerToDownloadMode() {
  return OnAdapter(NoAdapter::kFail, "\r\nScannerToDownloadMode - ERROR Terminal interface: 0x%x invalid\r\n",
                   [&](CTerminalInterface& t) { return t.SetMode(InternalScannerId(), 1); });
}

HRESULT ScannerToOperatingMode() {
  return OnAdapter(NoAdapter::kFail, "\r\nScannerToOperatingMode - ERROR Terminal interface: 0x%x invalid\r\n",
                   [&](CTerminalInterface& t) { return t.InitScannerInterface(); });
}

HRESULT InitScannerInterface() {
  return OnAdapter(NoAdapter::kFail, "\r\nInitScannerInterface - ERROR Terminal interface: 0x%x invalid\r\n",
                   [&](CTerminalInterface& t) { return t.InitScannerInterface(); });
}

HRESULT KeepTerminalAlive(uint32_t on) {
  return OnAdapter(NoAdapter::kSetupStatus, kKeepAliveInvalid,
                   [&](CTerminalInterface& t) { return t.KeepAlive(on); });
}

void BootTerminal() {
  (void)OnAdapter(NoAdapter::kFail, kKeepAliveInvalid, [](CTerminalInterface& t) { return t.BootTerminal(); });
}

HRESULT OpenSysIo() {
  return OnAdapter(NoAdapter::kFail, "\r\nOpenSysIo - ERROR Terminal interface: 0x%x invalid\r\n",
                   [&](CTerminalInterface& t) { return t.OpenSysio(); });
}

HRESULT CloseSysIo() {
  return OnAdapter(NoAdapter::kFail, "\r\nCloseSysIo - ERROR Terminal interface: 0x%x invalid\r\n",
                   [&](CTerminalInterface& t) { return t.CloseSysio(); });
}

HRESULT UpgradeScanner(const wchar_t* port) {
  return OnAdapter(NoAdapter::kFail, "\r\nInitScannerInterface - ERROR Terminal interface: 0x%x invalid\r\n",
                   [&](CTerminalInterface& t) { return t.UpgradeScanner(port); });
}

HRESULT RelinquishTransport(const wchar_t* port) {
  return OnAdapter(NoAdapter::kFail, "\r\nScannerPortControl - ERROR Terminal interface: 0x%x invalid\r\n",
                   [&](CTerminalInterface& t) { return t.RelinquishTransport(port); });
}

HRESULT RequestScannerVersion(char* buffer, uint32_t* length) {
  return OnAdapter(NoAdapter::kSetupStatus, kKeepAliveInvalid,
                   [&](CTerminalInterface& t) { return t.ZenraRequestVersion(buffer, length); });
}

HRESULT AcquirePortState(uint32_t* state) {
  return OnAdapter(NoAdapter::kFail, "\r\nInitScannerInterface - ERROR Terminal interface: 0x%x invalid\r\n",
                   [&](CTerminalInterface& t) { return t.AcquirePortState(state); });
}

HRESULT ScannerPortControl(uint8_t enable) {
  return OnAdapter(NoAdapter::kFail, "\r\nScannerPortControl - ERROR Terminal interface: 0x%x invalid\r\n",
                   [&](CTerminalInterface& t) { return t.ScannerPortControl(enable); });
}

HRESULT AcquireScanTransportName(wchar_t* transport, uint32_t* size) {
  return OnAdapter(NoAdapter::kSetupStatus, kKeepAliveInvalid,
                   [&](CTerminalInterface& t) { return t.AcquireScanTransportName(transport, size); });
}

HRESULT UpgradeFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine, const wchar_t* scanner_driver,
                        const wchar_t* psoc_driver, const wchar_t* psoc_image, const wchar_t* scanner_image,
                        char* psoc_version, char* scanner_version, int32_t* psoc_version_len,
                        int32_t* scanner_version_len, StatusCallback callback) {
  return OnAdapter(NoAdapter::kSetupStatus, "KeepTerminalAlive - ERROR Terminal interface invalid. interface: 0x%x\r\n",
                   [&](CTerminalInterface& t) {
                     return t.UpgradeFirmware(port, baud, engine, scanner_driver, psoc_driver, psoc_image,
                                              scanner_image, psoc_version, scanner_version, psoc_version_len,
                                              scanner_version_len, callback);
                   });
}

HRESULT FlashwrightFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine, const wchar_t* scanner_driver,
                            const wchar_t* /*psoc_driver*/, const wchar_t* /*psoc_image*/,
                            const wchar_t* scanner_image, char* /*psoc_version*/, char* scanner_version,
                            int32_t* psoc_version_len, int32_t* scanner_version_len, StatusCallback callback) {
  upgrade_failure_reset();
  if (port == nullptr) {
    TraceMsg(true, ZONE_ERROR, "\r\nUpgrade - ERROR Input port not valid. Cannot continue\r\n");
    upgrade_failure_note("no port was given for the engine; the engine's flash was not touched");
    return E_FAIL;
  }
  (void)KeepTerminalAlive(1);

  HRESULT status = InitScannerInterface();
  if (status < 0) {
    TraceMsg(true, ZONE_ERROR, "\r\nFlashwrightFirmware - ERROR InitScannerInterface failed\r\n");
    upgrade_failure_note("the terminal's scanner interface cannot be set up (status 0x%08X); the engine's flash was "
                         "not touched",
                         static_cast<unsigned>(status));
  } else {
    g_upgradeStartTick = plat::TickCount();
    status = OpenSysIo();
    if (status < 0) {
      upgrade_failure_note("the terminal's system I/O cannot be opened (status 0x%08X); the engine's flash was not "
                           "touched",
                           static_cast<unsigned>(status));
    } else {
      // Without a driver or an image there is nothing to upgrade: the call
      // succeeds with the system I/O's status.
      if (scanner_driver != nullptr && scanner_image != nullptr) {
        status = UpgradeScanner(port);
        if (status < 0) {
          upgrade_failure_note("the data-collection service did not give up the port %ls (status 0x%08X); close the "
                               "programs that use the scanner, or warm-boot the terminal, and run again; the "
                               "engine's flash was not touched",
                               port, static_cast<unsigned>(status));
        } else {
          (void)ScannerToDownloadMode();
          // Nothing is erased on a battery that cannot hold the upgrade: the
          // gate is asked after the board check.
          const PowerGate powerGate(power_gate_threshold(), baud);
          // The co-processor phase never runs from here: no files, no version buffer.
          status = UpgradeFirmware(port, baud, engine, scanner_driver, nullptr, nullptr, scanner_image, nullptr,
                                   scanner_version, psoc_version_len, scanner_version_len, callback);
          if (status >= 0 && engine_upgrade_facts().skipped) {
            // A gate left the engine as it was: no upgrade ran, and the
            // program that asked for the gate says so in its own words.
          } else if (status >= 0) {
            TraceMsg(true, ZONE_SUCCESS, "FlashwrightFirmware - Upgrade(%ls, %ls) successful. firmware_ver: %s\r\n",
                     scanner_driver, scanner_image, scanner_version != nullptr ? scanner_version : "");
            const uint32_t seconds = (plat::TickCount() - g_upgradeStartTick) / 1000u;
            TraceMsg(true, ZONE_SUCCESS, "FlashwrightFirmware -  Upgrade operation took %d minutes, %d seconds\r\n",
                     static_cast<int>(seconds / 60u), static_cast<int>(seconds % 60u));
          } else if (status == E_SCANNER_INVALID_BOARD) {
            // The one failure the technician can mend: another firmware file.
            TraceMsg(true, ZONE_ERROR, "\r\nFlashwrightFirmware - SCANNER ERROR.  Invalid board id\r\n");
          } else {
            status = E_FAIL;
          }
          (void)RelinquishTransport(port);
          (void)ScannerToOperatingMode();
        }
      }
      (void)CloseSysIo();
    }
  }
  (void)KeepTerminalAlive(0);
  return status;
}

HRESULT InternalDeviceType(int32_t* type) {
  return OnAdapter(NoAdapter::kFail, "\r\nInternalDeviceType - ERROR Terminal interface: 0x%x invalid\r\n",
                   [&](CTerminalInterface& t) { return t.InternalDeviceType(type); });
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
