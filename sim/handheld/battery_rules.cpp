// The terminal's battery rules (see battery_rules.h).
#include "battery_rules.h"

#include <cstring>

#include "platform.h"

namespace sim {
namespace {

constexpr wchar_t kProgramKey[] = L"Software\\Norlith\\Flashwright";
constexpr wchar_t kThresholdName[] = L"MinBatteryPercent";

// The program's registry value, else its default.
uint32_t RegistryThreshold() {
  plat::Handle key = plat::kNoHandle;
  if (!plat::RegistryOpenKeyForAccess(plat::RootKey::kLocalMachine, kProgramKey, plat::kKeyQueryValue, &key)) {
    return kDefaultMinBatteryPercent;
  }
  plat::UniqueHandle owner(key);
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  uint32_t type = 0;
  if (!plat::RegistryQueryValue(key, kThresholdName, &type, &value, &size) || type != plat::kRegDword ||
      size != sizeof(value) || value > 100) {
    return kDefaultMinBatteryPercent;
  }
  return value;
}

}  // namespace

void BatteryRules::SetPowerLossAction(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  loss_action_ = std::move(action);
}

void BatteryRules::SetProgramThreshold(std::function<uint32_t(uint32_t)> threshold) {
  std::lock_guard<std::mutex> lock(mutex_);
  program_threshold_ = std::move(threshold);
}

uint32_t BatteryRules::Threshold() const {
  const uint32_t registry = RegistryThreshold();
  return program_threshold_ ? program_threshold_(registry) : registry;
}

void BatteryRules::BeforeFlash() {
  std::lock_guard<std::mutex> lock(mutex_);
  HandheldState* state = *state_;
  // A block that reaches the engine as the terminal dies is no new flash: the
  // terminal is off, its engine powered down right after.
  if (state == nullptr || state->power.off.load() != 0) return;
  // The engine calls this before its erase and before every block write; the
  // battery is judged where the flash starts to change, not again as it
  // drains through the write (the program's gate allowed for that).
  const bool starts = state->power.flashing.exchange(1) == 0;
  if (!starts || reported_ || !OnBattery(state)) return;
  const uint32_t threshold = Threshold();
  const bool unknown = state->power.battery_present.load() == 0 || state->power.fault_unreadable.load() != 0;
  if (threshold == 0 || (!unknown && BatteryPercent(state) >= threshold)) return;
  reported_ = true;
  if (unknown) {
    RecordViolation(state, "an erase or write started on battery with a battery that cannot be read (the program "
                    "was given %u %%)", threshold);
  } else {
    RecordViolation(state, "an erase or write started on battery at %u %%, below the %u %% the program was given",
                    BatteryPercent(state), threshold);
  }
}

void BatteryRules::FlashOver() {
  std::lock_guard<std::mutex> lock(mutex_);
  HandheldState* state = *state_;
  if (state != nullptr) state->power.flashing.store(0);
  reported_ = false;
}

bool BatteryRules::Tick(uint64_t now_ms) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    HandheldState* state = *state_;
    const uint64_t elapsed = last_ms_ == 0 || now_ms < last_ms_ ? 0 : now_ms - last_ms_;
    last_ms_ = now_ms;
    if (state == nullptr || state->power.off.load() != 0 || !OnBattery(state)) return false;
    if (state->power.flashing.load() != 0) {
      const uint64_t drained = elapsed * state->power.drain_milli_per_minute.load() / 60000u;
      const uint32_t charge = state->power.battery_milli.load();
      state->power.battery_milli.store(drained >= charge ? 0 : charge - static_cast<uint32_t>(drained));
    }
    if (state->power.battery_milli.load() > 0 || state->power.battery_present.load() == 0) return false;
    state->power.off.store(1);
    state->power.flashing.store(0);
    state->power.lost.fetch_add(1);
    NoteChange(state);
    reported_ = false;
    action = loss_action_;
  }
  if (action) action();
  return true;
}

bool BatteryRules::PowerBack() {
  std::lock_guard<std::mutex> lock(mutex_);
  HandheldState* state = *state_;
  if (state == nullptr || state->power.off.load() == 0) return false;
  if (OnBattery(state) && state->power.battery_milli.load() == 0) return false;
  state->power.off.store(0);
  NoteChange(state);
  return true;
}

}  // namespace sim
