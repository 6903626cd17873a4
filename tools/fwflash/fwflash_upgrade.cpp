// The run of the upgrade sequence on one port and its verdict: what each
// result means to the technician, the sequence run (or the check), the
// verdict line and exit status, the engine identified by its answer.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_protocol.h"
#include "fwflash_line.h"
#include "fwflash_manifest.h"
#include "fwflash_records.h"
#include "fwflash_run.h"
#include "history_print.h"
#include "platform.h"
#include "run_history.h"
#include "trace_log.h"
#include "transport.h"

namespace fwflash {

namespace {

constexpr int kVersionBufferSize = 256;

constexpr ResultWords kResultWordss[] = {
    {PROTO_SUCCESS, fwflash::kExitSuccess, "success", ""},
    {PROTO_BOARD_NOT_SUPPORTED, fwflash::kExitBoardNotSupported, "board not supported",
     "the engine's board (scanner type and board id) is not in the image's board table; nothing was erased"},
    {PROTO_ARGUMENT_MISSING, fwflash::kExitArgumentMissing, "argument missing",
     "the protocol found a required argument missing"},
    {PROTO_LINK_FAILED, fwflash::kExitLinkFailed, "link detection failed",
     "no answer, or one the catalogue does not accept for this engine: is the engine in download mode, "
     "and is it this engine?"},
};
constexpr ResultWords kOtherFailure = {PROTO_FAILURE, fwflash::kExitFailure, "upgrade failed",
                                      "the trace log tells each step"};
constexpr const char kSeeErrorsBelow[] = "see the errors below and the trace log";

}  // namespace

const ResultWords& TextFor(int result) {
  for (const ResultWords& t : kResultWordss) {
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

namespace {

// The run's end in the trace log, and a failure the protocol did not record
// in the results record.
void TraceOutcome(const UpgradeOutcome& out) {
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
}

}  // namespace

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

  TraceOutcome(out);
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
  const ResultWords& text = TextFor(out.result);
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

}  // namespace fwflash
