// The handheld's small object runtime as the program uses it: per-thread
// entry, a class id looked up from a ProgID in the registry, and in-process
// creation from a library in the device root through its factory export.
// Also the interfaces of the data-collection service's connection object,
// whose method order is fixed so that a stand-in library built against this
// header stays compatible. Included by platform.h; include platform.h.
#pragma once

#include <cstdint>

namespace plat {

// ---------------------------------------------------------------------------
// Status codes of objects and of the terminal side: negative means failure.

using Status = int32_t;
constexpr Status kStatusOk = 0;
constexpr Status kStatusFail = static_cast<Status>(0x80004005u);
constexpr Status kStatusNotImpl = static_cast<Status>(0x80004001u);
constexpr Status kStatusNoInterface = static_cast<Status>(0x80004002u);
// A platform error code as a status: 0x80070000 | (code & 0xFFFF) when the
// code is positive; 0 (and a negative value) unchanged.
constexpr Status StatusFromError(int32_t code) {
  return code > 0 ? static_cast<Status>(0x80070000u | (static_cast<uint32_t>(code) & 0xFFFFu)) : code;
}
constexpr bool Failed(Status status) { return status < 0; }

// ---------------------------------------------------------------------------
// Class and interface identifiers.

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
inline bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}
// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces required, hex
// digits of either case). False on anything else.
bool ParseGuid(const wchar_t* text, Guid* out);

// The base of every object interface: slots 0 to 2.
class IObject {
 public:
  virtual Status QueryInterface(const Guid& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IObject() = default;
};

// The factory export every in-process object library provides:
//   extern "C" plat::Status FwCreateObject(const plat::Guid* clsid,
//                                          const plat::Guid* iid, void** object);
// It returns a new reference in *object, or a failure status.
using ObjectFactory = Status (*)(const Guid* clsid, const Guid* iid, void** object);
constexpr char kObjectFactoryExport[] = "FwCreateObject";

// ---------------------------------------------------------------------------
// The runtime. Registry layout (HKEY_CLASSES_ROOT):
//   <ProgID>\CLSID                   default value: "{class id}"
//   CLSID\{class id}\InprocServer32  default value: the library (a bare name
//                                    searched in \Windows, or a device path)

// Enters the runtime on the calling thread (may nest; each entry needs a
// Leave). Always succeeds here.
bool EnterObjectRuntime();
// Leaves it; false with kErrNotInitialized when the thread has not entered.
bool LeaveObjectRuntime();
// Looks up a ProgID's class id. Fails with kErrNotFound when the ProgID is not
// registered, kErrBadFormat when its class id text does not parse, or the
// registry's own error.
bool ClassIdFromProgId(const wchar_t* prog_id, Guid* clsid);
// Creates an object in-process: finds the class's library in the registry,
// loads it (kept loaded for the process), calls its factory export. Fails
// with kErrNotInitialized when the thread has not entered the runtime,
// kErrNotFound when the class is not registered, its library or its factory
// export is missing (the library's load error otherwise), and
// kErrIo when the factory refuses (*status then holds the factory's status).
bool CreateInProcObject(const Guid& clsid, const Guid& iid, void** object, Status* status = nullptr);

// ---------------------------------------------------------------------------
// The data-collection service's connection object (ProgID
// "Norlith.ADCConnection") and its command interface, slot by slot. Unused
// slots are reserved and answer kStatusNotImpl.

#define FW_RESERVED_SLOT(n) \
  virtual Status ReservedSlot##n() { return kStatusNotImpl; }

// {6E6F726C-6164-4300-8000-000000000001}
constexpr Guid kIidAdcConnection = {0x6E6F726C, 0x6164, 0x4300, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
// {6E6F726C-6164-4300-8000-000000000002}
constexpr Guid kIidZenraCommand = {0x6E6F726C, 0x6164, 0x4300, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};

class IAdcConnection : public IObject {
 public:
  FW_RESERVED_SLOT(3)
  FW_RESERVED_SLOT(4)
  FW_RESERVED_SLOT(5)
  FW_RESERVED_SLOT(6)
  // Slot 7: the service's state of a port (1 taken away, 2 in use).
  virtual Status GetPortState(uint32_t port_id, uint32_t* state) = 0;
  // Slot 8: asks the service to leave (1) or use (2) a port.
  virtual Status SetPortState(uint32_t port_id, uint32_t state) = 0;
  FW_RESERVED_SLOT(9)
  FW_RESERVED_SLOT(10)
  FW_RESERVED_SLOT(11)
  FW_RESERVED_SLOT(12)
  FW_RESERVED_SLOT(13)
  FW_RESERVED_SLOT(14)
  FW_RESERVED_SLOT(15)
  // Slot 16: the command interface of a port.
  virtual Status GetDeviceInterface(const Guid& iid, uint32_t port_id, const wchar_t* device,
                                    uint32_t flags, void** object) = 0;

 protected:
  ~IAdcConnection() = default;
};

class IZenraCommand : public IObject {
 public:
  FW_RESERVED_SLOT(3) FW_RESERVED_SLOT(4) FW_RESERVED_SLOT(5) FW_RESERVED_SLOT(6)
  FW_RESERVED_SLOT(7) FW_RESERVED_SLOT(8) FW_RESERVED_SLOT(9) FW_RESERVED_SLOT(10)
  FW_RESERVED_SLOT(11) FW_RESERVED_SLOT(12) FW_RESERVED_SLOT(13) FW_RESERVED_SLOT(14)
  FW_RESERVED_SLOT(15) FW_RESERVED_SLOT(16) FW_RESERVED_SLOT(17) FW_RESERVED_SLOT(18)
  FW_RESERVED_SLOT(19) FW_RESERVED_SLOT(20) FW_RESERVED_SLOT(21) FW_RESERVED_SLOT(22)
  FW_RESERVED_SLOT(23) FW_RESERVED_SLOT(24) FW_RESERVED_SLOT(25) FW_RESERVED_SLOT(26)
  FW_RESERVED_SLOT(27) FW_RESERVED_SLOT(28) FW_RESERVED_SLOT(29) FW_RESERVED_SLOT(30)
  FW_RESERVED_SLOT(31) FW_RESERVED_SLOT(32) FW_RESERVED_SLOT(33) FW_RESERVED_SLOT(34)
  FW_RESERVED_SLOT(35) FW_RESERVED_SLOT(36) FW_RESERVED_SLOT(37) FW_RESERVED_SLOT(38)
  FW_RESERVED_SLOT(39) FW_RESERVED_SLOT(40) FW_RESERVED_SLOT(41) FW_RESERVED_SLOT(42)
  FW_RESERVED_SLOT(43) FW_RESERVED_SLOT(44) FW_RESERVED_SLOT(45) FW_RESERVED_SLOT(46)
  FW_RESERVED_SLOT(47) FW_RESERVED_SLOT(48) FW_RESERVED_SLOT(49) FW_RESERVED_SLOT(50)
  FW_RESERVED_SLOT(51) FW_RESERVED_SLOT(52) FW_RESERVED_SLOT(53) FW_RESERVED_SLOT(54)
  FW_RESERVED_SLOT(55) FW_RESERVED_SLOT(56) FW_RESERVED_SLOT(57) FW_RESERVED_SLOT(58)
  FW_RESERVED_SLOT(59) FW_RESERVED_SLOT(60) FW_RESERVED_SLOT(61)
  // Slot 62: sends a command to the engine and returns its reply
  // (*reply_length bytes, at most reply_size).
  virtual Status SendCommand(const uint8_t* command, uint32_t command_length, uint8_t* reply,
                             uint32_t reply_size, uint32_t* reply_length) = 0;

 protected:
  ~IZenraCommand() = default;
};

#undef FW_RESERVED_SLOT

}  // namespace plat
