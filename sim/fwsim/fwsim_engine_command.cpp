// fwsim engine: serves a simulated scan engine on a pseudo-terminal linked
// into the device root under a COM name, until SIGINT or SIGTERM.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "command_line.h"
#include "fwsim_commands.h"
#include "fwsim_replay.h"
#include "platform.h"
#include "sim_handheld.h"

namespace {

constexpr int kExitClean = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = cli::kExitUsage;
constexpr int kExitViolations = 3;

// The %u shows sim::kMaxFlashSize, the upper bound ParseOptions enforces for --flash-size, and the
// %s splices in kFaultOptionsHelp, the text for --erase-waits and --fault, which sits between
// --firmware-version-length and --pace.
void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: fwsim engine [options]\n"
               "\n"
               "Serves a simulated scan engine (boot code and flash driver) on a new\n"
               "pseudo-terminal, linked into the device root under a COM name, until\n"
               "SIGINT or SIGTERM (the link goes with it). Prints the tty path, then\n"
               "\"ready\", on stdout.\n"
               "\n"
               "  --root DIR               device root (default: $FLASHWRIGHT_ROOT, else ~/.flashwright);\n"
               "                           created if missing\n"
               "  --com NAME               COM name to link to the tty (default COM2:)\n"
               "  --model NAME             engine name, only reported (default QA71)\n"
               "  --autodetect BYTE        answer to the autodetect byte (default 0x72)\n"
               "  --flash-size N           flash size in bytes, 0 to %u (default 262144)\n"
               "  --driver-version TEXT    flash driver version text (default \"SIMDRV 1.00\")\n"
               "  --firmware-version TEXT  version text of the firmware the engine holds until\n"
               "                           its first erase, and of an image written without a\n"
               "                           version record (default \"SIM FW 1.00\"); an image\n"
               "                           that has one reports its own once written whole, an\n"
               "                           erased or part-written flash none\n"
               "  --words W0,W1,W2,W3      firmware version words; W0 and W1 as the text, W2 is\n"
               "                           the scanner type, W3 the board id (default\n"
               "                           1,0,0x0A00,0x0400)\n"
               "  --driver-version-length N    a driver version text of N characters (0 to 100000;\n"
               "                           127 is the longest the protocol takes)\n"
               "  --firmware-version-length N  a firmware version text of N characters (0 to 100000;\n"
               "                           255 is the longest the protocol takes)\n"
               "%s"
               "  --pace BAUD              pace every byte at this line rate (default: none)\n"
               "  --transcript FILE        write the bytes on the line to FILE as they pass\n"
               "  --dump-flash FILE        on exit, write the flash contents to FILE\n"
               "  --replay FILE            play the engine's side of a recording made by fwflash --record\n"
               "                           back instead (the engine options above then do not apply):\n"
               "                           each engine run is sent once the host has sent the run before\n"
               "                           it, byte for byte; the first host byte that differs (offset,\n"
               "                           line, expected, got) is reported and ends the replay with\n"
               "                           status 3; 0 when the host followed the recording to its end\n"
               "  --detach                 serve in the background: return once the engine is\n"
               "                           ready, naming its process (fwsim stop --com NAME ends it)\n"
               "  --log FILE               with --detach, the file its lines go to (default\n"
               "                           fwsim-engine-COMn.log in the device root; - keeps them\n"
               "                           on the standard output)\n"
               "  --help                   show this text\n"
               "\n"
               "A value follows its option or is joined to it with '='. Numbers are\n"
               "decimal or 0x hexadecimal. A COM name that a live engine holds is refused.\n"
               "On exit the violations of the\n"
               "protocol the engine saw are listed on stderr. Exit status: 0 no violation,\n"
               "3 violations (also when the flash dump failed too), 1 the engine could not\n"
               "start, its COM name is held, or the flash dump failed, 64 bad command line.\n",
               sim::kMaxFlashSize, kFaultOptionsHelp);
}

// Takes exactly four comma-separated numbers, each from 0 to 0xFFFF, into words[0..3];
// "1,0,0x0A00,0x0400" gives 1, 0, 2560 and 1024.
bool ParseWords(const std::string& text, uint16_t words[4]) {
  std::string rest = text;
  for (int i = 0; i < 4; ++i) {
    size_t comma = rest.find(',');
    // The first three fields must end in a comma and the fourth must not: "1,2,3" fails at i=2 (no
    // comma left) and "1,2,3,4,5" fails at i=3 (a comma still there).
    if ((comma == std::string::npos) != (i == 3)) return false;
    uint64_t value = 0;
    // For the last field comma is npos, so substr takes the whole of what is left.
    if (!cli::ParseNumber(rest.substr(0, comma), 0xFFFF, &value)) return false;
    words[i] = static_cast<uint16_t>(value);
    if (comma != std::string::npos) rest = rest.substr(comma + 1);
  }
  return true;
}

// Everything the command line sets: config goes to the SimEngine unchanged, the rest steers
// FwsimEngineCommand itself; an empty root keeps the device root the environment gives.
struct Options {
  sim::EngineConfig config;
  std::string root;
  std::string com = "COM2:";
  std::string dump_flash;
  std::string replay;  // a line recording to play back instead of the engine
  bool detach = false;
  std::string log;  // with --detach: where its lines go ("" the device root's fwsim-engine-COMn.log)
};

// Longest version text the command line makes from a length.
constexpr uint64_t kMaxVersionLength = 100000;

// Parses the options; false with a message naming the option in *error.
bool ParseOptions(int argc, char** argv, Options* options, bool* help, std::string* error) {
  sim::EngineConfig& config = options->config;
  // Only help and detach take no value, and only help has a short form ('h'); every name here
  // needs a branch below, as the final else takes any name not matched.
  const std::vector<cli::OptionSpec> specs = {
      {"help", false, 'h'},           {"root", true, '\0'},           {"com", true, '\0'},
      {"model", true, '\0'},          {"autodetect", true, '\0'},     {"flash-size", true, '\0'},
      {"driver-version", true, '\0'}, {"firmware-version", true, '\0'}, {"driver-version-length", true, '\0'},
      {"firmware-version-length", true, '\0'}, {"words", true, '\0'}, {"erase-waits", true, '\0'},
      {"pace", true, '\0'},           {"transcript", true, '\0'},     {"dump-flash", true, '\0'},
      {"fault", true, '\0'},           {"replay", true, '\0'},       {"detach", false, '\0'},
      {"log", true, '\0'},
  };
  std::vector<cli::ParsedOption> parsed;
  if (!cli::ParseOptions(argc, argv, 1, specs, &parsed, error)) return false;  // argv[0] is the command's name
  for (const cli::ParsedOption& option : parsed) {
    const std::string& name = option.name;
    const std::string& value = option.value;
    uint64_t number = 0;
    // Returns at once, so any options after --help are never looked at.
    if (name == "help") {
      *help = true;
      return true;
    } else if (name == "root") {
      options->root = value;
    } else if (name == "com") {
      options->com = value;
    } else if (name == "model") {
      config.model = value;
    } else if (name == "autodetect") {
      // Values go through cli::ParseNumberOption with an upper bound, so out-of-range numbers fail
      // here with a message naming the option.
      if (!cli::ParseNumberOption(option, 0xFF, &number, error)) return false;
      config.autodetect_rsp = static_cast<uint8_t>(number);
    } else if (name == "flash-size") {
      if (!cli::ParseNumberOption(option, sim::kMaxFlashSize, &number, error)) return false;
      config.flash_size = static_cast<uint32_t>(number);
    } else if (name == "driver-version") {
      config.driver_version = value;
    } else if (name == "firmware-version") {
      config.firmware_version = value;
    } else if (name == "driver-version-length" || name == "firmware-version-length") {
      if (!cli::ParseNumberOption(option, kMaxVersionLength, &number, error)) return false;
      std::string text;
      // Cycles the digits 0 to 9: a length of 12 gives "012345678901", and 0 gives an empty text.
      for (uint64_t i = 0; i < number; ++i) text += static_cast<char>('0' + i % 10);
      (name == "driver-version-length" ? config.driver_version : config.firmware_version) = text;
    } else if (name == "words") {
      if (!ParseWords(value, config.version_words)) {
        *error = "--words: '" + value + "' is not four numbers W0,W1,W2,W3 from 0 to 0xFFFF";
        return false;
      }
    } else if (name == "erase-waits") {
      if (!cli::ParseNumberOption(option, 100000, &number, error)) return false;
      config.erase_waits = static_cast<int>(number);
    } else if (name == "pace") {
      if (!cli::ParseNumberOption(option, 100000000, &number, error)) return false;
      config.pace_baud = static_cast<uint32_t>(number);
    } else if (name == "transcript") {
      config.transcript_path = value;
    } else if (name == "replay") {
      options->replay = value;
    } else if (name == "detach") {
      options->detach = true;
    } else if (name == "log") {
      options->log = value;
    } else if (name == "fault") {
      // Each --fault adds one more fault; repeating the option accumulates them in config.faults.
      sim::Fault fault;
      if (!ParseFaultOption(value, &fault, error)) return false;
      config.faults.push_back(fault);
    } else {  // dump-flash
      options->dump_flash = value;
    }
  }
  // Checked after the loop so that --log and --detach may come in either order.
  if (!options->log.empty() && !options->detach) {
    *error = "--log goes with --detach (without it the lines go to the standard output)";
    return false;
  }
  return true;
}

// A COM name whose link leads to a tty that still exists belongs to a live
// engine (an engine that ends removes its link): taking it over would cut
// that engine's host off without a word.
bool ComHeldByLiveEngine(const std::wstring& com, std::string* tty) {
  // The host path of the COM name, where the engine's link to its tty lives.
  const std::string link = plat::HostPath(com.c_str());
  std::error_code ec;
  // No link at all, or an error looking for one, leaves the name free.
  if (!std::filesystem::is_symlink(link, ec)) return false;
  *tty = std::filesystem::read_symlink(link, ec).string();
  // exists follows the link, so a link left dangling by an engine that ended without removing it
  // does not hold the name.
  return !ec && std::filesystem::exists(link, ec);
}

}  // namespace

int FwsimEngineCommand(int argc, char** argv) {
  Options options;
  bool help = false;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &help, &error)) {
    std::fprintf(stderr, "fwsim engine: %s (see fwsim engine --help)\n", error.c_str());
    return kExitUsage;
  }
  if (help) {
    PrintUsage(stdout);
    return kExitClean;
  }
  // Only the process for which DetachServing returns kDetachedChild goes on to serve; any other
  // value becomes this command's exit status.
  if (options.detach) {
    if (const int status = DetachServing(); status != kDetachedChild) return status;
  }
  // --root works by setting FLASHWRIGHT_ROOT, the variable the usage names as the device root's
  // source, so this must come before the first plat::DeviceRoot call.
  if (!options.root.empty()) setenv("FLASHWRIGHT_ROOT", options.root.c_str(), 1);
  std::wstring root = plat::Widen(plat::DeviceRoot());
  if (!plat::CreateDirectories(root.c_str())) {
    std::fprintf(stderr, "fwsim engine: cannot create the device root %s (error 0x%x)\n", plat::DeviceRoot().c_str(),
                 plat::LastError());
    return kExitFailure;
  }

  std::wstring com = plat::Widen(options.com);
  // The link check below the lock: a live engine's link is refused even before its lock is tried.
  if (std::string held_by; ComHeldByLiveEngine(com, &held_by)) {
    std::fprintf(stderr,
                 "fwsim engine: %s is held by a live engine on %s; stop that engine first, or choose another "
                 "--com\n",
                 options.com.c_str(), held_by.c_str());
    return kExitFailure;
  }
  // Held until the process ends; fwsim stop --com finds the engine by it.
  plat::InstanceLock serving;
  uint32_t holder = 0;
  // The lock file is named after the COM name inside the device root; on refusal holder carries
  // the holding process id, or 0, in which case the message names no process.
  if (!serving.Acquire(plat::DeviceRoot() + "/" + EngineLockName(options.com), &holder)) {
    std::fprintf(stderr, "fwsim engine: %s is held by a live engine%s; stop that engine first, or choose another --com\n",
                 options.com.c_str(), holder != 0 ? (", process " + std::to_string(holder)).c_str() : "");
    return kExitFailure;
  }
  const std::string log = options.log.empty() ? plat::DeviceRoot() + "/" + EngineLogName(options.com) : options.log;
  // With --detach the output moves to the log before serving_line is reported, so that line lands
  // in the log too.
  if (options.detach && !SendOutputToLog("engine", log)) return kExitFailure;
  // Built once for both the replay and the engine path; with --log - the note on where the lines
  // go is left out.
  const std::string serving_line = "fwsim engine: " + options.com + " ready, process " +
                                   std::to_string(plat::ProcessId()) +
                                   (options.log == "-" ? "" : "; its lines go to " + log) + "; fwsim stop --com " +
                                   options.com + " ends it";
  // Stop signals are caught from here on, before either serving path starts.
  CatchStopSignals();
  if (!options.replay.empty()) {
    // The replay path ends here with ReplayRecording's own status: no engine is built, so
    // --dump-flash and the violation report do not apply to it.
    return ReplayRecording(options.replay, com, StopRequested(), [&] { ReportServing(serving_line); });
  }
  sim::SimEngine engine(options.config);
  if (!engine.Start(com.c_str())) {
    std::fprintf(stderr, "fwsim engine: cannot start the engine on %s (error 0x%x)\n", options.com.c_str(),
                 plat::LastError());
    return kExitFailure;
  }
  // The tty path and "ready" go out and are flushed at once, so a reader on a pipe sees them
  // without waiting for the buffer to fill.
  std::printf("%s\nready\n", engine.slave_path().c_str());
  std::fflush(stdout);
  ReportServing(serving_line);
  WaitForStopSignal();
  // The engine stops before its link is removed and before its flash and counters are read below.
  engine.Stop();
  // Removes the COM link only if it still leads to this engine's tty.
  RemoveComLink(com, engine.slave_path());

  int status = kExitClean;
  // A failed dump sets status 1, but violations still turn the final status into 3.
  if (!options.dump_flash.empty() && !DumpFlash(options.dump_flash, engine.Flash())) {
    std::fprintf(stderr, "fwsim engine: cannot write the flash to %s\n", options.dump_flash.c_str());
    status = kExitFailure;
  }
  std::vector<sim::Violation> violations = engine.Violations();
  for (const sim::Violation& v : violations) {
    std::fprintf(stderr, "violation (%s): %s\n", sim::EngineStepName(v.step), v.what.c_str());
  }
  std::fprintf(stderr, "fwsim engine: %s, %d driver downloads, %d erases, %d blocks written, %zu violations\n",
               options.config.model.c_str(), engine.DriverStarts(), engine.Erases(), engine.BlocksWritten(),
               violations.size());
  return violations.empty() ? status : kExitViolations;
}

// Writes the whole flash as raw bytes; an empty flash gives an empty file, since fwrite of zero
// bytes returns 0.
bool DumpFlash(const std::string& path, const std::vector<uint8_t>& flash) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(flash.data(), 1, flash.size(), file) == flash.size();
  // fclose is checked as well, because buffered data may only fail to reach the file when it is
  // closed.
  return std::fclose(file) == 0 && ok;
}

void RemoveComLink(const std::wstring& com, const std::string& tty) {
  const std::string link = plat::HostPath(com.c_str());
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  // A missing link sets ec, and a link that now names another tty is left in place.
  if (!ec && target == tty) std::filesystem::remove(link, ec);
}
