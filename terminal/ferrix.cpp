// CFerrixInterface: port arbitration with the data-collection service and the
// platform-abstraction library's operations.
#include "ferrix.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "terminal_internal.h"
#include "trace_log.h"

const wchar_t kAdcConnectionProgId[] = L"Norlith.ADCConnection";

CFerrixInterface::CFerrixInterface() : m_progId(kAdcConnectionProgId) {}

HRESULT CFerrixInterface::GetSerialNumber(wchar_t* buffer) { return pal::GetSerialNumber(buffer); }
HRESULT CFerrixInterface::GetHardwareConfiguration(wchar_t* buffer) { return pal::GetHardwareConfiguration(buffer); }
HRESULT CFerrixInterface::SetMode(uint32_t, uint32_t mode) { return pal::KpxSetMode(mode); }
HRESULT CFerrixInterface::InitScannerInterface() { return pal::InternalScannerInterfaceInit(); }
HRESULT CFerrixInterface::KeepAlive(uint32_t on) { return pal::KpxKeepAlive(on); }
HRESULT CFerrixInterface::InternalDeviceType(int32_t* type) { return pal::InternalDeviceType(type); }
HRESULT CFerrixInterface::BootTerminal() { return pal::BootTerminal(48); }
HRESULT CFerrixInterface::OpenSysio() { return pal::SysioOpen(); }
HRESULT CFerrixInterface::CloseSysio() { return pal::SysioClose(); }
HRESULT CFerrixInterface::GetModel(wchar_t* buffer) { return pal::GetModel(buffer); }

HRESULT CFerrixInterface::UpgradeFirmware(const wchar_t*, uint32_t, const wchar_t*, const wchar_t*,
                                          const wchar_t*, const wchar_t*, const wchar_t*, char*, char*,
                                          int32_t*, int32_t*, StatusCallback) {
  TraceMsg(true, ZONE_ERROR, "CFerrixInterface::UpgradeFirmware - ERROR upgrade not supported on this terminal\r\n");
  // The families whose adapters carry an upgrade out (a Tavo terminal is
  // served by this adapter).
  upgrade_failure_note("this terminal's adapter cannot upgrade an engine: Flashwright upgrades the engines of TM7, "
                       "TM40 and Tolvane terminals only; the engine's flash was not touched");
  return E_NOTIMPL;
}

// --- port arbitration ------------------------------------------------------

namespace {

// Releases an object reference on every path.
template <class T>
class ObjectRef {
 public:
  ObjectRef() = default;
  ~ObjectRef() {
    if (p_ != nullptr) p_->Release();
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Set while this process holds the port the service left at its request
// (UpgradeScanner took it away): only then does RelinquishTransport ask the
// service to take a free port back. One per process, as the service's port
// is; the Tolvane adapter's temporary objects share it.
bool g_portTakenFromService = false;
// Whether the last ScannerPortControl changed the port's state (a
// SetPortState call the service accepted); a service that reported the
// wanted state already was not asked anything.
bool g_portStateChanged = false;

}  // namespace

HRESULT CFerrixInterface::AcquireAdcConnection(plat::IAdcConnection** connection, plat::Guid* clsid) {
  if (*connection != nullptr) return S_OK;
  plat::EnterObjectRuntime();
  // An unregistered ProgID leaves the class id empty; the creation then fails.
  (void)plat::ClassIdFromProgId(m_progId, clsid);
  void* object = nullptr;
  plat::Status status = E_FAIL;
  if (!plat::CreateInProcObject(*clsid, plat::kIidAdcConnection, &object, &status)) return E_FAIL;
  *connection = static_cast<plat::IAdcConnection*>(object);
  return status;
}

HRESULT CFerrixInterface::UpgradeScanner(const wchar_t* port) {
  HRESULT status = S_OK;
  g_portTakenFromService = false;
  {
    plat::UniqueHandle handle(plat::OpenSerialPort(port));
    if (handle.valid()) {
      handle.reset();
      TraceMsg(true, ZONE_INFO, "UpgradeScanner - Closing port: %ls\r\n", port);
      return S_OK;
    }
  }
  ObjectRef<plat::IAdcConnection> connection;
  plat::Guid clsid{};
  if (AcquireAdcConnection(connection.out(), &clsid) >= 0 && connection) {
    TraceMsg(true, ZONE_INFO, "UpgradeScanner - Ferrix running.  Disable port\r\n");
    status = ScannerPortControl(0);
    // Taken by this run only when this run made the service leave it.
    g_portTakenFromService = status >= 0 && g_portStateChanged;
    if (status < 0) {
      char text[64];
      std::snprintf(text, sizeof(text), "Failed to disable port: %d", static_cast<int>(InternalScannerId()));
      term::RecordError(text);
    }
  } else {
    status = E_FAIL;
    term::RecordError("Failed to acquire ADCConnection");
  }
  return status;
}

HRESULT CFerrixInterface::RelinquishTransport(const wchar_t* port) {
  HRESULT status = S_OK;
  ObjectRef<plat::IAdcConnection> connection;
  plat::Guid clsid{};
  const bool taken_by_us = g_portTakenFromService;
  g_portTakenFromService = false;
  {
    plat::UniqueHandle handle(plat::OpenSerialPort(port));
    if (handle.valid()) {
      TraceMsg(true, ZONE_INFO, "RelinquishTransport - Closing port: %ls\r\n", port);
      handle.reset();
      // The port is free, but the service may have left it for this upgrade
      // (state 1) and the transport has closed it since: hand it back, or the
      // terminal has no scanner until it restarts. A port the service had
      // left before this process took anything (disabled by its owner), a
      // service that still uses the port, or no service at all, is left alone.
      uint32_t state = PORT_STATE_UNKNOWN;
      if (taken_by_us && AcquireAdcConnection(connection.out(), &clsid) >= 0 && connection &&
          connection->GetPortState(InternalScannerId(), &state) >= 0 && state == PORT_STATE_DISABLED) {
        TraceMsg(true, ZONE_INFO, "RelinquishTransport - Port left by Ferrix.  Enable port\r\n");
        status = ScannerPortControl(1);
      }
      return status;
    }
  }
  if (AcquireAdcConnection(connection.out(), &clsid) >= 0 && connection) {
    TraceMsg(true, ZONE_INFO, "RelinquishTransport - Ferrix running.  Enable port\r\n");
    return ScannerPortControl(1);
  }
  TraceMsg(true, ZONE_ERROR, "RelinquishTransport - Failed to acquire ADCConnection\r\n");
  return E_FAIL;
}

HRESULT CFerrixInterface::ScannerPortControl(uint8_t enable) {
  HRESULT status = S_OK;
  const uint32_t port_id = InternalScannerId();
  uint32_t wanted = PORT_STATE_DISABLED;
  if (enable == 1) {
    TraceMsg(true, ZONE_INFO, "ScannerPortControl - Enabling scanner port 0x%x\r\n", port_id);
    wanted = PORT_STATE_ENABLED;
  }
  g_portStateChanged = false;
  ObjectRef<plat::IAdcConnection> connection;
  plat::Guid clsid{};
  status = AcquireAdcConnection(connection.out(), &clsid);
  if (status < 0 || !connection) return status < 0 ? status : E_FAIL;

  uint32_t state = PORT_STATE_UNKNOWN;
  const HRESULT query = connection->GetPortState(port_id, &state);
  if (query < 0) {
    status = E_FAIL;
    TraceMsg(true, ZONE_ERROR, "ScannerPortControl - GetPortState failure. portid: 0x%x, hr: 0x%x\r\n", port_id,
             static_cast<unsigned>(E_FAIL));
    return status;
  }
  if (state == wanted) return query;

  status = connection->SetPortState(port_id, wanted);
  g_portStateChanged = status >= 0;
  if (status < 0) {
    status = E_FAIL;
    char text[96];
    std::snprintf(text, sizeof(text), "ERROR SetPortState. portid: 0x%x, hr: 0x%x", port_id,
                  static_cast<unsigned>(E_FAIL));
    term::RecordError(text);
  }
  return status;
}

HRESULT CFerrixInterface::AcquirePortState(uint32_t* state) {
  ObjectRef<plat::IAdcConnection> connection;
  plat::Guid clsid{};
  const HRESULT status = AcquireAdcConnection(connection.out(), &clsid);
  if (status < 0 || !connection) return status < 0 ? status : E_FAIL;
  if (state == nullptr) return E_FAIL;
  const HRESULT hr = connection->GetPortState(InternalScannerId(), state);
  if (hr < 0) TraceMsg(true, ZONE_ERROR, "AcquirePortState - ERROR 0x%x=GetPortState()\r\n", static_cast<unsigned>(hr));
  return hr;
}

HRESULT CFerrixInterface::AcquireScanTransportName(wchar_t* transport, uint32_t* size) {
  wchar_t engine[128] = {};
  wchar_t key[256] = {};
  int32_t type = DEVICE_TYPE_UNKNOWN;
  uint32_t capacity = sizeof(engine) / sizeof(engine[0]);
  HRESULT status = DetermineScannerType(&type, engine, &capacity);
  if (status < 0) return status;
  std::swprintf(key, sizeof(key) / sizeof(key[0]), L"Software\\Norlith\\ADCPorts\\%d\\Devices",
                static_cast<int>(InternalScannerId()));
  TraceMsg(true, ZONE_INFO, "AcquireScanTransportName - Reading transport name from: %ls\\%ls\r\n", key, engine);
  status = ReadTransportFromReg(plat::RootKey::kLocalMachine, key, engine, transport, size);
  TraceMsg(true, ZONE_INFO, "AcquireScanTransportName - Transport: %ls\r\n", transport != nullptr ? transport : L"");
  return status;
}

HRESULT CFerrixInterface::ReadTransportFromReg(plat::RootKey root, const wchar_t* key, const wchar_t* value,
                                               wchar_t* out, uint32_t* size) {
  plat::Handle handle = plat::kNoHandle;
  if (!plat::RegistryOpenKey(root, key, false, &handle)) {
    TraceMsg(true, ZONE_ERROR, "ReadTransportFromReg - ERROR opening %s\r\n", plat::Narrow(key).c_str());
    return E_FAIL;
  }
  plat::UniqueHandle owner(handle);
  constexpr size_t kLocalChars = 260;
  wchar_t local[kLocalChars] = {};
  HRESULT result = E_FAIL;
  if (out != nullptr && size != nullptr) {
    // Never offer more than the local buffer holds, whatever the caller says.
    const uint32_t offered = *size;
    uint32_t bytes = offered < sizeof(local) ? offered : static_cast<uint32_t>(sizeof(local));
    uint32_t type = plat::kRegNone;
    if (plat::RegistryQueryValue(handle, value, &type, local, &bytes) &&
        (type == plat::kRegString || type == plat::kRegExpandString)) {
      *size = bytes;
      // The text, cut to what the caller's buffer holds, always terminated.
      const size_t out_chars = offered / sizeof(wchar_t);
      if (out_chars > 0) {
        // A value that fills the local buffer need not end in a terminator:
        // the text ends at the bytes the query returned.
        const size_t local_chars = bytes / sizeof(wchar_t);
        size_t n = wcsnlen(local, local_chars < kLocalChars ? local_chars : kLocalChars);
        if (n >= out_chars) n = out_chars - 1;
        std::wmemcpy(out, local, n);
        out[n] = L'\0';
      }
      result = S_OK;
    }
  }
  if (result != S_OK) {
    if (size != nullptr) *size = 0;
    TraceMsg(true, ZONE_ERROR, "ReadTransportFromReg - ERROR reading %s\\%s\r\n", plat::Narrow(key).c_str(),
             plat::Narrow(value != nullptr ? value : L"").c_str());
  }
  return result;
}

namespace term {
void ResetPortArbitrationForTesting() { g_portTakenFromService = false; }
}  // namespace term

HRESULT CFerrixInterface::ZenraRequestVersion(char* buffer, uint32_t* length) {
  return ZenraRequestVersion(InternalScannerId(), buffer, length);
}

HRESULT CFerrixInterface::ZenraRequestVersion(uint32_t port_id, char* buffer, uint32_t* length) {
  if (buffer == nullptr || length == nullptr || *length == 0) {
    TraceMsg(true, ZONE_SUCCESS, "CTavoInterface::ZenraRequestVersion - Input invalid\r\n");
    return E_FAIL;
  }
  plat::EnterObjectRuntime();
  HRESULT result = E_FAIL;
  {
    plat::Guid clsid{};
    (void)plat::ClassIdFromProgId(m_progId, &clsid);
    ObjectRef<plat::IAdcConnection> connection;
    ObjectRef<plat::IZenraCommand> command;
    void* object = nullptr;
    if (plat::CreateInProcObject(clsid, plat::kIidAdcConnection, &object)) {
      *connection.out() = static_cast<plat::IAdcConnection*>(object);
      void* device = nullptr;
      if (connection->GetDeviceInterface(plat::kIidZenraCommand, port_id, L"any", 3, &device) >= 0) {
        *command.out() = static_cast<plat::IZenraCommand*>(device);
      }
    }
    static const uint8_t kVersionCommand[2] = {0x30, 0xC0};
    constexpr uint32_t kReplyHeader = 4;
    uint32_t reply_length = 0;
    HRESULT hr = E_FAIL;
    if (command) {
      hr = command->SendCommand(kVersionCommand, sizeof(kVersionCommand), reinterpret_cast<uint8_t*>(buffer), *length,
                                &reply_length);
    }
    // The text ends at the reply's end or at the buffer's last byte. A reply
    // that does not even hold its four-byte header is a failed request.
    const uint32_t end = reply_length < *length - 1 ? reply_length : *length - 1;
    if (hr >= 0 && reply_length > 0 && end >= kReplyHeader) {
      const uint32_t n = end - kReplyHeader;
      std::memmove(buffer, buffer + kReplyHeader, n);
      buffer[n] = '\0';
      *length = n + 1;
      TraceMsg(true, ZONE_SUCCESS, "CTavoInterface::ZenraRequestVersion - scanner ver: %s\r\n", buffer);
      result = hr;
    } else {
      TraceMsg(true, ZONE_SUCCESS, "CTavoInterface::ZenraRequestVersion - Error acquiring version.  hr:0x%x\r\n",
               static_cast<unsigned>(E_FAIL));
    }
  }
  plat::LeaveObjectRuntime();
  return result;
}
