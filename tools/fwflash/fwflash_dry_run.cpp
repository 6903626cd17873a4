// --dry-run on one port: the engine, its board and version, and what a run
// would do (flash, skip a current engine, refuse another board), nothing
// erased.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_protocol.h"
#include "fwflash_line.h"
#include "fwflash_records.h"
#include "fwflash_run.h"
#include "history_print.h"
#include "history.h"
#include "platform.h"
#include "run_history.h"

namespace fwflash {

namespace {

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

// Once the engine fits the image: skip an engine the history finds current,
// else flash, with the time the last such upgrade took or the line time.
int CurrentOrFlash(fwflash::Options& o, const EngineReport& report, uint64_t check_ms, fwflash::Progress* progress,
                   std::string* action) {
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
        if (r.result == HistoryResult::kOk &&
            CompareImageAndBoard(r, sha, report.words[2], report.words[3]) == ImageBoardMatch::kSame) {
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

}  // namespace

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
  return CurrentOrFlash(o, report, check_ms, progress, action);
}

}  // namespace fwflash
