// The rule by which a terminal's rows become one.
#include "row_hand_over.h"

namespace fwreport {

// Whether two rows are of one terminal (TerminalKey's, without making the keys).
bool SameTerminal(const TerminalRow& a, const TerminalRow& b) {
  const bool usable = UsableSerial(a.serial);
  if (usable != UsableSerial(b.serial)) return false;
  return usable ? a.serial == b.serial : a.source == b.source;
}

// Whether row a tells a newer run than row b: a later time, or at the same
// time a later source.
bool Newer(const TerminalRow& a, const TerminalRow& b) {
  return a.time > b.time || (a.time == b.time && a.source > b.source);
}

}  // namespace fwreport
