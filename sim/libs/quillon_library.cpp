// The OEM scanner driver of Tolvane terminals as the simulated handheld has it
// ("\\Windows\\Quillon.dll"): ten exports that drive the engine's supply,
// enable and mode lines in the shared state, by the rules of
// hardware_lines.h (the engine resets and samples its mode line only after
// its supply was off for its reset time). A non-zero
// oem.fail_status[n] makes export n answer that status and do nothing.
// Built once more per export without that export (SIM_QUILLON_WITHOUT = its
// index), for a driver that lacks one entry point.
#include <cstdint>

#include "hardware_lines.h"

#define QUILLON_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef SIM_QUILLON_WITHOUT
#define SIM_QUILLON_WITHOUT (-1)
#endif

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kNoHandheld = 21;  // the driver finds no device (not ready)

// The shared state, counted and with an injected failure applied: returns
// the status to answer (0: go on).
int32_t Enter(sim::QuillonExport which, sim::HandheldState** state) {
  *state = sim::MapHandheldState();
  if (*state == nullptr) return kNoHandheld;
  (*state)->oem.calls[which].fetch_add(1);
  sim::NoteChange(*state);
  return static_cast<int32_t>((*state)->oem.fail_status[which].load());
}

int32_t Getter(sim::QuillonExport which, uint32_t argument) {
  sim::HandheldState* state = nullptr;
  const int32_t status = Enter(which, &state);
  if (status != kOk) return status;
  state->oem.last_argument.store(argument);
  return kOk;
}

}  // namespace

#if SIM_QUILLON_WITHOUT != 0
QUILLON_EXPORT int32_t SCANOpen() {
  sim::HandheldState* state = nullptr;
  const int32_t status = Enter(sim::kQuillonOpen, &state);
  if (status != kOk) return status;
  state->oem.opened.store(1);
  return kOk;
}
#endif

#if SIM_QUILLON_WITHOUT != 1
QUILLON_EXPORT int32_t SCANClose() {
  sim::HandheldState* state = nullptr;
  const int32_t status = Enter(sim::kQuillonClose, &state);
  if (status != kOk) return status;
  state->oem.opened.store(0);
  return kOk;
}
#endif

#if SIM_QUILLON_WITHOUT != 2
QUILLON_EXPORT int32_t SCANGetMode(uint32_t argument) { return Getter(sim::kQuillonGetMode, argument); }
#endif

#if SIM_QUILLON_WITHOUT != 3
QUILLON_EXPORT int32_t SCANGetTrigger(uint32_t argument) { return Getter(sim::kQuillonGetTrigger, argument); }
#endif

#if SIM_QUILLON_WITHOUT != 4
QUILLON_EXPORT int32_t SCANGetPower(uint32_t argument) { return Getter(sim::kQuillonGetPower, argument); }
#endif

#if SIM_QUILLON_WITHOUT != 5
QUILLON_EXPORT int32_t SCANGetPowerEnable(uint32_t argument) {
  return Getter(sim::kQuillonGetPowerEnable, argument);
}
#endif

#if SIM_QUILLON_WITHOUT != 6
QUILLON_EXPORT int32_t SCANSetMode(uint32_t mode) {
  sim::HandheldState* state = nullptr;
  const int32_t status = Enter(sim::kQuillonSetMode, &state);
  if (status != kOk) return status;
  // Only the line: a running engine reads it at its next power-up.
  state->oem.mode.store(mode);
  sim::NoteChange(state);
  return kOk;
}
#endif

#if SIM_QUILLON_WITHOUT != 7
QUILLON_EXPORT int32_t SCANSetPower(uint32_t on) {
  sim::HandheldState* state = nullptr;
  const int32_t status = Enter(sim::kQuillonSetPower, &state);
  if (status != kOk) return status;
  sim::OemSetSupply(state, on);
  return kOk;
}
#endif

#if SIM_QUILLON_WITHOUT != 8
QUILLON_EXPORT int32_t SCANSetPowerEnable(uint32_t on) {
  sim::HandheldState* state = nullptr;
  const int32_t status = Enter(sim::kQuillonSetPowerEnable, &state);
  if (status != kOk) return status;
  sim::OemSetEnable(state, on);
  return kOk;
}
#endif

#if SIM_QUILLON_WITHOUT != 9
QUILLON_EXPORT int32_t SCANSetTrigger(uint32_t value) {
  sim::HandheldState* state = nullptr;
  const int32_t status = Enter(sim::kQuillonSetTrigger, &state);
  if (status != kOk) return status;
  state->oem.trigger.store(value);
  state->oem.last_argument.store(value);
  return kOk;
}
#endif
