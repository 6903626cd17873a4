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
#include "sim_handheld.h"

namespace fs = std::filesystem;

namespace {

// Exit statuses match the usage text; 64 comes from cli::kExitUsage.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// FWSIM_SIMLIB_DIR_SHOWN must be a string literal, since it is joined into this text at compile
// time.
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
    "  --libs DIR      where the simulated libraries are (default: those\n"
    "                  installed with fwsim,\n"
    "                  " FWSIM_SIMLIB_DIR_SHOWN ")\n"
    "  --program FILE  the program \"Windows/Flashwright.exe\" links to\n"
    "                  (default: the flashwright beside fwsim, when it is\n"
    "                  there; without one the entry is left as it is)\n"
    "  --help          this text\n"
    "\n"
    "A value follows its option or is joined to it with '='. Exit status: 0 laid\n"
    "out, 1 the device root could not be laid out, 64 bad command line.\n";

// An empty root means the default device root, and an empty program means the companion program;
// libs gets its default when the struct is constructed, so --libs simply overwrites it.
struct RootOptions {
  std::string root;
  std::string libs = FwsimSimLibDir();
  std::string program;
};

// Whether `folder` holds an entry named `name`, ignoring case as the
// handheld does.
bool HasEntry(const fs::path& folder, const char* name) {
  // Only the true or false result is used; the matched name written to found is discarded, so
  // "windows" counts as present for "Windows".
  std::string found;
  return plat::FindEntryIgnoringCase(folder.string(), name, &found);
}

// Lists the regular files in dir whose extension is ".dll" in any case. A missing directory or a
// read error ends the listing quietly with what was found so far, in directory order. It serves
// only the report, so it names what dir holds, not what was actually copied.
std::vector<std::string> LibraryNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // The type check uses its own error_code, so an entry whose type cannot be read, such as a
    // dangling link, is skipped instead of stopping the listing.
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
  if (!cli::ParseOptions(argc, argv, 1,
                         {{"help", false, 'h'}, {"root", true, '\0'}, {"libs", true, '\0'}, {"program", true, '\0'}},
                         &parsed, &error)) {
    fprintf(stderr, "fwsim root: %s (see fwsim root --help)\n", error.c_str());
    return cli::kExitUsage;
  }
  // Later options override earlier ones. Because the spec list has only four names, anything other
  // than help, root or libs is program.
  for (const cli::ParsedOption& option : parsed) {
    if (option.name == "help") {
      fputs(kRootUsage, stdout);
      return kExitOk;
    }
    if (option.name == "root") options.root = option.value;
    else if (option.name == "libs") options.libs = option.value;
    else options.program = option.value;
  }

  // plat::DeviceRoot can still return empty, the case the error message below describes, when
  // neither variable is set.
  if (options.root.empty()) options.root = plat::DeviceRoot();
  if (options.root.empty()) {
    fprintf(stderr, "fwsim root: no device root: set FLASHWRIGHT_ROOT or HOME, or pass --root DIR\n");
    return kExitFailed;
  }
  std::error_code ec;
  // If the path cannot be made absolute, it is used as given.
  fs::path shown = fs::absolute(options.root, ec).lexically_normal();
  if (ec) shown = options.root;
  // For "dev/root/" the normalized path keeps its trailing separator and so has an empty filename;
  // taking parent_path gives ".../dev/root". A bare "/" has no filename but equals its root path,
  // so it is kept.
  if (!shown.has_filename() && shown != shown.root_path()) shown = shown.parent_path();  // "dir/" -> "dir"

  struct Item {
    const char* name;
    bool existed;
  };
  // Existence is recorded before CreateDeviceRoot runs, so the report can say "kept" or "created"
  // for each of these items.
  Item items[] = {{"My Documents", false}, {"Windows", false}, {"registry.reg", false}};
  for (Item& item : items) item.existed = HasEntry(shown, item.name);

  // The program beside fwsim is linked when it is there; a program named on
  // the command line must be.
  std::string program = options.program;
  const std::string companion = FwsimCompanionProgram();
  // The companion program is used only when it exists, and an error from exists counts as absent.
  // A program given with --program is not checked here; LinkProgram reports it if it fails.
  if (program.empty() && !companion.empty() && fs::exists(companion, ec)) program = companion;

  // The || short-circuits, so LinkProgram runs only after the root was laid out and only when
  // there is a program to link.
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
    // With no program to link, the report says whether an existing entry, in any letter case, was
    // left in place.
    printf("  %-30s %s\n", entry.c_str(),
           HasEntry(shown / "Windows", sim::kProgramEntry) ? "kept" : "not linked (no program: see --program)");
  }
  // The comparison is on strings, so the same directory written another way in FLASHWRIGHT_ROOT,
  // such as relative or with a trailing slash, still prints the export hint.
  if (plat::DeviceRoot() != shown.string()) {
    printf("Programs use it with: export FLASHWRIGHT_ROOT=\"%s\"\n", shown.c_str());
  }
  return kExitOk;
}
