// The terminal's battery as the simulated handheld judges it: it drains while
// the engine is erased and written, the terminal dies at 0 % on battery, and
// a flash that starts on battery below the threshold the program was given
// is a violation. Private to sim/handheld.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "handheld_state.h"

namespace sim {

// The program's threshold when nothing else says: its registry value's default.
constexpr uint32_t kDefaultMinBatteryPercent = 30;

class BatteryRules {
 public:
  explicit BatteryRules(HandheldState* const* state) : state_(state) {}

  // What the terminal does when it loses power: end every process of the
  // terminal at once (fwsim serve ends the program as kill -9 would).
  void SetPowerLossAction(std::function<void()> action);
  // The threshold the program was given: called with the registry's value
  // (the program's MinBatteryPercent, else its default); returns the one the
  // program runs with (its run option, when the twin can read it).
  void SetProgramThreshold(std::function<uint32_t(uint32_t registry)> threshold);

  // Before an erase or a block write: the engine is flashed from now on, and
  // a flash that starts (its first erase or write since the engine was last
  // in operating mode or lost power) on battery below the program's
  // threshold is a violation ("an
  // erase or write started on battery at 12 %, below the 30 % the program
  // was given"), once for each upgrade.
  void BeforeFlash();
  // The engine is back in operating mode: its flash is no longer changed.
  void FlashOver();
  // On the watcher's every look: drains the battery for the time since the
  // last look while the engine is flashed on battery, and at 0 % the terminal
  // loses power. True when it did just now (the caller powers the engine
  // down).
  bool Tick(uint64_t now_ms);
  // True once when a terminal that had lost power has power again (its
  // charger, or a charge set by hand): the caller restarts it.
  bool PowerBack();

 private:
  uint32_t Threshold() const;

  HandheldState* const* state_;
  std::mutex mutex_;
  std::function<void()> loss_action_;
  std::function<uint32_t(uint32_t)> program_threshold_;
  uint64_t last_ms_ = 0;
  bool reported_ = false;
};

}  // namespace sim
