// The run on one port that fwflash's modes share: the upgrade sequence run
// (or the check), what its result means, its verdict, the engine identified
// by its answer, the history the run appends to; and the modes of one port:
// the flash or check with its retries, the dry run, the history shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine_protocol.h"
#include "fwflash_options.h"
#include "fwflash_progress.h"

namespace fwflash {

// What one run of the upgrade sequence (or the check) came to.
struct UpgradeOutcome {
  int result = PROTO_FAILURE;
  bool psoc_requested = false;
  bool psoc_version_returned = false;
  std::string psoc_version;
  std::string scanner_version;
  uint64_t elapsed_ms = 0;
  int interrupted_by = 0;  // the signal that stopped the run, or 0
  bool check = false;      // --check: the sequence stopped after the board check
  EngineReport report;     // --check: what the engine told
  int answer = -1;         // the engine's last answer to the autodetect byte, or -1
  uint32_t baud = 0;
  std::string driver_version;  // --check: the flash driver's version, as recorded
  bool port_gone = false;      // the port went away under the run (unplugged)
  std::string reason;          // the protocol's sentence on why it failed, or ""
  bool skipped = false;        // --if-changed: the engine already ran the image
  bool not_approved = false;   // the manifest's gate refused the files (out.reason says why)
  std::string skip_text;       // what a skipped run says
};

// What each result of the upgrade sequence means to the technician.
struct ResultWords {
  int result;
  int exit_status;
  const char* summary;  // also recorded as "ErrStr"
  const char* advice;
};
const ResultWords& TextFor(int result);

// The values of one field of the results record; none when this run could
// not write the record.
std::vector<std::string> RecordedValues(const std::string& results_host_path, const std::string& field);
// The protocol's own error texts of this run, read back from the results record.
std::vector<std::string> ProtocolErrors(const std::string& results_host_path);

// Runs the upgrade sequence, or with --check the check.
UpgradeOutcome RunUpgrade(const fwflash::Options& o, const std::string& history_path, fwflash::Progress* progress);
// Prints the verdict; returns the exit status. errors_follow: the protocol's
// error texts are printed after it; *closing receives the closing line.
int Report(const UpgradeOutcome& out, const std::string& engine, bool errors_follow, fwflash::Progress* progress,
           std::string* closing);
// --check: what the engine told about itself.
void ReportEngine(const UpgradeOutcome& out, fwflash::Progress* progress);
// Why link detection failed, in the technician's terms.
std::string LinkFailureText(const std::string& engine, uint32_t baud, int answer);
// --engine auto: -1 with o->engine and o->baud settled, or the exit status.
int IdentifyEngine(fwflash::Options* o, fwflash::Progress* progress);
// The history this run appends to and --if-changed reads.
std::string HistoryPath(const fwflash::Options& o);

std::string Hex(uint32_t value);
// Milliseconds as seconds with one decimal: "1.2 s".
std::string Seconds(uint64_t ms);

// --dry-run on one port; *action receives the action's words.
int DryRun(fwflash::Options& o, fwflash::Progress* progress, std::string* action);
// One engine on one port: the flash (tried again with --retry), the check or
// the dry run, its report, its logs. Returns the exit status.
int RunOne(fwflash::Options& options);
// --history: the history as a table, JSON lines or CSV.
int ShowHistory(const fwflash::Options& o);

}  // namespace fwflash
