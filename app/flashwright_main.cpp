// flashwright: the firmware upgrade program of the handheld. Reads its run
// options from the command line, shows the main dialog (in a window where
// one can be shown, otherwise on the console) and ends with an exit status a
// script can rely on.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "command_line.h"
#include "console_view.h"
#include "engine_protocol.h"
#include "history_print.h"
#include "json_events.h"
#include "platform.h"
#include "power_gate.h"
#include "power_run.h"
#include "quit_request.h"
#include "run_options.h"
#include "run_report.h"
#include "trace_log.h"
#include "upgrade_dlg.h"
#include "window_front.h"

namespace {

constexpr const char kUsage[] =
    "Usage: flashwright [--console] [--if-changed] [--json] [--] [TOKENS...]\n"
    "  or:  flashwright --history [--json | --csv] [--since DATE] [--failed] [--port PORT]\n"
    "  or:  flashwright --help | --version\n"
    "\n"
    "Replaces the firmware of the terminal's built-in scan engine. The terminal\n"
    "is the device root in FLASHWRIGHT_ROOT (default ~/.flashwright).\n"
    "\n"
    "The command line is the text after the program name, as the handheld\n"
    "passes it; several arguments are joined with single blanks. It holds\n"
    "';'-separated tokens, each one letter followed by its value, with no\n"
    "blanks around the separators (a token that begins with a blank is\n"
    "ignored). Double quotes protect a ';' inside a value.\n"
    "  a<path>   scanner flash driver\n"
    "  b<path>   scanner firmware image (.bin or .raw)\n"
    "  f<path>   co-processor (PSoC) driver\n"
    "  g<path>   co-processor (PSoC) image\n"
    "  m<path>   the package's manifest (default: the image's path followed by\n"
    "            .manifest.json, where there is one)\n"
    "  p<n>      the engine's port: COM<n>: (a value without digits gives\n"
    "            COM0:, with a warning)\n"
    "  r<rate>   serial rate: 38400, 57600, 115200, 230400, 256000, 260400 or\n"
    "            460800 (any other value gives 115200, with a warning)\n"
    "  s         silent: no message box, the upgrade starts by itself and the\n"
    "            program ends when it is done\n"
    "Paths are the handheld's (\\My Documents\\fw.bin, under the device root) or\n"
    "host paths starting with '/'; a path of fewer than 4 characters counts as\n"
    "none. A token with another first letter is ignored; a later token\n"
    "overrides an earlier one with the same letter. A command line of one\n"
    "character is ignored entirely (a lone s is not silent: write s;).\n"
    "Without tokens the firmware files come from the registry\n"
    "(HKEY_LOCAL_MACHINE\\Software\\Norlith\\ADCDevices\\<engine>); with tokens\n"
    "the image and driver must be given (b and a). Without r the rate is the\n"
    "engine's own; without p the port is the engine's value under\n"
    "HKEY_LOCAL_MACHINE\\Software\\Norlith\\ADCPorts\\1\\Devices, else its own.\n"
    "\n"
    "Example:\n"
    "  flashwright 's;r115200;p2;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin'\n"
    "\n"
    "With a manifest the files are checked before anything is touched (each\n"
    "file's size, every file's SHA-256 but the image's, the signature) and,\n"
    "once the engine has told its board, before the erase (the board, the\n"
    "image's SHA-256 as it is read): what it does not approve is refused with\n"
    "exit status 6. In HKEY_LOCAL_MACHINE\\Software\\Norlith\\Flashwright,\n"
    "TrustedKeys names the Ed25519 public keys (PEM) the manifest's signature\n"
    "(MANIFEST.sig) must verify against, and RequireManifest (DWORD 1) refuses\n"
    "an image without a valid manifest. With --if-changed, an engine that\n"
    "already reports the manifest's version on one of its boards, and whose\n"
    "last flash in the history did not fail, is skipped.\n"
    "\n"
#ifdef FLASHWRIGHT_HAVE_WINDOW
    "The dialog shows in a window where a display can be opened (DISPLAY or\n"
    "WAYLAND_DISPLAY names one); otherwise, or with --console, it runs on the\n"
    "console: status lines and a progress bar on a terminal, plain lines\n"
    "otherwise.\n"
#else
    "This build has no dialog window: the dialog runs on the console, with\n"
    "status lines and a progress bar on a terminal, plain lines otherwise.\n"
#endif
    "In an interactive console run message boxes are prompts and the dialog's\n"
    "buttons are commands read from the input (s Start, e Exit, b browse,\n"
    "f PATH firmware path, q close); the end of the input closes the dialog.\n"
    "\n"
    "Options (anywhere before --):\n"
    "  --console   use the console even where a window could be shown.\n"
    "  --if-changed  skip an engine that already runs the image: once the\n"
    "              driver has reported the engine's firmware version and\n"
    "              board, before anything is erased, the run ends when this\n"
    "              terminal's newest record in the history is a successful\n"
    "              run of the same image (by SHA-256) on the same board that\n"
    "              left the engine at the version it reports now: nothing is\n"
    "              flashed, no warm boot, the result is skipped and the exit\n"
    "              status 0. A failed or interrupted run since, or another\n"
    "              image, flashes it again (the trace log says why).\n"
    "  --min-battery PERCENT  the battery a run on battery power keeps for\n"
    "              itself, 0 to 100, for this run (the registry value\n"
    "              MinBatteryPercent of HKEY_LOCAL_MACHINE\\Software\\Norlith\\\n"
    "              Flashwright, default 30; 0 turns the check off). On\n"
    "              battery the upgrade goes on only when the battery holds\n"
    "              this plus what the upgrade takes; else nothing is flashed\n"
    "              and the exit status is 75.\n"
    "  --json      only JSON events on standard output, one a line (start,\n"
    "              phase, progress, result); the dialog runs on the console\n"
    "              and its text goes to standard error.\n"
    "  --history   print the history of the runs on this terminal as a table\n"
    "              and stop; with --json one record per line, with --csv\n"
    "              comma-separated values. --since DATE (UTC, YYYY-MM-DD or\n"
    "              YYYY-MM-DDTHH:MM[:SS]), --failed (failed and interrupted\n"
    "              runs) and --port PORT (\"COM2:\") choose the runs.\n"
    "  --          what follows is tokens, even when it begins with -.\n"
    "  -h, --help  show this text.\n"
    "  --version   print the version and exit.\n"
    "Any other argument that begins with - is refused (exit status 64).\n"
    "\n"
    "One Flashwright runs on a terminal at a time: before it touches the\n"
    "terminal the program takes the lock file .flashwright-lock in the device\n"
    "root (the system lets it go when the program ends, however it ends). A\n"
    "second run on the same device root ends at once with 75 and the line\n"
    "\"another Flashwright is running on this terminal, process N\", touching\n"
    "nothing.\n"
    "\n"
    "Every run writes the trace log \\My Documents\\flwright.log and the results\n"
    "record \\My Documents\\KPXResults.xml, and each upgrade appends one record\n"
    "to the history \\My Documents\\flwright-history.jsonl. When either of the\n"
    "first two cannot be written, a warning says so before anything is flashed\n"
    "and the run goes on without it; so it does for the history, once. After a successful upgrade the terminal is warm-booted (silent mode,\n"
    "or when the user agrees) and the program ends. A run that does not\n"
    "succeed ends with one line on standard error that says what went wrong\n"
    "and what to do. On the console the closing lines name the files the run\n"
    "wrote.\n"
    "\n"
    "Exit status:\n"
    "  0   the upgrade succeeded (with --if-changed, also: the engine already\n"
    "      ran the image and nothing was flashed); --history: the history was\n"
    "      read\n"
    "  1   an interactive run was closed without trying an upgrade\n"
    "  2   the firmware file's board table does not fit the engine (the last\n"
    "      upgrade failed on the board check; an interactive run shows BOARD\n"
    "      ID ERROR! and stays open)\n"
    "  5   any other failure: no device root, no engine, a missing firmware\n"
    "      file, no port for the engine, a failed upgrade (a silent run, or an\n"
    "      interactive run closed after its last upgrade failed)\n"
    "  6   the firmware files are not approved by the manifest (a file, the\n"
    "      board or the signature does not match, or a required manifest is\n"
    "      missing); nothing was erased\n"
    "  64  a bad argument of the program itself; nothing was run\n"
    "  75  another Flashwright is running on this terminal; nothing was run;\n"
    "      or the battery cannot hold the upgrade (on battery power, below\n"
    "      --min-battery or MinBatteryPercent plus what the upgrade takes, or\n"
    "      not readable): nothing was erased; charge the terminal and run again\n"
    "  128+N  a run stopped by signal N before a successful upgrade, or any\n"
    "         run interrupted twice (see below)\n"
    "\n"
    "SIGINT, SIGTERM or SIGHUP (Ctrl-C, kill, a terminal that closes) stops\n"
    "the upgrade at its next safe point: the results record says where it\n"
    "stopped and whether the engine's flash must be written again. A silent\n"
    "run then ends with 128 + the signal, or 0 when its upgrade had passed\n"
    "its last safe point and succeeded. An interactive run then closes its\n"
    "dialog (at once when no upgrade runs), in its window as on the console,\n"
    "answering any question with No or Cancel, cancelling the file dialog\n"
    "and taking no more input; it ends with 128 + the signal, or 0 when an\n"
    "upgrade had succeeded. A second signal ends the program at once with\n"
    "128 + the signal, the trace log and results record closed.\n";

// The lock file in the device root that the running Flashwright holds.
constexpr const char* kTerminalLockName = ".flashwright-lock";

// The one line that ends a run that did not succeed: what went wrong and
// what to do.
std::string ClosingReason(const CUpgradeDlg& dialog, int status) {
  const std::string reason = dialog.FailureReason();
  if (status > 128) {
    const int signo = status - 128;
    std::string line =
        "interrupted by " + std::string(plat::StopSignalName(signo)) + " (" + std::to_string(signo) + ")";
    if (dialog.UpgradeTried() && !reason.empty()) return line + ": " + reason;
    return line + " before an upgrade ran; nothing was changed";
  }
  if (status == kExitClosed) return "closed without an upgrade; nothing was changed";
  if (!reason.empty()) return reason;
  return "the run ended on a failure (exit status " + std::to_string(status) + "); the trace log tells where";
}

// The dialog while it lives, for the watcher to tell what a second signal
// leaves behind; the lock keeps it from going while the watcher looks.
std::mutex g_dialogLock;
const CUpgradeDlg* g_dialog = nullptr;

void SetWatchedDialog(const CUpgradeDlg* dialog) {
  std::lock_guard<std::mutex> guard(g_dialogLock);
  g_dialog = dialog;
}

// What a run ended at once leaves on the terminal, and what to do about it.
std::string StateLeftBehind() {
  std::lock_guard<std::mutex> guard(g_dialogLock);
  const CUpgradeDlg* dialog = g_dialog;
  if (dialog == nullptr || !dialog->Upgrading()) return "no upgrade was running; nothing was left half done";
  const int32_t total = KpxGetTotalBlocks();
  if (total > 0) {
    return "at block " + std::to_string(KpxGetCurrentBlock()) + " of " + std::to_string(total) +
           ": the engine's flash is erased and partly written, the engine is left in download mode and its port "
           "away from the data-collection service; the scanner stays unusable until the terminal is warm-booted or "
           "Flashwright runs again";
  }
  return "during an upgrade: the engine may be left in download mode and its port away from the data-collection "
         "service; the scanner stays unusable until the terminal is warm-booted or Flashwright runs again";
}

// SIGINT, SIGTERM and SIGHUP are taken by one watcher thread. The first
// is the program's quit request: the running upgrade stops at its next safe
// point (a silent run then fails and ends with 128 + the signal), and an interactive dialog
// closes without waiting on anybody once no upgrade runs. A second ends the
// program at once, the trace log and the results record closed.
void WatchStopSignals(bool silent) {
  plat::WatchStopSignals([silent, received = 0](int signo) mutable {
    if (++received == 1) {
      TraceMsg(true, ZONE_ERROR, "flashwright - ERROR: interrupted (signal %d)\r\n", signo);
      RequestQuit(signo);
      std::fprintf(stderr, silent ? "\nflashwright: interrupted; stopping at the next safe point. Interrupt again to "
                                    "quit at once.\n"
                                  : "\nflashwright: interrupted; closing once a running upgrade has stopped at its "
                                    "next safe point. Interrupt again to quit at once.\n");
      return;
    }
    const std::string left = StateLeftBehind();
    LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "flashwright - interrupted again (signal %d) and ended at once %s",
              signo, left.c_str());
    {
      // The history keeps the run as the others do, written before the exit.
      std::lock_guard<std::mutex> guard(g_dialogLock);
      if (g_dialog != nullptr) g_dialog->RecordEndedAtOnce(signo, left);
    }
    CloseTraceLogForExit();
    std::fprintf(stderr, "flashwright: interrupted again by %s (%d) and ended at once %s\n",
                 plat::StopSignalName(signo), signo, left.c_str());
    std::fflush(stderr);
    plat::ExitAtOnce(128 + signo);
  });
}

// The program's own options and the command line's tokens.
struct ProgramOptions {
  bool console = false;
  bool json = false;
  bool csv = false;
  bool history = false;
  bool ifChanged = false;
  std::optional<uint32_t> minBattery;
  HistoryFilter filter;
  std::string tokens;  // the command line: the other arguments joined with single blanks
};

// --history's options go with --history alone, and --history with no
// upgrade's: the usage status when they are mixed, nothing when not.
std::optional<int> CheckHistoryChoice(const ProgramOptions& o) {
  const bool historyChoice = o.csv || o.filter.failedOnly || !o.filter.since.empty() || !o.filter.port.empty();
  if (o.history ? (o.ifChanged || o.minBattery || o.console || !o.tokens.empty() || (o.json && o.csv))
                : historyChoice) {
    std::fprintf(stderr, "flashwright: %s\nTry 'flashwright --help'.\n",
                 o.history ? "--history takes only --json or --csv, --since, --failed and --port (not --if-changed, "
                             "--min-battery or --console)"
                           : "--csv, --since, --failed and --port go with --history");
    return kExitUsage;
  }
  return std::nullopt;
}

// Reads the arguments. Options may stand anywhere before "--"; every other
// argument is part of the command line, which the handheld passes as the
// arguments joined with single blanks. An argument beginning with "-" that
// is no option cannot be meant as a token (tokens begin with their letter).
// Returns an exit status when the program ends here (--help, --version, a
// bad argument), nothing when it goes on.
std::optional<int> ParseArguments(int argc, char** argv, ProgramOptions* o) {
  bool tokensOnly = false;
  bool firstToken = true;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!tokensOnly) {
      if (cli::AnswerHelpOrVersionArgument(arg, "flashwright", kUsage)) return kExitSuccess;
      if (std::strcmp(arg, "--console") == 0) {
        o->console = true;
        continue;
      }
      const bool flag = std::strcmp(arg, "--json") == 0 || std::strcmp(arg, "--csv") == 0 ||
                        std::strcmp(arg, "--history") == 0 || std::strcmp(arg, "--if-changed") == 0 ||
                        std::strcmp(arg, "--failed") == 0;
      if (flag) {
        o->json |= std::strcmp(arg, "--json") == 0;
        o->csv |= std::strcmp(arg, "--csv") == 0;
        o->history |= std::strcmp(arg, "--history") == 0;
        o->ifChanged |= std::strcmp(arg, "--if-changed") == 0;
        o->filter.failedOnly |= std::strcmp(arg, "--failed") == 0;
        continue;
      }
      if (std::strcmp(arg, "--min-battery") == 0) {
        uint64_t percent = 0;
        if (i + 1 >= argc || !cli::ParseNumber(argv[i + 1], 100, &percent)) {
          std::fprintf(stderr, "flashwright: --min-battery needs a percent from 0 to 100%s%s\nTry 'flashwright --help'.\n",
                       i + 1 < argc ? ", not " : "", i + 1 < argc ? argv[i + 1] : "");
          return kExitUsage;
        }
        ++i;
        o->minBattery = static_cast<uint32_t>(percent);
        continue;
      }
      if (std::strcmp(arg, "--since") == 0 || std::strcmp(arg, "--port") == 0) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "flashwright: %s needs a value\nTry 'flashwright --help'.\n", arg);
          return kExitUsage;
        }
        const std::string value = argv[++i];
        std::string error;
        if (std::strcmp(arg, "--port") == 0) {
          o->filter.port = value;
        } else if (!ParseHistorySince(value, &o->filter.since, &error)) {
          std::fprintf(stderr, "flashwright: %s\nTry 'flashwright --help'.\n", error.c_str());
          return kExitUsage;
        }
        continue;
      }
      if (std::strcmp(arg, "--") == 0) {
        tokensOnly = true;
        continue;
      }
      if (arg[0] == '-') {
        std::fprintf(stderr,
                     "flashwright: unknown option %s (a token that begins with '-' goes after --)\nTry 'flashwright "
                     "--help'.\n",
                     arg);
        return kExitUsage;
      }
    }
    if (!firstToken) o->tokens += ' ';
    o->tokens += arg;
    firstToken = false;
  }
  return CheckHistoryChoice(*o);
}

// --history: the terminal's runs, one line each.
int ShowHistory(const ProgramOptions& o) {
  const std::string path = plat::HostPath(kHistoryDevicePath);
  const HistoryFormat format = o.json ? HistoryFormat::kJson : o.csv ? HistoryFormat::kCsv : HistoryFormat::kTable;
  const HistoryPrintResult shown = PrintHistory(path, format, o.filter, stdout, [](const std::string& warning) {
    std::fprintf(stderr, "flashwright: warning: %s\n", warning.c_str());
  });
  std::fflush(stdout);
  if (!shown.readable) {
    std::fprintf(stderr, "flashwright: the history %s cannot be read\n", path.c_str());
    return kExitFailure;
  }
  std::fprintf(stderr, "%zu run%s in %s\n", shown.shown, shown.shown == 1 ? "" : "s", path.c_str());
  return kExitSuccess;
}

// The terminal: its device root must be there, and one Flashwright at a
// time works on it. The lock is taken before anything touches the terminal
// (the trace log included) and held until the program ends; the kernel lets
// it go however the program ends. Returns an exit status when it cannot be
// had.
std::optional<int> TakeTerminal(plat::InstanceLock* terminalLock) {
  const std::string root = plat::DeviceRoot();
  std::error_code rootError;
  if (!std::filesystem::is_directory(root, rootError)) {
    std::fprintf(stderr,
                 "flashwright: the device root %s does not exist: set FLASHWRIGHT_ROOT to the terminal's device root "
                 "(fwsim serve lays one out); nothing was changed\n",
                 root.c_str());
    return kExitFailure;
  }
  uint32_t holder = 0;
  if (!terminalLock->Acquire(root + "/" + kTerminalLockName, &holder)) {
    if (plat::LastError() == plat::kErrSharingViolation) {
      const std::string process = holder != 0 ? ", process " + std::to_string(holder) : "";
      std::fprintf(stderr,
                   "flashwright: another Flashwright is running on this terminal%s (device root %s); try again once "
                   "it has ended\n",
                   process.c_str(), root.c_str());
      return kExitBusy;
    }
    std::fprintf(stderr, "flashwright: cannot lock this terminal: %s/%s (%s); nothing was changed\n", root.c_str(),
                 kTerminalLockName, ErrorInWords(plat::LastError()).c_str());
    return kExitFailure;
  }
  return std::nullopt;
}

// How a dialog's run ended.
struct RunEnd {
  int status = kExitFailure;
  bool onConsole = false;
  std::string reason;
  std::string skipText;
};

// The dialog, in its window or on the console, until it ends.
RunEnd RunDialog(const ProgramOptions& o, bool ifChanged, FILE* human) {
  RunEnd end;
  // With --json, standard output carries the events alone.
  std::optional<cli::JsonEvents> events;
  if (o.json) events.emplace(stdout);
  CUpgradeDlg dialog(HandheldTerminalFront());
  dialog.SetHistory(kHistoryDevicePath, ifChanged);
  if (events) dialog.SetJsonEvents(&*events);
  SetWatchedDialog(&dialog);
  const std::wstring commandLine = plat::Widen(o.tokens);
  dialog.ApplyCommandLine(commandLine.c_str());
  for (const std::string& warning : ReplacedValueWarnings(dialog.Tokens(), dialog.Options())) {
    std::fprintf(stderr, "flashwright: warning: %s\n", warning.c_str());
  }
  WatchStopSignals(dialog.Options().silent != 0);
  if (!o.console && !o.json && WindowFrontAvailable()) {
    RunWindowFront(dialog);
  } else {
    end.onConsole = true;
    CConsoleView view(stdin, human, plat::IsConsole(human));
    view.RunModal(dialog, dialog.Worker());
  }
  // The worker has been joined by the front; the dialog may go.
  end.status = ExitStatusFor(dialog);
  if (dialog.LastUpgradeSkipped()) end.skipText = dialog.SkipText();
  // A run stopped by a signal says so to its shell, unless it had done
  // its work.
  if (QuitReason() != 0 && end.status != kExitSuccess) end.status = 128 + QuitReason();
  if (end.status != kExitSuccess) end.reason = ClosingReason(dialog, end.status);
  SetWatchedDialog(nullptr);
  return end;
}

}  // namespace

int main(int argc, char** argv) {
  plat::InitProcess();
  ProgramOptions options;
  if (const std::optional<int> done = ParseArguments(argc, argv, &options)) return *done;
  if (options.history) return ShowHistory(options);
  plat::InstanceLock terminalLock;
  if (const std::optional<int> refused = TakeTerminal(&terminalLock)) return *refused;

  // A run that did not end (the terminal lost power) is said first, and its
  // engine is flashed whole whatever --if-changed says.
  bool ifChanged = options.ifChanged;
  if (const std::optional<std::string> lost = TakeUnfinishedRun(kHistoryDevicePath)) {
    std::fprintf(stderr, "flashwright: %s\n", lost->c_str());
    ifChanged = false;
  }
  power_gate_set_threshold(options.minBattery);

  FILE* human = options.json ? stderr : stdout;
  const RunEnd end = RunDialog(options, ifChanged, human);
  HandheldTerminalFront().ReleaseTerminalInterface();
  CloseTraceLog();
  // The files are named only where this run wrote them (or could not).
  if (end.onConsole) {
    if (end.status == kExitSuccess) {
      std::fprintf(human, "flashwright: exit status 0: %s\n",
                   end.skipText.empty() ? "the upgrade succeeded" : end.skipText.c_str());
    }
    std::fprintf(human, "%s", TraceFilesLines().c_str());
    std::fflush(human);
  }
  if (end.status != kExitSuccess) std::fprintf(stderr, "flashwright: %s\n", end.reason.c_str());
  return end.status;
}
