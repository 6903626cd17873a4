// The terminal's power as fwsim and the tests set it (see sim_handheld.h).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim_handheld.h"

namespace sim {

// Lays out the record with defaults (on charger, battery present and full, no drain) the first
// time, then overwrites only the fields the caller set, and notes the change.
void SetTerminalPower(HandheldState* state, const TerminalPower& power) {
  PowerRecord& record = state->power;
  // While laid_out is 0, FwGetPowerStatus answers fixed charger-and-full values instead of reading
  // these fields.
  if (record.laid_out.load() == 0) {
    record.external_power.store(1);
    record.battery_milli.store(100000);
    record.battery_present.store(1);
    record.drain_milli_per_minute.store(0);
    record.laid_out.store(1);
  }
  if (power.external_power) record.external_power.store(*power.external_power ? 1 : 0);
  // Percent is capped at 100 and kept in thousandths: 150 stores 100000, 42 stores 42000.
  if (power.battery_percent) record.battery_milli.store(std::min<uint32_t>(*power.battery_percent, 100) * 1000u);
  if (power.drain_per_minute) {
    // A negative drain becomes 0, and 0.25 % a minute stores 250.
    record.drain_milli_per_minute.store(static_cast<uint32_t>(std::lround(std::max(0.0, *power.drain_per_minute) * 1000)));
  }
  if (power.unreadable) record.fault_unreadable.store(*power.unreadable ? 1 : 0);
  NoteChange(state);
}

std::string DescribeTerminalPower(const HandheldState* state) {
  const PowerRecord& record = state->power;
  char text[160];
  // Drain is shown back in percent (250 prints 0.25), and text past 159 characters is cut off.
  std::snprintf(text, sizeof(text), "%s, battery %u %%, drains %g %% a minute while flashing%s%s",
                OnBattery(state) ? "on battery" : "on its charger", BatteryPercent(state),
                record.drain_milli_per_minute.load() / 1000.0,
                record.fault_unreadable.load() != 0 ? ", power status unreadable" : "",
                record.off.load() != 0 ? ", off (power lost)" : "");
  return text;
}

}  // namespace sim
