// fwflash: flashes new firmware into a scan engine on the bench. The engine is
// already in download mode and wired to a serial port; no handheld is around
// it, so the tool runs the protocol's upgrade sequence directly. It also lists
// the serial ports, shows what a file holds, checks an engine before
// erasing, records the line, and flashes several engines at once (one child
// process per port).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "engine_protocol.h"
#include "firmware_info.h"
#include "fwflash_line.h"
#include "fwflash_manifest.h"
#include "fwflash_many.h"
#include "fwflash_options.h"
#include "fwflash_ports.h"
#include "fwflash_progress.h"
#include "fwflash_records.h"
#include "fwflash_station.h"
#include "history_print.h"
#include "json_events.h"
#include "platform.h"
#include "run_history.h"
#include "trace_log.h"
#include "transport.h"

namespace {

constexpr int kVersionBufferSize = 256;
constexpr const wchar_t kLogFolder[] = L"\\My Documents";
constexpr const wchar_t kTracePath[] = L"\\My Documents\\flwright.log";
constexpr const wchar_t kResultsPath[] = L"\\My Documents\\KPXResults.xml";

// The trace log and the results record live in "\My Documents"; without that
// folder the run would leave no trace, so it is created.
bool EnsureLogFolder(FILE* out) {
  if (plat::DirectoryExists(kLogFolder)) return true;
  std::string host = plat::HostPath(kLogFolder);
  if (!plat::CreateDirectories(kLogFolder)) {
    std::error_code ec;
    if (std::filesystem::exists(host, ec)) {
      std::fprintf(stderr, "fwflash: warning: %s is a file, not a folder: the trace log and the results record "
                   "cannot be written in it\n", host.c_str());
    } else {
      std::fprintf(stderr, "fwflash: warning: cannot create the folder %s (%s) for the trace log and the results "
                   "record\n", host.c_str(), ErrorInWords(plat::LastError()).c_str());
    }
    return false;
  }
  std::fprintf(out, "Created %s for the trace log and the results record.\n", host.c_str());
  return true;
}

// What each result of the upgrade sequence means to the technician.
struct ResultText {
  int result;
  int exit_status;
  const char* summary;  // also recorded as "ErrStr"
  const char* advice;
};

constexpr ResultText kResultTexts[] = {
    {PROTO_SUCCESS, fwflash::kExitSuccess, "success", ""},
    {PROTO_BOARD_NOT_SUPPORTED, fwflash::kExitBoardNotSupported, "board not supported",
     "the engine's board (scanner type and board id) is not in the image's board table; nothing was erased"},
    {PROTO_ARGUMENT_MISSING, fwflash::kExitArgumentMissing, "argument missing",
     "the protocol found a required argument missing"},
    {PROTO_LINK_FAILED, fwflash::kExitLinkFailed, "link detection failed",
     "no answer, or one the catalogue does not accept for this engine: is the engine in download mode, "
     "and is it this engine?"},
};
constexpr ResultText kOtherFailure = {PROTO_FAILURE, fwflash::kExitFailure, "upgrade failed",
                                      "the trace log tells each step"};
constexpr const char kSeeErrorsBelow[] = "see the errors below and the trace log";

// --- Interruption ------------------------------------------------------------
//
// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one
// watcher thread. The first asks the upgrade to stop at its next safe point
// (the protocol then ends the driver, records where it stopped and closes the
// port); the run then ends normally with status 128 + the signal. A second
// signal ends the program at once, the trace log and the results record
// closed first.

void InstallStopSignals() {
  plat::WatchStopSignals([received = 0](int signo) mutable {
    if (fwflash::ForwardingStopSignals()) {
      // A run on several ports: the children stop on their own signal.
      fwflash::ForwardStopSignal(signo, ++received);
      return;
    }
    if (++received == 1) {
      upgrade_cancel_request(signo);
      std::fprintf(stderr,
                   "\nfwflash: interrupted (%s); stopping once the exchange on the line is complete. "
                   "Interrupt again to quit at once.\n",
                   plat::SignalDescription(signo));
      std::fflush(stderr);
      return;
    }
    TraceMsg(true, ZONE_ERROR, "fwflash - ERROR: interrupted again (signal %d): ended at once\r\n", signo);
    LogResult(true, RESULT_ERRSTR, ZONE_ERROR,
              "fwflash - interrupted again (signal %d) and ended at once; the engine may be mid-exchange and must be "
              "flashed again before use",
              signo);
    // The history keeps the attempt, written before the exit.
    fwflash::WritePendingRecord(signo, "interrupted again and ended at once; the engine may be mid-exchange and must "
                                       "be flashed again before use");
    CloseTraceLogForExit();
    std::fprintf(stderr, "\nfwflash: interrupted again; ended at once. The engine must be flashed again before use.\n");
    std::fflush(stderr);
    plat::ExitAtOnce(128 + signo);
  });
}

// --- Output ------------------------------------------------------------------


// True if the file was written by this run (it exists and changed since).
bool WrittenSince(const std::string& host_path, std::filesystem::file_time_type start) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(host_path, ec);
  return !ec && written >= start;
}

const ResultText& TextFor(int result) {
  for (const ResultText& t : kResultTexts) {
    if (t.result == result) return t;
  }
  return kOtherFailure;
}

// The values of one field of the results record ("ErrStr": so the
// technician sees why a run failed without opening the file); none when this
// run could not write the record (what stands there is another run's, or no
// file at all).
std::vector<std::string> RecordedValues(const std::string& results_host_path, const std::string& field) {
  std::error_code ec;
  if (!GetTraceFilesStatus().resultsOpened || !std::filesystem::is_regular_file(results_host_path, ec)) return {};
  const std::string open = "<" + field + ">";
  const std::string close = "</" + field + ">";
  std::ifstream in(results_host_path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> errors;
  for (size_t at = all.find(open); at != std::string::npos; at = all.find(open, at)) {
    at += open.size();
    size_t end = all.find(close, at);
    if (end == std::string::npos) break;
    std::string value = all.substr(at, end - at);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    errors.push_back(value);
    at = end;
  }
  return errors;
}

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

UpgradeOutcome RunUpgrade(const fwflash::Options& o, const std::string& history_path, fwflash::Progress* progress) {
  UpgradeOutcome out;
  // The manifest's gate first: a file it does not approve is refused even
  // where the engine is current.
  const std::unique_ptr<manifest::ManifestGate> approval =
      o.mode == fwflash::Mode::kFlash ? fwflash::AddManifestGate(o) : nullptr;
  std::optional<IfChangedGate> gate;
  if (o.if_changed) {
    gate.emplace(history_path, HistoryEngineId{"", fwflash::RecordedPort(o), o.engine},
                 [progress](const std::string& why) { progress->Line("--if-changed: " + why + "."); });
  }
  const std::unique_ptr<manifest::ManifestCurrentGate> current = fwflash::AddManifestCurrentGate(o, history_path);
  out.psoc_requested = !o.psoc_image.empty();
  // The co-processor buffer is one byte larger than any text the protocol
  // hands back, so a changed length shows that the co-processor phase got as
  // far as its version read-back.
  char psoc_version[kVersionBufferSize + 1] = {};
  char scanner_version[kVersionBufferSize] = {};
  int32_t psoc_len = kVersionBufferSize + 1;
  int32_t scanner_len = kVersionBufferSize;
  auto optional = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };

  TraceMsg(true, ZONE_INFO, "fwflash - start. port: %s, baud: %u, engine: %s, driver: %s, image: %s\r\n",
           o.port.c_str(), o.baud, o.engine.c_str(), o.driver.c_str(), o.image.c_str());
  if (out.psoc_requested) {
    TraceMsg(true, ZONE_INFO, "fwflash - co-processor driver: %s, image: %s\r\n", o.psoc_driver.c_str(),
             o.psoc_image.c_str());
  }
  const uint64_t start_ms = plat::NowMs();
  upgrade_failure_reset();
  out.check = o.mode == fwflash::Mode::kCheck;
  if (out.check) {
    out.result = engine_check(o.port.c_str(), o.baud, o.engine.c_str(), o.driver.c_str(), o.image.c_str(),
                              &out.report, plat::kNoHandle);
  } else {
    out.result = engine_upgrade(o.port.c_str(), o.baud, o.engine.c_str(), o.driver.c_str(), optional(o.psoc_driver),
                                optional(o.psoc_image), o.image.c_str(), psoc_version, scanner_version, &psoc_len,
                                &scanner_len, &fwflash::Progress::StatusCallback, plat::kNoHandle);
  }
  out.elapsed_ms = plat::NowMs() - start_ms;
  out.answer = link_detect_answer();
  out.baud = o.baud;
  out.scanner_version = scanner_version;
  out.psoc_version = psoc_version;
  // The phase's own result, not its text: an engine may report an empty version.
  out.psoc_version_returned = engine_upgrade_phase_results().psoc == PROTO_SUCCESS;
  out.interrupted_by = upgrade_cancel_reason();
  out.port_gone = transport_port_gone() != 0;
  char reason[512] = {};
  upgrade_failure_text(reason, sizeof(reason));
  out.reason = reason;
  out.not_approved = approval != nullptr && approval->Refused();
  if (gate) {
    for (const std::string& warning : gate->Warnings()) std::fprintf(stderr, "fwflash: warning: %s\n", warning.c_str());
    out.skipped = out.result == PROTO_SUCCESS && engine_upgrade_facts().skipped;
    if (out.skipped) out.skip_text = current != nullptr && current->Matched() ? current->SkipText()
                                                                               : AlreadyCurrentText(gate->Match());
  }

  const auto elapsed_ms = static_cast<unsigned long long>(out.elapsed_ms);
  if (out.interrupted_by != 0 && out.result != PROTO_SUCCESS) {
    TraceMsg(true, ZONE_ERROR, "fwflash - ERROR: interrupted by signal %d, time: %llu ms\r\n", out.interrupted_by,
             elapsed_ms);
  } else if (out.skipped) {
    TraceMsg(true, ZONE_SUCCESS, "fwflash - skipped: %s. time: %llu ms\r\n", out.skip_text.c_str(), elapsed_ms);
  } else if (out.result == PROTO_SUCCESS) {
    TraceMsg(true, ZONE_SUCCESS, "fwflash - %s successful. time: %llu ms\r\n", out.check ? "check" : "upgrade",
             elapsed_ms);
  } else {
    TraceMsg(true, ZONE_ERROR, "fwflash - ERROR: upgrade result: %d (%s), time: %llu ms\r\n", out.result,
             TextFor(out.result).summary, elapsed_ms);
    // A board mismatch or a wrong autodetect answer records nothing on its
    // own; the record must still show that the run failed.
    LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "fwflash - %s failed, result %d: %s", out.check ? "check" : "upgrade",
              out.result, TextFor(out.result).summary);
  }
  if (out.result == PROTO_SUCCESS && out.psoc_requested && !out.psoc_version_returned) {
    // The sequence reports the scanner phase's result; a failed co-processor
    // phase before it would otherwise pass for success.
    TraceMsg(true, ZONE_ERROR, "fwflash - ERROR: co-processor phase did not complete\r\n");
    LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "fwflash - co-processor phase did not complete");
  }
  return out;
}

// Why link detection failed, in the technician's terms.
std::string LinkFailureText(const std::string& engine, uint32_t baud, int answer) {
  if (answer < 0) {
    return "the engine did not answer the autodetect byte (" + std::to_string(LINK_DETECT_ATTEMPTS) +
           " attempts of " + std::to_string(LINK_DETECT_TIMEOUT_MS / 1000) +
           " s): is it in download mode, on this port, at this rate?";
  }
  return "the engine answered " + fwflash::AnswerText(static_cast<uint8_t>(answer), baud) + "; --engine " + engine +
         " expects " + fwflash::AnswersOf(engine);
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", value);
  return text;
}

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

std::string Seconds(uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// Prints the verdict; returns the exit status. errors_follow: the protocol's
// error texts are printed after it.
int Report(const UpgradeOutcome& out, const std::string& engine, bool errors_follow, fwflash::Progress* progress,
           std::string* closing) {
  // Each verdict is the run's closing line, as the history records it.
  const auto verdict = [&](const std::string& line) {
    progress->Line(line);
    *closing = line;
  };
  if (out.psoc_version_returned) progress->Line("Co-processor version: " + Printable(out.psoc_version));
  if (out.interrupted_by != 0 && out.result != PROTO_SUCCESS) {
    // What the stop left in the engine comes first: it decides what to do next.
    const std::string left = out.reason.empty() ? "" : ": " + Printable(out.reason);
    verdict(std::string("Upgrade INTERRUPTED (") + strsignal(out.interrupted_by) + ", " + Seconds(out.elapsed_ms) +
            ")" + left + (errors_follow ? (left.empty() ? ": " : "; ") + std::string("see the errors below.") : "."));
    return 128 + out.interrupted_by;
  }
  const std::string what = out.check ? "Check" : "Upgrade";
  if (out.port_gone && out.result != PROTO_SUCCESS) {
    // Nothing the engine did: the port itself is gone.
    verdict(what + " FAILED (result " + std::to_string(out.result) + ", port gone, " + Seconds(out.elapsed_ms) + ")" +
            (errors_follow ? ": see the errors below." : "."));
    return fwflash::kExitFailure;
  }
  if (out.skipped) {
    verdict("Skipped (" + Seconds(out.elapsed_ms) + "): " + out.skip_text + ".");
    return fwflash::kExitSuccess;
  }
  if (out.not_approved) {
    verdict("Upgrade REFUSED (" + Seconds(out.elapsed_ms) + "): " + out.reason + ".");
    return fwflash::kExitNotApproved;
  }
  if (out.check) ReportEngine(out, progress);
  const ResultText& text = TextFor(out.result);
  const int status = text.exit_status;
  if (status != fwflash::kExitSuccess) {
    std::string advice = &text == &kOtherFailure && errors_follow ? kSeeErrorsBelow : text.advice;
    // The protocol's own sentence says what failed and what it left in the
    // engine ("... at block 2 of 32: the engine's flash is erased and partly
    // written, and the engine must be flashed again").
    if (&text == &kOtherFailure && !out.reason.empty()) {
      advice = Printable(out.reason) + (errors_follow ? "; see the errors below" : "");
    }
    if (out.result == PROTO_LINK_FAILED) advice = LinkFailureText(engine, out.baud, out.answer);
    // The board check names both sides: the file's table and the engine's ids.
    if (out.result == PROTO_BOARD_NOT_SUPPORTED && !out.reason.empty()) advice = out.reason;
    verdict(what + " FAILED (result " + std::to_string(out.result) + ", " + text.summary + ", " +
            Seconds(out.elapsed_ms) + "): " + advice + ".");
    return status;
  }
  if (out.check) {
    verdict("Check PASSED (" + Seconds(out.elapsed_ms) +
            "): the image fits the engine (its board is in the image's table, the image fits its flash); "
            "the driver was ended and nothing was erased.");
    return status;
  }
  progress->Line("Firmware version: " + Printable(out.scanner_version));
  if (out.psoc_requested && !out.psoc_version_returned) {
    verdict("Upgrade FAILED: the co-processor phase did not complete (the scanner phase succeeded).");
    return fwflash::kExitFailure;
  }
  verdict("Download successful (" + Seconds(out.elapsed_ms) + ").");
  return status;
}

// The protocol's own error texts of this run (fwflash's verdict is printed
// separately), read back from the results record.
std::vector<std::string> ProtocolErrors(const std::string& results_host_path) {
  std::vector<std::string> errors;
  for (std::string& e : RecordedValues(results_host_path, "ErrStr")) {
    if (e.rfind("fwflash - ", 0) != 0) errors.push_back(std::move(e));
  }
  return errors;
}

// --engine auto: identifies the engine by its answer to the autodetect
// byte, at --baud or at each catalogue rate in turn. Returns -1 with
// o->engine and o->baud settled, or the exit status.
int IdentifyEngine(fwflash::Options* o, fwflash::Progress* progress) {
  std::vector<uint32_t> rates;
  if (o->baud != 0) rates.push_back(o->baud);
  for (int i = 0; o->baud == 0 && i < EngineLinkTableCount; ++i) {
    if (std::find(rates.begin(), rates.end(), EngineLinkTable[i].baud) == rates.end()) {
      rates.push_back(EngineLinkTable[i].baud);
    }
  }
  std::string unknown;  // answers no engine gives at the rate they came at
  for (uint32_t rate : rates) {
    uint8_t answer = 0;
    if (engine_identify(o->port.c_str(), rate, &answer, plat::kNoHandle) != PROTO_SUCCESS) {
      if (upgrade_cancel_reason() != 0) break;
      continue;
    }
    const std::string engines = fwflash::EnginesAnswering(answer, rate);
    if (engines.empty()) {
      unknown += (unknown.empty() ? "" : "; ") + Hex(answer) + " at " + std::to_string(rate) + " baud";
      continue;
    }
    if (engines.find(' ') != std::string::npos) {
      progress->Line("Engine identification FAILED: the answer " + Hex(answer) + " at " + std::to_string(rate) +
                     " baud belongs to " + engines + "; name the engine with --engine.");
      return fwflash::kExitLinkFailed;
    }
    o->engine = engines;
    o->baud = rate;
    progress->Line("Identified engine " + engines + " by its answer " + Hex(answer) + " at " + std::to_string(rate) +
                   " baud.");
    progress->Event("engine", engines);
    return -1;
  }
  progress->EndWait("");
  if (const int signo = upgrade_cancel_reason(); signo != 0) {
    progress->Line(std::string("Engine identification INTERRUPTED (") + strsignal(signo) + "); nothing was sent "
                   "beyond the autodetect byte.");
    return 128 + signo;
  }
  std::string tried;
  for (uint32_t rate : rates) tried += (tried.empty() ? "" : " and ") + std::to_string(rate);
  progress->Line("Engine identification FAILED (" + tried + " baud): " +
                 (unknown.empty() ? "the engine did not answer the autodetect byte; is it in download mode, on this "
                                    "port?"
                                  : "the engine answered " + unknown +
                                        ", which no engine of the catalogue gives at that rate") +
                 ".");
  return fwflash::kExitLinkFailed;
}

// The history this run appends to and --if-changed reads: the batch's
// (--history-file, from a run on several ports), else the device root's.
std::string HistoryPath(const fwflash::Options& o) {
  return o.history_file.empty() ? plat::HostPath(kHistoryDevicePath) : o.history_file;
}

// The SHA-256 of a file as the last check read it (the check reads the
// image whole through its one open), or "" when it was not read whole.
std::string FileSha256(const std::string& path) {
  char sha[65] = {};
  return upgrade_file_digest(path.c_str(), nullptr, sha) ? std::string(sha) : std::string();
}

uint64_t FileBytes(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(plat::HostPath(path.c_str()), ec);
  return ec ? 0 : size;
}

// --dry-run on one port: the engine, its board and version, and what a run
// would do. Returns the exit status; *action receives the action's words.
int DryRun(fwflash::Options& o, fwflash::Progress* progress, std::string* action) {
  if (o.engine == fwflash::kEngineAuto) {
    const int identified = IdentifyEngine(&o, progress);
    if (identified >= 0) {
      *action = "no engine";
      return identified;
    }
  }
  const uint64_t start_ms = plat::NowMs();
  EngineReport report;
  const int result =
      engine_check(o.port.c_str(), o.baud, o.engine.c_str(), o.driver.c_str(), o.image.c_str(), &report, 0);
  const uint64_t check_ms = plat::NowMs() - start_ms;
  progress->EndWait("No answer.");
  progress->Event("time", std::to_string(check_ms));
  if (report.version_read) {
    progress->Event("version", report.version);
    progress->Line("Firmware version: " + Printable(report.version));
    progress->Line("Board:            scanner type " + Hex(report.words[2]) + ", board id " + Hex(report.words[3]));
  }
  if (const int signo = upgrade_cancel_reason(); signo != 0) {
    *action = "interrupted";
    progress->Line(std::string("Dry run INTERRUPTED (") + strsignal(signo) + "); nothing was erased.");
    return 128 + signo;
  }
  if (result == PROTO_BOARD_NOT_SUPPORTED) {
    *action = "refuse: other board";
    progress->Line("Action:           refuse: other board (the image's board table does not list this engine)");
    return fwflash::kExitBoardNotSupported;
  }
  if (result != PROTO_SUCCESS) {
    *action = std::string("fail: ") + TextFor(result).summary;
    progress->Line("Action:           none: " + std::string(TextFor(result).summary) + " (" +
                   (result == PROTO_LINK_FAILED ? LinkFailureText(o.engine, o.baud, link_detect_answer())
                                                : std::string(TextFor(result).advice)) +
                   ")");
    return TextFor(result).exit_status;
  }
  const std::string sha = FileSha256(o.image);
  const auto warn = [](const std::string& w) { std::fprintf(stderr, "fwflash: warning: %s\n", w.c_str()); };
  CurrentQuery query;
  query.engine = HistoryEngineId{"", fwflash::RecordedPort(o), o.engine};
  query.imageSha256 = sha;
  query.scannerType = report.words[2];
  query.boardId = report.words[3];
  query.versionReported = ReportsFirmwareVersion(report);
  query.firmwareNow = report.version;
  const CurrentVerdict current = FindCurrentUpgrade(HistoryPath(o), query, warn);
  if (current.current) {
    *action = "skip: current";
    std::string when = current.match.time.substr(0, 16);
    if (when.size() > 10) when[10] = ' ';
    progress->Line("Action:           skip: current (" + Printable(current.match.engine.firmware_after) +
                   ", written " + when + "), about " + Seconds(check_ms));
    return fwflash::kExitSuccess;
  }
  progress->Line("Not current:      " + Printable(current.why) + ".");
  // The last successful upgrade of this image on this board tells the time;
  // without one, the line time of the driver and the image at the rate.
  uint64_t last_ms = 0;
  ReadHistoryWithRotated(
      HistoryPath(o),
      [&](const HistoryRecord& r, size_t) {
        const HistoryFile* image = r.File("image");
        if (r.result == HistoryResult::kOk && image != nullptr && image->sha256 == sha &&
            r.engine.scanner_type == report.words[2] && r.engine.board_id == report.words[3]) {
          last_ms = r.duration_ms;
        }
        return true;
      },
      {});
  *action = "flash";
  if (last_ms != 0) {
    progress->Line("Action:           flash, about " + Seconds(last_ms) +
                   " (the last upgrade of this image on this board)");
  } else {
    const uint64_t bytes = FileBytes(o.driver) + FileBytes(o.image);
    const uint64_t line_ms = o.baud == 0 ? 0 : bytes * 10 * 1000 / o.baud;
    progress->Line("Action:           flash, at least " + Seconds(line_ms + check_ms) + " (line time at " +
                   std::to_string(o.baud) + " baud)");
  }
  return fwflash::kExitSuccess;
}

// Failures worth a retry from the start: not a board the image does not
// list, an argument missing, an interruption, or a port that went away (its
// adapter must be plugged back in first).
bool Retryable(int status) {
  return (status == fwflash::kExitFailure || status == fwflash::kExitLinkFailed) && transport_port_gone() == 0;
}

// One attempt on the port: identification, the upgrade (or the check, or
// the dry run), its report, its history record. Returns the exit status.
int RunAttempt(fwflash::Options& options, int attempt, fwflash::Progress& progress, fwflash::LineWatch& line,
               HistoryWriter& history, cli::JsonEvents* events, const std::string& results) {
  const std::string time = HistoryTimeNow();
  const uint64_t start_ms = plat::NowMs();
  const std::string given_engine = options.engine;
  progress.Event("engine", options.engine);
  line.EndWaitOnAnswer(&progress, options.baud);
  progress.BeginWait("Waiting for the engine's answer to the autodetect byte...");

  if (options.mode == fwflash::Mode::kDryRun) {
    std::string action;
    const int status = DryRun(options, &progress, &action);
    progress.Event("action", action);
    if (events != nullptr) events->Verdict("dry-run", action, status, progress.LastLine());
    CloseTraceLog();
    return status;
  }

  HistoryRecord record = fwflash::BaseRecord(options);
  record.time = time;
  record.attempt = static_cast<uint32_t>(attempt);
  // A check changes nothing on the engine: it is no run of the history.
  if (options.mode != fwflash::Mode::kCheck) fwflash::BeginPendingRecord(history.path(), record, options);
  int status = fwflash::kExitFailure;
  std::string summary = "passed";  // a failure's in a word
  int identified = -1;
  if (options.engine == fwflash::kEngineAuto) identified = IdentifyEngine(&options, &progress);
  if (identified >= 0) {
    status = identified;
    summary = status == fwflash::kExitLinkFailed ? "engine not identified" : "interrupted";
    progress.Event("summary", summary);
    CloseTraceLog();
    record.result = status > 128 ? HistoryResult::kInterrupted : HistoryResult::kFailed;
    record.reason = progress.LastLine();
    record.duration_ms = plat::NowMs() - start_ms;
    FillRecordFromUpgrade(&record, RunFiles{}, nullptr);
  } else {
    progress.SetBaud(options.baud);
    UpgradeOutcome outcome = RunUpgrade(options, HistoryPath(options), &progress);
    progress.EndWait("No answer.");
    progress.Finish(outcome.result == PROTO_SUCCESS && !outcome.skipped);
    CloseTraceLog();
    std::vector<std::string> errors;
    if (outcome.result != PROTO_SUCCESS) errors = ProtocolErrors(results);
    if (const auto flash_ver = RecordedValues(results, "Flash_Ver"); !flash_ver.empty()) {
      outcome.driver_version = flash_ver.back();
    }
    status = Report(outcome, options.engine, !errors.empty(), &progress, &record.reason);
    if (!errors.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "Errors in the results record:\n");
      for (const std::string& e : errors) std::fprintf(stderr, "  %s\n", Printable(e).c_str());
    }
    if (outcome.port_gone && outcome.result != PROTO_SUCCESS) {
      std::fflush(stdout);
      std::fprintf(stderr, "fwflash: %s\n", Printable(outcome.reason).c_str());
    } else if (outcome.result != PROTO_SUCCESS && engine_upgrade_phase_results().flash_left_erased &&
               !outcome.reason.empty() && record.reason.find(Printable(outcome.reason)) == std::string::npos) {
      // What the engine is left as, once its flash was touched, where the
      // closing line has not said it.
      std::fflush(stdout);
      std::fprintf(stderr, "fwflash: %s\n", Printable(outcome.reason).c_str());
    }
    const std::string version =
        outcome.check ? outcome.report.version : outcome.skipped ? engine_upgrade_facts().engine.version
                                                                 : outcome.scanner_version;
    progress.Event("version", version);
    // The engine that answered, where it is not the one asked for.
    if (outcome.answer >= 0) {
      const std::string found = fwflash::EnginesAnswering(static_cast<uint8_t>(outcome.answer), outcome.baud);
      if (!found.empty() && found.find(options.engine) == std::string::npos) progress.Event("engine", found);
    }
    progress.Event("time", std::to_string(outcome.elapsed_ms));
    if (outcome.skipped) progress.Event("summary", "skipped: current");
    // The flash was erased and not written whole: the engine needs a flash before use.
    if (outcome.result != PROTO_SUCCESS && engine_upgrade_phase_results().flash_left_erased) {
      progress.Event("reflash", "1");
    }
    if (status != fwflash::kExitSuccess) {
      summary = outcome.interrupted_by != 0 && outcome.result != PROTO_SUCCESS ? std::string("interrupted")
                : outcome.port_gone                                            ? std::string("port gone")
                : outcome.not_approved ? std::string("not approved by the manifest")
                                       : TextFor(outcome.result).summary;
      progress.Event("summary", summary);
    }
    record.baud = outcome.baud;
    record.duration_ms = outcome.elapsed_ms;
    record.result = outcome.interrupted_by != 0 && outcome.result != PROTO_SUCCESS ? HistoryResult::kInterrupted
                    : outcome.skipped                                              ? HistoryResult::kSkipped
                    : status == fwflash::kExitSuccess                              ? HistoryResult::kOk
                                                                                   : HistoryResult::kFailed;
    const bool written = outcome.result == PROTO_SUCCESS && !outcome.skipped && !outcome.check;
    FillRecordFromUpgrade(&record,
                          RunFiles{options.image.c_str(), options.driver.c_str(),
                                   options.psoc_image.empty() ? nullptr : options.psoc_image.c_str(),
                                   options.psoc_driver.empty() ? nullptr : options.psoc_driver.c_str()},
                          written ? outcome.scanner_version.c_str() : outcome.skipped ? version.c_str() : nullptr);
  }
  record.engine.name = options.engine;
  if (record.baud == 0) record.baud = options.baud;
  record.exit_status = status;
  record.manifest_version = fwflash::CheckedManifestVersion();
  // A check changes nothing on the engine: it is no run of the history.
  if (options.mode != fwflash::Mode::kCheck) {
    std::string warning;
    if (!history.Append(record, &warning) && !warning.empty()) {
      std::fprintf(stderr, "fwflash: warning: %s; the run goes on without it\n", warning.c_str());
    }
    progress.Event("record", FormatHistoryLine(record));
    if (events != nullptr) events->Result(record);
  } else if (events != nullptr) {
    events->Verdict("check", summary, status, record.reason);
  }
  fwflash::EndPendingRecord();
  // The next attempt identifies the engine afresh.
  options.engine = given_engine;
  return status;
}

// Files the manifest does not approve, found before the port is touched: the
// run's history record and its closing line say why (the check recorded it
// as the run's ErrStr).
int RefuseBeforePort(const fwflash::Options& options, const std::string& reason) {
  CloseTraceLog();
  HistoryRecord record = fwflash::BaseRecord(options);
  record.result = HistoryResult::kFailed;
  record.exit_status = fwflash::kExitNotApproved;
  record.reason = "Upgrade REFUSED: " + reason + "; nothing was touched.";
  record.attempt = 1;
  record.manifest_version = fwflash::CheckedManifestVersion();
  std::string warning;
  if (!HistoryWriter(HistoryPath(options)).Append(record, &warning) && !warning.empty()) {
    std::fprintf(stderr, "fwflash: warning: %s\n", warning.c_str());
  }
  std::fprintf(stderr, "fwflash: %s\n", record.reason.c_str());
  return fwflash::kExitNotApproved;
}

// A port that cannot be opened ends the run before the engine: its record
// says so, as any other failure's does (a check changes nothing: none).
void RecordPortFailure(const fwflash::Options& options, const std::string& error) {
  if (options.mode != fwflash::Mode::kFlash) return;
  HistoryRecord record = fwflash::BaseRecord(options);
  record.result = HistoryResult::kFailed;
  record.exit_status = fwflash::kExitFailure;
  record.reason = error + "; the engine's flash was not touched";
  FillRecordFromUpgrade(&record,
                        RunFiles{options.image.c_str(), options.driver.c_str(),
                                 options.psoc_image.empty() ? nullptr : options.psoc_image.c_str(),
                                 options.psoc_driver.empty() ? nullptr : options.psoc_driver.c_str()},
                        nullptr);
  std::string warning;
  if (!HistoryWriter(HistoryPath(options)).Append(record, &warning) && !warning.empty()) {
    std::fprintf(stderr, "fwflash: warning: %s\n", warning.c_str());
  }
}

// One engine on one port: the upgrade (tried again on a failure with
// --retry), the check or the dry run, its report, its logs.
int RunOne(fwflash::Options& options) {
  // Every rate fwflash offers, 1200 baud included, can move a whole block
  // within a write's timeout.
  transport_allow_line_time(true);
  std::string error;
  if (options.mode == fwflash::Mode::kFlash && !fwflash::CheckManifestBeforePort(options, &error)) {
    return RefuseBeforePort(options, error);
  }
  if (!fwflash::CheckPortOpens(options, &error)) {
    std::fprintf(stderr, "fwflash: %s\n", error.c_str());
    RecordPortFailure(options, error);
    return fwflash::kExitFailure;
  }

  // With --json, standard output carries the events alone.
  FILE* human = options.json ? stderr : stdout;
  const bool terminal = !options.json && plat::IsConsole(stdout);
  const char* from_catalogue = options.baud_defaulted ? " (rate from the catalogue)" : "";
  const std::string engine_text = options.engine == fwflash::kEngineAuto ? "to be identified" : options.engine;
  const std::string rate_text =
      options.baud != 0 ? " at " + std::to_string(options.baud) + " baud" + from_catalogue : "";
  if (options.port_defaulted) std::fprintf(human, "Port %s (%s)\n", options.port.c_str(), options.port_reason.c_str());
  std::fprintf(human, "Engine %s on %s%s\n", engine_text.c_str(), options.port.c_str(), rate_text.c_str());
  std::fprintf(human, "Driver %s\nImage  %s\n", Printable(options.driver).c_str(), Printable(options.image).c_str());
  if (!options.psoc_image.empty()) {
    std::fprintf(human, "Co-processor driver %s\nCo-processor image  %s\n", Printable(options.psoc_driver).c_str(),
                 Printable(options.psoc_image).c_str());
  }
  std::fflush(human);

  std::optional<cli::JsonEvents> events;
  if (options.json) {
    events.emplace(stdout);
    events->Start("fwflash", options.engine, options.port, options.baud, options.image);
  }

  fwflash::LineWatch line;
  if (!options.record.empty()) {
    const std::string heading = "port " + options.port + ", engine " + options.engine + ", " +
                                (options.mode == fwflash::Mode::kCheck ? "check" : "upgrade");
    if (!line.Record(options.record, heading, &error)) {
      std::fprintf(stderr, "fwflash: %s\n", error.c_str());
      return fwflash::kExitFailure;
    }
  }
  EnsureLogFolder(human);

  const std::string trace = plat::HostPath(kTracePath);
  const std::string results = plat::HostPath(kResultsPath);
  // The trace files are opened before the engine is touched, so that one
  // that cannot be written is named, with the reason, while nothing is done.
  TraceMsg(true, ZONE_INFO, "fwflash - %s, port: %s\r\n", options.mode == fwflash::Mode::kCheck ? "check" : "upgrade",
           options.port.c_str());
  const TraceFilesStatus files = GetTraceFilesStatus();
  if (files.traceError != 0) {
    std::fprintf(stderr, "fwflash: warning: the trace log %s cannot be written (%s); the run goes on without it\n",
                 trace.c_str(), ErrorInWords(files.traceError).c_str());
  }
  if (files.resultsError != 0) {
    std::fprintf(stderr,
                 "fwflash: warning: the results record %s cannot be written (%s); the run goes on without it\n",
                 results.c_str(), ErrorInWords(files.resultsError).c_str());
  }
  // A second earlier, so that a file system with coarse times still counts
  // this run's writes.
  const auto start = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);

  // The depot's history folder (--logs) is made as a batch makes it.
  if (!options.logs.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(HistoryPath(options)).parent_path(), ec);
  }
  HistoryWriter history(HistoryPath(options));
  int status = fwflash::kExitFailure;
  {
    fwflash::Progress progress(human, terminal);
    if (options.progress_fd >= 0) progress.SetEventFd(options.progress_fd);
    if (events) progress.SetJsonEvents(&*events);
    line.Start();
    for (int attempt = 1;; ++attempt) {
      status = RunAttempt(options, attempt, progress, line, history, events ? &*events : nullptr, results);
      if (!Retryable(status) || attempt > options.retry || upgrade_cancel_reason() != 0) break;
      progress.Line("Attempt " + std::to_string(attempt) + " of " + std::to_string(options.retry + 1) +
                    " failed (exit status " + std::to_string(status) + "); flashing again from the start.");
    }
    if (!line.Finish()) {
      std::fprintf(stderr, "fwflash: the recording %s could not be written whole\n", options.record.c_str());
    }
    progress.Event("status", std::to_string(status));
  }
  if (!options.record.empty()) std::fprintf(human, "Recording:      %s\n", options.record.c_str());

  // A file this run opened and wrote: not one that stood there before (a
  // folder in its place has a fresh time too).
  const TraceFilesStatus ended = GetTraceFilesStatus();
  const bool trace_written = ended.traceOpened && ended.traceError == 0 && WrittenSince(trace, start);
  const bool results_written = ended.resultsOpened && ended.resultsError == 0 && WrittenSince(results, start);
  if (trace_written) std::fprintf(human, "Trace log:      %s\n", trace.c_str());
  if (results_written) std::fprintf(human, "Results record: %s\n", results.c_str());
  const bool history_written = options.mode != fwflash::Mode::kCheck && options.mode != fwflash::Mode::kDryRun &&
                               WrittenSince(history.path(), start);
  if (history_written) std::fprintf(human, "History:        %s\n", history.path().c_str());
  std::fflush(human);
  auto why = [](uint32_t code) { return code != 0 ? " (" + ErrorInWords(code) + ")" : std::string(); };
  if (!trace_written) {
    std::fprintf(stderr, "fwflash: the trace log %s could not be written%s\n", trace.c_str(),
                 why(ended.traceError).c_str());
  }
  if (!results_written) {
    std::fprintf(stderr, "fwflash: the results record %s could not be written%s\n", results.c_str(),
                 why(ended.resultsError).c_str());
  }
  return status;
}

// --history: the history as a table, JSON lines or CSV.
int ShowHistory(const fwflash::Options& o) {
  const std::string path = o.logs.empty() ? plat::HostPath(kHistoryDevicePath)
                                          : std::filesystem::absolute(o.logs).string() + "/" + kHistoryFileName;
  HistoryFilter filter;
  filter.since = o.since;
  filter.failedOnly = o.failed_only;
  if (!o.ports.empty()) filter.port = o.ports[0];
  const HistoryFormat format = o.json ? HistoryFormat::kJson : o.csv ? HistoryFormat::kCsv : HistoryFormat::kTable;
  const HistoryPrintResult shown = PrintHistory(path, format, filter, stdout, [](const std::string& warning) {
    std::fprintf(stderr, "fwflash: warning: %s\n", warning.c_str());
  });
  std::fflush(stdout);
  if (!shown.readable) {
    std::fprintf(stderr, "fwflash: the history %s cannot be read\n", path.c_str());
    return fwflash::kExitFailure;
  }
  std::fprintf(stderr, "%zu run%s in %s\n", shown.shown, shown.shown == 1 ? "" : "s", path.c_str());
  return fwflash::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  plat::InitProcess();
  InstallStopSignals();

  fwflash::Options options;
  std::string error;
  if (!fwflash::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "fwflash: %s\nTry 'fwflash --help'.\n", error.c_str());
    return fwflash::kExitUsage;
  }
  switch (options.mode) {
    case fwflash::Mode::kHelp:
      std::fputs(fwflash::UsageText().c_str(), stdout);
      return fwflash::kExitSuccess;
    case fwflash::Mode::kVersion:
      std::fputs(cli::VersionLine("fwflash").c_str(), stdout);
      return fwflash::kExitSuccess;
    case fwflash::Mode::kList:
      std::fputs(fwflash::ListText().c_str(), stdout);
      return fwflash::kExitSuccess;
    case fwflash::Mode::kInfo: {
      fwinfo::FileInfo info;
      if (!fwinfo::ReadFileInfo(options.info_file, &info, &error)) {
        std::fprintf(stderr, "fwflash: --info: %s\n", error.c_str());
        return fwflash::kExitFailure;
      }
      std::fputs((options.json ? fwinfo::FormatJson(info, 0) : fwinfo::FormatText(info, 0)).c_str(), stdout);
      return fwflash::kExitSuccess;
    }
    case fwflash::Mode::kHistory:
      return ShowHistory(options);
    case fwflash::Mode::kFlash:
    case fwflash::Mode::kCheck:
    case fwflash::Mode::kDryRun:
      break;
  }
  if (options.erase_timeout_s != 0) erase_wait_set_limit_ms(options.erase_timeout_s * 1000);
  if (options.station) return fwflash::RunStation(options, argv[0]);
  std::string listing;
  if (!fwflash::ResolvePorts(&options, &error, &listing)) {
    std::fputs(listing.c_str(), stderr);
    std::fprintf(stderr, "fwflash: %s\n", error.c_str());
    return fwflash::kExitUsage;
  }
  if (options.port.empty()) return fwflash::RunMany(options, argv[0]);
  return RunOne(options);
}
