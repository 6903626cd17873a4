// CTM9SE: puts the TM9SE engine of a Tolvane terminal into its upgrade mode
// through the OEM scanner driver Quillon.dll, synchronises the engine's baud
// detection and sends it a bootloader one byte at a time while a monitor
// thread follows the CTS line. It writes no trace itself: texts, progress and
// CTS reports go to an optional observer. Private to terminal/.
#pragma once

#include <cstdint>

#include "platform.h"
#include "terminal_internal.h"

// What the loader reports to its observer (OnLoaderEvent's kind).
constexpr uint32_t LOADER_EVENT_TEXT = 0;       // value: const wchar_t*, valid during the call
constexpr uint32_t LOADER_EVENT_BYTES = 1;      // value: image bytes written so far
constexpr uint32_t LOADER_EVENT_CTS_WAITS = 2;  // value: CTS polls that found CTS not asserted

class ILoaderObserver {
 public:
  // Called synchronously on the thread that runs the loader operation.
  virtual void OnLoaderEvent(uint32_t kind, uintptr_t value) = 0;

 protected:
  ~ILoaderObserver() = default;
};

// The handshake: the terminal sends BAUD_DETECT; the engine answers with four
// bytes, BF xx xx 00, once its baud-rate detection has locked.
constexpr uint8_t BAUD_DETECT = 0x40;
constexpr uint8_t BAUD_RATE_DETECTED_FIRST = 0xBF;
constexpr uint8_t BAUD_RATE_DETECTED_LAST = 0x00;
constexpr uint32_t BAUD_RATE_DETECTED_LEN = 4;
constexpr int TM9SE_HANDSHAKE_TRIES = 3;
// Serial timeouts while the bootloader goes out: per byte requested, plus a constant.
constexpr uint32_t TM9SE_MS_PER_BYTE = 2;
constexpr uint32_t TM9SE_TIMEOUT_CONSTANT_MS = 1000;
// Settle time after each half of the power sequence.
constexpr uint32_t TM9SE_POWER_SETTLE_MS = 300;
// How long a re-Attach and the destructor wait for the monitor thread.
constexpr uint32_t TM9SE_REATTACH_WAIT_MS = 1000;
constexpr uint32_t TM9SE_DESTROY_WAIT_MS = 10000;
// The mode that SCANSetMode selects for the engine's upgrade mode.
constexpr uint32_t TM9SE_UPGRADE_MODE = 1;

class CTM9SE {
 public:
  CTM9SE();
  // Releases Quillon.dll when this was the last object (the opened flag keeps
  // its value), closes the port it still owns (which ends the monitor), waits
  // up to TM9SE_DESTROY_WAIT_MS for the monitor and closes the CTS event.
  ~CTM9SE();
  CTM9SE(const CTM9SE&) = delete;
  CTM9SE& operator=(const CTM9SE&) = delete;

  // Loads Quillon.dll on first need, takes the open port (closing one taken
  // before) and starts the CTS monitor. 1, or 0 when the library does not
  // load or the monitor does not start (the port is taken all the same).
  int Attach(ILoaderObserver* observer, plat::Handle port);
  // Hands the port back to whoever opened it, without closing it: the object
  // no longer closes it. The monitor goes on until the port is closed.
  // Returns the port (kInvalidHandle when none was attached).
  plat::Handle ReleasePort();
  // Puts the engine into upgrade mode and writes the image, one byte per
  // write; 1 if the engine answered the handshake and every byte was written.
  int SendBootLoader(const uint8_t* image, uint32_t length);
  // The OEM scanner sequence and the baud-detection handshake; 1 if the
  // engine answered it.
  int EnterUpgradeMode();

  // Quillon.dll's entry points: the entry's status, or -1 when it is missing.
  int32_t SCANOpen();
  int32_t SCANClose();
  int32_t SCANGetMode(uint32_t value);
  int32_t SCANGetTrigger(uint32_t value);
  int32_t SCANGetPower(uint32_t value);
  int32_t SCANGetPowerEnable(uint32_t value);
  int32_t SCANSetMode(uint32_t mode);
  int32_t SCANSetPower(uint32_t on);
  int32_t SCANSetPowerEnable(uint32_t on);
  int32_t SCANSetTrigger(uint32_t value);

  // Class state, for tests: live objects and whether SCANOpen succeeded last.
  static int InstanceCount();
  static bool OpenedFlag();
  static void ResetOpenedFlagForTesting();

 private:
  using ScanCall = int32_t (*)();
  using ScanCallWithValue = int32_t (*)(uint32_t);

  static uint32_t CtsMonitor(void* self);
  void Report(const wchar_t* format, ...);
  void Notify(uint32_t kind, uintptr_t value);
  int32_t CallEntry(ScanCall entry, const char* name, const wchar_t* failure_format);
  int32_t CallEntry(ScanCallWithValue entry, const char* name, const wchar_t* failure_format, uint32_t value);
  // Ends the monitor after its port was closed, waiting at most wait_ms.
  void EndMonitor(uint32_t wait_ms);

  ILoaderObserver* m_observer = nullptr;
  plat::Handle m_hPort = plat::kInvalidHandle;
  plat::Handle m_hCtsEvent = plat::kNoHandle;
  plat::Handle m_hMonitor = plat::kNoHandle;
  // The port the monitor watches, set before the monitor starts and never
  // while it runs (ReleasePort hands m_hPort on without touching it).
  plat::Handle m_hMonitoredPort = plat::kInvalidHandle;

  static int s_instances;
  static plat::ModuleHandle s_hQuillon;
  static bool s_opened;
  static ScanCall m_pfnSCANOpen;
  static ScanCall m_pfnSCANClose;
  static ScanCallWithValue m_pfnSCANGetMode;
  static ScanCallWithValue m_pfnSCANGetTrigger;
  static ScanCallWithValue m_pfnSCANGetPower;
  static ScanCallWithValue m_pfnSCANGetPowerEnable;
  static ScanCallWithValue m_pfnSCANSetMode;
  static ScanCallWithValue m_pfnSCANSetPower;
  static ScanCallWithValue m_pfnSCANSetPowerEnable;
  static ScanCallWithValue m_pfnSCANSetTrigger;
  // The table that binds them (and empties them with the library's release).
  static constexpr size_t kScanEntryPointCount = 10;
  static const term::ExportEntry kScanEntryPoints[kScanEntryPointCount];
};
