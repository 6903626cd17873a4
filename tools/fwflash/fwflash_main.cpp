// fwflash: flashes new firmware into a scan engine on the bench. The engine is
// already in download mode and wired to a serial port; no handheld is around
// it, so the tool runs the protocol's upgrade sequence directly. It also lists
// the serial ports, shows what a file holds, checks an engine before
// erasing, records the line, and flashes several engines at once (one child
// process per port).

#include <cstdio>
#include <string>

#include "command_line.h"
#include "engine_protocol.h"
#include "firmware_info.h"
#include "fwflash_many.h"
#include "fwflash_options.h"
#include "fwflash_ports.h"
#include "fwflash_records.h"
#include "fwflash_run.h"
#include "fwflash_station.h"
#include "platform.h"
#include "trace_log.h"

namespace {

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
    case fwflash::Mode::kVersion:
      cli::AnswerHelpOrVersion(options.mode == fwflash::Mode::kHelp ? "help" : "version", "fwflash",
                               options.mode == fwflash::Mode::kHelp ? fwflash::UsageText() : "");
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
      return fwflash::ShowHistory(options);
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
  return fwflash::RunOne(options);
}
