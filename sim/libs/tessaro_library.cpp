// The Tavo family's platform library as the simulated handheld has it
// ("\\Windows\\tessaro.dll"): the XLLP GPIO primitives on the mapped register
// block, the system I/O (Open_HCR0/Close_HCR0), the trigger/aimer, scan
// flash and illumination controls, and port 0 of the PCA9535 expander. What
// they do lands in the shared state; builds that lack one export each are
// fault cases (see CMakeLists.txt).
#include <cstdint>

#include "hardware_lines.h"

#define TESSARO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The shared state when `block` is the mapped GPIO block; else the call is
// refused (counted) and does nothing.
sim::HandheldState* BlockState(volatile uint32_t* block) {
  sim::HandheldState* state = sim::MapHandheldState();
  if (state == nullptr) return nullptr;
  const uint64_t mapped = (static_cast<uint64_t>(state->gpio.mapped_at_high.load()) << 32) |
                          state->gpio.mapped_at_low.load();
  if (reinterpret_cast<uintptr_t>(block) != mapped || mapped == 0 || state->gpio.live_mappings.load() == 0) {
    state->gpio.xllp_refused.fetch_add(1);
    sim::NoteChange(state);
    return nullptr;
  }
  state->gpio.xllp_calls.fetch_add(1);
  return state;
}

// Applies `action` to every pin of an XLLP pin list (count, then the pins).
template <class Action>
void ForEachPin(volatile uint32_t* block, const uint32_t* pins, Action action) {
  sim::HandheldState* state = BlockState(block);
  if (state == nullptr || pins == nullptr) return;
  for (uint32_t i = 1; i <= pins[0] && i <= 128; ++i) action(state, pins[i], i);
}

sim::HandheldState* ControlState() {
  sim::HandheldState* state = sim::MapHandheldState();
  if (state != nullptr) state->expander.calls.fetch_add(1);
  return state;
}

}  // namespace

TESSARO_EXPORT uint32_t XllpGpioGetState(volatile uint32_t* block, uint32_t pin) {
  sim::HandheldState* state = BlockState(block);
  return state != nullptr ? sim::GpioPinLevel(state, pin) : 0;
}

TESSARO_EXPORT uint32_t XllpGpioGetDirection(volatile uint32_t* block, uint32_t pin) {
  sim::HandheldState* state = BlockState(block);
  return state != nullptr ? sim::GpioPinDirection(state, pin) : 0;
}

TESSARO_EXPORT void XllpGpioSetDirectionIn(volatile uint32_t* block, const uint32_t* pins) {
  ForEachPin(block, pins, [](sim::HandheldState* s, uint32_t pin, uint32_t) { sim::GpioSetDirection(s, pin, 0); });
}

TESSARO_EXPORT void XllpGpioSetDirectionOut(volatile uint32_t* block, const uint32_t* pins) {
  ForEachPin(block, pins, [](sim::HandheldState* s, uint32_t pin, uint32_t) { sim::GpioSetDirection(s, pin, 1); });
}

TESSARO_EXPORT void XllpGpioSetOutputState1(volatile uint32_t* block, const uint32_t* pins) {
  ForEachPin(block, pins, [](sim::HandheldState* s, uint32_t pin, uint32_t) { sim::GpioDriveLevel(s, pin, 1); });
}

TESSARO_EXPORT void XllpGpioSetOutputState0(volatile uint32_t* block, const uint32_t* pins) {
  ForEachPin(block, pins, [](sim::HandheldState* s, uint32_t pin, uint32_t) { sim::GpioDriveLevel(s, pin, 0); });
}

TESSARO_EXPORT void XllpGpioClearAlternateFn(volatile uint32_t* block, const uint32_t* pins) {
  ForEachPin(block, pins, [](sim::HandheldState* s, uint32_t pin, uint32_t) { sim::GpioSetFunction(s, pin, 0); });
}

// functions: one alternate function per pin of the list, in its order.
TESSARO_EXPORT void XllpGpioSetAlternateFn(volatile uint32_t* block, const uint32_t* pins, const uint32_t* functions) {
  if (functions == nullptr) return;
  ForEachPin(block, pins, [functions](sim::HandheldState* s, uint32_t pin, uint32_t i) {
    sim::GpioSetFunction(s, pin, functions[i - 1]);
  });
}

TESSARO_EXPORT int32_t Open_HCR0() {
  sim::HandheldState* state = sim::MapHandheldState();
  if (state == nullptr) return 0;
  state->hal.sysio_opens.fetch_add(1);
  sim::NoteChange(state);
  if (state->hal.fault_sysio_fails.load() != 0) return 0;
  state->hal.sysio_open.store(1);
  return 1;
}

TESSARO_EXPORT int32_t Close_HCR0() {
  sim::HandheldState* state = sim::MapHandheldState();
  if (state == nullptr) return 0;
  state->hal.sysio_closes.fetch_add(1);
  sim::NoteChange(state);
  if (state->hal.fault_sysio_fails.load() != 0) return 0;
  state->hal.sysio_open.store(0);
  return 1;
}

// The second flag of the three controls is recorded nowhere: callers pass 0.
TESSARO_EXPORT int32_t QZTSetTrigAim(int32_t on, int32_t) {
  sim::HandheldState* state = ControlState();
  if (state == nullptr) return 0;
  sim::RecordControl(state, sim::kEventTrigAim, on != 0);
  return 1;
}

TESSARO_EXPORT int32_t QZTGetTrigAim() {
  sim::HandheldState* state = ControlState();
  return state != nullptr ? static_cast<int32_t>(state->expander.trig_aim.load()) : 0;
}

TESSARO_EXPORT int32_t QZTSetScanFlash(int32_t on, int32_t) {
  sim::HandheldState* state = ControlState();
  if (state == nullptr) return 0;
  sim::RecordControl(state, sim::kEventScanFlash, on != 0);
  return 1;
}

TESSARO_EXPORT int32_t QZTGetScanFlash() {
  sim::HandheldState* state = ControlState();
  return state != nullptr ? static_cast<int32_t>(state->expander.scan_flash.load()) : 0;
}

TESSARO_EXPORT int32_t QZTSetIllumination(int32_t on, int32_t) {
  sim::HandheldState* state = ControlState();
  if (state == nullptr) return 0;
  sim::RecordControl(state, sim::kEventIllumination, on != 0);
  return 1;
}

TESSARO_EXPORT int32_t QZTGetIllumination() {
  sim::HandheldState* state = ControlState();
  return state != nullptr ? static_cast<int32_t>(state->expander.illumination.load()) : 0;
}

// The bits of mask on port 0 go to level (0 or not 0); the others stay.
TESSARO_EXPORT int32_t QZTSetPCA9535Output0Bits(uint32_t mask, uint32_t level) {
  sim::HandheldState* state = ControlState();
  if (state == nullptr) return 0;
  sim::ExpanderWriteOutput0(state, mask, level != 0);
  return 1;
}

// Reads one of the expander's eight registers (0, 1 input; 2, 3 output;
// 4, 5 polarity; 6, 7 configuration).
TESSARO_EXPORT int32_t QZTGetPCA9535Reg(uint32_t reg, uint8_t* value) {
  sim::HandheldState* state = ControlState();
  if (state == nullptr || value == nullptr || reg > 7) return 0;
  const sim::ExpanderRecord& e = state->expander;
  const sim::Word* regs[8] = {&e.input[0],    &e.input[1],    &e.output[0], &e.output[1],
                              &e.polarity[0], &e.polarity[1], &e.config[0], &e.config[1]};
  *value = static_cast<uint8_t>(regs[reg]->load());
  return 1;
}
