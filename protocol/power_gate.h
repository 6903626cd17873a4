// The power gate: one of the upgrade's gates (upgrade_add_gate). Before
// anything is erased it estimates what the upgrade takes of the battery and
// refuses (the engine untouched) when the terminal is on battery and its
// charge does not hold the administrator's threshold plus that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine_protocol.h"
#include "platform.h"

// The threshold's registry value: "MinBatteryPercent" (DWORD, percent; 0
// turns the gate off) of the program's own key in HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kPowerGateKey[] = L"Software\\Norlith\\Flashwright";
inline constexpr wchar_t kPowerGateValue[] = L"MinBatteryPercent";
constexpr uint32_t kDefaultMinBatteryPercent = 30;
// The erase's share of the estimate: what an engine's erase usually takes.
constexpr uint64_t kEraseEstimateMs = 30000;
// The drain assumed when the terminal does not report its own, percent a
// minute.
constexpr double kAssumedDrainPerMinute = 1.0;

// The upgrade's time: the image's blocks at the pace of the line at `baud`
// (the pace the time left is reckoned at), and the erase.
uint64_t upgrade_time_estimate_ms(uint64_t image_bytes, uint32_t baud);
// The battery the upgrade takes at `drain_per_minute` percent a minute, in
// whole percent, rounded up.
uint32_t upgrade_battery_need(uint64_t image_bytes, uint32_t baud, double drain_per_minute);

// The threshold for this process's upgrades: the run option's for one run
// (set), else the registry value (unset: nullopt). A registry value that is
// missing, not a DWORD or above 100 gives the default (traced).
void power_gate_set_threshold(std::optional<uint32_t> percent);
uint32_t power_gate_threshold();

// "on its charger, 80 %", "on battery power, 12 %", "power unknown".
std::string DescribePower(const plat::PowerStatus& status);
// The power source in a word ("charger", "battery", "unknown") and the
// battery's level (-1: unknown), as the history records them.
const char* PowerSourceName(const plat::PowerStatus& status);
int BatteryLevel(const plat::PowerStatus& status);

// While it lives, the gate is one of the upgrade's gates. `baud`: the rate
// the image will be written at.
class PowerGate {
 public:
  PowerGate(uint32_t threshold, uint32_t baud);
  ~PowerGate();
  PowerGate(const PowerGate&) = delete;
  PowerGate& operator=(const PowerGate&) = delete;

  // Whether it refused the last upgrade, and what it needed then (threshold
  // plus the upgrade's need, percent).
  bool Deferred() const { return m_deferred; }
  uint32_t Needed() const { return m_needed; }

 private:
  static GateVerdict Decide(const EngineReport& engine, const char* image, void* context);

  uint32_t m_threshold;
  uint32_t m_baud;
  bool m_deferred = false;
  uint32_t m_needed = 0;
};

// Whether the last upgrade of this process was deferred by a power gate: reset
// when a gate is made, and by power_gate_forget (before an upgrade that may
// fail before its gate is made).
bool power_gate_deferred();
void power_gate_forget();
