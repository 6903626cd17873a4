// --check: the engine's driver ended after the board check, nothing erased;
// what the engine told about itself.
#include <string>

#include "fwflash_line.h"
#include "fwflash_run.h"
#include "history_print.h"

namespace fwflash {

// --check: what the engine told about itself.
void ReportEngine(const UpgradeOutcome& out, fwflash::Progress* progress) {
  const EngineReport& r = out.report;
  if (!out.driver_version.empty()) progress->Line("Driver version:   " + Printable(out.driver_version));
  if (r.flash_size != 0) progress->Line("Flash size:       " + std::to_string(r.flash_size) + " bytes");
  if (!r.version_read) return;
  progress->Line("Firmware version: " + Printable(r.version) + " (reserved words " + std::to_string(r.words[0]) +
                 "," + std::to_string(r.words[1]) + ")");
  progress->Line("Board:            scanner type " + Hex(r.words[2]) + ", board id " + Hex(r.words[3]));
}

}  // namespace fwflash
