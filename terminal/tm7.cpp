// CTM7Interface: the TM7's engine lines, the GPIO line table and the QA71 and
// QE86 mode-switch sequences.
#include "tm7.h"

#include "family_kit.h"
#include "terminal_internal.h"
#include "trace_log.h"

// Line indexes 0..4: SCAN_PWR_EN (GPIO 20), SCAN_EN (GPIO 100), DET_IN_0
// (GPIO 36), DET_IN_1 (GPIO 37), TRIG (GPIO 101).
const GpioLine GpioLineTable[5] = {
    {0x000, 0x018, 0x024, 20},
    {0x100, 0x118, 0x124, 4},
    {0x004, 0x01C, 0x028, 4},
    {0x004, 0x01C, 0x028, 5},
    {0x100, 0x118, 0x124, 5},
};

namespace {

// The processor's GPIO register block.
constexpr int64_t GPIO_BLOCK_PHYSICAL = 0x40E00000;
constexpr uint32_t GPIO_BLOCK_BYTES = 0x14C;
constexpr int32_t GPIO_BLOCK_UNCACHED = 0;

// XLLP pins the sequences configure.
constexpr uint32_t XLLP_GPIO_SCAN_TXD = 43;
constexpr uint32_t XLLP_GPIO_AIMER = 101;
constexpr uint32_t XLLP_GPIO_PLAIN_INPUT = 23;

// Device types of the two engines this terminal carries.
constexpr int32_t DEVICE_TYPE_QA71 = 37;
constexpr int32_t DEVICE_TYPE_QE86 = 34;

// Waits of the sequences.
constexpr uint32_t QA71_POWER_DOWN_MS = 100;
constexpr uint32_t QA71_POWER_UP_MS = 800;
constexpr uint32_t QA71_SETTLE_MS = 250;
constexpr uint32_t QE86_POWER_DOWN_MS = 150;
constexpr uint32_t QE86_POWER_UP_MS = 1000;

using MmMapIoSpaceFn = void* (*)(int64_t physical, uint32_t bytes, int32_t cached);
using MmUnmapIoSpaceFn = void (*)(void* address, uint32_t bytes);
using ReadRegisterFn = uint32_t (*)(volatile uint32_t* address);
using WriteRegisterFn = void (*)(volatile uint32_t* address, uint32_t value);
using XllpGetFn = uint32_t (*)(volatile uint32_t* block, uint32_t pin);
using XllpPinsFn = void (*)(volatile uint32_t* block, const uint32_t* pins);
using XllpAltFn = void (*)(volatile uint32_t* block, const uint32_t* pins, const uint32_t* functions);
using TrigAimSetFn = int32_t (*)(int32_t on, int32_t flag);
using TrigAimGetFn = int32_t (*)();

// Entry points, one set per class, filled on first need and never cleared.
MmMapIoSpaceFn m_pfnMmMapIoSpace = nullptr;
XllpGetFn m_pfnXllpGpioGetState = nullptr;
XllpGetFn m_pfnXllpGpioGetDirection = nullptr;
XllpPinsFn m_pfnXllpGpioSetDirectionIn = nullptr;
XllpPinsFn m_pfnXllpGpioSetDirectionOut = nullptr;
XllpPinsFn m_pfnXllpGpioSetOutputState1 = nullptr;
XllpPinsFn m_pfnXllpGpioSetOutputState0 = nullptr;
XllpPinsFn m_pfnXllpGpioClearAlternateFn = nullptr;
XllpAltFn m_pfnXllpGpioSetAlternateFn = nullptr;
TrigAimSetFn m_pfnQZTSetTrigAim = nullptr;
TrigAimGetFn m_pfnQZTGetTrigAim = nullptr;
// The register block is reached only through the kit's entry points, so
// that every access is an uncached one, and released through it too.
MmUnmapIoSpaceFn m_pfnMmUnmapIoSpace = nullptr;
ReadRegisterFn m_pfnReadRegister = nullptr;
WriteRegisterFn m_pfnWriteRegister = nullptr;

enum Library { kTessaro, kCeddk };  // the libraries handed to the binder, in this order
// The eleven of the platform first, then the register access of this port.
const term::ExportEntry kEntryPoints[] = {
    {"MmMapIoSpace", kCeddk, term::EntrySlot(&m_pfnMmMapIoSpace)},
    {"XllpGpioGetState", kTessaro, term::EntrySlot(&m_pfnXllpGpioGetState)},
    {"XllpGpioGetDirection", kTessaro, term::EntrySlot(&m_pfnXllpGpioGetDirection)},
    {"XllpGpioSetDirectionIn", kTessaro, term::EntrySlot(&m_pfnXllpGpioSetDirectionIn)},
    {"XllpGpioSetDirectionOut", kTessaro, term::EntrySlot(&m_pfnXllpGpioSetDirectionOut)},
    {"XllpGpioSetOutputState1", kTessaro, term::EntrySlot(&m_pfnXllpGpioSetOutputState1)},
    {"XllpGpioSetOutputState0", kTessaro, term::EntrySlot(&m_pfnXllpGpioSetOutputState0)},
    {"XllpGpioClearAlternateFn", kTessaro, term::EntrySlot(&m_pfnXllpGpioClearAlternateFn)},
    {"XllpGpioSetAlternateFn", kTessaro, term::EntrySlot(&m_pfnXllpGpioSetAlternateFn)},
    {"QZTSetTrigAim", kTessaro, term::EntrySlot(&m_pfnQZTSetTrigAim)},
    {"QZTGetTrigAim", kTessaro, term::EntrySlot(&m_pfnQZTGetTrigAim)},
    {"MmUnmapIoSpace", kCeddk, term::EntrySlot(&m_pfnMmUnmapIoSpace)},
    {"READ_REGISTER_ULONG", kCeddk, term::EntrySlot(&m_pfnReadRegister)},
    {"WRITE_REGISTER_ULONG", kCeddk, term::EntrySlot(&m_pfnWriteRegister)},
};

// The shared mapping of the register block: present only while SetMode runs.
volatile uint32_t* s_pGpioRegs = nullptr;

volatile uint32_t* MapGpioBlock() {
  return static_cast<volatile uint32_t*>(m_pfnMmMapIoSpace(GPIO_BLOCK_PHYSICAL, GPIO_BLOCK_BYTES, GPIO_BLOCK_UNCACHED));
}

void UnmapGpioBlock(volatile uint32_t* block) {
  m_pfnMmUnmapIoSpace(const_cast<uint32_t*>(block), GPIO_BLOCK_BYTES);
}

volatile uint32_t* Register(volatile uint32_t* block, uint32_t offset) { return block + offset / 4; }

}  // namespace

CTM7Interface::CTM7Interface() = default;

bool CTM7Interface::SharedMappingPresent() { return s_pGpioRegs != nullptr; }

void CTM7Interface::ResetForTesting() {
  term::UnbindExports(kEntryPoints);
  s_pGpioRegs = nullptr;
}

HRESULT CTM7Interface::BootTerminal() { return term::WarmBootTerminal(); }

HRESULT CTM7Interface::UpgradeFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine,
                                       const wchar_t* scanner_driver, const wchar_t* psoc_driver,
                                       const wchar_t* psoc_image, const wchar_t* scanner_image, char* psoc_version,
                                       char* scanner_version, int32_t* psoc_version_len,
                                       int32_t* scanner_version_len, StatusCallback callback) {
  return DispatchEngineUpgrade(port, baud, engine, scanner_driver, psoc_driver, psoc_image, scanner_image,
                               psoc_version, scanner_version, psoc_version_len, scanner_version_len, callback, 0);
}

void CTM7Interface::SetGPIO(int32_t index, int32_t level) {
  if (s_pGpioRegs == nullptr) {
    TraceMsg(true, ZONE_ERROR, "TM7::SetGPIO - Invalid GPIO reg: 0x%x\r\n", 0u);
    return;
  }
  if (index < 0 || index > KPX_IDX_TRIG) return;
  const GpioLine& line = GpioLineTable[index];
  m_pfnWriteRegister(Register(s_pGpioRegs, level != 0 ? line.set_reg : line.clear_reg), 1u << line.bit);
}

int32_t CTM7Interface::GetGPIO(int32_t index) {
  if (s_pGpioRegs == nullptr) {
    TraceMsg(true, ZONE_ERROR, "TM7::GetGPIO - Invalid GPIO reg: 0x%x\r\n", 0u);
    return 1;
  }
  if (index < 0 || index > KPX_IDX_TRIG) return 1;
  const GpioLine& line = GpioLineTable[index];
  return (m_pfnReadRegister(Register(s_pGpioRegs, line.level_reg)) & (1u << line.bit)) != 0 ? 1 : 0;
}

HRESULT CTM7Interface::LoadPlatformMethods() {
  const plat::ModuleHandle libraries[] = {m_hTessaro, m_hCeddk};
  plat::ErrorCode error = plat::kErrNone;
  const bool bound = term::BindExports(libraries, kEntryPoints, [&](const term::ExportEntry& entry, plat::ErrorCode e) {
    error = e;
    TraceMsg(true, ZONE_ERROR, "ERROR GetProcAddress( %s ) win32err:0x%x\r\n", entry.name, error);
    plat::SetLastErrorCode(error);  // the look-up's error, whatever tracing left
    return false;
  });
  return bound ? S_OK : HResultFromError(static_cast<int32_t>(error));
}

void CTM7Interface::SetupScanTxd(volatile uint32_t* block, uint32_t* pins) {
  pins[1] = XLLP_GPIO_SCAN_TXD;
  m_pfnXllpGpioSetOutputState0(block, pins);
  m_pfnXllpGpioSetDirectionOut(block, pins);
  m_pfnXllpGpioSetOutputState1(block, pins);
}

void CTM7Interface::SetupAimer(volatile uint32_t* block, uint32_t* pins) {
  pins[1] = XLLP_GPIO_AIMER;
  m_pfnXllpGpioSetDirectionOut(block, pins);
  m_pfnXllpGpioSetOutputState1(block, pins);
  pins[1] = XLLP_GPIO_PLAIN_INPUT;
  m_pfnXllpGpioClearAlternateFn(block, pins);
  m_pfnXllpGpioSetDirectionIn(block, pins);
}

void CTM7Interface::RunQA71Sequence(uint32_t mode, volatile uint32_t* block, uint32_t* pins, HRESULT* hr) {
  TraceMsg(true, ZONE_INFO, "TM7::SetMode - QA71\r\n");
  TraceMsg(true, ZONE_INFO, "TM7::SetMode - START POWER DOWN\r\n");
  TraceMsg(true, ZONE_INFO, "TM7::SetMode - Drop KPX_IDX_SCAN_EN\r\n");
  SetGPIO(KPX_IDX_SCAN_EN, 0);
  TraceMsg(true, ZONE_INFO, "TM7::SetMode - Result KPX_IDX_SCAN_EN:%d\r\n", static_cast<int>(GetGPIO(KPX_IDX_SCAN_EN)));
  TraceMsg(true, ZONE_INFO, "TM7::SetMode - Drop KPX_IDX_SCAN_PWR_EN\r\n");
  SetGPIO(KPX_IDX_SCAN_PWR_EN, 0);
  TraceMsg(true, ZONE_INFO, "TM7::SetMode - Result KPX_IDX_SCAN_PWR_EN:%d\r\n",
           static_cast<int>(GetGPIO(KPX_IDX_SCAN_PWR_EN)));
  TraceMsg(true, ZONE_INFO, "TM7::SetMode - END POWER DOWN\r\n");
  plat::SleepMs(QA71_POWER_DOWN_MS);
  if (mode != 0) {
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - START DOWNLOAD MODE\r\n");
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - Raise DET_IN_0, DET_IN_1, TRIG\r\n");
    SetGPIO(KPX_IDX_DET_IN_0, 1);
    SetGPIO(KPX_IDX_DET_IN_1, 1);
    SetGPIO(KPX_IDX_TRIG, 1);
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - END DOWNLOAD MODE\r\n");
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - START POWER UP\r\n");
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - Setup XLLP_GPIO_SCAN_TXD as an output\r\n");
    SetupScanTxd(block, pins);
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - Setup XLLP_GPIO_AIMER\r\n");
    SetupAimer(block, pins);
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - Drop SCAN_EN, and SCAN_PWR_EN\r\n");
    SetGPIO(KPX_IDX_SCAN_EN, 0);
    SetGPIO(KPX_IDX_SCAN_PWR_EN, 1);
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - END POWER UP. Waiting for %d msecs\r\n",
             static_cast<int>(QA71_POWER_UP_MS));
    plat::SleepMs(QA71_POWER_UP_MS);
  } else {
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - START OPERATING MODE\r\n");
    *hr = InitScannerInterface();
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - END OPERATING MODE\r\n");
  }
  plat::SleepMs(QA71_SETTLE_MS);
}

void CTM7Interface::RunQE86Sequence(uint32_t mode, volatile uint32_t* block, uint32_t* pins, HRESULT* hr) {
  TraceMsg(true, ZONE_INFO, "TM7::SetMode - QE86\r\n");
  TraceMsg(true, ZONE_INFO, "TM7::SetMode - START POWER DOWN\r\n");
  SetGPIO(KPX_IDX_SCAN_PWR_EN, 0);
  TraceMsg(true, ZONE_INFO, "TM7::SetMode - Drop SCAN_PWR_EN. result:%d\r\n",
           static_cast<int>(GetGPIO(KPX_IDX_SCAN_PWR_EN)));
  SetGPIO(KPX_IDX_SCAN_EN, 1);
  TraceMsg(true, ZONE_INFO, "TM7::SetMode - Raise SCAN_EN, result:%d\r\n", static_cast<int>(GetGPIO(KPX_IDX_SCAN_EN)));
  TraceMsg(true, ZONE_INFO, "TM7::SetMode - END POWER DOWN\r\n");
  plat::SleepMs(QE86_POWER_DOWN_MS);
  if (mode != 0) {
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - START DOWNLOAD MODE\r\n");
    SetGPIO(KPX_IDX_DET_IN_0, 1);
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - Raise DET_IN_0. result:%d\r\n",
             static_cast<int>(GetGPIO(KPX_IDX_DET_IN_0)));
    SetGPIO(KPX_IDX_DET_IN_1, 1);
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - Raise DET_IN_1. result:%d\r\n",
             static_cast<int>(GetGPIO(KPX_IDX_DET_IN_1)));
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - END DOWNLOAD MODE\r\n");
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - Set SCAN_TXD as an output\r\n");
    SetupScanTxd(block, pins);
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - Setup AIMER\r\n");
    SetupAimer(block, pins);
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - START POWER UP\r\n");
    SetGPIO(KPX_IDX_SCAN_PWR_EN, 1);
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - Raise SCAN_PWR_EN. result:%d\r\n",
             static_cast<int>(GetGPIO(KPX_IDX_SCAN_PWR_EN)));
    SetGPIO(KPX_IDX_SCAN_EN, 0);
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - Drop SCAN_EN.  result:%d\r\n", static_cast<int>(GetGPIO(KPX_IDX_SCAN_EN)));
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - Setup XLLP_GPIO_SCAN_TXD as an output\r\n");
    SetupScanTxd(block, pins);
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - END POWER UP. Waiting for %d msecs\r\n",
             static_cast<int>(QE86_POWER_UP_MS));
    plat::SleepMs(QE86_POWER_UP_MS);
  } else {
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - START OPERATING MODE\r\n");
    *hr = InitScannerInterface();
    TraceMsg(true, ZONE_INFO, "TM7::SetMode - END OPERATING MODE\r\n");
  }
}

HRESULT CTM7Interface::SetMode(uint32_t, uint32_t mode) {
  HRESULT hr = LoadPlatformDlls();
  if (hr < 0) {
    TraceMsg(true, ZONE_ERROR, "TM7::SetMode - ERROR hr:0x%x=LoadPlatformDlls()\r\n", static_cast<unsigned>(hr));
    return hr;
  }
  hr = LoadPlatformMethods();
  if (hr < 0) {
    TraceMsg(true, ZONE_ERROR, "TM7::SetMode - ERROR hr:0x%x=LoadPlatformMethods( ) win32err:0x%x\r\n",
             static_cast<unsigned>(hr), plat::LastError());
    return hr;
  }
  if (s_pGpioRegs == nullptr) s_pGpioRegs = MapGpioBlock();
  volatile uint32_t* local = MapGpioBlock();
  if (s_pGpioRegs == nullptr || local == nullptr) {
    // Without both mappings no register is written and no primitive called.
    TraceMsg(true, ZONE_ERROR, "TM7::SetMode - ERROR MmMapIoSpace( 0x%x ) yielded no address\r\n",
             static_cast<unsigned>(GPIO_BLOCK_PHYSICAL));
    hr = E_FAIL;
  } else {
    uint32_t pins[2] = {1, XLLP_GPIO_SCAN_TXD};
    int32_t type = DEVICE_TYPE_UNKNOWN;
    hr = InternalDeviceType(&type);
    if (hr >= 0 && type == DEVICE_TYPE_QA71) {
      RunQA71Sequence(mode, local, pins, &hr);
    } else if (hr >= 0 && type == DEVICE_TYPE_QE86) {
      RunQE86Sequence(mode, local, pins, &hr);
    } else {
      TraceMsg(true, ZONE_ERROR, "TM7::SetMode - Incorrect scanner type. type: %d\r\n", static_cast<int>(type));
    }
  }
  if (local != nullptr) UnmapGpioBlock(local);
  if (s_pGpioRegs != nullptr) UnmapGpioBlock(s_pGpioRegs);
  s_pGpioRegs = nullptr;
  return hr;
}
