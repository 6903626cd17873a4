// fwsim serve: lays out a device root for a terminal profile and serves the
// handheld (engine in operating mode on a pseudo-terminal under the profile's
// COM name, the data-collection service holding it) until SIGINT or SIGTERM,
// printing what the handheld records. One serve per device root: a second
// one is refused before it touches the root.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "command_line.h"
#include "fwsim_commands.h"
#include "platform.h"
#include "sim_handheld.h"

namespace {

constexpr int kExitClean = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = cli::kExitUsage;
constexpr int kExitBusy = cli::kExitBusy;

// The two %s slots take kFaultOptionsHelp and kPowerOptionsHelp, so the help for the fault and
// power options is kept with their parsers. FWSIM_SIMLIB_DIR_SHOWN is a string literal joined into
// the text at compile time.
void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: fwsim serve [options]\n"
               "\n"
               "Lays out the device root for a simulated terminal and serves it until\n"
               "SIGINT or SIGTERM: the scan engine, in operating mode, on a new\n"
               "pseudo-terminal linked in under the profile's COM name, and the\n"
               "data-collection service, which holds that port while its state is 2.\n"
               "The program's calls into the simulated libraries of the device root\n"
               "(mode switches, keep-alive, system I/O, boot requests) and the port\n"
               "state changes are printed on stdout as they happen; \"ready\" follows\n"
               "the start-up lines. Every breach of the terminal's contract (a byte sent\n"
               "before the boot code listens, a strap changed while sampled, a line\n"
               "rate the engine does not detect, a flash while the terminal may\n"
               "suspend, an erase or write on battery below the threshold the program\n"
               "was given, ...) is printed as \"violation: ...\", and\n"
               "\"violations: N\" counts them when the handheld stops.\n"
               "\n"
               "  --profile ID     terminal profile (default fallback); --list shows them\n"
               "  --root DIR       device root (default: $FLASHWRIGHT_ROOT, else ~/.flashwright)\n"
               "  --libs DIR       folder of the simulated libraries (default: those\n"
               "                   installed with fwsim,\n"
               "                   " FWSIM_SIMLIB_DIR_SHOWN ")\n"
               "  --boot-ms N      time the engine's boot code needs after the switch into\n"
               "                   download mode, in decimal ms (default: the profile's)\n"
               "  --pace BAUD      pace every byte at this line rate (default: none)\n"
               "  --autodetect BYTE  the boot code's answer to the autodetect byte, decimal\n"
               "                   or 0x hexadecimal (default: the profile's engine's)\n"
               "  --serial TEXT    the terminal's serial number, printable ASCII of at most\n"
               "                   63 characters (default: the profile's)\n"
               "%s"
               "%s"
               "  --transcript F   write the bytes on the engine's line to file F\n"
               "  --dump-flash F   when stopped, write the engine's flash contents to file F\n"
               "  --detach         serve in the background: return once the terminal is\n"
               "                   ready, naming the serving process (fwsim stop ends it)\n"
               "  --log F          with --detach, the file its lines go to (default\n"
               "                   fwsim-serve.log in the device root; - keeps them on\n"
               "                   the standard output)\n"
               "  --list           list the profiles and exit\n"
               "  --help           show this text\n"
               "\n"
               "One serve per device root: a root another live fwsim serve serves is\n"
               "refused and left alone.\n"
               "\n"
               "A switch into download mode restarts the engine: its boot code starts\n"
               "afresh and its flash keeps what it held, so a fault that failed one\n"
               "upgrade leaves the next one free to succeed.\n"
               "\n"
               "Exit status (with --detach, that of the start): 0 stopped by a signal, 1 the handheld could not be laid out\n"
               "or started or the flash could not be dumped, 64 bad arguments, 75 the\n"
               "device root is served by another live fwsim serve.\n",
               kFaultOptionsHelp, kPowerOptionsHelp);
}

// Prints one line per entry of kTerminalProfiles, in table order. The wide names are narrowed for
// printf. The minor version is zero-padded to two digits, so major 5 and minor 0 print as "5.00".
void ListProfiles() {
  for (int i = 0; i < sim::kTerminalProfileCount; ++i) {
    const sim::TerminalProfile& p = sim::kTerminalProfiles[i];
    std::printf("%-10s %-12s %s %u.%02u, engine %s on %s\n", p.id, plat::Narrow(p.model).c_str(),
                plat::Narrow(p.os_name).c_str(), p.os_major, p.os_minor, plat::Narrow(p.engine).c_str(),
                plat::Narrow(p.port).c_str());
  }
}

// Accepts only a whole unsigned decimal number no greater than max. On failure *value is left
// untouched. "1500" with max 600000 gives 1500. "15ms" fails because from_chars stops at 'm',
// short of end. "0x10" fails because it stops after the "0". "-1" fails because from_chars does
// not take a sign for an unsigned type. A number too large for uint32_t fails through result.ec.
bool ParseDecimal(const std::string& text, uint32_t max, uint32_t* value) {
  const char* begin = text.c_str();
  const char* end = begin + text.size();
  uint32_t parsed = 0;
  const auto result = std::from_chars(begin, end, parsed);
  if (begin == end || result.ec != std::errc() || result.ptr != end || parsed > max) return false;
  *value = parsed;
  return true;
}

// Options starts at the defaults and ParseOptions fills it in, one option at a time. When an
// option is repeated, the last occurrence wins, except --fault, which accumulates.
struct Options {
  const sim::TerminalProfile* profile = nullptr;
  std::string root;
  // Evaluated when Options is built, so --libs only replaces a default that already holds the
  // installed folder.
  std::string libs = FwsimSimLibDir();
  // Separates "not given" from an explicit --boot-ms 0, which ParseDecimal accepts. Without this
  // flag, LayOut could not tell whether to keep the profile's boot time.
  bool boot_ms_set = false;
  uint32_t boot_ms = 0;
  int autodetect_rsp = -1;  // -1: the profile's
  std::wstring serial;      // empty: the profile's
  // Handed as-is to SimHandheld in Serve. --pace, --erase-waits, --fault and --transcript write
  // into it directly.
  sim::EngineConfig engine;
  std::string dump_flash;
  bool detach = false;
  std::string log;  // with --detach: where its lines go ("" the device root's fwsim-serve.log)
  bool list = false;
  bool help = false;
  // Filled by --ac, --battery and --drain through ParsePowerOption. LayOut writes it into the
  // mapped handheld state.
  sim::TerminalPower power;
};

// "unknown profile 'tm7-qa17' (did you mean tm7-qa71?); the profiles: ...".
std::string UnknownProfile(const std::string& id) {
  // Collects the ids twice over: as a vector for cli::DidYouMean, and as one comma-separated text
  // for the message. Only the first id gets no leading ", ". With ids a and b the text is "a, b".
  std::vector<std::string> ids;
  std::string all;
  for (int i = 0; i < sim::kTerminalProfileCount; ++i) {
    ids.push_back(sim::kTerminalProfiles[i].id);
    all += (i == 0 ? "" : ", ") + ids.back();
  }
  return "--profile: unknown profile '" + id + "'" + cli::DidYouMean(id, ids) + "; the profiles: " + all;
}

// Parses the options; false with a message naming the option in *error.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  // The default is set before any option is read, so a later --profile replaces it and a command
  // line without --profile serves "fallback".
  options->profile = sim::FindTerminalProfile("fallback");
  // Each spec gives the long name, whether the option takes a value, and its short letter. Only
  // --help has a short form (-h). These names are the only ones the loop below has to handle.
  const std::vector<cli::OptionSpec> specs = {
      {"help", false, 'h'},      {"list", false, '\0'},      {"profile", true, '\0'},    {"root", true, '\0'},
      {"libs", true, '\0'},      {"boot-ms", true, '\0'},    {"pace", true, '\0'},       {"autodetect", true, '\0'},
      {"serial", true, '\0'},
      {"erase-waits", true, '\0'}, {"fault", true, '\0'},    {"transcript", true, '\0'}, {"dump-flash", true, '\0'},
      {"detach", false, '\0'},   {"log", true, '\0'},      {"ac", true, '\0'},        {"battery", true, '\0'},
      {"drain", true, '\0'},
  };
  std::vector<cli::ParsedOption> parsed;
  if (!cli::ParseOptions(argc, argv, 1, specs, &parsed, error)) return false;  // argv[0] is the command's name
  for (const cli::ParsedOption& option : parsed) {
    const std::string& name = option.name;
    const std::string& value = option.value;
    bool ok = true;
    // Returning here skips the checks of every later option and the --log/--detach check, so
    // "--help" always shows the text once the syntax parse has passed.
    if (name == "help") {
      options->help = true;
      return true;
    } else if (name == "list") {
      options->list = true;
    } else if (name == "profile") {
      options->profile = sim::FindTerminalProfile(value.c_str());
      if (options->profile == nullptr) {
        *error = UnknownProfile(value);
        return false;
      }
    } else if (name == "root") {
      options->root = value;
    } else if (name == "libs") {
      options->libs = value;
    } else if (name == "boot-ms") {
      // The limit is 600000 ms, ten minutes. boot_ms_set is only trusted when ok holds, because a
      // bad value returns false below.
      ok = ParseDecimal(value, 600000, &options->boot_ms);
      options->boot_ms_set = true;
    } else if (name == "pace") {
      // The limit is 100000000 baud, and 0 passes. Leaving the field at its EngineConfig default
      // is what "no pacing" means here.
      ok = ParseDecimal(value, 100000000, &options->engine.pace_baud);
    } else if (name == "autodetect") {
      uint64_t answer = 0;
      // cli::ParseNumber takes decimal or 0x hexadecimal, up to 0xFF. autodetect_rsp becomes
      // 0..255, which ServedProfile tells apart from the -1 default.
      ok = cli::ParseNumber(value, 0xFF, &answer);
      options->autodetect_rsp = static_cast<int>(answer);
    } else if (name == "serial") {
      if (!sim::IsSerialNumberText(value)) {  // not echoed: it may hold a line end
        *error = "--serial: a serial number is 1 to 63 printable ASCII characters";
        return false;
      }
      // Widening byte by byte is enough because the check above limits the text to printable
      // ASCII.
      options->serial.assign(value.begin(), value.end());
    } else if (name == "erase-waits") {
      uint32_t waits = 0;
      // The limit of 100000 waits fits an int, so the cast cannot change the value.
      ok = ParseDecimal(value, 100000, &waits);
      options->engine.erase_waits = static_cast<int>(waits);
    } else if (name == "fault") {
      sim::Fault fault;
      // ParseFaultOption writes its own message into *error. Each --fault adds one more fault to
      // the engine's list.
      if (!ParseFaultOption(value, &fault, error)) return false;
      options->engine.faults.push_back(fault);
    } else if (name == "transcript") {
      options->engine.transcript_path = value;
    } else if (name == "ac" || name == "battery" || name == "drain") {
      if (!ParsePowerOption(name, value, &options->power, error)) return false;
    } else if (name == "detach") {
      options->detach = true;
    } else if (name == "log") {
      options->log = value;
    } else {  // dump-flash
      options->dump_flash = value;
    }
    // One message serves every numeric option, and it echoes the raw text. --serial is the
    // exception: it returned earlier without echoing.
    if (!ok) {
      *error = "bad value for --" + name + ": " + value;
      return false;
    }
  }
  // This is checked after the loop, so the order of the options does not matter: "--log F
  // --detach" is accepted.
  if (!options->log.empty() && !options->detach) {
    *error = "--log goes with --detach (without it the lines go to the standard output)";
    return false;
  }
  return true;
}

// The recorder callback for SimHandheld. The flush after each line lets a reader on a pipe, or of
// the detached log, see each event as it happens. The context pointer is not used; Serve passes
// nullptr.
void PrintLine(void*, const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The served profile: the chosen one, with --autodetect's boot code and
// --serial's number behind the profile's lines.
sim::TerminalProfile ServedProfile(const Options& options) {
  // A copy, so the overrides do not touch the shared kTerminalProfiles entry.
  sim::TerminalProfile profile = *options.profile;
  if (options.autodetect_rsp >= 0) profile.autodetect_rsp = static_cast<uint8_t>(options.autodetect_rsp);
  // serial_number points into options.serial's buffer, so the returned profile is only good while
  // options lives. FwsimServeCommand keeps both in the same scope.
  if (!options.serial.empty()) profile.serial_number = options.serial.c_str();
  return profile;
}

// Creates the device root and takes its serve lock (held until the process
// ends: the kernel lets it go however it ends); false with the exit status
// in *status when either fails.
bool ClaimDeviceRoot(const std::string& root, plat::InstanceLock* serving, int* status) {
  // The folder must exist before the lock file can be made inside it.
  if (!plat::CreateDirectories(plat::Widen(root).c_str())) {
    std::fprintf(stderr, "fwsim serve: cannot create the device root %s (%s)\n", root.c_str(),
                 std::strerror(static_cast<int>(plat::LastError())));
    *status = kExitFailure;
    return false;
  }
  uint32_t holder = 0;
  // On failure Acquire can report the holder's process id in holder. 0 leaves the process out of
  // the message.
  if (serving->Acquire(root + "/" + kServeLockName, &holder)) return true;
  // A sharing violation means another live serve holds the lock, which gives status kExitBusy. Any
  // other error means the root cannot be written, which gives kExitFailure.
  if (plat::LastError() == plat::kErrSharingViolation) {
    std::fprintf(stderr,
                 "fwsim serve: the device root %s is served by another fwsim serve%s; stop that one first, or "
                 "choose another --root\n",
                 root.c_str(), holder != 0 ? (", process " + std::to_string(holder)).c_str() : "");
    *status = kExitBusy;
    return false;
  }
  std::fprintf(stderr, "fwsim serve: cannot write in the device root %s (%s), where it lays out the terminal\n",
               root.c_str(), std::strerror(static_cast<int>(plat::LastError())));
  *status = kExitFailure;
  return false;
}

// Lays out the handheld in the device root and sets its boot time and power
// as the options say; false (the failure printed) when it cannot.
bool LayOut(const Options& options, const sim::TerminalProfile& profile) {
  std::string error;
  // plat::DeviceRoot() already reflects a --root given to FwsimServeCommand, because the
  // environment variable is set before this point.
  if (!sim::LayOutHandheld(plat::DeviceRoot(), options.libs, profile, &error)) {
    std::fprintf(stderr, "fwsim serve: %s\n", error.c_str());
    return false;
  }
  // If the state cannot be mapped, the boot time and power are silently left as laid out. The
  // layout itself has already succeeded.
  if (sim::HandheldState* state = sim::MapHandheldState(plat::DeviceRoot().c_str()); state != nullptr) {
    if (options.boot_ms_set) state->engine.boot_ms.store(options.boot_ms);
    sim::SetTerminalPower(state, options.power);
  }
  return true;
}

// What the handheld did, once it stopped; the flash dumped if asked.
int ReportStopped(const Options& options, sim::SimHandheld& handheld) {
  // The counters go to stderr. The violations total goes to stdout, next to the "violation: ..."
  // lines the recorder printed there.
  sim::SimEngine& engine = handheld.engine();
  std::fprintf(stderr, "fwsim serve: %d driver downloads, %d erases, %d blocks written\n", engine.DriverStarts(),
               engine.Erases(), engine.BlocksWritten());
  sim::HandheldState* state = handheld.state();
  // Prints 0 when the handheld has no mapped state.
  std::printf("violations: %u\n", state != nullptr ? state->violations.count.load() : 0u);
  std::fflush(stdout);
  // A failed dump turns the exit status into 1, but only after the counts are printed.
  if (!options.dump_flash.empty() && !DumpFlash(options.dump_flash, engine.Flash())) {
    std::fprintf(stderr, "fwsim serve: cannot write the flash to %s\n", options.dump_flash.c_str());
    return kExitFailure;
  }
  return kExitClean;
}

// Starts the handheld, says it is ready, serves until a stop signal and
// reports what it did.
int Serve(const Options& options, const sim::TerminalProfile& profile, const std::string& log) {
  // The handlers are installed before the handheld starts. A signal during start-up sets the flag,
  // and WaitForStopSignal then returns at once.
  CatchStopSignals();
  sim::SimHandheld handheld(profile, options.engine);
  // Set before Start, so the start-up lines already reach stdout ahead of "ready".
  handheld.SetRecorder(PrintLine, nullptr);
  ArmTerminalPower(handheld, plat::DeviceRoot());
  std::printf("terminal %s: %s, %s %u.%02u, device root %s\n", profile.id, plat::Narrow(profile.model).c_str(),
              plat::Narrow(profile.os_name).c_str(), profile.os_major, profile.os_minor, plat::DeviceRoot().c_str());
  std::string error;
  // On a failed start the lock stays held until the process exits, and the root is left as LayOut
  // made it.
  if (!handheld.Start(&error)) {
    std::fprintf(stderr, "fwsim serve: %s\n", error.c_str());
    return kExitFailure;
  }
  if (const sim::HandheldState* state = handheld.state(); state != nullptr) {
    std::printf("power: %s\n", sim::DescribeTerminalPower(state).c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // With --log - the lines stay on stdout, so no log file is named.
  ReportServing("fwsim serve: terminal " + std::string(profile.id) + " ready, process " +
                std::to_string(plat::ProcessId()) + (options.log == "-" ? "" : "; its lines go to " + log) +
                "; fwsim stop ends it");
  WaitForStopSignal();
  // Read before Stop, so the COM link can be matched against the tty it was made for.
  const std::string tty = handheld.engine().slave_path();
  handheld.Stop();
  // The link goes after Stop, once the pseudo-terminal is closed.
  RemoveComLink(profile.port, tty);
  return ReportStopped(options, handheld);
}

}  // namespace

// The order matters. --help and --list return before anything touches the device root. Detaching
// comes before the lock, so the lock belongs to the process that serves and is released when that
// process ends. The lock is claimed before redirecting the output and laying out the handheld, so
// a busy root is refused with the message on the original stderr and is left as it was.
int FwsimServeCommand(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "fwsim serve: %s (see fwsim serve --help)\n", error.c_str());
    return kExitUsage;
  }
  if (options.help) {
    PrintUsage(stdout);
    return kExitClean;
  }
  if (options.list) {
    ListProfiles();
    return kExitClean;
  }
  if (options.detach) {
    // Only the detached child goes on. The starting process returns the status DetachServing
    // reports.
    if (const int status = DetachServing(); status != kDetachedChild) return status;
  }
  // Setting the variable before DeviceRoot() is read makes --root govern every later lookup of the
  // root.
  if (!options.root.empty()) setenv("FLASHWRIGHT_ROOT", options.root.c_str(), 1);
  const sim::TerminalProfile profile = ServedProfile(options);
  const std::string root = plat::DeviceRoot();
  plat::InstanceLock serving;  // held until the process ends
  if (int status = kExitClean; !ClaimDeviceRoot(root, &serving, &status)) return status;
  // An empty --log means the log sits in the device root. Serve still uses this path in its ready
  // message.
  const std::string log = options.log.empty() ? root + "/fwsim-serve.log" : options.log;
  if (options.detach && !SendOutputToLog("serve", log)) return kExitFailure;
  if (!LayOut(options, profile)) return kExitFailure;
  return Serve(options, profile, log);
}
