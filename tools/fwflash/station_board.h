// The station's board: one row per port the station has seen, as the
// technician reads it. On a terminal it is redrawn in place; elsewhere (a
// log) each change of a port's state is one line. Private to tools/fwflash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fwflash_many.h"

namespace fwflash {

enum class UnitState {
  kWaiting,   // no engine plugged in (or the last one unplugged)
  kLabel,     // plugged in, its label asked
  kFlashing,  // its child runs
  kPass,      // done, still plugged in
  kFail,      // done, still plugged in
};

// One port of the station and the unit on it.
struct StationPort {
  Port port;               // the child and what it told (name, path, label, ...)
  std::string adapter;     // the adapter's USB serial number, or ""
  UnitState state = UnitState::kWaiting;
  bool plugged = false;
  std::string last;        // the last unit's verdict, kept while the port waits
  uint64_t plugged_ms = 0;
  bool stopped_at_once = false;  // a second Ctrl-C ended its child mid-flash
};

// The row's state in words: "waiting", "flashing block 410 of 1024, 0:03
// left", "PASS (0.6 s, SIM FW 1.00)", "FAIL: port gone, reflash needed".
std::string StateText(const StationPort& p);

class StationBoard {
 public:
  StationBoard(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
  // A port's state changed: a line in a log; on a terminal, the board is
  // redrawn (at most every 100 ms unless `now`).
  void Changed(const std::vector<StationPort>& ports, const StationPort& port);
  // A line that is not a port's row (a note, a prompt), above the board.
  void Note(const std::vector<StationPort>& ports, const std::string& text);
  void Redraw(const std::vector<StationPort>& ports, bool now);
  bool terminal() const { return terminal_; }

 private:
  std::string Row(const StationPort& p) const;
  void Erase();

  std::FILE* out_;
  bool terminal_;
  size_t drawn_ = 0;  // rows on the screen below the notes
  uint64_t last_draw_ms_ = 0;
};

}  // namespace fwflash
