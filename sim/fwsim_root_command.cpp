// fwsim root: lays out a simulated handheld's device root.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
#include "fwsim_commands.h"
#include "platform.h"
#include "simulator.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

const char kRootUsage[] =
    "usage: fwsim root [--root DIR] [--libs DIR]\n"
    "\n"
    "Lays out a simulated handheld's device root: the folders \"My Documents\" and\n"
    "\"Windows\", an empty registry (registry.reg) unless one exists, and the\n"
    "simulated outside libraries (*.dll) copied into \"Windows\". Existing files\n"
    "other than those libraries are kept, so running it again is safe.\n"
    "\n"
    "  --root DIR   the device root (default: $FLASHWRIGHT_ROOT, else ~/.flashwright)\n"
    "  --libs DIR   where the built simulated libraries are\n"
    "               (default: " FLASHWRIGHT_SIMLIB_DIR ")\n"
    "  --help       this text\n"
    "\n"
    "A value follows its option or is joined to it with '='. Exit status: 0 laid\n"
    "out, 1 the device root could not be laid out, 64 bad command line.\n";

struct RootOptions {
  std::string root;
  std::string libs = FLASHWRIGHT_SIMLIB_DIR;
};

// Whether `folder` holds an entry named `name`, ignoring case as the
// handheld does.
bool HasEntry(const fs::path& folder, const char* name) {
  std::string found;
  return plat::FindEntryIgnoringCase(folder.string(), name, &found);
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
  std::vector<cli::ParsedOption> parsed;
  std::string error;
  if (!cli::ParseOptions(argc, argv, 1, {{"help", false, 'h'}, {"root", true, '\0'}, {"libs", true, '\0'}}, &parsed,
                         &error)) {
    fprintf(stderr, "fwsim root: %s (see fwsim root --help)\n", error.c_str());
    return cli::kExitUsage;
  }
  for (const cli::ParsedOption& option : parsed) {
    if (option.name == "help") {
      fputs(kRootUsage, stdout);
      return kExitOk;
    }
    (option.name == "root" ? options.root : options.libs) = option.value;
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

  if (!sim::CreateDeviceRoot(shown.string(), options.libs, &error)) {
    fprintf(stderr, "fwsim root: %s\n", error.c_str());
    return kExitFailed;
  }

  printf("Device root %s\n", shown.c_str());
  for (const Item& item : items) printf("  %-30s %s\n", item.name, item.existed ? "kept" : "created");
  for (const std::string& name : LibraryNames(options.libs)) {
    printf("  %-30s installed\n", ("Windows/" + name).c_str());
  }
  if (plat::DeviceRoot() != shown.string()) {
    printf("Programs use it with: export FLASHWRIGHT_ROOT=\"%s\"\n", shown.c_str());
  }
  return kExitOk;
}
