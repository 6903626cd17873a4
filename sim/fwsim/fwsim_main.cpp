// fwsim: the simulated handheld and scan engine, for demonstrations, tests
// and trying the program without hardware.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "fwsim_commands.h"
#include "platform.h"

namespace {

// Exit status for a run that did its work; kExitUsage reuses the command-line library's value,
// which the usage text gives as 64.
constexpr int kExitOk = 0;
constexpr int kExitUsage = cli::kExitUsage;

// Goes to stderr when no command is given, and is handed to cli::AnswerHelpOrVersionArgument,
// which shows it for --help.
const char kUsage[] =
    "Usage: fwsim COMMAND [options]\n"
    "  or:  fwsim --help | --version\n"
    "\n"
    "Commands:\n"
    "  root       lays out a simulated handheld's device root: \"My Documents\",\n"
    "             \"Windows\", an empty registry, the simulated libraries and the\n"
    "             upgrade utility's entry \"Windows/Flashwright.exe\"\n"
    "  engine     serves a simulated scan engine on a pseudo-terminal linked in\n"
    "             under a COM name of the device root\n"
    "  serve      lays out a device root for a simulated terminal and serves the\n"
    "             handheld: engine, data-collection service, simulated libraries\n"
    "  stop       ends the fwsim serve of the device root (with --com, the\n"
    "             fwsim engine on that COM name) and waits until it has gone\n"
    "  power      changes the power of the terminal a serve serves: its\n"
    "             charger, its battery's charge and drain\n"
    "  install    installs a firmware package into the device root and runs its\n"
    "             setup library, which starts the upgrade utility (--wait waits\n"
    "             for it)\n"
    "  uninstall  removes that package again\n"
    "\n"
    "\n"
    "\"fwsim COMMAND --help\" tells a command's options. The device root is\n"
    "$FLASHWRIGHT_ROOT, else ~/.flashwright. Every command takes \"--opt value\"\n"
    "or \"--opt=value\", numbers in decimal or 0x hexadecimal, and exits with 64\n"
    "on a bad command line.\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this text\n"
    "  --version   print the version and exit\n";

// One subcommand: its name is compared to argv[1] with strcmp, so matching is exact and
// case-sensitive, and run receives the command line shifted by one.
struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};

// Searched in order and the first equal name wins; the same order is used for the names offered as
// suggestions for an unknown command.
const Command kCommands[] = {
    {"root", FwsimRootCommand},
    {"engine", FwsimEngineCommand},
    {"serve", FwsimServeCommand},
    {"stop", FwsimStopCommand},
    {"power", FwsimPowerCommand},
    {"install", FwsimInstallCommand},
    {"uninstall", FwsimUninstallCommand},
};

}  // namespace

// FWSIM_LIBRARY_DIR is a string literal joined to the suffix at compile time, and
// plat::CompanionPath turns that into the path used.
std::string FwsimSimLibDir() { return plat::CompanionPath(FWSIM_LIBRARY_DIR "/simlibs"); }

std::string FwsimSetupLibrary() { return plat::CompanionPath(FWSIM_LIBRARY_DIR "/setup/FlashwrightSetup.dll"); }

std::string FwsimCompanionProgram() { return plat::CompanionPath("flashwright"); }

// Dispatch runs in this order: a missing command gives usage and 64, then help or version, then
// the command table, then an error for an unknown option or an unknown command.
int main(int argc, char** argv) {
  plat::InitProcess();
  if (argc < 2) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  const char* name = argv[1];
  // A bare "help" is rewritten to "--help" so both forms are answered the same way; any other name
  // is passed unchanged, and a true result means the text was already printed.
  if (cli::AnswerHelpOrVersionArgument(strcmp(name, "help") == 0 ? "--help" : name, "fwsim", kUsage)) return kExitOk;
  for (const Command& command : kCommands) {
    // The command sees its own name as argv[0] and its options after it.
    if (strcmp(name, command.name) == 0) return command.run(argc - 1, argv + 1);
  }
  // A name starting with '-' that was not help or version is reported as an option, with no
  // suggestion.
  if (name[0] == '-') {
    fprintf(stderr, "fwsim: unknown option: %s (see fwsim --help)\n", name);
    return kExitUsage;
  }
  std::vector<std::string> names;
  for (const Command& command : kCommands) names.push_back(command.name);
  // The DidYouMean result is appended directly after the name, so the message reads correctly
  // whether or not a close command name was found.
  fprintf(stderr, "fwsim: unknown command: %s%s (see fwsim --help)\n", name, cli::DidYouMean(name, names).c_str());
  return kExitUsage;
}
