// fwupgrade: one whole upgrade through the terminal front, as the dialog's
// upgrade run makes it: the terminal's hardware configuration and serial
// number recorded, the engine named by the terminal, port and rate from the
// engine catalogue, then FlashwrightFirmware with the files of the command line.
//
//   fwupgrade --driver FILE --image FILE [--engine NAME] [--port COM] [--baud N]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "engine_protocol.h"
#include "platform.h"
#include "terminal_interface.h"
#include "trace_log.h"

namespace {

// Exit codes: 0 when the upgrade succeeds, 2 when FlashwrightFirmware returns
// E_SCANNER_INVALID_BOARD, 1 for every other failure; a bad command line returns cli::kExitUsage
// from UsageError instead.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitInvalidBoard = 2;

const char kUsage[] =
    "Usage: fwupgrade --driver FILE --image FILE [--engine NAME] [--port COM] [--baud N]\n"
    "Upgrades the scan engine of the terminal in the device root (FLASHWRIGHT_ROOT) through\n"
    "the terminal front: the terminal's adapter keeps it awake, takes the engine's port from\n"
    "the data-collection service, switches the engine into download mode, flashes the\n"
    "driver and image, and gives everything back. The engine defaults to the one the\n"
    "terminal reports; port and rate default to the engine's entry in the engine catalogue.\n"
    "The trace log and the results record (hardware configuration, serial number, versions,\n"
    "errors) go to the device root's My Documents folder.\n"
    "Exit status: 0 upgraded; 2 the image's board table does not list the engine's board;\n"
    "1 any other failure; 64 bad command line (nothing was done).\n";

// Prints the problem to stderr and returns cli::kExitUsage; callers return this value straight
// from main, so a bad command line ends the program at once.
int UsageError(const std::string& problem) {
  std::fprintf(stderr, "fwupgrade: %s\nTry 'fwupgrade --help'.\n", problem.c_str());
  return cli::kExitUsage;
}

// Status texts of the upgrade, one line each.
int ShowStatus(const char* text, uint32_t, uint32_t) {
  // The two numeric arguments are ignored; stdout is flushed after each line so the status appears
  // while the flash is still running.
  std::printf("  %s\n", text);
  std::fflush(stdout);
  return 0;
}

// Linear, case-insensitive search of the engine catalogue by name, so --engine matches in any
// letter case; nullptr when no entry has that name.
const EngineLinkEntry* FindLink(const std::wstring& engine) {
  for (int i = 0; i < EngineLinkTableCount; ++i) {
    if (wcscasecmp(EngineLinkTable[i].name, engine.c_str()) == 0) return &EngineLinkTable[i];
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  plat::InitProcess();

  // Every option except help takes a value; help alone also answers to the short form -h.
  const std::vector<cli::OptionSpec> specs = {
      {"driver", true, '\0'}, {"image", true, '\0'}, {"engine", true, '\0'},
      {"port", true, '\0'},   {"baud", true, '\0'},  {"help", false, 'h'},
  };
  std::vector<cli::ParsedOption> options;
  std::string error;
  // Parsing starts at argv[1]; any parse error ends with the usage status before anything touches
  // the terminal.
  if (!cli::ParseOptions(argc, argv, 1, specs, &options, &error)) return UsageError(error);
  std::string driver, image, engine_arg, port_arg;
  uint64_t baud = 0;
  // Options apply in order, so a repeated option keeps its last value; --help returns at once
  // unless a --baud before it already failed to parse.
  for (const cli::ParsedOption& option : options) {
    if (option.name == "help") {
      std::fputs(kUsage, stdout);
      return kExitSuccess;
    }
    if (option.name == "driver") driver = option.value;
    if (option.name == "image") image = option.value;
    if (option.name == "engine") engine_arg = option.value;
    if (option.name == "port") port_arg = option.value;
    // --baud is bounded to 0xFFFFFFFF so the later cast to uint32_t keeps the value; 0 still means
    // "not given", so --baud 0 falls back to the catalogue rate.
    if (option.name == "baud" && !cli::ParseNumberOption(option, 0xFFFFFFFFu, &baud, &error)) return UsageError(error);
  }
  if (driver.empty()) return UsageError("--driver is required");
  if (image.empty()) return UsageError("--image is required");

  // What the dialog's start-up records about the terminal.
  wchar_t text[256] = {};
  // Each value is recorded and printed only when its read returns a non-negative result; a failed
  // read is skipped and the upgrade goes on.
  if (GetHardwareConfiguration(text) >= 0) {
    LogResult(true, RESULT_HW_CFG, ZONE_INFO, "%ls", text);
    std::printf("Hardware configuration: %ls\n", text);
  }
  // Clears the buffer so the serial number is not read on top of what is left of the hardware
  // configuration text.
  std::wmemset(text, L'\0', 256);
  if (GetSerialNumber(text) >= 0) {
    LogResult(true, RESULT_SERIAL_NUM, ZONE_INFO, "%ls", text);
    std::printf("Serial number: %ls\n", text);
  }

  std::wstring engine = plat::Widen(engine_arg);
  // Without --engine the terminal is asked which engine it carries; the name comes back in a
  // 16-character buffer whose size is passed by pointer.
  if (engine.empty()) {
    wchar_t name[16] = {};
    uint32_t size = 16;
    int32_t type = DEVICE_TYPE_UNKNOWN;
    // A negative result leaves no engine name, so the terminal interface and the trace log are
    // released before returning failure.
    if (DetermineScannerType(&type, name, &size) < 0) {
      std::fprintf(stderr, "fwupgrade: the terminal names no engine of the catalogue; give --engine\n");
      ReleaseTerminalInterface();
      CloseTraceLog();
      return kExitFailure;
    }
    engine = name;
  }
  const EngineLinkEntry* link = FindLink(engine);
  // An engine missing from the catalogue can still be flashed when both --port and --baud are
  // given. This check also guarantees that link is non-null below whenever port_arg is empty or
  // baud is 0.
  if (link == nullptr && (port_arg.empty() || baud == 0)) {
    ReleaseTerminalInterface();
    CloseTraceLog();
    return UsageError("engine '" + plat::Narrow(engine.c_str()) + "' is not in the catalogue; give --port and --baud");
  }
  // Port and rate are chosen independently: each takes the command-line value when given, else the
  // catalogue entry's.
  const std::wstring port = port_arg.empty() ? std::wstring(link->port) : plat::Widen(port_arg);
  const uint32_t rate = baud != 0 ? static_cast<uint32_t>(baud) : link->baud;
  std::printf("Engine %ls on %ls at %u baud\n", engine.c_str(), port.c_str(), rate);
  std::fflush(stdout);

  const std::wstring wide_driver = plat::Widen(driver);
  const std::wstring wide_image = plat::Widen(image);
  char version[256] = {};
  int32_t psoc_length = 0;
  // Only the scanner driver and image are passed. The psoc driver, psoc image and psoc version
  // buffer are null and psoc_length is 0. version_length carries the size of the version buffer.
  int32_t version_length = sizeof(version);
  const HRESULT status =
      FlashwrightFirmware(port.c_str(), rate, engine.c_str(), wide_driver.c_str(), nullptr, nullptr,
                          wide_image.c_str(), nullptr, version, &psoc_length, &version_length, ShowStatus);

  // The terminal interface and the trace log are released before any result is printed, on success
  // and failure alike.
  ReleaseTerminalInterface();
  CloseTraceLog();
  // A non-negative HRESULT is success. version was zero-filled beforehand, so if nothing was
  // written into it, an empty string is printed.
  if (status >= 0) {
    std::printf("Download successful. Firmware version: %s\n", version);
    return kExitSuccess;
  }
  // An invalid board gets its own exit status, 2, so scripts can tell a mismatched image from any
  // other failure.
  if (status == E_SCANNER_INVALID_BOARD) {
    std::printf("Download failed: the firmware file does not fit this engine's board (0x%08X)\n",
                static_cast<unsigned>(status));
    return kExitInvalidBoard;
  }
  std::printf("Download failed (0x%08X)\n", static_cast<unsigned>(status));
  return kExitFailure;
}
