// CTM40WMInterface: the TM40 adapter. The engine's download straps are port-0
// bits of a PCA9535 I/O expander, reached with the trigger/aimer, scan flash
// and illumination controls through tessaro.dll. Only the QA71 is supported
// in download mode. Private to terminal/.
#pragma once

#include "tavo.h"

class CTM40WMInterface : public CTavoInterface {
 public:
  CTM40WMInterface();

  // mode not 0: download mode (S_OK, whatever the controls answer); 0: the
  // result of InitScannerInterface. S_OK with nothing changed for an engine
  // other than the QA71; the query's failure; the HRESULT of a failed library
  // load; E_FAIL when a required entry point is missing (both modes).
  HRESULT SetMode(uint32_t scanner_id, uint32_t mode) override;
  // Issues the warm-boot control (WarmBootTerminal); 0 whatever happens.
  HRESULT BootTerminal() override;
  // DispatchEngineUpgrade with port handle 0.
  HRESULT UpgradeFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine,
                          const wchar_t* scanner_driver, const wchar_t* psoc_driver,
                          const wchar_t* psoc_image, const wchar_t* scanner_image,
                          char* psoc_version, char* scanner_version, int32_t* psoc_version_len,
                          int32_t* scanner_version_len, StatusCallback callback) override;

  // Forgets the entry points (tests: a fresh process).
  static void ResetForTesting();
};
