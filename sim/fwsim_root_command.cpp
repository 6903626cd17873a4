// fwsim root: lays out a simulated handheld's device root.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fwsim_commands.h"
#include "platform.h"
#include "simulator.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The built upgrade utility, when the build has one.
#ifdef FWSIM_BUILT_PROGRAM
constexpr const char* kBuiltProgram = FWSIM_BUILT_PROGRAM;
#define FWSIM_PROGRAM_DEFAULT FWSIM_BUILT_PROGRAM ", when built"
#else
constexpr const char* kBuiltProgram = "";
#define FWSIM_PROGRAM_DEFAULT "none: this build has no upgrade utility"
#endif

const char kRootUsage[] =
    "usage: fwsim root [--root DIR] [--libs DIR] [--program FILE]\n"
    "\n"
    "Lays out a simulated handheld's device root: the folders \"My Documents\" and\n"
    "\"Windows\", an empty registry (registry.reg) unless one exists, the\n"
    "simulated outside libraries (*.dll) copied into \"Windows\", and the upgrade\n"
    "utility's entry \"Windows/Flashwright.exe\" (\\Windows\\Flashwright.exe on the\n"
    "handheld, which the setup library starts after installation) as a link to\n"
    "the program. Existing files other than those libraries and that entry are\n"
    "kept, so running it again is safe.\n"
    "\n"
    "  --root DIR      the device root (default: $FLASHWRIGHT_ROOT, else ~/.flashwright)\n"
    "  --libs DIR      where the built simulated libraries are\n"
    "                  (default: " FLASHWRIGHT_SIMLIB_DIR ")\n"
    "  --program FILE  the program \"Windows/Flashwright.exe\" links to\n"
    "                  (default: " FWSIM_PROGRAM_DEFAULT "; without one the\n"
    "                  entry is left as it is)\n"
    "  --help          this text\n";

struct RootOptions {
  std::string root;
  std::string libs = FLASHWRIGHT_SIMLIB_DIR;
  std::string program;
};

int UsageError(const char* what, const char* arg) {
  fprintf(stderr, "fwsim root: %s%s (see fwsim root --help)\n", what, arg);
  return kExitUsage;
}

// Reads "--name VALUE" or "--name=VALUE" at argv[*i]; false if argv[*i] is
// not that option. A missing value is reported through *missing.
bool TakeValue(const char* name, int argc, char** argv, int* i, std::string* value, bool* missing) {
  const size_t length = strlen(name);
  const char* arg = argv[*i];
  if (strncmp(arg, name, length) != 0) return false;
  if (arg[length] == '=') {
    *value = arg + length + 1;
  } else if (arg[length] != '\0') {
    return false;
  } else if (*i + 1 < argc) {
    *value = argv[++*i];
  } else {
    *missing = true;
    return true;
  }
  *missing = value->empty();
  return true;
}

// Whether `folder` holds an entry named `name`, ignoring case as the
// handheld does.
bool HasEntry(const fs::path& folder, const char* name) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (strcasecmp(it->path().filename().c_str(), name) == 0) return true;
  }
  return false;
}

std::vector<std::string> LibraryNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (strcasecmp(it->path().extension().c_str(), ".dll") == 0 && it->is_regular_file(type_ec)) {
      names.push_back(it->path().filename().string());
    }
  }
  return names;
}

}  // namespace

int FwsimRootCommand(int argc, char** argv) {
  RootOptions options;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    bool missing = false;
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      fputs(kRootUsage, stdout);
      return kExitOk;
    }
    if (TakeValue("--root", argc, argv, &i, &options.root, &missing) ||
        TakeValue("--libs", argc, argv, &i, &options.libs, &missing)) {
      if (missing) return UsageError("a folder must follow ", arg);
      continue;
    }
    if (TakeValue("--program", argc, argv, &i, &options.program, &missing)) {
      if (missing) return UsageError("a file must follow ", arg);
      continue;
    }
    return UsageError("unknown argument: ", arg);
  }

  if (options.root.empty()) options.root = plat::DeviceRoot();
  if (options.root.empty()) {
    fprintf(stderr, "fwsim root: no device root: set FLASHWRIGHT_ROOT or HOME, or pass --root DIR\n");
    return kExitFailed;
  }
  std::error_code ec;
  fs::path shown = fs::absolute(options.root, ec).lexically_normal();
  if (ec) shown = options.root;
  if (!shown.has_filename() && shown != shown.root_path()) shown = shown.parent_path();  // "dir/" -> "dir"

  struct Item {
    const char* name;
    bool existed;
  };
  Item items[] = {{"My Documents", false}, {"Windows", false}, {"registry.reg", false}};
  for (Item& item : items) item.existed = HasEntry(shown, item.name);

  // The built program is linked when it is there; a program named on the
  // command line must be.
  std::string program = options.program;
  if (program.empty() && kBuiltProgram[0] != '\0' && fs::exists(kBuiltProgram, ec)) program = kBuiltProgram;

  std::string error;
  if (!sim::CreateDeviceRoot(shown.string(), options.libs, &error) ||
      (!program.empty() && !sim::LinkProgram(shown.string(), program, &error))) {
    fprintf(stderr, "fwsim root: %s\n", error.c_str());
    return kExitFailed;
  }

  printf("Device root %s\n", shown.c_str());
  for (const Item& item : items) printf("  %-30s %s\n", item.name, item.existed ? "kept" : "created");
  for (const std::string& name : LibraryNames(options.libs)) {
    printf("  %-30s installed\n", ("Windows/" + name).c_str());
  }
  const std::string entry = std::string("Windows/") + sim::kProgramEntry;
  if (!program.empty()) {
    printf("  %-30s linked to %s\n", entry.c_str(), fs::absolute(program, ec).c_str());
  } else {
    printf("  %-30s %s\n", entry.c_str(),
           HasEntry(shown / "Windows", sim::kProgramEntry) ? "kept" : "not linked (no program: see --program)");
  }
  if (plat::DeviceRoot() != shown.string()) {
    printf("Programs use it with: export FLASHWRIGHT_ROOT=\"%s\"\n", shown.c_str());
  }
  return kExitOk;
}
