// The station's board.
#include "station_board.h"

#include <algorithm>

#include "history_print.h"
#include "platform.h"

namespace fwflash {

namespace {

// Board changes that do not force a redraw repaint it at most once per 100 ms.
constexpr uint64_t kRedraw_ms = 100;

std::string Seconds(const std::string& ms_text) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(std::atoll(ms_text.c_str())) / 1000.0);
  return text;
}

// Pads but never truncates, so text wider than the column pushes the later columns right:
// Pad("ttyUSB10", 8) gives "ttyUSB10  ".
std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text + "  ";
}

}  // namespace

std::string StateText(const StationPort& p) {
  const Port& c = p.port;
  switch (p.state) {
    case UnitState::kWaiting:
      return p.last.empty() ? "waiting" : "waiting (last unit: " + p.last + ")";
    case UnitState::kLabel:
      return "waiting for the unit's label";
    case UnitState::kFlashing: {
      // The block count is shown only when the bar is newer than the last line and has a positive
      // total; otherwise the last line is shown.
      if (!c.bar_newer || c.total <= 0) return "flashing: " + Printable(c.line);
      std::string text = "flashing block " + std::to_string(c.done) + " of " + std::to_string(c.total);
      if (c.left_ms >= 0) text += ", " + MinutesSeconds(c.left_ms) + " left";
      return text;
    }
    case UnitState::kPass:
      return "PASS (" + Seconds(c.time_ms) + (c.version.empty() ? "" : ", " + Printable(c.version)) + ")";
    case UnitState::kFail: {
      std::string why = c.summary.empty() ? "failed" : c.summary;
      return "FAIL: " + why + (c.reflash ? ", reflash needed" : "");
    }
  }
  return "";
}

std::string StationBoard::Row(const StationPort& p) const {
  return Pad(p.port.name, 8) + Pad(p.adapter.empty() ? "-" : Printable(p.adapter), 10) +
         Pad(p.port.label.empty() ? "-" : Printable(p.port.label), 12) + Pad(p.port.engine.empty() ? "-" : p.port.engine, 6) +
         StateText(p);
}

// Moves the cursor up over the drawn_ rows and clears to the end of the screen. This requires each
// drawn row to take exactly one screen line.
void StationBoard::Erase() {
  if (drawn_ > 0) std::fprintf(out_, "\033[%zuA\r\033[J", drawn_);
  drawn_ = 0;
}

void StationBoard::Redraw(const std::vector<StationPort>& ports, bool now) {
  if (!terminal_) return;
  if (!now && plat::NowMs() - last_draw_ms_ < kRedraw_ms) return;
  last_draw_ms_ = plat::NowMs();
  Erase();
  // Rows are cut to one less than the width, with the width taken as at least 40; at 80 columns a
  // row keeps 79 characters. A row that wrapped would leave Erase moving up too few lines.
  const size_t columns = static_cast<size_t>(std::max(plat::ConsoleColumns(out_), 40)) - 1;
  for (const StationPort& p : ports) {
    std::string row = Row(p);
    if (row.size() > columns) row.resize(columns);
    std::fprintf(out_, "%s\n", row.c_str());
  }
  drawn_ = ports.size();
  std::fflush(out_);
}

// On a terminal the whole board is repainted, subject to the redraw limit. Elsewhere only the
// changed port's row is appended, as a log.
void StationBoard::Changed(const std::vector<StationPort>& ports, const StationPort& port) {
  if (terminal_) return Redraw(ports, false);
  std::fprintf(out_, "%s\n", Row(port).c_str());
  std::fflush(out_);
}

// The board is erased, the note printed, and the board redrawn at once, so each note scrolls up
// above the board.
void StationBoard::Note(const std::vector<StationPort>& ports, const std::string& text) {
  if (terminal_) Erase();
  std::fprintf(out_, "%s\n", text.c_str());
  if (terminal_) Redraw(ports, true);
  std::fflush(out_);
}

}  // namespace fwflash
