// The terminal's auto power-off as the simulated handheld judges it: whether
// the terminal may suspend while its engine is flashed, and whether its own
// setting is back once the upgrade is over. Private to sim/handheld.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "handheld_state.h"
#include "sim_handheld.h"

namespace sim {

// One power timeout as the registry holds it.
struct TimeoutValue {
  bool present = false;
  uint32_t type = 0;
  std::string data;  // its bytes

  bool operator==(const TimeoutValue& other) const {
    return present == other.present && type == other.type && data == other.data;
  }
  // "300 s", "not set", "a value of type 1".
  std::string Describe() const;
  // False when it lets the terminal suspend (not a DWORD 0).
  bool KeepsAwake() const;
  // Whether this value restores `own`: the same value, or its seconds
  // rounded down to whole minutes (the terminal keeps its setting in minutes).
  bool RestoredFrom(const TimeoutValue& own) const;
};

class PowerRules {
 public:
  PowerRules(KeepAwake style, HandheldState* const* state) : style_(style), state_(state) {}

  // Takes the terminal's setting as it is now as its own.
  void NoteOwnSetting();
  // Before every erase and every block write: records "the terminal may
  // suspend during the flash: ACSuspendTimeout is 300 s" when it may, once
  // until the next judgement of the restore.
  void BeforeFlash();
  // Records a violation when the setting is not the terminal's own, then
  // takes the setting as it is as its own.
  void JudgeRestore();

 private:
  struct Setting {
    bool known = false;  // the registry could be read
    TimeoutValue ac;
    TimeoutValue battery;
    uint32_t pal_keep_alive = 0;
  };
  Setting Read() const;

  const KeepAwake style_;
  HandheldState* const* state_;
  std::mutex mutex_;  // guards what follows
  Setting own_;
  bool flash_reported_ = false;
};

}  // namespace sim
