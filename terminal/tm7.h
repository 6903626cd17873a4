// CTM7Interface: the TM7 adapter. The engine's supply, enable, strap and
// trigger lines are processor GPIO lines: SetMode drives them, partly by
// writing the GPIO registers, partly through the XLLP primitives of
// tessaro.dll, in the QA71's or the QE86's timed sequence. Private to
// terminal/.
#pragma once

#include "tavo.h"

class CTM7Interface : public CTavoInterface {
 public:
  CTM7Interface();

  // mode not 0: download mode; 0: operating mode (then the result of
  // InitScannerInterface). The device-type query's result otherwise; the
  // HRESULT of a failed library load or entry-point look-up (no line
  // touched); E_FAIL when the GPIO block cannot be mapped (no line touched).
  HRESULT SetMode(uint32_t scanner_id, uint32_t mode) override;
  // Issues the warm-boot control (WarmBootTerminal); 0 whatever happens.
  HRESULT BootTerminal() override;
  // DispatchEngineUpgrade with port handle 0.
  HRESULT UpgradeFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine,
                          const wchar_t* scanner_driver, const wchar_t* psoc_driver,
                          const wchar_t* psoc_image, const wchar_t* scanner_image,
                          char* psoc_version, char* scanner_version, int32_t* psoc_version_len,
                          int32_t* scanner_version_len, StatusCallback callback) override;

  // Drives a line (index 0..4) high (level not 0) or low, through the shared
  // mapping; without it, traces the invalid-register line and does nothing.
  void SetGPIO(int32_t index, int32_t level);
  // 1 if the line reads high, 0 if low; 1 without the shared mapping.
  int32_t GetGPIO(int32_t index);
  // Resolves every empty entry point. S_OK, or the HRESULT of the platform
  // error of the first one missing (those found before stay).
  HRESULT LoadPlatformMethods();

  // Line indexes of the GPIO line table.
  const int32_t KPX_IDX_SCAN_PWR_EN = 0;
  const int32_t KPX_IDX_SCAN_EN = 1;
  const int32_t KPX_IDX_DET_IN_0 = 2;
  const int32_t KPX_IDX_DET_IN_1 = 3;
  const int32_t KPX_IDX_TRIG = 4;

  // True while SetMode holds the shared mapping.
  static bool SharedMappingPresent();
  // Forgets the entry points (tests: a fresh process).
  static void ResetForTesting();

 private:
  void RunQA71Sequence(uint32_t mode, volatile uint32_t* block, uint32_t* pins, HRESULT* hr);
  void RunQE86Sequence(uint32_t mode, volatile uint32_t* block, uint32_t* pins, HRESULT* hr);
  void SetupScanTxd(volatile uint32_t* block, uint32_t* pins);
  void SetupAimer(volatile uint32_t* block, uint32_t* pins);
};

// One row of the GPIO line table: byte offsets of the line's level, set and
// clear registers in the GPIO block, and its bit in them.
struct GpioLine {
  uint32_t level_reg;
  uint32_t set_reg;
  uint32_t clear_reg;
  uint32_t bit;
};
extern const GpioLine GpioLineTable[5];
