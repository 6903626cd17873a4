// fwinfo: shows what a firmware or flash driver file holds.
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "firmware_info.h"

namespace {

constexpr char kUsage[] =
    "Usage: fwinfo [--json] [--flash-size BYTES] FILE\n"
    "  or:  fwinfo --help | --version\n"
    "\n"
    "Shows what a firmware or flash driver file holds: a board header or a raw\n"
    "image, the board table (scanner type and board id, in hexadecimal), the\n"
    "image's offset, size and 256-byte blocks, whether it fits a flash, how it\n"
    "would serve as a flash driver, and how long writing the image keeps the\n"
    "line busy at each rate fwflash supports. Nothing is sent anywhere.\n"
    "\n"
    "  --json              the same as a JSON object\n"
    "  --flash-size BYTES  check the image against a flash of this size (the engine\n"
    "                      catalogue records none; fwflash --check shows the engine's)\n"
    "  -h, --help          this text\n"
    "  --version           print the version and exit\n"
    "\n"
    "Exit status: 0 shown, 1 the file cannot be read, 64 bad command line.\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<cli::OptionSpec> specs = {
      {"help", false, 'h'}, {"version", false, '\0'}, {"json", false, '\0'}, {"flash-size", true, '\0'}};
  std::vector<cli::ParsedOption> options;
  std::vector<std::string> files;
  std::string error;
  bool json = false;
  uint64_t flash_size = 0;
  bool ok = cli::ParseOptions(argc, argv, 1, specs, &options, &files, &error);
  for (const cli::ParsedOption& option : options) {
    if (!ok) break;
    if (option.name == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option.name == "version") {
      std::fputs(cli::VersionLine("fwinfo").c_str(), stdout);
      return 0;
    }
    if (option.name == "json") json = true;
    if (option.name == "flash-size") ok = cli::ParseNumberOption(option, UINT32_MAX, &flash_size, &error);
  }
  if (ok && files.size() != 1) {
    ok = false;
    error = files.empty() ? "a FILE is required" : "one FILE only ('" + files[1] + "' is one too many)";
  }
  if (!ok) {
    std::fprintf(stderr, "fwinfo: %s\nTry 'fwinfo --help'.\n", error.c_str());
    return cli::kExitUsage;
  }
  fwinfo::FileInfo info;
  if (!fwinfo::ReadFileInfo(files[0], &info, &error)) {
    std::fprintf(stderr, "fwinfo: %s\n", error.c_str());
    return 1;
  }
  const std::string report = json ? fwinfo::FormatJson(info, flash_size) : fwinfo::FormatText(info, flash_size);
  std::fputs(report.c_str(), stdout);
  return 0;
}
