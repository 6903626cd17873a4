// CTavoInterface: the adapter for terminals on the Tavo platform and the base
// of the TM7 and TM40 adapters: HAL parameter reads, the power timeouts in
// the registry, the platform library's system I/O, and the engine-catalogue
// dispatch (DispatchEngineUpgrade). Private to terminal/.
#pragma once

#include "ferrix.h"
#include "power_timeouts.h"

class CTavoInterface : public CFerrixInterface {
 public:
  CTavoInterface();

  // Platform-abstraction library's serial number query.
  HRESULT GetSerialNumber(wchar_t* buffer) override;
  // HAL parameter 10, widened; fills 2 x (bytes returned) characters, so the
  // buffer holds at least 128. E_FAIL when the HAL refuses.
  HRESULT GetHardwareConfiguration(wchar_t* buffer) override;
  // 1: saves both auto-shutoff times and disables them; 0: restores what the
  // matching KeepAlive(1) saved (term::PowerTimeoutKeeper). Always S_OK.
  HRESULT KeepAlive(uint32_t on) override;
  // HAL parameter 26, low 7 bits, through the device-code table (254 for a
  // code it lacks). E_FAIL when the HAL refuses (*type untouched).
  HRESULT InternalDeviceType(int32_t* type) override;
  // Open_HCR0 / Close_HCR0 of tessaro.dll. The HRESULT of a failed library
  // load or a missing entry point; a system-I/O call that reports failure is
  // traced and does not change the result.
  HRESULT OpenSysio() override;
  HRESULT CloseSysio() override;
  // The first five characters of the hardware configuration. E_FAIL for a
  // null buffer or an empty configuration.
  HRESULT GetModel(wchar_t* buffer) override;
  // Does nothing and answers S_OK (this class upgrades nothing by itself).
  HRESULT UpgradeFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine,
                          const wchar_t* scanner_driver, const wchar_t* psoc_driver,
                          const wchar_t* psoc_image, const wchar_t* scanner_image,
                          char* psoc_version, char* scanner_version, int32_t* psoc_version_len,
                          int32_t* scanner_version_len, StatusCallback callback) override;

  // Loads tessaro.dll, then ceddk.dll, when not loaded yet. S_OK or the
  // HRESULT of the failed load.
  HRESULT LoadPlatformDlls();
  // Power timeouts in minutes (the registry holds seconds).
  HRESULT GetDeviceOff_ExtPwr(int32_t* minutes);  // S_OK or E_FAIL
  HRESULT SetDeviceOff_ExtPwr(int32_t minutes);   // S_OK or the registry HRESULT
  HRESULT GetDevOffBatt(int32_t* minutes);        // S_OK or the registry HRESULT
  HRESULT SetDevOffBatt(int32_t minutes);         // S_OK or the registry HRESULT
  // OS name ("PocketPC" as the platform reads it, or "WINCE") and version
  // ("%d.%02d"); either buffer may be null. E_FAIL, nothing written, when the
  // version record cannot be read or the OS is not the handheld's.
  HRESULT GetOSInfo(wchar_t* os, wchar_t* version);
  // term::DispatchOverTable over ScannerTypeTable.
  HRESULT DispatchEngineUpgrade(const wchar_t* port, uint32_t baud, const wchar_t* engine,
                                const wchar_t* scanner_driver, const wchar_t* psoc_driver,
                                const wchar_t* psoc_image, const wchar_t* scanner_image,
                                char* psoc_version, char* scanner_version, int32_t* psoc_version_len,
                                int32_t* scanner_version_len, StatusCallback callback,
                                plat::Handle port_handle);

  // The auto-shutoff times KeepAlive(1) saved (minutes), shared by every
  // object of the family.
  static int32_t ACDeviceOff;
  static int32_t DCDeviceOff;

 protected:
  plat::ModuleHandle m_hTessaro = nullptr;
  plat::ModuleHandle m_hCeddk = nullptr;
  plat::RootKey m_hRegRoot = plat::RootKey::kLocalMachine;
  const wchar_t* m_sBattValue;
  const wchar_t* m_sExtPwrValue;
  const wchar_t* m_sTimeoutsKey;

 private:
  // The family's power-timeout keeper, at this object's registry place.
  term::PowerTimeoutKeeper PowerTimeouts();
  HRESULT CallSysio(const char* export_name, const char* failure_format);
};

namespace term {

// Forgets what the last KeepAlive(1) saved (tests: a fresh process).
void ResetKeepAliveForTesting();

}  // namespace term
