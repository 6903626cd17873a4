// Subcommands of the fwsim tool. Private to sim/.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_engine.h"

namespace sim {
struct TerminalPower;
class SimHandheld;
}  // namespace sim

// fwsim root [--root DIR] [--libs DIR]: lays out a simulated handheld.
int FwsimRootCommand(int argc, char** argv);
// fwsim engine [options]: serves a simulated engine on a pseudo-terminal.
int FwsimEngineCommand(int argc, char** argv);
// fwsim serve [options]: lays out a device root for a terminal profile and
// serves the handheld (engine, data-collection service) until stopped.
int FwsimServeCommand(int argc, char** argv);
// fwsim stop [--root DIR] [--com NAME]: ends the serve of a device root (or
// the engine on a COM name) and waits until it has gone.
int FwsimStopCommand(int argc, char** argv);
// fwsim power [--root DIR] [--ac on|off] [--battery N] [--drain P]: changes
// the power of the terminal a serve serves (in fwsim_power.cpp).
int FwsimPowerCommand(int argc, char** argv);
// fwsim install FOLDER [options]: installs a firmware package and calls the
// setup library as the handheld's package installer does.
int FwsimInstallCommand(int argc, char** argv);
// fwsim uninstall: removes it again.
int FwsimUninstallCommand(int argc, char** argv);

// fwsim's companions, found from the folder of its executable (bin/ of the
// build tree or of an installation): the simulated libraries, the setup
// library and the upgrade program. The _SHOWN texts name them in --help.
#define FWSIM_SIMLIB_DIR_SHOWN FWSIM_LIBRARY_DIR "/simlibs from fwsim's folder"
#define FWSIM_SETUP_LIBRARY_SHOWN FWSIM_LIBRARY_DIR "/setup/FlashwrightSetup.dll from fwsim's folder"
std::string FwsimSimLibDir();
std::string FwsimSetupLibrary();
std::string FwsimCompanionProgram();

// Removes the COM name's link once the engine's pseudo-terminal is gone: the
// system hands the tty's name out again, and a later open of the COM name
// must not reach whatever terminal gets it next. A link another engine has
// made since is left alone.
void RemoveComLink(const std::wstring& com, const std::string& tty);

// Writes the engine's flash contents to path (a host file). False if it
// cannot be written whole.
bool DumpFlash(const std::string& path, const std::vector<uint8_t>& flash);

// The engine's fault options, as fwsim engine and fwsim serve take them:
// --fault STEP:KIND[=BYTE][@N] into *fault (false with *error naming the
// culprit), and their help lines (--erase-waits and --fault).
bool ParseFaultOption(const std::string& text, sim::Fault* fault, std::string* error);
extern const char kFaultOptionsHelp[];

// The terminal's power options of fwsim serve and fwsim power (--ac, --battery,
// --drain): one into *power; false with *error naming the culprit. Their help
// lines.
bool ParsePowerOption(const std::string& name, const std::string& value, sim::TerminalPower* power,
                      std::string* error);
extern const char kPowerOptionsHelp[];
// What the serve does when the terminal loses power: the program holding the
// terminal's lock ends as kill -9 ends it. And the threshold the program was
// given: its --min-battery, as its command line shows it, else the registry's.
void ArmTerminalPower(sim::SimHandheld& handheld, const std::string& root);

// The stop of fwsim engine and fwsim serve (in fwsim_stop_signal.cpp):
// CatchStopSignals makes SIGINT and SIGTERM set the stop flag, StopRequested
// is that flag (the replay polls it), WaitForStopSignal returns once it is
// set.
void CatchStopSignals();
const volatile std::sig_atomic_t* StopRequested();
void WaitForStopSignal();

// The lock file in the device root that a serving fwsim serve holds, and the
// one a fwsim engine holds for its COM name; each records its holder's id.
constexpr const char* kServeLockName = ".fwsim-serve-lock";
std::string EngineLockName(const std::string& com);
// The log a detached fwsim engine writes in the device root by default.
std::string EngineLogName(const std::string& com);

// --detach: forks before the command touches anything. Returns
// kDetachedChild in the child, which serves on in a session of its own with
// no input; in the caller's process it returns once the child has reported
// that it serves (0, its line printed) or has ended (its exit status).
constexpr int kDetachedChild = -1;
int DetachServing();
// In a detached child, once the device root exists: its standard output goes
// to the log at host path `log` (replaced), unless `log` is "-". False, with
// the reason on stderr, when the log cannot be written.
bool SendOutputToLog(const char* command, const std::string& log);
// In a detached child, once it serves: its standard error follows into the
// log, and the caller's process prints `what` and returns. Nothing when not
// detached.
void ReportServing(const std::string& what);
