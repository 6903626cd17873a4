// The handheld's kernel as the simulated handheld has it ("\\Windows\\kernel.dll"):
// the HAL's parameter reads and the warm-boot control, the OS version record
// and the platform-type system parameter, all answered from the terminal's
// profile in the shared state, and the power status from its power record.
// Faults come from the shared state's HAL and power records.
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "hardware_lines.h"
#include "platform.h"  // constants only: the library links no Flashwright code

#define KERNEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kHalParameterDeviceCode = 26;
constexpr uint32_t kHalParameterHwConfig = 10;
constexpr uint32_t kHwConfigBytes = 64;

int Fail(uint32_t* error, plat::ErrorCode code) {
  if (error != nullptr) *error = code;
  return 0;
}

// The parameter a HAL read names: a 32-bit value, or a 16-bit one.
bool ParameterOf(const void* in, uint32_t in_size, uint32_t* parameter) {
  if (in == nullptr || (in_size != 2 && in_size != 4)) return false;
  const auto* bytes = static_cast<const uint8_t*>(in);
  uint32_t value = 0;
  for (uint32_t i = 0; i < in_size; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  *parameter = value;
  return true;
}

int ReadHalParameter(sim::HandheldState* state, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                     uint32_t* returned, uint32_t* error) {
  uint32_t parameter = 0;
  if (!ParameterOf(in, in_size, &parameter) || out == nullptr) return Fail(error, plat::kErrInvalidParameter);
  if (state->hal.fault_refuse_read.load() != 0) return Fail(error, plat::kErrIo);
  if (parameter == kHalParameterDeviceCode) {
    if (out_size < 4) return Fail(error, plat::kErrBufferTooSmall);
    const uint32_t code = state->identity.hal_device_code;
    auto* bytes = static_cast<uint8_t*>(out);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(code >> (8 * i));
    *returned = 4;
    return 1;
  }
  if (parameter == kHalParameterHwConfig) {
    if (out_size < kHwConfigBytes) return Fail(error, plat::kErrBufferTooSmall);
    char text[kHwConfigBytes] = {};
    if (state->hal.fault_empty_config.load() == 0) {
      const size_t n = strnlen(state->identity.hw_config, kHwConfigBytes - 1);
      std::memcpy(text, state->identity.hw_config, n);
    }
    std::memcpy(out, text, kHwConfigBytes);
    *returned = kHwConfigBytes;
    return 1;
  }
  return Fail(error, plat::kErrInvalidParameter);
}

}  // namespace

KERNEL_EXPORT int FwKernelIoControl(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                                    uint32_t* returned, uint32_t* error) {
  uint32_t done = 0;
  if (returned == nullptr) returned = &done;
  *returned = 0;
  sim::HandheldState* state = sim::MapHandheldState();
  if (state == nullptr) return Fail(error, plat::kErrNotSupported);
  state->hal.ioctls.fetch_add(1);
  state->hal.last_ioctl.store(code);
  sim::NoteChange(state);
  if (code == plat::kIoctlHalReadParameter) return ReadHalParameter(state, in, in_size, out, out_size, returned, error);
  if (code == plat::kIoctlHalWarmBoot) {
    // The handheld carries the restart out; on a terminal nothing of the
    // asking program runs after it, so the control returns once it is done.
    (void)sim::AwaitWarmBoot(state);
    return 1;
  }
  return Fail(error, plat::kErrNotSupported);
}

KERNEL_EXPORT int FwGetVersion(plat::OsVersionInfo* info, uint32_t* error) {
  sim::HandheldState* state = sim::MapHandheldState();
  if (state == nullptr) return Fail(error, plat::kErrNotSupported);
  if (info == nullptr) return Fail(error, plat::kErrInvalidParameter);
  if (state->hal.fault_no_version.load() != 0) return Fail(error, plat::kErrIo);
  info->major = state->identity.os_major;
  info->minor = state->identity.os_minor;
  info->build = 0;
  info->platform_id = state->identity.platform_id;
  return 1;
}

KERNEL_EXPORT int FwSystemParameterText(uint32_t action, wchar_t* buffer, uint32_t bytes, uint32_t* error) {
  sim::HandheldState* state = sim::MapHandheldState();
  if (state == nullptr) return Fail(error, plat::kErrNotSupported);
  if (action != plat::kSystemParameterPlatformType) return Fail(error, plat::kErrNotSupported);
  const wchar_t* text = state->identity.platform_type;
  const size_t n = wcsnlen(text, sizeof(state->identity.platform_type) / sizeof(wchar_t));
  if (buffer == nullptr || bytes < (n + 1) * sizeof(wchar_t)) return Fail(error, plat::kErrBufferTooSmall);
  std::wmemcpy(buffer, text, n);
  buffer[n] = L'\0';
  return 1;
}

// The power status from the terminal's power record; a state laid out without
// one is a terminal on its charger with a full battery.
KERNEL_EXPORT int FwGetPowerStatus(plat::PowerStatusRecord* record, uint32_t* error) {
  sim::HandheldState* state = sim::MapHandheldState();
  if (state == nullptr) return Fail(error, plat::kErrNotSupported);
  if (record == nullptr) return Fail(error, plat::kErrInvalidParameter);
  const sim::PowerRecord& power = state->power;
  if (power.fault_unreadable.load() != 0) return Fail(error, plat::kErrIo);
  if (power.laid_out.load() == 0) {
    *record = {1, 100, 1, 0, 0};
    return 1;
  }
  const bool present = power.battery_present.load() != 0;
  const bool external = power.external_power.load() != 0;
  record->external_power = external ? 1 : 0;
  record->battery_present = present ? 1 : 0;
  record->battery_percent = present ? sim::BatteryPercent(state) : plat::kPowerUnknown;
  record->charging = present && external && sim::BatteryPercent(state) < 100 ? 1 : 0;
  record->drain_milli_per_minute = power.drain_milli_per_minute.load();
  return 1;
}
