// flashwright: the firmware upgrade program of the handheld. Reads its run
// options from the command line, shows the main dialog (in a window where
// one can be shown, otherwise on the console) and ends with an exit status a
// script can rely on.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "command_line.h"
#include "console_view.h"
#include "engine_protocol.h"
#include "platform.h"
#include "quit_request.h"
#include "trace_log.h"
#include "upgrade_dlg.h"
#include "window_front.h"

namespace {

constexpr const char kUsage[] =
    "Usage: flashwright [--console] [--] [TOKENS...]\n"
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
    "  p<n>      the engine's port: COM<n>:\n"
    "  r<rate>   serial rate: 38400, 57600, 115200, 230400, 256000, 260400 or\n"
    "            460800 (any other value gives 115200)\n"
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
    "Options (before the tokens):\n"
    "  --console   use the console even where a window could be shown.\n"
    "  --          what follows is tokens, even when it begins with -.\n"
    "  -h, --help  show this text.\n"
    "  --version   print the version and exit.\n"
    "\n"
    "Every run writes the trace log \\My Documents\\flwright.log and the results\n"
    "record \\My Documents\\KPXResults.xml. After a successful upgrade the\n"
    "terminal is warm-booted (silent mode, or when the user agrees) and the\n"
    "program ends.\n"
    "\n"
    "Exit status:\n"
    "  0   the upgrade succeeded\n"
    "  1   an interactive run was closed without a successful upgrade\n"
    "  2   the firmware file's board table does not fit the engine (a silent\n"
    "      run; an interactive one shows BOARD ID ERROR! and stays open)\n"
    "  5   any other failure that ended the dialog (no engine, a missing\n"
    "      firmware file, no port for the engine, a failed upgrade in silent\n"
    "      mode)\n"
    "  64  a bad option of the program itself; nothing was run\n"
    "  128+N  an interactive run stopped by signal N before a successful\n"
    "         upgrade, or any run interrupted twice (see below)\n"
    "\n"
    "SIGINT, SIGTERM or SIGHUP (Ctrl-C, kill, a terminal that closes) stops\n"
    "the upgrade at its next safe point: the results record says where it\n"
    "stopped and whether the engine's flash must be written again. A silent\n"
    "run then ends with 5. An interactive run then closes its dialog (at once\n"
    "when no upgrade runs), in its window as on the console, answering any\n"
    "question with No or Cancel, cancelling the file dialog and taking no\n"
    "more input; it ends with 128 + the signal, or 0 when an upgrade had\n"
    "succeeded. A second signal ends the program at once, the trace log and\n"
    "results record closed.\n";

std::string ExitMeaning(int status) {
  if (status > 128) return "interrupted by signal " + std::to_string(status - 128);
  switch (status) {
    case kExitSuccess:
      return "the upgrade succeeded";
    case kExitBoardId:
      return "the firmware file's board table does not fit the engine";
    case kExitClosed:
      return "closed without a successful upgrade";
    default:
      return "the upgrade utility ended on a failure; see the results record";
  }
}

// SIGINT, SIGTERM and SIGHUP are taken by one watcher thread. The first
// is the program's quit request: the running upgrade stops at its next safe
// point (a silent run then fails and ends with 5), and an interactive dialog
// closes without waiting on anybody once no upgrade runs. A second ends the
// program at once, the trace log and the results record closed.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void WatchStopSignals(sigset_t set, bool silent) {
  for (int received = 0;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    if (++received == 1) {
      TraceMsg(true, ZONE_ERROR, "flashwright - ERROR: interrupted (signal %d)\r\n", signo);
      RequestQuit(signo);
      std::fprintf(stderr, silent ? "\nflashwright: interrupted; stopping at the next safe point. Interrupt again to "
                                    "quit at once.\n"
                                  : "\nflashwright: interrupted; closing once a running upgrade has stopped at its "
                                    "next safe point. Interrupt again to quit at once.\n");
      continue;
    }
    LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "flashwright - interrupted again (signal %d) and ended at once", signo);
    CloseTraceLogForExit();
    _exit(128 + signo);
  }
}

// Before any other thread starts, so that every thread blocks the signals
// and only the watcher takes them.
void InstallStopSignals(bool silent) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WatchStopSignals, set, silent).detach();
}

}  // namespace

int main(int argc, char** argv) {
  plat::InitProcess();

  bool console = false;
  int first = 1;
  for (; first < argc; ++first) {
    const char* arg = argv[first];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return kExitSuccess;
    }
    if (std::strcmp(arg, "--version") == 0) {
      std::fputs(cli::VersionLine("flashwright").c_str(), stdout);
      return kExitSuccess;
    }
    if (std::strcmp(arg, "--console") == 0) {
      console = true;
    } else if (std::strcmp(arg, "--") == 0) {
      ++first;
      break;
    } else if (std::strncmp(arg, "--", 2) == 0 || (arg[0] == '-' && arg[1] != '\0' && arg[2] == '\0')) {
      // "--name" and "-x" are options; a token that begins with '-' follows
      // "--".
      std::fprintf(stderr, "flashwright: unknown option %s\nTry 'flashwright --help'.\n", arg);
      return kExitUsage;
    } else {
      break;
    }
  }

  // The command line as the handheld passes it: the arguments joined with
  // single blanks.
  std::string text;
  for (int i = first; i < argc; ++i) {
    if (i > first) text += ' ';
    text += argv[i];
  }
  const std::wstring commandLine = plat::Widen(text);

  int status = kExitFailure;
  bool onConsole = false;
  {
    CUpgradeDlg dialog(HandheldTerminalFront());
    dialog.ApplyCommandLine(commandLine.c_str());
    InstallStopSignals(dialog.Options().silent != 0);
    if (!console && WindowFrontAvailable()) {
      RunWindowFront(dialog);
    } else {
      onConsole = true;
      CConsoleView view(stdin, stdout, isatty(fileno(stdout)) == 1);
      view.RunModal(dialog, dialog.Worker());
    }
    // The worker has been joined by the front; the dialog may go.
    status = ExitStatusFor(dialog);
    // An interactive run closed by a signal says so to its shell, unless it
    // had done its work.
    if (!dialog.Options().silent && QuitReason() != 0 && status != kExitSuccess) status = 128 + QuitReason();
  }
  HandheldTerminalFront().ReleaseTerminalInterface();
  CloseTraceLog();
  if (onConsole) {
    std::printf("flashwright: exit status %d: %s\nTrace log:      %s\nResults record: %s\n", status,
                ExitMeaning(status).c_str(), plat::HostPath(L"\\My Documents\\flwright.log").c_str(),
                plat::HostPath(L"\\My Documents\\KPXResults.xml").c_str());
  }
  return status;
}
