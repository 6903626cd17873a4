// The terminal's power on the command line: fwsim serve's --battery, --ac and
// --drain, fwsim power (the same while a serve runs), and what the serve does
// when the terminal loses power.
#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "command_line.h"
#include "fwsim_commands.h"
#include "platform.h"
#include "sim_handheld.h"

namespace {

// The lock file the running program holds in the device root.
constexpr char kProgramLockName[] = ".flashwright-lock";

// The option --min-battery on the program's command line, as the system
// shows it (/proc/PID/cmdline); nothing when it has none.
std::optional<uint32_t> ProgramMinBattery(uint32_t pid) {
  // The cmdline file holds the arguments separated by NUL bytes. For "flashwright\0--min-battery\0
  // 35\0" the split gives ["flashwright", "--min-battery", "35"]: the trailing NUL moves at to the
  // end, so no empty final argument is added. If the process has gone, the text is empty and the
  // result is nothing.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::vector<std::string> args;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  // Starting at 1 skips the program name, and i + 1 < size guarantees a value follows. Arguments
  // after "--" are operands and are not read. A value that fails to parse (for example 150) is
  // skipped, so a later valid occurrence can still win.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--") break;
    uint64_t percent = 0;
    if (args[i] == "--min-battery" && cli::ParseNumber(args[i + 1], 100, &percent)) return percent;
  }
  return std::nullopt;
}

}  // namespace

// Has external linkage, so the same option text can be printed by other commands as well as by
// fwsim power --help.
const char kPowerOptionsHelp[] =
    "  --ac on|off      the terminal on its charger or on battery (a serve\n"
    "                   starts on it)\n"
    "  --battery N      the battery's charge, 0 to 100 % (a serve starts at\n"
    "                   100); unknown: the terminal's power status cannot be read\n"
    "  --drain P        the battery drains P % a minute (up to 100000) while\n"
    "                   the engine is erased and written (a serve starts at 0);\n"
    "                   at 0 % on battery the terminal loses power: the program\n"
    "                   on it ends at once (as kill -9), the engine's flash\n"
    "                   stays as it is; it starts again once it has power\n";

// Changes only the fields named by the option and leaves the rest of *power alone. An unknown name
// returns false without setting *error, so callers must pass only these four names.
bool ParsePowerOption(const std::string& name, const std::string& value, sim::TerminalPower* power,
                      std::string* error) {
  uint64_t number = 0;
  if (name == "ac") {
    if (value != "on" && value != "off") {
      *error = "--ac: '" + value + "' is neither on nor off";
      return false;
    }
    power->external_power = value == "on";
  } else if (name == "battery" && value == "unknown") {
    power->unreadable = true;
  } else if (name == "battery") {
    if (!cli::ParseNumber(value, 100, &number)) {
      *error = "--battery: '" + value + "' is neither a percent from 0 to 100 nor unknown";
      return false;
    }
    power->battery_percent = static_cast<uint32_t>(number);
    power->unreadable = false;
  } else if (name == "drain") {
    char* end = nullptr;
    const double drain = std::strtod(value.c_str(), &end);
    // An empty string must be rejected explicitly, because strtod("") leaves end at the
    // terminating NUL and would pass as 0. The check !(drain >= 0) rejects NaN as well as
    // negatives, "inf" fails the 100000 limit, and "5%" fails the end check; "2.5" is accepted.
    if (value.empty() || end == nullptr || *end != '\0' || !(drain >= 0) || drain > 100000) {
      *error = "--drain: '" + value + "' is not a percent a minute from 0 to 100000";
      return false;
    }
    power->drain_per_minute = drain;
  } else {
    return false;
  }
  return true;
}

// The lock path is captured by value, so both callbacks stay valid after root goes away; the
// holder is looked up again on each call, so a restarted program is found.
void ArmTerminalPower(sim::SimHandheld& handheld, const std::string& root) {
  const std::string lock = root + "/" + kProgramLockName;
  handheld.SetPowerLossAction([lock] {
    uint32_t pid = 0;
    std::string program;
    // A pid of 0 is skipped because kill(0, ...) would signal the whole process group, fwsim
    // included. The result of kill is ignored, for example when the process has already exited.
    if (plat::FindLockHolder(lock, &pid, &program) && pid != 0) {
      std::printf("power lost: process %u (%s) ends at once\n", pid, program.c_str());
      // Flushed before the kill so the message appears promptly even when stdout is a pipe and
      // block-buffered.
      std::fflush(stdout);
      (void)::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  });
  // Returns the running program's --min-battery when the lock holder has one, and otherwise the
  // registry's threshold: registry 20 with a program started with "--min-battery 35" gives 35.
  handheld.SetProgramThreshold([lock](uint32_t registry) {
    uint32_t pid = 0;
    std::string program;
    if (!plat::FindLockHolder(lock, &pid, &program) || pid == 0) return registry;
    return ProgramMinBattery(pid).value_or(registry);
  });
}

int FwsimPowerCommand(int argc, char** argv) {
  const std::vector<cli::OptionSpec> specs = {
      {"help", false, 'h'}, {"root", true, '\0'}, {"ac", true, '\0'}, {"battery", true, '\0'}, {"drain", true, '\0'},
  };
  std::vector<cli::ParsedOption> parsed;
  std::string error;
  sim::TerminalPower power;
  std::string root;
  // Parsing starts at index 1, which skips "power", the command's own argv[0].
  bool ok = cli::ParseOptions(argc, argv, 1, specs, &parsed, &error);
  // Options are handled in order and handling stops at the first bad one, so "--battery 200
  // --help" exits with 64, while "--help --battery 200" prints the help.
  for (size_t i = 0; ok && i < parsed.size(); ++i) {
    if (parsed[i].name == "help") {
      std::printf("Usage: fwsim power [--root DIR] [--ac on|off] [--battery N] [--drain P]\n"
                  "Changes the power of the terminal that fwsim serve serves in the device\n"
                  "root (--root, else $FLASHWRIGHT_ROOT, else ~/.flashwright) and prints it.\n"
                  "Without options it only prints it.\n\n");
      std::fputs(kPowerOptionsHelp, stdout);
      std::printf("\nExit status: 0 done, 1 no terminal laid out in the device root, 64 bad\narguments.\n");
      return 0;
    }
    if (parsed[i].name == "root") {
      root = parsed[i].value;
    } else {
      ok = ParsePowerOption(parsed[i].name, parsed[i].value, &power, &error);
    }
  }
  if (!ok) {
    std::fprintf(stderr, "fwsim power: %s (see fwsim power --help)\n", error.c_str());
    return cli::kExitUsage;
  }
  // Setting the environment variable with overwrite is what makes plat::DeviceRoot below, and its
  // repeat in the error message, use --root.
  if (!root.empty()) setenv("FLASHWRIGHT_ROOT", root.c_str(), 1);
  // A null result means no serve has laid out a terminal state in this root, which gives exit
  // status 1.
  sim::HandheldState* state = sim::MapHandheldState(plat::DeviceRoot().c_str());
  if (state == nullptr) {
    std::fprintf(stderr, "fwsim power: no terminal is laid out in %s (fwsim serve lays one out)\n",
                 plat::DeviceRoot().c_str());
    return 1;
  }
  sim::SetTerminalPower(state, power);
  std::printf("terminal power: %s\n", sim::DescribeTerminalPower(state).c_str());
  return 0;
}
