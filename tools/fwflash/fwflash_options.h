// fwflash's command line: the option table, parsing and the checks made
// before the port is touched. Private to tools/fwflash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fwflash {

// Exit statuses. The protocol's own result codes pass through where they
// have one; everything else that fails is 1.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitBoardNotSupported = 2;  // protocol result 2
constexpr int kExitArgumentMissing = 4;    // protocol result 4
constexpr int kExitLinkFailed = 5;         // protocol result 5
constexpr int kExitNotApproved = 6;        // the files are not approved by the manifest; nothing erased
constexpr int kExitUsage = 64;             // bad command line; nothing sent to the engine

// The engine name that asks for the engine to be identified by its answer.
constexpr const char kEngineAuto[] = "auto";

// One option of the command line, as --help, the manual page and the shell
// completion show it: the single source of truth for all three.
struct OptionDoc {
  const char* name;        // without the leading "--"
  char short_name;         // '\0' for none
  const char* value;       // the value's placeholder ("FILE"), nullptr for a flag
  const char* help;        // lines separated by '\n'
};
extern const OptionDoc kOptionTable[];
extern const int kOptionCount;

enum class Mode { kFlash, kCheck, kDryRun, kList, kInfo, kHistory, kHelp, kVersion };

struct Options {
  Mode mode = Mode::kFlash;
  std::vector<std::string> ports;  // as given: COM names or host paths
  bool all_ports = false;
  std::string port;         // the one port, resolved: "COM2:" or a host tty path
  uint32_t baud = 0;        // 0: the catalogue's (probed in turn with --engine auto)
  std::string engine;       // as spelled in the engine catalogue ("QA71"), or "auto"
  std::string driver;       // file names for the protocol: host paths or device paths
  std::string image;
  std::string psoc_driver;  // both empty, or both given
  std::string psoc_image;
  std::string info_file;
  bool json = false;         // --info, --history: JSON; a run: JSON events on stdout
  bool csv = false;          // --history as CSV
  std::string since;         // --history --since, as records' times compare
  bool failed_only = false;  // --history --failed
  bool if_changed = false;
  std::string manifest;            // --manifest (empty: the one beside the image, if any)
  std::vector<std::string> trust;  // --trust: public keys the manifest's signature must verify against
  bool require_manifest = false;   // --require-manifest
  int retry = 0;             // attempts after a first that failed
  std::string history_file;  // the run's history (a batch's child: the batch's), or empty
  std::string record;       // host path of the line recording, or empty
  std::string logs;         // several ports: the folder of the ports' log folders
  int progress_fd = -1;     // a child of a run on several ports: where progress goes
  bool port_defaulted = false;  // how the port was chosen, for the first line
  std::string port_reason;
  bool baud_defaulted = false;
  // The depot's additions.
  bool station = false;       // --station: flash each engine as its adapter is plugged in
  std::string watch_dir;      // --station: the folder of serial devices watched (default: the system's)
  int units = 0;              // --station: stop after this many units (0: until Ctrl-C)
  bool ask_label = false;     // --station: ask each unit's label as its adapter appears
  std::string label;          // the unit's label, as the history records it
  uint64_t erase_timeout_s = 0;  // 0: the protocol's erase wait
  std::string port_name;      // the port as the history records it ("COM3:"), when not `port`
  std::vector<std::string> port_names;  // several ports: each as the user named it, beside `ports`
};

// Parses and checks the command line. On success returns true; on failure
// stores a one-line message in *error and returns false. Nothing is traced
// and nothing is written: a bad command line leaves the device root as it
// was. The port is settled by ResolvePorts afterwards.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// Settles the ports: --all, several --port, one --port, or none given (the
// catalogue's COM name if the device root links it, else the one USB serial
// port of the machine). With one port, options->port holds it resolved; with
// several, options->ports hold host paths. False with a message on a port
// that is missing or not a serial port, on none found, or on several USB
// ports to choose from (*listing then holds them).
bool ResolvePorts(Options* options, std::string* error, std::string* listing);

// "COM2", "com2:" -> "COM2:"; anything else is not a COM name.
bool NormaliseComName(const std::string& text, std::string* com);

// A file name as the protocol will open it: a path starting with a backslash
// is a device path (under the device root); anything else is a host path,
// made absolute against the current folder.
std::string ProtocolPath(const std::string& given);

// Opens the port once and closes it again, so that a port that cannot be
// used is reported by its cause before anything is written: "COM2: is in use
// by another program", "... permission denied", "... not a serial port",
// "... no such port". True if the port opened.
bool CheckPortOpens(const Options& options, std::string* error);

// Every engine name the catalogue knows, sorted, separated by blanks.
std::string KnownEngineNames();

// The --help text, from the option table, with every exit status.
std::string UsageText();

}  // namespace fwflash
