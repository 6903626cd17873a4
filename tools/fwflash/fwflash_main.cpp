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
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "engine_protocol.h"
#include "firmware_info.h"
#include "fwflash_line.h"
#include "fwflash_many.h"
#include "fwflash_options.h"
#include "fwflash_ports.h"
#include "fwflash_progress.h"
#include "platform.h"
#include "trace_log.h"

namespace {

constexpr int kVersionBufferSize = 256;
constexpr const wchar_t kLogFolder[] = L"\\My Documents";
constexpr const wchar_t kTracePath[] = L"\\My Documents\\flwright.log";
constexpr const wchar_t kResultsPath[] = L"\\My Documents\\KPXResults.xml";

// The trace log and the results record live in "\My Documents"; without that
// folder the run would leave no trace, so it is created.
bool EnsureLogFolder() {
  if (plat::DirectoryExists(kLogFolder)) return true;
  std::string host = plat::HostPath(kLogFolder);
  if (!plat::CreateDirectories(kLogFolder)) {
    std::fprintf(stderr, "fwflash: cannot create %s (error 0x%x); the run leaves no trace log\n", host.c_str(),
                 plat::LastError());
    return false;
  }
  std::printf("Created %s for the trace log and the results record.\n", host.c_str());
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
    CloseTraceLogForExit();
    std::fprintf(stderr, "\nfwflash: interrupted again; ended at once. The engine must be flashed again before use.\n");
    std::fflush(stderr);
    plat::ExitAtOnce(128 + signo);
  });
}

// --- Output ------------------------------------------------------------------

// Text from the engine or a file as the terminal should show it: control
// characters escaped (\xNN), so an escape sequence or a carriage return in a
// version text cannot redraw the technician's screen.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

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
// technician sees why a run failed without opening the file).
std::vector<std::string> RecordedValues(const std::string& results_host_path, const std::string& field) {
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
};

UpgradeOutcome RunUpgrade(const fwflash::Options& o) {
  UpgradeOutcome out;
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

  const auto elapsed_ms = static_cast<unsigned long long>(out.elapsed_ms);
  if (out.interrupted_by != 0 && out.result != PROTO_SUCCESS) {
    TraceMsg(true, ZONE_ERROR, "fwflash - ERROR: interrupted by signal %d, time: %llu ms\r\n", out.interrupted_by,
             elapsed_ms);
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
int Report(const UpgradeOutcome& out, const std::string& engine, bool errors_follow, fwflash::Progress* progress) {
  if (out.psoc_version_returned) progress->Line("Co-processor version: " + Printable(out.psoc_version));
  if (out.interrupted_by != 0 && out.result != PROTO_SUCCESS) {
    progress->Line(std::string("Upgrade INTERRUPTED (") + strsignal(out.interrupted_by) + ", " +
                   Seconds(out.elapsed_ms) + ")" + (errors_follow ? ": see the errors below." : "."));
    return 128 + out.interrupted_by;
  }
  if (out.check) ReportEngine(out, progress);
  const ResultText& text = TextFor(out.result);
  const int status = text.exit_status;
  const std::string what = out.check ? "Check" : "Upgrade";
  if (status != fwflash::kExitSuccess) {
    std::string advice = &text == &kOtherFailure && errors_follow ? kSeeErrorsBelow : text.advice;
    if (out.result == PROTO_LINK_FAILED) advice = LinkFailureText(engine, out.baud, out.answer);
    progress->Line(what + " FAILED (result " + std::to_string(out.result) + ", " + text.summary + ", " +
                   Seconds(out.elapsed_ms) + "): " + advice + ".");
    return status;
  }
  if (out.check) {
    progress->Line("Check PASSED (" + Seconds(out.elapsed_ms) +
                   "): the image fits the engine (its board is in the image's table, the image fits its flash); "
                   "the driver was ended and nothing was erased.");
    return status;
  }
  progress->Line("Firmware version: " + Printable(out.scanner_version));
  if (out.psoc_requested && !out.psoc_version_returned) {
    progress->Line("Upgrade FAILED: the co-processor phase did not complete (the scanner phase succeeded).");
    return fwflash::kExitFailure;
  }
  progress->Line("Download successful (" + Seconds(out.elapsed_ms) + ").");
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

// One engine on one port: the upgrade or the check, its report, its logs.
int RunOne(fwflash::Options& options) {
  std::string error;
  if (!fwflash::CheckPortOpens(options, &error)) {
    std::fprintf(stderr, "fwflash: %s\n", error.c_str());
    return fwflash::kExitFailure;
  }

  const bool terminal = plat::IsConsole(stdout);
  const char* from_catalogue = options.baud_defaulted ? " (rate from the catalogue)" : "";
  const std::string engine_text = options.engine == fwflash::kEngineAuto ? "to be identified" : options.engine;
  const std::string rate_text =
      options.baud != 0 ? " at " + std::to_string(options.baud) + " baud" + from_catalogue : "";
  if (options.port_defaulted) std::printf("Port %s (%s)\n", options.port.c_str(), options.port_reason.c_str());
  std::printf("Engine %s on %s%s\n", engine_text.c_str(), options.port.c_str(), rate_text.c_str());
  std::printf("Driver %s\nImage  %s\n", Printable(options.driver).c_str(), Printable(options.image).c_str());
  if (!options.psoc_image.empty()) {
    std::printf("Co-processor driver %s\nCo-processor image  %s\n", Printable(options.psoc_driver).c_str(),
                Printable(options.psoc_image).c_str());
  }
  std::fflush(stdout);

  fwflash::LineWatch line;
  if (!options.record.empty()) {
    const std::string heading = "port " + options.port + ", engine " + options.engine + ", " +
                                (options.mode == fwflash::Mode::kCheck ? "check" : "upgrade");
    if (!line.Record(options.record, heading, &error)) {
      std::fprintf(stderr, "fwflash: %s\n", error.c_str());
      return fwflash::kExitFailure;
    }
  }
  EnsureLogFolder();

  const std::string trace = plat::HostPath(kTracePath);
  const std::string results = plat::HostPath(kResultsPath);
  // A second earlier, so that a file system with coarse times still counts
  // this run's writes.
  const auto start = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);

  int status = fwflash::kExitFailure;
  {
    fwflash::Progress progress(stdout, terminal);
    if (options.progress_fd >= 0) progress.SetEventFd(options.progress_fd);
    progress.Event("engine", options.engine);
    line.EndWaitOnAnswer(&progress, options.baud);
    line.Start();
    progress.BeginWait("Waiting for the engine's answer to the autodetect byte...");
    int identified = -1;
    if (options.engine == fwflash::kEngineAuto) identified = IdentifyEngine(&options, &progress);
    if (identified >= 0) {
      status = identified;
      progress.Event("summary", status == fwflash::kExitLinkFailed ? "engine not identified" : "interrupted");
      CloseTraceLog();
    } else {
      UpgradeOutcome outcome = RunUpgrade(options);
      progress.EndWait("No answer.");
      progress.Finish(outcome.result == PROTO_SUCCESS);
      CloseTraceLog();
      std::vector<std::string> errors;
      if (outcome.result != PROTO_SUCCESS) errors = ProtocolErrors(results);
      if (const auto flash_ver = RecordedValues(results, "Flash_Ver"); !flash_ver.empty()) {
        outcome.driver_version = flash_ver.back();
      }
      status = Report(outcome, options.engine, !errors.empty(), &progress);
      if (!errors.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "Errors in the results record:\n");
        for (const std::string& e : errors) std::fprintf(stderr, "  %s\n", Printable(e).c_str());
      }
      progress.Event("version", outcome.check ? outcome.report.version : outcome.scanner_version);
      progress.Event("time", std::to_string(outcome.elapsed_ms));
      if (status != fwflash::kExitSuccess) {
        progress.Event("summary", outcome.interrupted_by != 0 && outcome.result != PROTO_SUCCESS
                                      ? std::string("interrupted")
                                      : TextFor(outcome.result).summary);
      }
    }
    if (!line.Finish()) {
      std::fprintf(stderr, "fwflash: the recording %s could not be written whole\n", options.record.c_str());
    }
    progress.Event("status", std::to_string(status));
  }
  if (!options.record.empty()) std::printf("Recording:      %s\n", options.record.c_str());

  const bool trace_written = WrittenSince(trace, start);
  const bool results_written = WrittenSince(results, start);
  if (trace_written) std::printf("Trace log:      %s\n", trace.c_str());
  if (results_written) std::printf("Results record: %s\n", results.c_str());
  std::fflush(stdout);
  if (!trace_written) std::fprintf(stderr, "fwflash: the trace log %s could not be written\n", trace.c_str());
  if (!results_written) {
    std::fprintf(stderr, "fwflash: the results record %s could not be written\n", results.c_str());
  }
  return status;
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
    case fwflash::Mode::kFlash:
    case fwflash::Mode::kCheck:
      break;
  }
  std::string listing;
  if (!fwflash::ResolvePorts(&options, &error, &listing)) {
    std::fputs(listing.c_str(), stderr);
    std::fprintf(stderr, "fwflash: %s\n", error.c_str());
    return fwflash::kExitUsage;
  }
  if (options.port.empty()) return fwflash::RunMany(options, argv[0]);
  return RunOne(options);
}
