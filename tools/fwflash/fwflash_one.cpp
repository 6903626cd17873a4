// fwflash on one port: the flash or the check, tried again with --retry, its
// report and history record, and the files it names at the end.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine_protocol.h"
#include "fwflash_line.h"
#include "fwflash_manifest.h"
#include "fwflash_records.h"
#include "fwflash_run.h"
#include "history_print.h"
#include "history.h"
#include "json_events.h"
#include "platform.h"
#include "run_history.h"
#include "trace_log.h"
#include "transport.h"

namespace fwflash {

namespace {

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

// True if the file was written by this run (it exists and changed since).
bool WrittenSince(const std::string& host_path, std::filesystem::file_time_type start) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(host_path, ec);
  return !ec && written >= start;
}

// Failures worth a retry from the start: not a board the image does not
// list, an argument missing, an interruption, or a port that went away (its
// adapter must be plugged back in first).
bool Retryable(int status) {
  return (status == fwflash::kExitFailure || status == fwflash::kExitLinkFailed) && transport_port_gone() == 0;
}

// The upgrade (or the check) of one attempt: its verdict, the protocol's
// errors, its events and the record's result. Returns the exit status.
int UpgradeAttempt(fwflash::Options& options, fwflash::Progress& progress, const std::string& results,
                   HistoryRecord& record, RunOutcome& ended, std::string& summary) {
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
  const int status = Report(outcome, options.engine, !errors.empty(), &progress, &ended.reason);
  if (!errors.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "Errors in the results record:\n");
    for (const std::string& e : errors) std::fprintf(stderr, "  %s\n", Printable(e).c_str());
  }
  if (outcome.port_gone && outcome.result != PROTO_SUCCESS) {
    std::fflush(stdout);
    std::fprintf(stderr, "fwflash: %s\n", Printable(outcome.reason).c_str());
  } else if (outcome.result != PROTO_SUCCESS && engine_upgrade_phase_results().flash_left_erased &&
             !outcome.reason.empty() && ended.reason.find(Printable(outcome.reason)) == std::string::npos) {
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
  ended.duration_ms = outcome.elapsed_ms;
  ended.signo = outcome.result != PROTO_SUCCESS ? outcome.interrupted_by : 0;
  ended.skipped = outcome.skipped;
  const bool written = outcome.result == PROTO_SUCCESS && !outcome.skipped && !outcome.check;
  FillOutcomeFromUpgrade(&ended,
                         RunFiles{options.image.c_str(), options.driver.c_str(),
                                  options.psoc_image.empty() ? nullptr : options.psoc_image.c_str(),
                                  options.psoc_driver.empty() ? nullptr : options.psoc_driver.c_str()},
                         written ? outcome.scanner_version.c_str() : outcome.skipped ? version.c_str() : nullptr);
  return status;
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
  RunOutcome ended;
  int status = fwflash::kExitFailure;
  std::string summary = "passed";  // a failure's in a word
  int identified = -1;
  if (options.engine == fwflash::kEngineAuto) identified = IdentifyEngine(&options, &progress);
  if (identified >= 0) {
    status = identified;
    summary = status == fwflash::kExitLinkFailed ? "engine not identified" : "interrupted";
    progress.Event("summary", summary);
    CloseTraceLog();
    ended.signo = status > 128 ? status - 128 : 0;
    ended.reason = progress.LastLine();
    ended.duration_ms = plat::NowMs() - start_ms;
    FillOutcomeFromUpgrade(&ended, RunFiles{}, nullptr);
  } else {
    status = UpgradeAttempt(options, progress, results, record, ended, summary);
  }
  record.engine.name = options.engine;
  if (record.baud == 0) record.baud = options.baud;
  ended.exit_status = status;
  ended.manifest_version = fwflash::CheckedManifestVersion();
  // A check changes nothing on the engine: it is no run of the history.
  if (options.mode != fwflash::Mode::kCheck) {
    const std::string record_line = FormatHistoryLine(RunRecord(record, ended));
    std::string warning;
    if (!history.AppendLine(record_line, &warning) && !warning.empty()) {
      std::fprintf(stderr, "fwflash: warning: %s; the run goes on without it\n", warning.c_str());
    }
    progress.Event("record", record_line);
    if (events != nullptr) events->ResultLine(record_line);
  } else if (events != nullptr) {
    events->Verdict("check", summary, status, ended.reason);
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
  RunOutcome refused;
  refused.exit_status = fwflash::kExitNotApproved;
  refused.reason = "Upgrade REFUSED: " + reason + "; nothing was touched.";
  refused.manifest_version = fwflash::CheckedManifestVersion();
  std::string warning;
  if (!HistoryWriter(HistoryPath(options)).Append(RunRecord(fwflash::BaseRecord(options), refused), &warning) &&
      !warning.empty()) {
    std::fprintf(stderr, "fwflash: warning: %s\n", warning.c_str());
  }
  std::fprintf(stderr, "fwflash: %s\n", refused.reason.c_str());
  return fwflash::kExitNotApproved;
}

// A port that cannot be opened ends the run before the engine: its record
// says so, as any other failure's does (a check changes nothing: none).
void RecordPortFailure(const fwflash::Options& options, const std::string& error) {
  if (options.mode != fwflash::Mode::kFlash) return;
  RunOutcome failed;
  failed.exit_status = fwflash::kExitFailure;
  failed.reason = error + "; the engine's flash was not touched";
  FillOutcomeFromUpgrade(&failed,
                         RunFiles{options.image.c_str(), options.driver.c_str(),
                                  options.psoc_image.empty() ? nullptr : options.psoc_image.c_str(),
                                  options.psoc_driver.empty() ? nullptr : options.psoc_driver.c_str()},
                         nullptr);
  std::string warning;
  if (!HistoryWriter(HistoryPath(options)).Append(RunRecord(fwflash::BaseRecord(options), failed), &warning) &&
      !warning.empty()) {
    std::fprintf(stderr, "fwflash: warning: %s\n", warning.c_str());
  }
}

// The run's first lines: the port, the engine and its rate, the files.
void PrintHeading(const fwflash::Options& options, FILE* human) {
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
}

// The trace files are opened before the engine is touched, so that one
// that cannot be written is named, with the reason, while nothing is done.
void OpenTraceFiles(const fwflash::Options& options, const std::string& trace, const std::string& results) {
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
}

// The files this run opened and wrote, named at its end: not one that
// stood there before (a folder in its place has a fresh time too).
void NameWrittenFiles(const fwflash::Options& options, FILE* human, const std::string& trace,
                      const std::string& results, const std::string& history_path,
                      std::filesystem::file_time_type start) {
  const TraceFilesStatus ended = GetTraceFilesStatus();
  const bool trace_written = ended.traceOpened && ended.traceError == 0 && WrittenSince(trace, start);
  const bool results_written = ended.resultsOpened && ended.resultsError == 0 && WrittenSince(results, start);
  if (trace_written) std::fprintf(human, "Trace log:      %s\n", trace.c_str());
  if (results_written) std::fprintf(human, "Results record: %s\n", results.c_str());
  const bool history_written = options.mode != fwflash::Mode::kCheck && options.mode != fwflash::Mode::kDryRun &&
                               WrittenSince(history_path, start);
  if (history_written) std::fprintf(human, "History:        %s\n", history_path.c_str());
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
}

}  // namespace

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
  PrintHeading(options, human);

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
  OpenTraceFiles(options, trace, results);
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

  NameWrittenFiles(options, human, trace, results, history.path(), start);
  return status;
}

}  // namespace fwflash
