// The terminal's power around a run: the level and source the history
// records at its start and end, and the mark of a run under way, which tells
// the next start that the last run did not end (the terminal lost power).
#pragma once

#include <optional>
#include <string>

#include "history.h"

// The terminal's power now, as the history records it.
HistoryRecord::Power ReadRunPower();

// The mark of a run under way: `<history>.running`, one history line with
// what was known when the run started. Written before anything is flashed
// and removed once the run's own record is in the history. False (with
// *warning) when it cannot be written; the run goes on without it.
bool MarkRunStarted(const std::string& historyPath, const HistoryRecord& started, std::string* warning);
void ClearRunMark(const std::string& historyPath);

// At the program's start: when the last run left its mark, the history gets
// that run's record (result interrupted, the reason that the terminal lost
// power), the mark goes, and the line to say first is returned: "the last
// run (started 2026-12-13T10:42:07Z) did not end: the terminal lost power
// during it; the engine is flashed whole again".
std::optional<std::string> TakeUnfinishedRun(const std::string& historyPath);

// The reason a run that did not end gets in the history.
inline constexpr char kPowerLostReason[] =
    "the run did not end: the terminal lost power during it (power lost); the engine must be flashed again";
