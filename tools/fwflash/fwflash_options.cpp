// fwflash's command line: parsing and the checks made before the port is touched.
#include "fwflash_options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "engine_protocol.h"
#include "firmware_info.h"
#include "fwflash_ports.h"
#include "history_print.h"
#include "image_file.h"
#include "platform.h"
#include "transport.h"

namespace fwflash {

namespace {

// A flash driver travels in 1 to 255 blocks of 256 bytes.
constexpr uint64_t kDriverMinBytes = FLASH_BLOCK_SIZE;
// With 256-byte blocks, as the comment above states, this is 255 * 256 + 255 = 65535 bytes, the
// upper end the --driver help text gives. CheckDriver accepts a size only inside [kDriverMinBytes,
// kDriverMaxBytes], so a driver of one block, 256 bytes, is the smallest accepted.
constexpr uint64_t kDriverMaxBytes = 255 * FLASH_BLOCK_SIZE + (FLASH_BLOCK_SIZE - 1);

// The options whose value is a text kept as it is.
struct TextOption {
  // The option's long name without the leading dashes, compared with cli::ParsedOption::name in
  // TakeOptions.
  const char* name;
  // Pointer to the Options member that takes the value. TakeOptions assigns through it with
  // o->*field, so one loop serves every plain text option.
  std::string Options::*field;
};

// Each entry here is copied into Options as given; no number parsing or path settling happens in
// TakeOptions. Paths among them (driver, image, record, history-file) are rewritten later by
// SettlePaths, and engine by ResolveEngine.
constexpr TextOption kTextOptions[] = {
    {"engine", &Options::engine},           {"driver", &Options::driver},
    {"image", &Options::image},             {"psoc-driver", &Options::psoc_driver},
    {"psoc-image", &Options::psoc_image},   {"info", &Options::info_file},
    {"record", &Options::record},           {"logs", &Options::logs},
    {"history-file", &Options::history_file}, {"watch-dir", &Options::watch_dir},
    {"label", &Options::label},             {"port-name", &Options::port_name},
};

// Sizes are compared first, so strings of different length never match. Each byte is cast to
// unsigned char before std::toupper, because passing a negative char value is undefined. For
// example, "com" and "COM" compare equal.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Every engine name the catalogue knows, sorted.
std::vector<std::string> KnownEngines() {
  // Names come from two catalogue tables, and one engine can appear in both. The add lambda skips
  // a name already present with a linear scan, and the result is sorted so messages list engines
  // in a stable order.
  std::vector<std::string> names;
  auto add = [&names](const wchar_t* wide) {
    std::string n = plat::Narrow(wide);
    for (const auto& have : names) {
      if (have == n) return;
    }
    names.push_back(n);
  };
  // Scanner types are read first, then engine link rows. The order does not matter for the result
  // because the list is sorted afterwards.
  for (int i = 0; i < ScannerTypeTableCount; ++i) add(ScannerTypeTable[i].name);
  for (int i = 0; i < EngineLinkTableCount; ++i) add(EngineLinkTable[i].name);
  std::sort(names.begin(), names.end());
  return names;
}

// Joins with single spaces and no trailing separator, so {"QA71","QE86"} gives "QA71 QE86" and an
// empty list gives an empty string.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Turns the three platform codes that have wording into short text; any other code is shown in
// hex. It is used for the reasons in CheckReadable's messages.
std::string ErrorText(plat::ErrorCode code) {
  switch (code) {
    case plat::kErrNotFound: return "no such file";
    case plat::kErrAccessDenied: return "permission denied";
    case plat::kErrSharingViolation: return "held open by another program";
    default: {
      // 24 bytes hold "error 0x", the hex digits of the code and the terminator; snprintf
      // truncates rather than overruns if the code prints longer.
      char text[24];
      std::snprintf(text, sizeof(text), "error 0x%x", code);
      return text;
    }
  }
}


// The longest erase wait a bench may ask for: the protocol's own.
constexpr uint64_t kEraseTimeoutMax_s = static_cast<uint64_t>(ERASE_MAX_WAITS) * TRANSPORT_READ_TIMEOUT_MS / 1000;

// The station's options go together; a unit's label names one unit.
bool CheckStationOptions(const Options& o, std::string* error) {
  // Without --station, the station-only options are refused. Only the first one found is named,
  // checked in the order --watch-dir, --units, --ask-label.
  if (!o.station) {
    const char* alone = !o.watch_dir.empty() ? "--watch-dir" : o.units != 0 ? "--units" : o.ask_label ? "--ask-label"
                                                                                                      : nullptr;
    if (alone != nullptr) {
      *error = std::string(alone) + " goes with --station";
      return false;
    }
    // A label describes one unit, so it is refused when --all or more than one --port could flash
    // several engines.
    if (!o.label.empty() && (o.all_ports || o.ports.size() > 1)) {
      *error = "--label names one unit: flash its port alone to label it";
      return false;
    }
    return true;
  }
  // With --station, ports are discovered as they are plugged in, so explicit port choice, a
  // one-port recording, JSON output and a fixed label are each refused. The first in this order is
  // the one reported.
  const char* refused = o.all_ports          ? "--all"
                        : !o.ports.empty()   ? "--port"
                        : !o.record.empty()  ? "--record"
                        : o.json             ? "--json"
                        : !o.label.empty()   ? "--label"
                                             : nullptr;
  if (refused != nullptr) {
    *error = std::string("--station finds its ports as they are plugged in and labels each unit with --ask-label; it "
                         "takes no ") + refused;
    return false;
  }
  std::error_code ec;
  // The error_code overload is used, so a missing or unreadable path makes is_directory return
  // false instead of throwing, and the user gets the "is not a folder" message.
  if (!o.watch_dir.empty() && !std::filesystem::is_directory(o.watch_dir, ec)) {
    *error = "--watch-dir: " + o.watch_dir + " is not a folder";
    return false;
  }
  return true;
}

// Checks that a file can be read and returns its size.
bool CheckReadable(const char* what, const std::string& path, uint64_t* size, std::string* error) {
  // A folder is rejected by name before ImageFile::Open is tried, so the message says "it is a
  // folder" instead of giving an open error code.
  std::wstring wide = plat::Widen(path);
  if (plat::DirectoryExists(wide.c_str())) {
    *error = std::string(what) + " '" + path + "' cannot be read: it is a folder";
    return false;
  }
  const ImageFile file = ImageFile::Open(path.c_str());
  // Reading needs both a successful open and a known size. The reason printed is the size error
  // when the open worked, otherwise the open error.
  if (!file.facts().opened || !file.facts().size_known) {
    *error = std::string(what) + " '" + path + "' cannot be read: " +
             ErrorText(file.facts().opened ? file.facts().size_error : file.facts().open_error);
    return false;
  }
  *size = file.facts().size;
  return true;
}

// A readable file must also fall within the driver size range. For example, 255 bytes is refused
// as below one block, and 65536 bytes is refused as one over kDriverMaxBytes.
bool CheckDriver(const char* what, const std::string& path, std::string* error) {
  uint64_t size = 0;
  if (!CheckReadable(what, path, &size, error)) return false;
  if (size < kDriverMinBytes || size > kDriverMaxBytes) {
    *error = std::string(what) + " '" + path + "' has " + std::to_string(size) +
             " bytes; a flash driver has " + std::to_string(kDriverMinBytes) + " to " +
             std::to_string(kDriverMaxBytes) + " bytes";
    return false;
  }
  return true;
}

// An image has no size ceiling here, only a floor: a zero-byte file is refused, and any other
// readable size passes.
bool CheckImage(const char* what, const std::string& path, std::string* error) {
  uint64_t size = 0;
  if (!CheckReadable(what, path, &size, error)) return false;
  if (size == 0) {
    *error = std::string(what) + " '" + path + "' is empty";
    return false;
  }
  return true;
}

// Only rates listed in fwinfo::kSupportedRates are accepted. Text that is not a number below
// UINT32_MAX falls through to the same error as an unlisted number, so "9601" and "fast" both get
// the list of valid rates.
bool ParseBaud(const std::string& text, uint32_t* baud, std::string* error) {
  uint64_t value = 0;
  const bool number = cli::ParseNumber(text, UINT32_MAX, &value);
  for (uint32_t rate : fwinfo::kSupportedRates) {
    if (number && rate == value) {
      *baud = rate;
      return true;
    }
  }
  std::string rates;
  for (uint32_t rate : fwinfo::kSupportedRates) rates += (rates.empty() ? "" : " ") + std::to_string(rate);
  *error = "--baud: unsupported rate '" + text + "'; use one of: " + rates;
  return false;
}

// Settles the engine name and the rate default from the catalogue.
bool ResolveEngine(Options* o, std::string* error) {
  // "auto", in any case, is stored in its canonical spelling so later comparisons with kEngineAuto
  // match exactly. Its rate is left unset here because the engine is found only once the port
  // answers.
  if (EqualsIgnoreCase(o->engine, kEngineAuto)) {
    o->engine = kEngineAuto;  // identified by its answer once the port is open
    return true;
  }
  // The given name is matched without regard to case against every known name, and the catalogue's
  // spelling replaces the user's. For example, "qf27" becomes "QF27".
  const std::vector<std::string> known = KnownEngines();
  std::string canonical;
  for (const auto& n : known) {
    if (EqualsIgnoreCase(n, o->engine)) canonical = n;
  }
  if (canonical.empty()) {
    *error = "--engine: unknown engine '" + o->engine + "'; known engines: " + JoinNames(known) + " or auto";
    return false;
  }
  o->engine = canonical;
  uint32_t table_baud = 0;
  std::wstring wide = plat::Widen(canonical);
  // A name can be known from the scanner table alone. Such an engine is refused here because it
  // has no link row, which also supplies the catalogue rate.
  if (!FindEngineLink(wide.c_str(), &table_baud, nullptr)) {
    // Link detection accepts an answer only from an engine with a catalogue row.
    *error = "--engine: engine " + canonical +
             " has no link settings in the engine catalogue, so link detection accepts no answer from it";
    return false;
  }
  // Zero means no --baud was given, since ParseBaud runs before this in ParseOptions. The
  // catalogue rate fills only that case, and baud_defaulted lets the heading say where the rate
  // came from.
  if (o->baud == 0) {
    o->baud = table_baud;
    o->baud_defaulted = true;
  }
  return true;
}

}  // namespace

// A path starting with a backslash is a device-root path and is kept as is. Any other path is made
// absolute against the current folder and normalised. For example, "fw/../a.bin" run from /home/x
// becomes "/home/x/a.bin". If absolute() reports an error, the text given is returned unchanged.
std::string ProtocolPath(const std::string& given) {
  if (!given.empty() && given[0] == '\\') return given;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(given, ec);
  return ec ? given : abs.lexically_normal().string();
}

// "COM2", "com2:" -> "COM2:"; anything else is not a COM name.
bool NormaliseComName(const std::string& text, std::string* com) {
  // Trace for "com2:": the trailing colon is dropped, giving "com2". That is at least four
  // characters, its first three match "COM" without regard to case, and the rest, "2", is all
  // digits, so the result is "COM2:". "COM" alone and "COMA" are rejected.
  std::string t = text;
  if (!t.empty() && t.back() == ':') t.pop_back();
  if (t.size() < 4 || !EqualsIgnoreCase(t.substr(0, 3), "COM")) return false;
  for (size_t i = 3; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  *com = "COM" + t.substr(3) + ":";
  return true;
}

// Lists the same sorted, de-duplicated catalogue names that ResolveEngine offers in its error
// message.
std::string KnownEngineNames() { return JoinNames(KnownEngines()); }

// This single table drives both the parser and the help text. ParseOptions builds each
// cli::OptionSpec from it, with an option taking a value exactly when value is non-null, and
// UsageText prints each entry's name, value word and help. Entry order is the order of the usage
// listing.
const OptionDoc kOptionTable[] = {
    {"engine", '\0', "NAME",
     "engine model: QA71 QB32 QC53 QE86 QF27 (case ignored), or\n"
     "auto. A named engine must have a row in the engine catalogue\n"
     "(QA71, QE86, QF27): link detection accepts only the answers\n"
     "listed there. auto identifies the engine by its answer to\n"
     "the autodetect byte (at --baud, else at each catalogue rate\n"
     "in turn) and says which it found."},
    {"driver", '\0', "FILE", "the engine's flash driver (256 to 65535 bytes)."},
    {"image", '\0', "FILE", "the scanner firmware: a .bin file with a board table, or a\nraw image."},
    {"port", '\0', "PORT",
     "a COM name of the device root (COM2:, the colon optional),\n"
     "which is a link to a tty, or a host tty path (/dev/ttyUSB0).\n"
     "Repeat it to flash several engines at once. Default: the\n"
     "engine's COM name in the catalogue (COM2:, QF27: COM7:) if\n"
     "the device root has it, else the machine's only USB serial\n"
     "port."},
    {"all", '\0', nullptr,
     "flash an engine on every engine port --list finds, at once:\n"
     "the device root's COM names and the USB serial adapters (a\n"
     "UART on the board only with --port)."},
    {"baud", '\0', "RATE",
     "line rate: 1200 2400 4800 9600 19200 38400 57600 115200\n"
     "230400 256000 260400 460800 921600. Default: the engine's\n"
     "rate in the catalogue (115200, QF27: 460800)."},
    {"psoc-driver", '\0', "FILE", "co-processor (PSoC) driver; together with --psoc-image it"},
    {"psoc-image", '\0', "FILE", "makes the co-processor phase run before the scanner phase."},
    {"check", '\0', nullptr,
     "check before erasing: detect the engine, load the driver,\n"
     "read its versions, scanner type and board id, match the\n"
     "image's board table and flash size, end the driver and stop.\n"
     "Nothing is erased. Exit 0 when the image fits the engine, 2\n"
     "when its board is not in the table, as the upgrade would."},
    {"record", '\0', "FILE",
     "write every byte on the line to FILE with its direction and\n"
     "time (one port only; the format is in bench.md, installed in\n"
     "/usr/share/doc/flashwright/, docs/ of the source).\n"
     "fwsim engine --replay FILE plays the engine's side back."},
    {"logs", '\0', "DIR",
     "the depot's history DIR/flwright-history.jsonl, the same for\n"
     "a single port, several ports and --station; with several\n"
     "ports or --station each port's trace log, results record and\n"
     "output go to DIR/<port name>/ (default: the device root's\n"
     "\"\\My Documents\\fwflash-ports\")."},
    {"list", '\0', nullptr,
     "list the machine's serial ports (device, USB ids, product,\n"
     "serial number, driver, latency timer) and the device root's\n"
     "COM names, then stop."},
    {"info", '\0', "FILE", "show what a firmware or driver file holds (as fwinfo FILE\ndoes), then stop."},
    {"json", '\0', nullptr,
     "with --info: the same as a JSON object; with --history: one\n"
     "record per line; with a run: only JSON events on standard\n"
     "output, one a line (start, phase, progress, result; a\n"
     "check or a dry run ends with a verdict event instead; with\n"
     "several ports each names its port), human text on standard\n"
     "error."},
    {"if-changed", '\0', nullptr,
     "skip an engine that already runs the image: once the driver\n"
     "has reported the engine's firmware version and board, before\n"
     "anything is erased, the run ends when this engine's newest\n"
     "record in the history (its port and engine name) is a\n"
     "successful run of the same image (by SHA-256) on the same\n"
     "board that left the engine at the version it reports now:\n"
     "the driver is ended, nothing is flashed, the result is\n"
     "skipped and the exit status 0. A failed or interrupted run\n"
     "since, or another image, flashes it again; the line\n"
     "\"--if-changed: ...\" says why."},
    {"manifest", '\0', "FILE",
     "the package's manifest (default: IMAGE.manifest.json beside\n"
     "the image, if there is one). Before the port is touched the\n"
     "files' sizes and the driver's SHA-256 are checked against it,\n"
     "and once the engine has told its board, before anything is\n"
     "erased, the board and the image's SHA-256 (hashed as it is\n"
     "read): a file that does not match is refused, exit status 6."},
    {"trust", '\0', "KEYFILE",
     "a trusted Ed25519 public key (PEM); may be repeated. The\n"
     "manifest's signature (MANIFEST.sig) must verify against one."},
    {"require-manifest", '\0', nullptr,
     "refuse an image without a valid manifest (exit status 6)."},
    {"retry", '\0', "N",
     "flash a port that failed again from the start, up to N times\n"
     "(0 to 10; a board the image does not list and an interrupted\n"
     "run are not tried again). Each attempt is in the history."},
    {"dry-run", '\0', nullptr,
     "for each port (--all, --port): identify the engine, read its\n"
     "board and firmware version, and tell the action a run would\n"
     "take (flash, skip: current, refuse: other board) and its\n"
     "estimated time. Nothing is erased and nothing is recorded in\n"
     "the history. --engine defaults to auto. Exit 0 when every\n"
     "port would be flashed or skipped, 2 when any would be refused."},
    {"history", '\0', nullptr,
     "print the history of the runs as a table and stop: the device\n"
     "root's \"\\My Documents\\flwright-history.jsonl\", or with --logs\n"
     "DIR the batch history DIR/flwright-history.jsonl. --json or\n"
     "--csv change the form; --since, --failed and --port choose."},
    {"csv", '\0', nullptr, "with --history: comma-separated values with a header row."},
    {"since", '\0', "DATE",
     "with --history: the runs from DATE on (UTC): today,\n"
     "YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]."},
    {"failed", '\0', nullptr, "with --history: the runs that failed or were interrupted."},
    {"station", '\0', nullptr,
     "a depot's station: watch for serial adapters to be plugged in\n"
     "and flash the engine on each as it appears, once (again only\n"
     "after it was unplugged), with a live board of the ports and\n"
     "one history record per unit (in --logs DIR). Ctrl-C ends it\n"
     "once the engines being flashed are done or safely stopped; a\n"
     "second Ctrl-C stops them at once. Takes the options of a run."},
    {"watch-dir", '\0', "DIR",
     "with --station: watch this folder's serial devices (ttyUSB*,\n"
     "ttyACM*) instead of the system's (udev where present, else\n"
     "/dev)."},
    {"units", '\0', "N",
     "with --station: stop once N units are done (default: run\n"
     "until Ctrl-C)."},
    {"ask-label", '\0', nullptr,
     "with --station: ask each unit's label (work order, serial\n"
     "number: typed or scanned) as its adapter appears; the flash\n"
     "starts once it is given."},
    {"label", '\0', "TEXT",
     "the unit's label (one port): recorded in the history beside\n"
     "the adapter's USB serial number."},
    {"erase-timeout", '\0', "S",
     "give the engine up when its erase has not ended within S\n"
     "seconds (1 to 750; default 750: 150 waits of 5 s). The\n"
     "engine is then left partly erased and must be flashed again."},
    {"port-name", '\0', "NAME",
     "(used by fwflash itself) the port's name in the history: how\n"
     "a run on several ports records each port as it was given."},
    {"history-file", '\0', "FILE",
     "(used by fwflash itself) the history the run appends to and\n"
     "--if-changed reads: how a run on several ports gives each\n"
     "port the batch's history."},
    {"progress-fd", '\0', "FD",
     "(used by fwflash itself) write machine-readable progress to\n"
     "descriptor FD: how a run on several ports follows each\n"
     "port's child."},
    {"help", 'h', nullptr, "this text."},
    {"version", '\0', nullptr, "print the version and exit."},
};
// The element count of kOptionTable, taken with sizeof so it follows edits to the table.
const int kOptionCount = sizeof(kOptionTable) / sizeof(kOptionTable[0]);

namespace {

// Takes each option's value into *o (the rate's text into *baud_text, read
// once the engine is known); stops at --help or --version.
bool TakeOptions(const std::vector<cli::ParsedOption>& parsed, Options* o, std::string* baud_text,
                 std::string* error) {
  // Options are applied in command-line order, so a later --check or --dry-run overrides an
  // earlier one, and a repeated text option keeps its last value. --port and --trust accumulate
  // instead.
  for (const cli::ParsedOption& option : parsed) {
    const std::string& name = option.name;
    // --help or --version returns at once: options after it are not taken, and ParseOptions skips
    // every later check.
    if (name == "help" || name == "version") {
      o->mode = name == "help" ? Mode::kHelp : Mode::kVersion;
      return true;
    }
    // The rate is only stored as text here. ParseOptions parses it after the run checks and before
    // ResolveEngine, so the catalogue default applies only when no --baud was given.
    if (name == "baud") *baud_text = option.value;
    if (name == "port") o->ports.push_back(option.value);
    if (name == "all") o->all_ports = true;
    if (name == "check") o->mode = Mode::kCheck;
    if (name == "json") o->json = true;
    if (name == "csv") o->csv = true;
    if (name == "failed") o->failed_only = true;
    if (name == "if-changed") o->if_changed = true;
    if (name == "require-manifest") o->require_manifest = true;
    if (name == "manifest") o->manifest = option.value;
    if (name == "trust") o->trust.push_back(option.value);
    if (name == "dry-run") o->mode = Mode::kDryRun;
    if (name == "since" && !ParseHistorySince(option.value, &o->since, error)) return false;
    if (name == "retry") {
      uint64_t count = 0;
      // --retry is bounded at 10, the 0 to 10 range in its help text; a larger count is rejected
      // by ParseNumberOption with its own message.
      if (!cli::ParseNumberOption(option, 10, &count, error)) return false;
      o->retry = static_cast<int>(count);
    }
    if (name == "station") o->station = true;
    if (name == "ask-label") o->ask_label = true;
    if (name == "units") {
      uint64_t count = 0;
      if (!cli::ParseNumberOption(option, 100000, &count, error)) return false;
      o->units = static_cast<int>(count);
    }
    if (name == "erase-timeout") {
      // ParseNumberOption enforces only the upper bound, kEraseTimeoutMax_s, so zero is refused
      // separately. That keeps the range at 1 to the protocol's longest erase wait.
      if (!cli::ParseNumberOption(option, kEraseTimeoutMax_s, &o->erase_timeout_s, error)) return false;
      if (o->erase_timeout_s == 0) {
        *error = "--erase-timeout: give 1 to " + std::to_string(kEraseTimeoutMax_s) + " seconds";
        return false;
      }
    }
    if (name == "progress-fd") {
      uint64_t fd = 0;
      if (!cli::ParseNumberOption(option, 1024, &fd, error)) return false;
      o->progress_fd = static_cast<int>(fd);
    }
    // Every option name is also compared with the text table; a match copies the raw value into
    // its Options field through the member pointer.
    for (const TextOption& text : kTextOptions) {
      if (name == text.name) o->*text.field = option.value;
    }
  }
  return true;
}

// --history's options: only those that choose and format the runs.
bool CheckHistoryOptions(const std::vector<cli::ParsedOption>& parsed, Options* o, std::string* error) {
  // Every parsed option, not just the ones set in Options, is compared with the allowed list, so
  // any run option given with --history is named in the error.
  for (const cli::ParsedOption& option : parsed) {
    const std::string& n = option.name;
    if (n != "history" && n != "json" && n != "csv" && n != "since" && n != "failed" && n != "port" &&
        n != "logs") {
      *error = "--history takes only --json, --csv, --since, --failed, --port and --logs, not --" + n;
      return false;
    }
  }
  // Both flags pick the output form, so only one may be given.
  if (o->json && o->csv) {
    *error = "--history: give --json or --csv, not both";
    return false;
  }
  // The history filter takes at most one port.
  if (o->ports.size() > 1) {
    *error = "--history --port chooses one port";
    return false;
  }
  // A COM name as the runs record it: "com3" chooses the runs on "COM3:".
  if (std::string com; !o->ports.empty() && NormaliseComName(o->ports[0], &com)) o->ports[0] = com;
  return true;
}

// The options of a run that goes to the engine (flash, check, dry run), and
// how they go together.
bool CheckRunOptions(const std::vector<cli::ParsedOption>& parsed, Options* o, std::string* error) {
  // Dry runs default to auto-identification before the required-option loop. That loop also skips
  // --engine for a dry run, so an explicit --engine still overrides the default.
  if (o->mode == Mode::kDryRun && o->engine.empty()) o->engine = kEngineAuto;
  // A dry run records nothing and flashes nothing, so options that only shape a real flash or its
  // recording are errors here.
  if (o->mode == Mode::kDryRun && (o->if_changed || o->retry > 0 || !o->record.empty())) {
    *error = "--dry-run flashes nothing: it takes no --if-changed, --retry or --record";
    return false;
  }
  // Manifest checks happen only on the flash path in RunOne, so these options would have no effect
  // with --check or --dry-run and are refused instead.
  if (o->mode != Mode::kFlash && (!o->manifest.empty() || !o->trust.empty() || o->require_manifest)) {
    *error = "--manifest, --trust and --require-manifest go with a run that flashes, not --check or --dry-run";
    return false;
  }
  if (o->mode == Mode::kCheck && (o->if_changed || o->retry > 0)) {
    *error = "--check erases nothing: it takes no --if-changed or --retry";
    return false;
  }

  // Presence is judged by the parsed options, not by the field's value, so "--engine=" with an
  // empty value passes here. It then fails in ResolveEngine as an unknown engine.
  for (const char* required : {"engine", "driver", "image"}) {
    if (o->mode == Mode::kDryRun && std::string(required) == "engine") continue;
    bool given = false;
    for (const cli::ParsedOption& option : parsed) given |= option.name == required;
    if (!given) {
      *error = std::string("option --") + required + " is required";
      return false;
    }
  }
  // The two co-processor files are used together, so exactly one of them given is an error. The
  // message names the missing one.
  if (o->psoc_driver.empty() != o->psoc_image.empty()) {
    *error = std::string(o->psoc_driver.empty() ? "--psoc-image" : "--psoc-driver") +
             ": --psoc-driver and --psoc-image go together: give both or neither";
    return false;
  }
  if (o->mode == Mode::kCheck && !o->psoc_image.empty()) {
    *error = "--check checks the scanner image; it takes no --psoc-driver or --psoc-image";
    return false;
  }
  // --all and --port both choose ports, so they are mutually exclusive.
  if (o->all_ports && !o->ports.empty()) {
    *error = "--all: give either --all or --port";
    return false;
  }
  // A recording covers one line, so it needs exactly one port.
  if (!o->record.empty() && (o->all_ports || o->ports.size() > 1)) {
    *error = "--record records one port; flash the port alone to record it";
    return false;
  }
  return true;
}

// The files' paths as the protocol takes them, and the files checked.
bool SettlePaths(Options* o, std::string* error) {
  // Paths are settled before the files are checked, so the checks and the protocol see the same
  // absolute or device-root path.
  for (std::string* path : {&o->driver, &o->image, &o->psoc_driver, &o->psoc_image}) {
    if (!path->empty()) *path = ProtocolPath(*path);
  }
  if (!o->manifest.empty()) o->manifest = ProtocolPath(o->manifest);
  for (std::string& key : o->trust) key = ProtocolPath(key);
  // Driver and image are both required at this point, because CheckRunOptions demanded them, so
  // both are always checked.
  if (!CheckDriver("--driver: driver file", o->driver, error) ||
      !CheckImage("--image: image file", o->image, error)) {
    return false;
  }
  // CheckRunOptions guarantees the co-processor paths are both set or both empty, so testing
  // psoc_driver alone is enough to decide whether to check both files.
  if (!o->psoc_driver.empty() &&
      (!CheckDriver("--psoc-driver: co-processor driver file", o->psoc_driver, error) ||
       !CheckImage("--psoc-image: co-processor image file", o->psoc_image, error))) {
    return false;
  }
  // The recording and an explicit history file are written through host paths, so a device-root
  // path given with a backslash is mapped to its host location.
  if (!o->record.empty()) o->record = plat::HostPath(ProtocolPath(o->record).c_str());
  if (!o->history_file.empty()) o->history_file = plat::HostPath(ProtocolPath(o->history_file).c_str());
  // The depot's one history: every mode given --logs appends to the same file.
  if (o->history_file.empty() && !o->logs.empty()) {
    // Without --history-file, --logs puts the shared history file directly in DIR, made absolute
    // so that later changes of the current folder do not move it.
    o->history_file = (std::filesystem::absolute(o->logs) / kHistoryFileName).string();
  }
  return true;
}

}  // namespace

// Validation runs in this order: parse, take values, pick the mode, then mode-specific checks. For
// a run, the option combinations come first, then station rules, rate, engine and finally the
// files, so command-line mistakes are reported before any file is opened.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  std::vector<cli::OptionSpec> specs;
  // A spec's takes-value flag comes from whether the doc entry names a value word, so flags such
  // as --all take no argument.
  for (const OptionDoc& doc : kOptionTable) specs.push_back({doc.name, doc.value != nullptr, doc.short_name});
  std::vector<cli::ParsedOption> parsed;
  // Parsing starts at argv[1], skipping the program name.
  if (!cli::ParseOptions(argc, argv, 1, specs, &parsed, error)) return false;
  std::string baud_text;
  if (!TakeOptions(parsed, o, &baud_text, error)) return false;
  if (o->mode == Mode::kHelp || o->mode == Mode::kVersion) return true;
  // --list, --info and --history are applied after TakeOptions, so they override --check or
  // --dry-run. Among themselves, the one given last wins.
  for (const cli::ParsedOption& option : parsed) {
    if (option.name == "list") o->mode = Mode::kList;
    if (option.name == "info") o->mode = Mode::kInfo;
    if (option.name == "history") o->mode = Mode::kHistory;
  }
  // These three only filter or format history output, so outside --history they are errors.
  const bool history_only = o->csv || o->failed_only || !o->since.empty();
  if (o->mode == Mode::kHistory) return CheckHistoryOptions(parsed, o, error);
  if (history_only) {
    *error = std::string(o->csv ? "--csv" : o->failed_only ? "--failed" : "--since") + " goes with --history";
    return false;
  }
  if (o->mode == Mode::kList || o->mode == Mode::kInfo) {
    // --list accepts nothing else, and --info accepts only --json. For example, "--info f --json"
    // has two parsed options and passes, while "--list --json" fails the second test.
    if (parsed.size() > 1 + (o->json ? 1u : 0u) || (o->json && o->mode != Mode::kInfo)) {
      *error = o->mode == Mode::kList ? "--list takes no other option" : "--info takes only --json";
      return false;
    }
    return true;
  }
  if (!CheckRunOptions(parsed, o, error)) return false;
  if (!CheckStationOptions(*o, error)) return false;
  if (!baud_text.empty() && !ParseBaud(baud_text, &o->baud, error)) return false;
  if (!ResolveEngine(o, error)) return false;
  return SettlePaths(o, error);
}

// Builds the full help text: a fixed header, one aligned entry per row of kOptionTable, then fixed
// notes on paths, progress output, the environment and exit statuses.
std::string UsageText() {
  std::string text =
      "Usage: fwflash --engine NAME|auto --driver FILE --image FILE [OPTION]...\n"
      "  or:  fwflash --station --engine NAME|auto --driver FILE --image FILE [--watch-dir DIR]\n"
      "               [--ask-label] [--units N] [--logs DIR] [OPTION]...\n"
      "  or:  fwflash --dry-run --driver FILE --image FILE [--all | --port PORT...]\n"
      "  or:  fwflash --history [--json | --csv] [--since DATE] [--failed] [--port PORT] [--logs DIR]\n"
      "  or:  fwflash --list\n"
      "  or:  fwflash --info FILE [--json]\n"
      "  or:  fwflash --help | --version\n"
      "\n"
      "Flashes new firmware into a scan engine on the bench, or into several at once (one\n"
      "per port). The engine must already be in download mode (its boot code listening)\n"
      "and wired to the serial port.\n"
      "\n"
      "Options (a value follows the option, or is joined to it with '='):\n";
  // Help text starts at this column; continuation lines are indented to the same column.
  constexpr size_t kHelpColumn = 23;
  for (const OptionDoc& doc : kOptionTable) {
    std::string left = "  ";
    if (doc.short_name != '\0') left += std::string("-") + doc.short_name + ", ";
    left += std::string("--") + doc.name;
    if (doc.value != nullptr) left += std::string(" ") + doc.value;
    // The left part is padded to the help column, but always keeps at least one space. An entry
    // such as "  --history-file FILE" that is already at or past the column still gets one space
    // before its help.
    left.resize(std::max(left.size() + 1, kHelpColumn), ' ');
    std::string help = doc.help;
    // After each newline, 23 spaces are inserted. The search resumes just past that newline and
    // skips over the inserted spaces to the next newline. For example, "a\nb" becomes "a\n", then
    // 23 spaces, then "b".
    for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1)) {
      help.insert(at + 1, std::string(kHelpColumn, ' '));
    }
    text += left + help + "\n";
  }
  text +=
      "\n"
      "FILE is a host path (relative to the current folder) or, starting with a backslash,\n"
      "a path on the device root. The device root is $FLASHWRIGHT_ROOT (default ~/.flashwright);\n"
      "every run leaves its trace log in \"\\My Documents\\flwright.log\" and its results record\n"
      "in \"\\My Documents\\KPXResults.xml\" there (the folder is created if missing), and a\n"
      "run that flashes or tries to (a port that cannot be opened, a second interrupt\n"
      "too; not --check, not --dry-run) appends one record to the history beside them,\n"
      "\"\\My Documents\\flwright-history.jsonl\" (with several ports: one history for the batch,\n"
      "DIR/flwright-history.jsonl of --logs: one history for the depot, whatever the mode).\n"
      "A history that cannot be written is said once;\n"
      "the run goes on.\n"
      "\n"
      "Progress: on a terminal a progress bar (and a spinner while link detection waits);\n"
      "otherwise plain lines (no carriage returns): each status text, and the write progress\n"
      "once per tenth of the image. With several ports: one line per port, then a summary table.\n"
      "With --station: a board of the ports (waiting, flashing with the block and the time left,\n"
      "PASS, FAIL with the reason and \"reflash needed\" where the flash was touched), redrawn\n"
      "in place on a terminal, one line per change otherwise.\n"
      "\n"
      "Environment, for tests: FLASHWRIGHT_SYSFS names a folder laid out like /sys that\n"
      "--list, --all and the default port read instead of /sys; FLASHWRIGHT_DEV the folder of\n"
      "their device paths instead of /dev.\n"
      "\n"
      "Exit status:\n"
      "  0   the upgrade succeeded (the firmware version read back is printed); with --check,\n"
      "      the image fits the engine; with --if-changed, also an engine skipped as current;\n"
      "      with --dry-run, every port would be flashed or skipped; with several ports,\n"
      "      every engine succeeded (or was skipped)\n"
      "  1   the upgrade failed: port not opened (in use by another program, permission\n"
      "      denied), driver download, erase, write, version read-back, an unreadable\n"
      "      firmware header, an image that does not fit the flash or holds no bytes (refused\n"
      "      before the erase), or a failed co-processor phase; with several ports, any\n"
      "      engine that did not succeed; --info: a file that cannot be read\n"
      "  2   the engine's board is not in the image's board table (nothing erased); with\n"
      "      --dry-run, a port would be refused for its board\n"
      "  4   the protocol found a required argument missing\n"
      "  5   link detection failed: the engine gave no answer, or one the catalogue does not\n"
      "      accept for this engine (wrong engine, or not in download mode); the message\n"
      "      names the answer and the engine it belongs to\n"
      "  6   the firmware files are not approved by the manifest: a file's size or SHA-256\n"
      "      differs, the engine's board is not listed, the signature is not from a trusted\n"
      "      key, the manifest is not a valid one, or none is found and one is required;\n"
      "      nothing was erased\n"
      "  64  bad command line, unknown engine, unsupported rate, a port that is missing or not\n"
      "      a serial port, no port given and none or several USB serial ports found, or a\n"
      "      file that cannot be used; nothing was sent to the engine and no log was written\n"
      "  128+N  interrupted by signal N (130: Ctrl-C, 143: SIGTERM, 129: SIGHUP). The first\n"
      "         signal stops at the next safe point (on every port): the driver is ended, the\n"
      "         trace log and the results record say where the flash stopped and are closed.\n"
      "         A second signal ends fwflash at once, the results record still closed. An\n"
      "         engine that was interrupted after its erase must be flashed again before use.\n";
  // The text ends with a newline; the caller prints it as is.
  return text;
}

}  // namespace fwflash
