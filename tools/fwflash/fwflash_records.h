// fwflash's history records of the runs that end outside the usual path: a
// port that cannot be opened before the engine is reached, and an attempt
// ended at once by a second stop signal. Private to tools/fwflash.
#pragma once

#include <string>

#include "fwflash_options.h"
#include "history.h"

namespace fwflash {

// The port as the user named it ("COM3:"): a batch's or a station's child
// opens it by its host path and is told the name with --port-name. The
// history records it, and --if-changed knows a bench engine by it.
std::string RecordedPort(const Options& options);

// The fields every record of this run holds: its time (now), the program,
// the port as the user named it, the unit's label and adapter, the engine
// and the files as given (sizes only: not read whole).
HistoryRecord BaseRecord(const Options& options);

// The attempt under way: a second stop signal appends it, interrupted, to
// `history_path` before the program ends. Cleared once the attempt has
// appended its own record.
void BeginPendingRecord(const std::string& history_path, const HistoryRecord& record, const Options& options);
void EndPendingRecord();
// Appends the pending record (if any) as interrupted by `signo`, with
// `reason`. Called from the signal watcher.
void WritePendingRecord(int signo, const std::string& reason);

}  // namespace fwflash
