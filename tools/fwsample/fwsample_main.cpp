// fwsample: writes a sample flash driver and a sample firmware file that the
// simulated engine accepts (the demonstration flashes them).
//
//   fwsample --driver FILE --image FILE [--driver-size N] [--image-size N]
//            [--board TYPE:ID]... [--firmware-version TEXT] [--raw]
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
#include "platform.h"
#include "sample_firmware.h"

namespace {

// Returned for every command-line problem; each such check in main runs before either file is
// written, so a usage failure leaves no file behind.
constexpr int kExitUsage = cli::kExitUsage;
// The board table's count travels as 16 bits.
constexpr size_t kMaxBoards = 0xFFFF;

// The limits stated here match the checks in main: --driver-size is bounded by 1 << 20 = 1048576,
// --image-size by 1 << 28 = 268435456, and the board count by kMaxBoards.
const char kUsage[] =
    "Usage: fwsample --driver FILE --image FILE [OPTION]...\n"
    "  or:  fwsample --help | --version\n"
    "\n"
    "Writes a sample flash driver and a sample firmware file that the simulated\n"
    "engine accepts: a .bin file whose board table lists the given boards,\n"
    "followed by the image, or with --raw the image alone. The image starts with\n"
    "the simulated firmware's version record, which the simulated engine reports\n"
    "once the image is written whole (an erased engine reports none).\n"
    "\n"
    "Options (a value follows its option or is joined to it with '='; numbers may\n"
    "be decimal or 0x-prefixed hexadecimal):\n"
    "  --driver FILE      the flash driver to write\n"
    "  --image FILE       the firmware file to write\n"
    "  --driver-size N    the driver's size in bytes (default 4096, at most 1048576)\n"
    "  --image-size N     the image's size in bytes (default 65536, at most 268435456)\n"
    "  --board TYPE:ID    a board of the board table, may be repeated (at most 65535;\n"
    "                     default 0x0A00:0x0400, the simulated engine's board)\n"
    "  --firmware-version TEXT\n"
    "                     the firmware's version text, 1 to 63 characters (default\n"
    "                     \"SIM FW 1.00\"); the image must hold at least 80 bytes\n"
    "  --raw              write the image alone, without a board table\n"
    "  -h, --help         show this text\n"
    "  --version          print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0   both files written\n"
    "  1   a file could not be written\n"
    "  64  bad command line; nothing was written\n";

// Prints the problem and a hint to stderr and yields the usage status, so that a caller can return
// it directly.
int UsageError(const std::string& problem) {
  std::fprintf(stderr, "fwsample: %s\nTry 'fwsample --help'.\n", problem.c_str());
  return kExitUsage;
}

// Splits at the first colon, and each half must parse as a number no larger than 0xFFFF:
// "0x0A00:0x0400" gives type 0x0A00 and id 0x0400. A missing colon or a bad half returns false
// with *board untouched.
bool ParseBoard(const std::string& s, BoardEntry* board) {
  size_t colon = s.find(':');
  uint64_t type = 0;
  uint64_t id = 0;
  if (colon == std::string::npos || !cli::ParseNumber(s.substr(0, colon), 0xFFFF, &type) ||
      !cli::ParseNumber(s.substr(colon + 1), 0xFFFF, &id)) {
    return false;
  }
  *board = {static_cast<uint16_t>(type), static_cast<uint16_t>(id)};
  return true;
}

// Writes one sample file; false with a line naming the file and the reason.
bool WriteNamed(const char* what, const std::string& path, const std::vector<uint8_t>& bytes) {
  // Cleared first, so that a failure that sets no errno is reported as "not written whole" rather
  // than with a stale error.
  errno = 0;
  if (sample::WriteBytes(path, bytes)) return true;
  // Saved before the filesystem calls below, which could change errno.
  const int error = errno;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // The error_code overload makes a missing or unreadable folder yield false instead of throwing.
  // A bare file name has an empty parent, so it never gets the folder note.
  const bool no_folder = !folder.empty() && !std::filesystem::is_directory(folder, ec);
  // The temporary string built for the folder note lives until the end of this full expression, so
  // its c_str() is still valid while fprintf runs.
  std::fprintf(stderr, "fwsample: cannot write the %s %s (%s)%s\n", what, path.c_str(),
               error != 0 ? std::strerror(error) : "not written whole",
               no_folder ? ("; the folder " + folder.string() + " does not exist").c_str() : "");
  return false;
}

}  // namespace

// Options are applied in command-line order. A later --driver or --image replaces an earlier one,
// and each --board appends. --help or --version returns 0 where it is met, so options after it are
// never checked.
int main(int argc, char** argv) {
  plat::InitProcess();
  std::string driver_path;
  std::string image_path;
  uint64_t driver_size = 4096;
  uint64_t image_size = 65536;
  std::vector<BoardEntry> boards;
  bool raw = false;
  std::string firmware_version = sample::kSampleFirmwareVersion;
  // Tracks an explicit --firmware-version, so that the 80-byte room check applies only to a
  // version text the user gave.
  bool version_given = false;
  std::vector<cli::ParsedOption> parsed;
  std::string error;
  if (!cli::ParseOptions(argc, argv, 1,
                         {{"help", false, 'h'}, {"version", false, '\0'}, {"raw", false, '\0'}, {"driver", true, '\0'}, {"image", true, '\0'},
                          {"driver-size", true, '\0'}, {"image-size", true, '\0'}, {"board", true, '\0'},
                          {"firmware-version", true, '\0'}},
                         &parsed, &error)) {
    return UsageError(error);
  }
  for (const cli::ParsedOption& option : parsed) {
    if (cli::AnswerHelpOrVersion(option.name, "fwsample", kUsage)) return 0;
    bool ok = true;
    if (option.name == "raw") {
      raw = true;
    } else if (option.name == "driver") {
      driver_path = option.value;
    } else if (option.name == "image") {
      image_path = option.value;
    } else if (option.name == "driver-size") {
      ok = cli::ParseNumberOption(option, 1UL << 20, &driver_size, &error);
    } else if (option.name == "image-size") {
      ok = cli::ParseNumberOption(option, 1UL << 28, &image_size, &error);
    } else if (option.name == "firmware-version") {
      firmware_version = option.value;
      version_given = true;
      // kVersionTextMax is the upper bound that the error message states as 63.
      ok = !firmware_version.empty() && firmware_version.size() <= sample::kVersionTextMax;
      if (!ok) error = "--firmware-version: the text must have 1 to 63 characters";
    } else {  // board
      BoardEntry board{};
      if (!ParseBoard(option.value, &board)) {
        error = "--board: '" + option.value + "' is not TYPE:ID, two numbers from 0 to 0xFFFF";
        ok = false;
      }
      // Appended even when parsing failed; the usage error below returns before boards is used.
      boards.push_back(board);
    }
    if (!ok) return UsageError(error);
  }
  if (driver_path.empty()) return UsageError("option --driver is required");
  if (image_path.empty()) return UsageError("option --image is required");
  // Checked before the default board is added, against the user's own count.
  if (boards.size() > kMaxBoards) {
    return UsageError("--board: " + std::to_string(boards.size()) + " boards given; a board table holds at most " +
                      std::to_string(kMaxBoards));
  }
  // The default board is used only when no --board was given.
  if (boards.empty()) boards.push_back({sample::kSimScannerType, sample::kSimBoardId});

  // With the default version, an image smaller than the record is not refused and goes to
  // ImageBytes as it is.
  if (image_size < sample::kVersionRecordBytes && version_given) {
    return UsageError("--firmware-version: an image of " + std::to_string(image_size) +
                      " bytes has no room for the version record (it needs 80 bytes)");
  }
  std::vector<uint8_t> image = sample::ImageBytes(image_size, firmware_version);
  // With --raw, the written file is the image itself; otherwise BinFile puts the board table in
  // front of it.
  std::vector<uint8_t> file = raw ? image : sample::BinFile(boards, image);
  // The driver is written first. If that fails, the image file is not attempted.
  if (!WriteNamed("flash driver", driver_path, sample::DriverBytes(driver_size)) ||
      !WriteNamed("firmware image", image_path, file)) {
    return 1;
  }
  // The driver is reported by its requested size and the image file by its actual length, which
  // includes the board header unless --raw was given.
  std::printf("Wrote %s (%llu bytes) and %s (%zu bytes: %s%llu-byte image)\n", driver_path.c_str(),
              static_cast<unsigned long long>(driver_size), image_path.c_str(), file.size(),
              raw ? "raw " : "board header and ", static_cast<unsigned long long>(image_size));
  return 0;
}
