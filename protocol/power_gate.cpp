// The power gate (see power_gate.h).
#include "power_gate.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "trace_log.h"

namespace {

// g_lock guards only g_threshold, which the run option and power_gate_threshold share; g_deferred
// is atomic, so power_gate_deferred and a gate's refusal read and write it without the lock.
std::mutex g_lock;
std::optional<uint32_t> g_threshold;  // the run option's, for one run
std::atomic<bool> g_deferred{false};

// Gives the default when the key or value is missing, when the value is not a four-byte DWORD, or
// when it is above 100; only that last case is traced. A stored 0 is returned as is, and it turns
// the gate off.
uint32_t RegistryThreshold() {
  plat::Handle raw = plat::kNoHandle;
  if (!plat::RegistryOpenKey(plat::RootKey::kLocalMachine, kPowerGateKey, false, &raw)) {
    return kDefaultMinBatteryPercent;
  }
  // From here the key is closed on every return path.
  plat::UniqueHandle key(raw);
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  uint32_t type = plat::kRegNone;
  if (!plat::RegistryQueryValue(key.get(), kPowerGateValue, &type, &value, &size)) {
    return kDefaultMinBatteryPercent;
  }
  if (type != plat::kRegDword || size != sizeof(value) || value > 100) {
    TraceMsg(true, ZONE_ERROR, "PowerGate - ERROR %ls\\%ls is not a percent (a DWORD of 0 to 100): %u %% is used\r\n",
             kPowerGateKey, kPowerGateValue, kDefaultMinBatteryPercent);
    return kDefaultMinBatteryPercent;
  }
  return value;
}

// Whether the battery holds `needed` percent.
bool BatteryHolds(const plat::PowerStatus& power, uint32_t needed) {
  // A battery that is unreadable or absent never holds, so on battery power with an unknown charge
  // the gate refuses unless its threshold is 0.
  return power.battery_known && power.battery_present && power.battery_percent >= needed;
}

}  // namespace

// With baud 0 only the erase share is counted. The block count is rounded up: an image one byte
// longer than a whole number of blocks counts one more block.
uint64_t upgrade_time_estimate_ms(uint64_t image_bytes, uint32_t baud) {
  if (baud == 0) return kEraseEstimateMs;
  const uint64_t blocks = (image_bytes + FLASH_BLOCK_SIZE - 1) / FLASH_BLOCK_SIZE;
  return kEraseEstimateMs + static_cast<uint64_t>(std::ceil(blocks * flash_line_ms_per_block(baud)));
}

uint32_t upgrade_battery_need(uint64_t image_bytes, uint32_t baud, double drain_per_minute) {
  if (drain_per_minute <= 0) return 0;
  const double minutes = static_cast<double>(upgrade_time_estimate_ms(image_bytes, baud)) / 60000.0;
  return static_cast<uint32_t>(std::ceil(minutes * drain_per_minute - 1e-9));
}

void power_gate_set_threshold(std::optional<uint32_t> percent) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_threshold = percent;
}

// The run option wins. The lock is released before the registry is read, so that read never runs
// under g_lock.
uint32_t power_gate_threshold() {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_threshold) return *g_threshold;
  }
  return RegistryThreshold();
}

std::string DescribePower(const plat::PowerStatus& status) {
  std::string text = !status.external_known ? "power unknown" : status.external_power ? "on its charger" : "on battery power";
  text += status.battery_known && status.battery_present ? ", " + std::to_string(status.battery_percent) + " %"
                                                         : ", battery unknown";
  return text;
}

const char* PowerSourceName(const plat::PowerStatus& status) {
  return !status.external_known ? "unknown" : status.external_power ? "charger" : "battery";
}

int BatteryLevel(const plat::PowerStatus& status) {
  return status.battery_known && status.battery_present ? static_cast<int>(status.battery_percent) : -1;
}

// Making a gate clears the process-wide deferred flag and registers Decide with this object as its
// context. The destructor unregisters it, which is why copies are deleted.
PowerGate::PowerGate(uint32_t threshold, uint32_t baud) : m_threshold(threshold), m_baud(baud) {
  g_deferred.store(false);
  upgrade_add_gate(&PowerGate::Decide, this);
}

PowerGate::~PowerGate() { upgrade_remove_gate(&PowerGate::Decide, this); }

bool power_gate_deferred() { return g_deferred.load(); }

void power_gate_forget() { g_deferred.store(false); }

// The order is: a threshold of 0, then external power, then the battery. Only the battery case
// reads the image's size and the drain.
GateVerdict PowerGate::Decide(const EngineReport& /*engine*/, const char* image, void* context) {
  auto* self = static_cast<PowerGate*>(context);
  self->m_deferred = false;
  if (self->m_threshold == 0) return GateVerdict::kGoOn;  // the administrator turned it off
  const plat::PowerStatus power = plat::GetPowerStatus();
  if (power.external_known && power.external_power) {
    TraceMsg(true, ZONE_INFO, "PowerGate - on external power: the upgrade goes on\r\n");
    return GateVerdict::kGoOn;
  }
  uint64_t image_bytes = 0;
  (void)upgrade_file_digest(image, &image_bytes, nullptr);
  const double drain = power.drain_known ? power.drain_percent_per_minute : kAssumedDrainPerMinute;
  // For example, a threshold of 30 and an upgrade need of 3 give 33: a battery at 32 % is refused.
  self->m_needed = self->m_threshold + upgrade_battery_need(image_bytes, self->m_baud, drain);
  if (BatteryHolds(power, self->m_needed)) {
    TraceMsg(true, ZONE_INFO, "PowerGate - the battery is at %u %%, the upgrade needs %u %%: it goes on\r\n",
             power.battery_percent, self->m_needed);
    return GateVerdict::kGoOn;
  }
  // Both flags are set: m_deferred for this gate's Deferred(), and g_deferred for
  // power_gate_deferred.
  self->m_deferred = true;
  g_deferred.store(true);
  const std::string battery = BatteryLevel(power) >= 0 ? "at " + std::to_string(power.battery_percent) + " %"
                                                         : "not readable";
  // In this branch external_known means the source is known to be the battery.
  const char* source = power.external_known ? "on battery power" : "and the power source is unknown";
  upgrade_failure_note("the battery is %s %s; the upgrade needs %u %%: put the terminal on its charger and run it "
                       "again; the engine was not touched",
                       battery.c_str(), source, self->m_needed);
  TraceMsg(true, ZONE_ERROR, "PowerGate - the battery is %s %s, the upgrade needs %u %%: nothing is erased\r\n",
           battery.c_str(), source, self->m_needed);
  LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "the battery is %s %s; the upgrade needs %u %%", battery.c_str(), source,
            self->m_needed);
  return GateVerdict::kRefuse;
}
