// Subcommands of the fwsim tool. Private to sim/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_engine.h"

// fwsim root [--root DIR] [--libs DIR]: lays out a simulated handheld.
int FwsimRootCommand(int argc, char** argv);
// fwsim engine [options]: serves a simulated engine on a pseudo-terminal.
int FwsimEngineCommand(int argc, char** argv);
// fwsim serve [options]: lays out a device root for a terminal profile and
// serves the handheld (engine, data-collection service) until stopped.
int FwsimServeCommand(int argc, char** argv);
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

// Writes the engine's flash contents to path (a host file). False if it
// cannot be written whole.
bool DumpFlash(const std::string& path, const std::vector<uint8_t>& flash);

// The engine's fault options, as fwsim engine and fwsim serve take them:
// --fault STEP:KIND[=BYTE][@N] into *fault (false with *error naming the
// culprit), and their help lines (--erase-waits and --fault).
bool ParseFaultOption(const std::string& text, sim::Fault* fault, std::string* error);
extern const char kFaultOptionsHelp[];
