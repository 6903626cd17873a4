// fwflash --station: a depot's station. It watches for serial adapters to be
// plugged in and flashes the engine on each as it appears (a child fwflash
// per unit, as a run on several ports has), once: a port is flashed again
// only after it was unplugged. A board shows every port; each unit leaves
// one record in the depot's history. Private to tools/fwflash.
#pragma once

#include "fwflash_options.h"

namespace fwflash {

// Runs the station until Ctrl-C (or --units units are done). Returns the
// exit status: 128 + n when signal n ended it, else 0 when every unit
// passed, 1 when any failed, and 1 when the watch or the logs cannot be had
// (nothing touched).
int RunStation(const Options& options, const char* argv0);

}  // namespace fwflash
