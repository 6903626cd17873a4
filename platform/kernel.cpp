// The handheld's kernel services: I/O controls, the OS version record and the
// text system parameters, answered by the device root's kernel library.
#include <map>
#include <mutex>
#include <string>

#include "platform_internal.h"

namespace plat {

namespace {

using IoControlFn = int (*)(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                            uint32_t* returned, uint32_t* error);
using GetVersionFn = int (*)(OsVersionInfo* info, uint32_t* error);
using SystemParameterFn = int (*)(uint32_t action, wchar_t* buffer, uint32_t bytes, uint32_t* error);
using PowerStatusFn = int (*)(PowerStatusRecord* record, uint32_t* error);

// The kernel library's device path; LoadModule maps it under whatever DeviceRoot returns at the
// time, so each device root loads its own copy.
constexpr wchar_t kKernelLibrary[] = L"\\Windows\\kernel.dll";

// Guards g_kernels only; it is held while the map is searched or filled, never while FindExport or
// a kernel export runs.
std::mutex g_kernel_lock;
// Loaded kernel libraries by device root: each root is its own handheld, and
// a library stays loaded for the process once used.
std::map<std::string, ModuleHandle>* g_kernels = new std::map<std::string, ModuleHandle>;  // never freed

// The current device root's kernel export, or nullptr with kErrNotSupported.
void* KernelExport(const char* name) {
  ModuleHandle module = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_kernel_lock);
    // DeviceRoot reads the environment on every call, so a changed FLASHWRIGHT_ROOT makes the next
    // call load that root's library under its own key.
    const std::string root = DeviceRoot();
    auto found = g_kernels->find(root);
    if (found != g_kernels->end()) {
      module = found->second;
    } else {
      // A failed load is not recorded, so every later call tries again; its kErrNotFound or
      // kErrBadFormat is then replaced by kErrNotSupported below.
      module = LoadModule(kKernelLibrary);
      if (module != nullptr) (*g_kernels)[root] = module;
    }
  }
  void* address = module != nullptr ? FindExport(module, name) : nullptr;
  if (address == nullptr) {
    DebugOutput((L"Kernel - ERROR the device root has no kernel service " + Widen(name) + L"\r\n").c_str());
    SetLastErrorCode(kErrNotSupported);
  }
  return address;
}

// Turns an export's 1 or 0 into this layer's convention: nonzero is success, zero sets the
// kernel's error value, or kErrIo when the kernel failed but left *error at kErrNone.
bool Finish(int ok, uint32_t error) {
  if (ok != 0) return true;
  SetLastErrorCode(error != kErrNone ? error : kErrIo);
  return false;
}

}  // namespace

bool KernelIoControl(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                     uint32_t* returned) {
  auto fn = reinterpret_cast<IoControlFn>(KernelExport(kKernelLibraryExportIoControl));
  if (fn == nullptr) return false;
  uint32_t done = 0;
  uint32_t error = kErrNone;
  const int ok = fn(code, in, in_size, out, out_size, &done, &error);
  // A failed control reports 0 bytes, so a caller never reads a count for output the kernel may
  // not have finished.
  if (returned != nullptr) *returned = ok != 0 ? done : 0;
  return Finish(ok, error);
}

bool GetOsVersion(OsVersionInfo* info) {
  if (info == nullptr) {
    SetLastErrorCode(kErrInvalidParameter);
    return false;
  }
  auto fn = reinterpret_cast<GetVersionFn>(KernelExport(kKernelLibraryExportGetVersion));
  if (fn == nullptr) return false;
  // The kernel fills a zeroed local that is copied out only on success, so *info stays untouched
  // when the call fails.
  OsVersionInfo record{};
  uint32_t error = kErrNone;
  if (!Finish(fn(&record, &error), error)) return false;
  *info = record;
  return true;
}

bool GetSystemParameterText(uint32_t action, wchar_t* buffer, uint32_t bytes) {
  // The buffer must hold at least the terminator: with 4-byte wchar_t, bytes 3 is refused here
  // before the kernel is asked.
  if (buffer == nullptr || bytes < sizeof(wchar_t)) {
    SetLastErrorCode(kErrInvalidParameter);
    return false;
  }
  auto fn = reinterpret_cast<SystemParameterFn>(KernelExport(kKernelLibraryExportSystemParameter));
  if (fn == nullptr) return false;
  uint32_t error = kErrNone;
  return Finish(fn(action, buffer, bytes, &error), error);
}

PowerStatus GetPowerStatus(uint32_t* error) {
  PowerStatus status;
  uint32_t failure = kErrNone;
  auto fn = reinterpret_cast<PowerStatusFn>(KernelExport(kKernelLibraryExportPowerStatus));
  // Every field starts as kPowerUnknown (counts as 0), so a kernel that fails leaves nothing in
  // status marked known.
  PowerStatusRecord record{kPowerUnknown, kPowerUnknown, 0, 0, kPowerUnknown};
  if (fn == nullptr) {
    // KernelExport has already set kErrNotSupported, and LastError returns that.
    failure = LastError();
  } else if (fn(&record, &failure) == 0) {
    if (failure == kErrNone) failure = kErrIo;
    DebugOutput(L"Kernel - ERROR the power status cannot be read\r\n");
  } else {
    status.read = true;
    // Any value above 1, kPowerUnknown among them, makes the charger state unknown rather than on
    // battery.
    status.external_known = record.external_power <= 1;
    status.external_power = record.external_power == 1;
    // A percent above 100 counts as unknown: 150 gives battery_known false and battery_percent 0.
    status.battery_known = record.battery_percent <= 100;
    status.battery_percent = status.battery_known ? record.battery_percent : 0;
    status.battery_present = record.battery_present == 1;
    status.charging = record.charging == 1;
    status.drain_known = record.drain_milli_per_minute != kPowerUnknown;
    // Thousandths of a percent become percent: 2500 gives 2.5 per minute.
    status.drain_percent_per_minute = status.drain_known ? record.drain_milli_per_minute / 1000.0 : 0;
  }
  // *error gets kErrNone after a successful read, since failure was never changed.
  if (error != nullptr) *error = failure;
  return status;
}

}  // namespace plat
