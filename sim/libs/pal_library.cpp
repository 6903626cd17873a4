// The maker's platform-abstraction library as the simulated handheld has it
// ("\\Windows\\QZTOXAPAL.dll"): every export answers from the terminal's
// profile in the shared state and records what it was asked there.
// "PALSysio_KpxSetMode" switches the simulated engine's mode. Bit n of the
// shared state's pal.fail_mask makes export n answer E_FAIL (0x80004005).
// Built a second time without "PALSysio_BootTerminal" (a library that lacks
// one export).
#include <cstdint>
#include <cwchar>

#include "hardware_lines.h"

#define PAL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);
constexpr size_t kTextCapacity = 256;   // serial number, hardware configuration
constexpr size_t kModelCapacity = 64;

// The shared state, or nullptr when the device root has none (E_FAIL then).
// Counts the call and applies an injected failure.
sim::HandheldState* Enter(sim::PalExport which, bool* fail) {
  sim::HandheldState* state = sim::MapHandheldState();
  *fail = state == nullptr;
  if (state != nullptr) {
    state->pal.calls[which].fetch_add(1);
    *fail = (state->pal.fail_mask.load() >> which) & 1u;
    sim::NoteChange(state);
  }
  return state;
}

int32_t CopyText(wchar_t* out, const wchar_t* text, size_t capacity) {
  if (out == nullptr) return kFail;
  size_t n = std::wcslen(text);
  if (n >= capacity) n = capacity - 1;
  std::wmemcpy(out, text, n);
  out[n] = L'\0';
  return kOk;
}

}  // namespace

PAL_EXPORT int32_t PALSysinfo_GetHardwareConfiguration(wchar_t* buffer) {
  bool fail = false;
  sim::HandheldState* state = Enter(sim::kPalGetHardwareConfiguration, &fail);
  if (fail) return kFail;
  wchar_t text[64] = {};
  for (size_t i = 0; i + 1 < 64 && state->identity.hw_config[i] != '\0'; ++i) {
    text[i] = static_cast<unsigned char>(state->identity.hw_config[i]);
  }
  return CopyText(buffer, text, kTextCapacity);
}

PAL_EXPORT int32_t PALSysinfo_GetSerialNumber(wchar_t* buffer) {
  bool fail = false;
  sim::HandheldState* state = Enter(sim::kPalGetSerialNumber, &fail);
  if (fail) return kFail;
  return CopyText(buffer, state->identity.serial_number, kTextCapacity);
}

PAL_EXPORT int32_t PALSysinfo_GetModel(wchar_t* buffer) {
  bool fail = false;
  sim::HandheldState* state = Enter(sim::kPalGetModel, &fail);
  if (fail) return kFail;
  return CopyText(buffer, state->identity.model, kModelCapacity);
}

PAL_EXPORT int32_t PALSysio_KpxSetMode(uint32_t mode) {
  bool fail = false;
  sim::HandheldState* state = Enter(sim::kPalKpxSetMode, &fail);
  if (fail) return kFail;
  state->pal.last_mode.store(mode);
  // Only an engine wired to the library moves; on a terminal whose engine
  // hangs on GPIO lines, the expander or the OEM driver nothing happens.
  if (state->gpio.engine_on_lines.load() != 0 || state->expander.engine_on_expander.load() != 0 ||
      state->oem.engine_on_driver.load() != 0) {
    return kOk;
  }
  sim::RequestEngineMode(state, mode != 0 ? sim::kEngineDownload : sim::kEngineOperating);
  // The library returns once the engine's boot code listens.
  if (mode != 0) sim::HardwareSleepMs(state->engine.boot_ms.load());
  return kOk;
}

PAL_EXPORT int32_t PALSysio_Open() {
  bool fail = false;
  sim::HandheldState* state = Enter(sim::kPalSysioOpen, &fail);
  if (fail) return kFail;
  state->pal.sysio_open.store(1);
  return kOk;
}

PAL_EXPORT int32_t PALSysio_Close() {
  bool fail = false;
  sim::HandheldState* state = Enter(sim::kPalSysioClose, &fail);
  if (fail) return kFail;
  state->pal.sysio_open.store(0);
  return kOk;
}

PAL_EXPORT int32_t PALSysio_KpxKeepAlive(uint32_t on) {
  bool fail = false;
  sim::HandheldState* state = Enter(sim::kPalKpxKeepAlive, &fail);
  if (fail) return kFail;
  state->pal.last_keep_alive.store(on);
  return kOk;
}

PAL_EXPORT int32_t PALSysio_InternalScannerInterfaceInit() {
  bool fail = false;
  sim::HandheldState* state = Enter(sim::kPalScannerInterfaceInit, &fail);
  if (fail) return kFail;
  // The scanner interface in normal operation: the engine's lines as at
  // power-on, the engine runs its firmware.
  sim::PowerOnEngineLines(state);
  return kOk;
}

PAL_EXPORT int32_t PALMFGOpt_InternalDeviceType(int32_t* type, void* reserved) {
  bool fail = false;
  sim::HandheldState* state = Enter(sim::kPalInternalDeviceType, &fail);
  if (fail || type == nullptr) return kFail;
  (void)reserved;
  *type = state->identity.device_type;
  return kOk;
}

#ifndef SIM_PAL_WITHOUT_BOOT_TERMINAL
PAL_EXPORT int32_t PALSysio_BootTerminal(int32_t value) {
  bool fail = false;
  sim::HandheldState* state = Enter(sim::kPalBootTerminal, &fail);
  if (fail) return kFail;
  state->pal.last_boot_value.store(static_cast<uint32_t>(value));
  return kOk;
}
#endif

PAL_EXPORT int32_t PALVER_LogVersion(const wchar_t* library, uint32_t flags) {
  bool fail = false;
  sim::HandheldState* state = Enter(sim::kPalLogVersion, &fail);
  (void)flags;
  if (fail) return kFail;
  if (library != nullptr) CopyText(state->pal.logged_library, library, 260);
  return kOk;
}
