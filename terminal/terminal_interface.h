// Flashwright terminal side: the contract every terminal adapter fulfils
// (CTerminalInterface, seventeen operations in a fixed slot order), the
// status codes, the built-in scanner's identifier and the front functions
// that reach the current adapter.
//
// Status codes follow the platform's convention: negative means failure.
// A platform error code c becomes StatusFromError(c) = 0x80070000 | (c & 0xFFFF)
// when c is positive and stays unchanged when it is 0 or negative.
#pragma once

#include <cstdint>

#include "engine_protocol.h"
#include "platform.h"

using HRESULT = plat::Status;
constexpr HRESULT S_OK = plat::kStatusOk;
constexpr HRESULT E_FAIL = plat::kStatusFail;        // 0x80004005
constexpr HRESULT E_NOTIMPL = plat::kStatusNotImpl;  // 0x80004001
// The engine's board is not in the firmware file's board table: the one
// upgrade failure a technician can mend by choosing another file.
constexpr HRESULT E_SCANNER_INVALID_BOARD = static_cast<HRESULT>(0x83F20003u);
// A platform error code (last error or a registry call's status) as a status.
constexpr HRESULT HResultFromError(int32_t code) { return plat::StatusFromError(code); }

// Port states of the data-collection service.
constexpr uint32_t PORT_STATE_DISABLED = 1;  // taken away from the service
constexpr uint32_t PORT_STATE_ENABLED = 2;   // the service uses the port
constexpr uint32_t PORT_STATE_UNKNOWN = 3;   // before the service has answered

// Device type callers preset before asking the adapter.
constexpr int32_t DEVICE_TYPE_UNKNOWN = 254;

// The twelve arguments of an upgrade, as the contract's UpgradeFirmware and
// FlashwrightFirmware take them one by one, in one struct for the project's
// own seams (the dialog's terminal front, the engine-catalogue dispatch).
// Texts are wide; an absent value is null.
struct UpgradeRequest {
  const wchar_t* port = nullptr;
  uint32_t baud = 0;
  const wchar_t* engine = nullptr;
  const wchar_t* scanner_driver = nullptr;
  const wchar_t* psoc_driver = nullptr;
  const wchar_t* psoc_image = nullptr;
  const wchar_t* scanner_image = nullptr;
  char* psoc_version = nullptr;
  char* scanner_version = nullptr;
  int32_t* psoc_version_len = nullptr;
  int32_t* scanner_version_len = nullptr;
  StatusCallback callback = nullptr;
};

// The abstract terminal adapter. The order of the virtual operations is part
// of the contract; the destructor comes last so that it takes no operation's
// slot. Wide texts are wchar_t, narrow texts char.
class CTerminalInterface {
 public:
  // Slot 0: serial number into a buffer of 256 wide characters.
  virtual HRESULT GetSerialNumber(wchar_t* buffer) = 0;
  // Slot 1: hardware configuration text into a buffer of 256 wide characters.
  virtual HRESULT GetHardwareConfiguration(wchar_t* buffer) = 0;
  // Slot 2: mode not 0 puts the engine's boot code on its port (download
  // mode), 0 returns it to normal work; scanner_id is InternalScannerId().
  virtual HRESULT SetMode(uint32_t scanner_id, uint32_t mode) = 0;
  // Slot 3: initialises the scanner interface for normal operation.
  virtual HRESULT InitScannerInterface() = 0;
  // Slot 4: 1 keeps the terminal awake, 0 restores the saved power settings.
  virtual HRESULT KeepAlive(uint32_t on) = 0;
  // Slot 5: the engine's device type code (callers preset 254).
  virtual HRESULT InternalDeviceType(int32_t* type) = 0;
  // Slot 6: warm-boots the terminal.
  virtual HRESULT BootTerminal() = 0;
  // Slots 7, 8: the platform's system I/O around an upgrade.
  virtual HRESULT OpenSysio() = 0;
  virtual HRESULT CloseSysio() = 0;
  // Slot 9: model text into a buffer of 64 wide characters.
  virtual HRESULT GetModel(wchar_t* buffer) = 0;
  // Slot 10: makes the port free for the transport.
  virtual HRESULT UpgradeScanner(const wchar_t* port) = 0;
  // Slot 11: hands the port back.
  virtual HRESULT RelinquishTransport(const wchar_t* port) = 0;
  // Slot 12: engine version text; *length in: buffer size, out: text length + 1.
  virtual HRESULT ZenraRequestVersion(char* buffer, uint32_t* length) = 0;
  // Slot 13: the data-collection service's state of the engine's port.
  virtual HRESULT AcquirePortState(uint32_t* state) = 0;
  // Slot 14: 1 gives the port to the service, 0 takes it away.
  virtual HRESULT ScannerPortControl(uint8_t enable) = 0;
  // Slot 15: the engine's port name; *size in: buffer bytes, out: bytes read.
  virtual HRESULT AcquireScanTransportName(wchar_t* transport, uint32_t* size) = 0;
  // Slot 16: runs the upgrade of the named engine.
  virtual HRESULT UpgradeFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine,
                                  const wchar_t* scanner_driver, const wchar_t* psoc_driver,
                                  const wchar_t* psoc_image, const wchar_t* scanner_image,
                                  char* psoc_version, char* scanner_version,
                                  int32_t* psoc_version_len, int32_t* scanner_version_len,
                                  StatusCallback callback) = 0;

  // Destroying an adapter releases no outside library it loaded.
  virtual ~CTerminalInterface() = default;
};

// ---------------------------------------------------------------------------
// Front

// The identifier of the built-in scanner: always 1.
uint32_t InternalScannerId();

// The current adapter (one per process), or nullptr.
CTerminalInterface* CurrentTerminalInterface();
// Chooses and creates the current adapter: a Tolvane terminal keeps its probe
// (CTolvaneInterface); otherwise the model, OS and version a CTavoInterface
// reads pick CTM40WMInterface (model "TM40" with "PocketPC" "5.01" or "WINCE"
// "5.00"), CTM7Interface (model "TM7") or CFerrixInterface, every comparison
// a case-blind prefix. An existing current adapter is kept. Returns the model
// query's status when it fails (no adapter then), else that of the OS query.
HRESULT SetupTerminalInterface();
// Destroys the current adapter; does nothing when there is none.
void ReleaseTerminalInterface();
// Makes `adapter` the current one, destroying any earlier one (tests). The
// front owns it from then on.
void InstallTerminalInterface(CTerminalInterface* adapter);
// Hands the current adapter to the caller, who owns it from then on, and
// clears the reference (tests: an adapter wrapped before it is installed again).
CTerminalInterface* TakeTerminalInterface();

// Front functions: each creates the current adapter first when there is none
// (SetupTerminalInterface) and then calls the adapter's operation of the same
// purpose with its own arguments, returning its result. With no adapter each
// traces its own error line and returns E_FAIL or the setup's status:
//   setup's status: GetSerialNumber, GetHardwareConfiguration,
//     KeepTerminalAlive, RequestScannerVersion, AcquireScanTransportName,
//     UpgradeFirmware;
//   E_FAIL: ScannerToDownloadMode, ScannerToOperatingMode,
//     InitScannerInterface, OpenSysIo, CloseSysIo, UpgradeScanner,
//     RelinquishTransport, AcquirePortState, ScannerPortControl,
//     InternalDeviceType;
//   nothing: BootTerminal.
HRESULT GetSerialNumber(wchar_t* buffer);
HRESULT GetHardwareConfiguration(wchar_t* buffer);
// SetMode(InternalScannerId(), 1).
HRESULT ScannerToDownloadMode();
// The adapter's InitScannerInterface, which returns the engine to operating mode.
HRESULT ScannerToOperatingMode();
HRESULT InitScannerInterface();
HRESULT KeepTerminalAlive(uint32_t on);
void BootTerminal();
HRESULT OpenSysIo();
HRESULT CloseSysIo();
HRESULT UpgradeScanner(const wchar_t* port);
HRESULT RelinquishTransport(const wchar_t* port);
// The adapter's ZenraRequestVersion.
HRESULT RequestScannerVersion(char* buffer, uint32_t* length);
HRESULT AcquirePortState(uint32_t* state);
HRESULT ScannerPortControl(uint8_t enable);
HRESULT AcquireScanTransportName(wchar_t* transport, uint32_t* size);
HRESULT UpgradeFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine, const wchar_t* scanner_driver,
                        const wchar_t* psoc_driver, const wchar_t* psoc_image, const wchar_t* scanner_image,
                        char* psoc_version, char* scanner_version, int32_t* psoc_version_len,
                        int32_t* scanner_version_len, StatusCallback callback);

// One whole upgrade of the built-in engine: keep-alive on, scanner interface
// initialised, system I/O opened, the port taken from the data-collection
// service, download mode, the adapter's UpgradeFirmware (scanner phase only:
// the co-processor arguments are accepted and not used), the port given back,
// operating mode, system I/O closed, keep-alive restored. A failed step skips
// the later ones, but keep-alive is always restored and system I/O closed once
// it was opened.
// Returns: E_FAIL for a null port (nothing done); the failing step's status
// for the scanner interface, system I/O and port steps; the system I/O's
// status when the scanner driver or image is null (nothing upgraded);
// E_SCANNER_INVALID_BOARD when the engine's board is not in the image's board
// table; E_FAIL for any other failure of the upgrade; else S_OK.
HRESULT FlashwrightFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine, const wchar_t* scanner_driver,
                            const wchar_t* psoc_driver, const wchar_t* psoc_image, const wchar_t* scanner_image,
                            char* psoc_version, char* scanner_version, int32_t* psoc_version_len,
                            int32_t* scanner_version_len, StatusCallback callback);

// The front function: the current adapter's device type (an adapter is
// created first when there is none). No adapter: traces
// "\r\nInternalDeviceType - ERROR Terminal interface: 0x%x invalid\r\n" and
// returns E_FAIL.
HRESULT InternalDeviceType(int32_t* type);

// The engine name for the current adapter's device type, from the engine
// catalogue. *size in: capacity of sScanType in wide characters; out: the
// name's length (0 when no row fits). E_FAIL when the device type cannot be
// read, sScanType is null, no row fits or the buffer is too small.
HRESULT DetermineScannerType(int32_t* type, wchar_t* sScanType, uint32_t* size);
