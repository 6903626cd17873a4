// fwreport's program in three rooms: its options (fwreport_options.cpp),
// its run (fwreport_run.cpp) and its output (fwreport_output.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "report_fleet.h"
#include "report_output.h"
#include "report_store.h"

namespace fwreport {

// What the command line asks.
struct ReportCommand {
  Format format = Format::kTable;
  std::string html, db;
  bool fail_on_failed = false;
  FleetOptions fleet;
  std::string inventory;
  std::string target_manifest;
  std::vector<std::string> paths;
};

// Reads the command line into *command: -1 to go on, else the exit status
// (0 after --help or --version, 64 with the line that says what is wrong).
int ParseCommand(int argc, char** argv, ReportCommand* command);

// Checks every path and reads the inventory and the target manifest before
// anything is read or written: the paths made absolute and normal, the
// target set from the manifest. -1 to go on, else the exit status (64,
// said in a line).
int PrepareCommand(ReportCommand* command, Inventory* inventory);

// Makes the report the command asks: walks the collection into the
// database, writes the report and the page. Returns the exit status.
int RunReport(ReportCommand& command, Inventory inventory);

// The fleet's counts, made by the first output as its rows come, used by
// the page that follows.
struct Counted {
  Fleet* fleet;
  ReportTotals totals;
  int64_t problems = 0;
  std::vector<ReportRow> not_reported;  // the inventory's, once the rows are counted
  bool done = false;
};

// One output of the report: rows (the inventory's missing ones last),
// totals, what was not read; the first one counts them. Sources are shown
// relative to the current folder when they lie inside it.
bool WriteReport(ReportStore& store, Counted* counted, int64_t report_time, Format format, std::FILE* out,
                 std::string* error);

// Writes the report to the standard output and, with a page, to the page
// (which the caller closes): -1 when written, else the exit status (1,
// said in a line).
int WriteOutputs(const ReportCommand& command, ReportStore& store, Counted* counted, std::FILE* page);

// The exit status of a report made: the gate's first (said in its line),
// then --fail-on-failed, then what could not be read.
int ExitStatus(const ReportCommand& command, const ReportTotals& totals, const Fleet& fleet, bool unreadable);

}  // namespace fwreport
