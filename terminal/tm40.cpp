// CTM40WMInterface: the TM40's download straps on the PCA9535 expander and
// the controls beside them.
#include "tm40.h"

#include "family_kit.h"
#include "terminal_internal.h"
#include "trace_log.h"

namespace {

// The only device type SetMode acts on; for any other type a successful query leaves hr
// non-negative, so SetMode returns that status with no control or strap touched.
constexpr int32_t DEVICE_TYPE_QA71 = 37;

// Expander port-0 bits of the QA71's straps, and the level that sets a bit.
constexpr uint32_t QA71_DETECT0 = 0x02;
constexpr uint32_t QA71ENABLE = 0x04;
constexpr uint32_t QA71_SPI_EN = 0x08;
// The level passed with a mask: 1 sets the masked expander bits, 0 clears them, as download mode
// does for QA71_SPI_EN.
constexpr uint32_t LOGICAL_PORT_ON = 1;

// Wait after the last control call before SetMode returns.
constexpr uint32_t DOWNLOAD_SETTLE_MS = 200;

using OnOffFn = int32_t (*)(int32_t on, int32_t flag);
using Output0BitsFn = int32_t (*)(uint32_t mask, uint32_t level);
using GetRegFn = int32_t (*)(uint32_t reg, uint8_t* value);
using GetFn = int32_t (*)();

// Entry points, one set per class, looked up on the first SetMode that finds
// them empty and never cleared.
OnOffFn s_pfnQZTSetIllumination = nullptr;
OnOffFn s_pfnQZTSetScanFlash = nullptr;
OnOffFn s_pfnQZTSetTrigAim = nullptr;
// Its export is named "QZTSetPCA9535Output0Bits"; the table below pairs the two.
Output0BitsFn s_pfnSetPCA9535Output0Bits = nullptr;
GetRegFn s_pfnQZTGetPCA9535Reg = nullptr;
GetFn s_pfnQZTGetTrigAim = nullptr;
GetFn s_pfnQZTGetScanFlash = nullptr;
GetFn s_pfnQZTGetIllumination = nullptr;

// All in tessaro.dll (library 0).
const term::ExportEntry kEntryPoints[] = {
    {"QZTSetIllumination", 0, term::EntrySlot(&s_pfnQZTSetIllumination)},
    {"QZTSetScanFlash", 0, term::EntrySlot(&s_pfnQZTSetScanFlash)},
    {"QZTSetTrigAim", 0, term::EntrySlot(&s_pfnQZTSetTrigAim)},
    {"QZTSetPCA9535Output0Bits", 0, term::EntrySlot(&s_pfnSetPCA9535Output0Bits)},
    {"QZTGetPCA9535Reg", 0, term::EntrySlot(&s_pfnQZTGetPCA9535Reg)},
    {"QZTGetTrigAim", 0, term::EntrySlot(&s_pfnQZTGetTrigAim)},
    {"QZTGetScanFlash", 0, term::EntrySlot(&s_pfnQZTGetScanFlash)},
    {"QZTGetIllumination", 0, term::EntrySlot(&s_pfnQZTGetIllumination)},
};

// An entry point's address as the trace shows it (its low 32 bits).
unsigned Shown(const void* fn) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(fn)); }

}  // namespace

CTM40WMInterface::CTM40WMInterface() = default;

// The references are file-level, shared by every instance, so emptying them makes the next SetMode
// of any instance bind again.
void CTM40WMInterface::ResetForTesting() {
  term::UnbindExports(kEntryPoints);
}

HRESULT CTM40WMInterface::BootTerminal() { return term::WarmBootTerminal(); }

HRESULT CTM40WMInterface::UpgradeFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine,
                                          const wchar_t* scanner_driver, const wchar_t* psoc_driver,
                                          const wchar_t* psoc_image, const wchar_t* scanner_image,
                                          char* psoc_version, char* scanner_version, int32_t* psoc_version_len,
                                          int32_t* scanner_version_len, StatusCallback callback) {
  return DispatchEngineUpgrade(port, baud, engine, scanner_driver, psoc_driver, psoc_image, scanner_image,
                               psoc_version, scanner_version, psoc_version_len, scanner_version_len, callback, 0);
}

// The scanner id is not read; the engine is chosen by the device type query alone.
HRESULT CTM40WMInterface::SetMode(uint32_t, uint32_t mode) {
  // Preset so that a query which fails without writing shows 254 in the trace.
  int32_t type = DEVICE_TYPE_UNKNOWN;
  HRESULT hr = InternalDeviceType(&type);
  if (hr < 0 || type != DEVICE_TYPE_QA71) {
    TraceMsg(true, ZONE_ERROR, "CTM40WMInterface::SetMode - Incorrect scanner type. type: %d\r\n",
             static_cast<int>(type));
    return hr;
  }
  // Binding below reads the tessaro handle as library 0, so the load must come first and a failed
  // load stops here with its status.
  hr = LoadPlatformDlls();
  if (hr < 0) {
    TraceMsg(true, ZONE_ERROR, "CTM40WMInterface::SetMode - ERROR ret:0x%x=LoadDrvLib()\r\n",
             static_cast<unsigned>(hr));
    return hr;
  }
  // A missing one leaves its reference empty; the four SetMode needs are checked below.
  (void)term::BindExports(&m_hTessaro, kEntryPoints, nullptr);
  // Only the four setters are required; the getters may stay empty. The check comes before the
  // mode test, so mode 0 also returns E_FAIL when a setter is missing.
  if (s_pfnQZTSetTrigAim == nullptr || s_pfnSetPCA9535Output0Bits == nullptr || s_pfnQZTSetScanFlash == nullptr ||
      s_pfnQZTSetIllumination == nullptr) {
    TraceMsg(true, ZONE_ERROR, "CTM40WMInterface::SetMode - s_pfnQZTSetTrigAim:0x%x, s_pfnQZTSetScanFlash: 0x%x\r\n",
             Shown(reinterpret_cast<void*>(s_pfnQZTSetTrigAim)), Shown(reinterpret_cast<void*>(s_pfnQZTSetScanFlash)));
    TraceMsg(true, ZONE_ERROR,
             "CTM40WMInterface::SetMode - s_pfnQZTSetIllumination: 0x%x, s_pfnSetPCA9535Output0Bits: 0x%x\r\n",
             Shown(reinterpret_cast<void*>(s_pfnQZTSetIllumination)),
             Shown(reinterpret_cast<void*>(s_pfnSetPCA9535Output0Bits)));
    return E_FAIL;
  }
  // Mode 0 needs none of the setters itself; InitScannerInterface's result is returned as it
  // stands.
  if (mode == 0) return InitScannerInterface();

  TraceMsg(true, ZONE_INFO, "SetMode - DOWNLOAD MODE: QZTSetTrigAim(TRUE,FALSE)\r\n");
  // Trigger/aim goes on and flash and illumination go off before the straps change; every
  // control's return value is ignored.
  s_pfnQZTSetTrigAim(1, 0);
  TraceMsg(true, ZONE_INFO, "SetMode - DOWNLOAD MODE: QZTSetScanFlash(FALSE,FALSE)\r\n");
  s_pfnQZTSetScanFlash(0, 0);
  TraceMsg(true, ZONE_INFO, "SetMode - DOWNLOAD MODE: QZTSetIllumination(FALSE,FALSE)\r\n");
  s_pfnQZTSetIllumination(0, 0);
  TraceMsg(true, ZONE_INFO, "SetMode - DOWNLOAD MODE: SetPCA9535Output0Bits(QA71_DETECT0: %d LOGICAL_PORT_ON:%d)\r\n",
           static_cast<int>(QA71_DETECT0), static_cast<int>(LOGICAL_PORT_ON));
  s_pfnSetPCA9535Output0Bits(QA71_DETECT0, LOGICAL_PORT_ON);
  TraceMsg(true, ZONE_INFO, "SetMode - DOWNLOAD MODE: SetPCA9535Output0Bits(QA71ENABLE: %d LOGICAL_PORT_ON:%d)\r\n",
           static_cast<int>(QA71ENABLE), static_cast<int>(LOGICAL_PORT_ON));
  s_pfnSetPCA9535Output0Bits(QA71ENABLE, LOGICAL_PORT_ON);
  TraceMsg(true, ZONE_INFO, "SetMode - DOWNLOAD MODE: QA71_SPI_EN:%d, LOGICAL_PORT_ON:%d )\r\n",
           static_cast<int>(QA71_SPI_EN), 0);
  // Unlike the detect and enable straps, the SPI enable bit is cleared (level 0) for download
  // mode.
  s_pfnSetPCA9535Output0Bits(QA71_SPI_EN, 0);
  TraceMsg(true, ZONE_INFO, "SetMode - SetIllumination(TRUE,FALSE)\r\n");
  // Illumination and flash come back on only after all three straps are set.
  s_pfnQZTSetIllumination(1, 0);
  TraceMsg(true, ZONE_INFO, "SetMode - QZTSetScanFlash(TRUE,FALSE)\r\n");
  s_pfnQZTSetScanFlash(1, 0);
  plat::SleepMs(DOWNLOAD_SETTLE_MS);
  // hr still holds the library load's non-negative status, so download mode reports it whatever
  // the controls answered.
  return hr;
}
