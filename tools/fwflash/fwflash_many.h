// fwflash on several ports at once: one child process per port (the
// protocol, the transport and the trace log are one per process), each with
// a device root of its own under the logs folder; one progress line per port
// and a summary table. Private to tools/fwflash.
#pragma once

#include "fwflash_options.h"

namespace fwflash {

// Flashes (or checks) an engine on each of options.ports (host paths) and
// returns the exit status: 0 when every engine succeeded, 128 + n when
// signal n stopped the run, else 1.
int RunMany(const Options& options, const char* argv0);

// True while RunMany runs: the stop signals are then the children's.
bool ForwardingStopSignals();
// Hands a stop signal (the count-th received) on to every child: each stops
// at its next safe point, or at once on its second.
void ForwardStopSignal(int signo, int count);

}  // namespace fwflash
