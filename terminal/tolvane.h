// CTolvaneInterface: the adapter of Tolvane terminals, whose TM9SE engine
// (QF27, device type 48) takes a bootloader through CTM9SE before the usual
// engine upgrade. Fixed answers elsewhere, the power timeouts kept in the
// registry, port arbitration borrowed from CFerrixInterface. Private to
// terminal/.
#pragma once

#include "power_timeouts.h"
#include "terminal_interface.h"

// Where the bootloader image is named, and what the adapter accepts.
extern const wchar_t kTolvaneBootloaderKey[];    // "\\Software\\Norlith\\ADCDevices\\QF27"
extern const wchar_t kTolvaneBootloaderValue[];  // "Bootloader"
constexpr uint32_t TOLVANE_BOOTLOADER_PATH_BYTES = 520;  // 260 wide characters with the terminator
constexpr uint64_t TOLVANE_BOOTLOADER_MAX_BYTES = 30000;  // the size must be below this
constexpr uint32_t TOLVANE_BOOTLOADER_BAUD = 230400;
constexpr int32_t TOLVANE_DEVICE_TYPE = 48;

class CTolvaneInterface : public CTerminalInterface {
 public:
  CTolvaneInterface();

  HRESULT GetSerialNumber(wchar_t* buffer) override;
  HRESULT GetHardwareConfiguration(wchar_t* buffer) override;
  HRESULT SetMode(uint32_t scanner_id, uint32_t mode) override;
  HRESULT InitScannerInterface() override;
  HRESULT KeepAlive(uint32_t on) override;
  HRESULT InternalDeviceType(int32_t* type) override;
  HRESULT BootTerminal() override;
  HRESULT OpenSysio() override;
  HRESULT CloseSysio() override;
  HRESULT GetModel(wchar_t* buffer) override;
  HRESULT UpgradeScanner(const wchar_t* port) override;
  HRESULT RelinquishTransport(const wchar_t* port) override;
  HRESULT ZenraRequestVersion(char* buffer, uint32_t* length) override;
  HRESULT AcquirePortState(uint32_t* state) override;
  HRESULT ScannerPortControl(uint8_t enable) override;
  HRESULT AcquireScanTransportName(wchar_t* transport, uint32_t* size) override;
  // Reads the bootloader named by the registry, pushes it into the engine at
  // 230400 through CTM9SE, then upgrades the engine through the engine
  // catalogue (scanner phase only). The transfer's port is closed once, by
  // the transport, before the engine upgrade opens the port afresh by name
  // at the engine's rate.
  HRESULT UpgradeFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine,
                          const wchar_t* scanner_driver, const wchar_t* psoc_driver,
                          const wchar_t* psoc_image, const wchar_t* scanner_image,
                          char* psoc_version, char* scanner_version, int32_t* psoc_version_len,
                          int32_t* scanner_version_len, StatusCallback callback) override;

  // The power timeouts, in minutes (the registry holds seconds).
  HRESULT GetDeviceOff_ExtPwr(int32_t* minutes);
  HRESULT SetDeviceOff_ExtPwr(int32_t minutes);
  HRESULT GetDevOffBatt(int32_t* minutes);
  HRESULT SetDevOffBatt(int32_t minutes);

  // The auto-shutoff times KeepAlive(1) saved, for the process.
  static int32_t ACDeviceOff;
  static int32_t DCDeviceOff;
  // Forgets what the last KeepAlive(1) saved (tests: a fresh process).
  static void ResetKeepAliveForTesting();

 protected:
  plat::RootKey m_hKeyRoot;
  const wchar_t* m_szBattValueName;
  const wchar_t* m_szACValueName;
  const wchar_t* m_szTimeoutsKey;
  uint32_t m_dwReserved;  // set by the constructor, read by no operation

 private:
  // The power-timeout keeper with this class's texts and saved values.
  term::PowerTimeoutKeeper PowerTimeouts();
};
