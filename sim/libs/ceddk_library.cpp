// The device-driver kit library as the simulated handheld has it
// ("\\Windows\\ceddk.dll"): MmMapIoSpace maps the processor's GPIO register
// block (its home is the shared state), and the 32-bit register entry points
// carry every access to it, so that the simulation sees each write. Faults:
// gpio.fault_map_fails makes the mapping yield no address. Built a second
// time without MmMapIoSpace (see CMakeLists.txt).
#include <cstdint>

#include "hardware_lines.h"

#define CEDDK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The register block's offset of an address, or false when it lies outside
// the block.
bool BlockOffset(sim::HandheldState* state, const volatile void* address, uint32_t* offset) {
  if (state == nullptr) return false;
  const auto base = reinterpret_cast<uintptr_t>(&state->gpio.regs[0]);
  const auto at = reinterpret_cast<uintptr_t>(address);
  if (at < base || at >= base + sim::kGpioBlockBytes) return false;
  *offset = static_cast<uint32_t>(at - base);
  return true;
}

}  // namespace


CEDDK_EXPORT void* MmMapIoSpace(int64_t physical, uint32_t bytes, int32_t cached) {
  (void)cached;
  sim::HandheldState* state = sim::MapHandheldState();
  if (state == nullptr || state->gpio.fault_map_fails.load() != 0) return nullptr;
  if (static_cast<uint64_t>(physical) != sim::kGpioBlockPhysical || bytes == 0 || bytes > sim::kGpioBlockBytes) {
    return nullptr;
  }
  // The libraries of the program's process each map the state file at an
  // address of their own: the XLLP primitives recognise the block by this one.
  const auto at = reinterpret_cast<uintptr_t>(&state->gpio.regs[0]);
  state->gpio.mapped_at_low.store(static_cast<uint32_t>(at));
  state->gpio.mapped_at_high.store(static_cast<uint32_t>(static_cast<uint64_t>(at) >> 32));
  state->gpio.mappings.fetch_add(1);
  state->gpio.live_mappings.fetch_add(1);
  sim::RecordLineEvent(state->gpio.events, state->gpio.event_count, sim::kEventMapping, 1);
  sim::NoteChange(state);
  return static_cast<void*>(&state->gpio.regs[0]);
}


CEDDK_EXPORT void MmUnmapIoSpace(void* address, uint32_t bytes) {
  (void)bytes;
  sim::HandheldState* state = sim::MapHandheldState();
  uint32_t offset = 0;
  if (!BlockOffset(state, address, &offset) || offset != 0) return;
  if (state->gpio.live_mappings.load() > 0) state->gpio.live_mappings.fetch_sub(1);
  sim::RecordLineEvent(state->gpio.events, state->gpio.event_count, sim::kEventMapping, 0);
  sim::NoteChange(state);
}

CEDDK_EXPORT uint32_t READ_REGISTER_ULONG(volatile uint32_t* address) {
  sim::HandheldState* state = sim::MapHandheldState();
  uint32_t offset = 0;
  if (BlockOffset(state, address, &offset)) return sim::GpioReadRegister(state, offset);
  return *address;
}

CEDDK_EXPORT void WRITE_REGISTER_ULONG(volatile uint32_t* address, uint32_t value) {
  sim::HandheldState* state = sim::MapHandheldState();
  uint32_t offset = 0;
  if (BlockOffset(state, address, &offset)) {
    sim::GpioWriteRegister(state, offset, value);
    return;
  }
  *address = value;
}
