// fwreport's options: the command line read, the inputs checked before
// anything is read or written.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
#include "fwreport_program.h"
#include "manifest.h"

namespace fwreport {
namespace {

// The text answered for -h and --help by cli::AnswerHelpOrVersion; its options must stay in step
// with the specs that ParseCommand hands to cli::ParseOptions.
constexpr char kUsage[] =
    "Usage: fwreport [--csv | --json] [--html FILE] [--db FILE] [--fail-on-failed]\n"
    "                [--inventory FILE] [--target VERSION | --target-manifest FILE]\n"
    "                [--since DATE] [--until DATE]\n"
    "                [--max-failure-rate P [--min-reports N]] PATH...\n"
    "  or:  fwreport --help | --version\n"
    "\n"
    "Reports what the files collected from many terminals say: each PATH is a\n"
    "folder (walked with every folder inside it) or an archive (.zip, .tar,\n"
    ".tar.gz, .tgz, .tar.bz2, .tar.xz) holding terminals' \"My Documents\" files:\n"
    "the results record KPXResults.xml, the trace log flwright.log and the\n"
    "history flwright-history.jsonl. One row per terminal (its newest files when\n"
    "it was collected more than once): serial number, hardware configuration,\n"
    "family (from the model), engine, firmware before and after, outcome\n"
    "(upgraded, failed, interrupted, unfinished, \"scanner unusable\" for an\n"
    "engine whose flash was erased and not written whole, and deferred for one\n"
    "the battery could not hold), the reason of a\n"
    "failure, when, which file told it (the history, the results record or the\n"
    "trace log: the newest run they tell), how many times it was collected and\n"
    "where from (CSV, JSON and the page add the adapter, the image's SHA-256,\n"
    "the runs it took with the first and last, what to do, and the manifest's\n"
    "version the history names); then the\n"
    "totals, what could not be read, and the fleet: each image, hardware\n"
    "configuration and family with its success rate and 95 % interval, the runs\n"
    "per day and what to do per reason of failure.\n"
    "A text longer than 300 characters is cut, saying so; of a file larger than\n"
    "a terminal writes only the start (a history: the end) is read, and the file\n"
    "is named.\n"
    "\n"
    "  --csv             the rows as CSV (RFC 4180) instead of the table\n"
    "  --json            the rows, totals and what was not read as one JSON object\n"
    "  --html FILE       also write the report as one self-contained web page\n"
    "                    (summary and charts drawn in it, so that it shows and\n"
    "                    prints without its script; a table to sort and filter)\n"
    "  --db FILE         the database of what was read (SQLite); a later report\n"
    "                    reads only new and changed files (default: beside the\n"
    "                    collection, never inside it: PATH.fwreport.db for the\n"
    "                    first PATH, or for the folder holding it when that PATH\n"
    "                    is a terminal's folder or an archive)\n"
    "  --fail-on-failed  exit with 2 when a terminal was not upgraded\n"
    "  --inventory FILE  the terminals the fleet holds: CSV whose first line names a\n"
    "                    serial column (the next column groups them: a site, a wave),\n"
    "                    or one serial number a line; a terminal without files is a\n"
    "                    row \"not reported\", and the totals give the share done\n"
    "  --target VERSION  the firmware every terminal should run: each is on target,\n"
    "                    behind (with its version) or unknown\n"
    "  --target-manifest FILE  the target is the firmware version the upgrade\n"
    "                    package's manifest names (its files and signature are\n"
    "                    not checked here: fwinfo --verify does that)\n"
    "  --since DATE      only runs and terminals from DATE (YYYY-MM-DD, UTC) on\n"
    "  --until DATE      only runs and terminals up to the end of DATE\n"
    "  --max-failure-rate P  exit with 3 when the newest image failed on more than\n"
    "                    P of its terminals (0.05 or 5%; exactly P passes)\n"
    "  --min-reports N   judge the newest image only over N terminals or more\n"
    "                    (default 1)\n"
    "  -h, --help        this text\n"
    "  --version         print the version and exit\n"
    "\n"
    "Exit status: 0 the report was made, 1 some input could not be read (the\n"
    "report is still made) or the database cannot be used (no report), 2 with\n"
    "--fail-on-failed a terminal was not upgraded, 3 with --max-failure-rate the\n"
    "newest image failed too often (the gate is closed), 64 bad command line.\n";

// The fleet view's options; false with *error for a value that is none.
bool FleetOption(const cli::ParsedOption& option, FleetOptions* fleet, std::string* inventory,
                 std::string* error) {
  // ParseCommand calls this for every parsed option, and only while no error is set, so each `if`
  // acts only for its own name and the result is false only when this option set *error.
  const std::string& v = option.value;
  if (option.name == "inventory") *inventory = v;
  // The manifest's path is stored by ParseCommand; here only an empty value is refused.
  if (option.name == "target-manifest" && v.empty()) *error = "--target-manifest needs a file";
  if (option.name == "target") fleet->target = v;
  if (option.name == "target" && v.empty()) *error = "--target needs a version";
  if (option.name == "since" && !ParseDay(v, &fleet->since)) {
    *error = "--since " + v + " is no date (YYYY-MM-DD)";
  }
  // ParseDay gives the bound for the day named, and one day of seconds is added so that runs
  // through the end of that day pass, as the usage promises.
  if (option.name == "until") {
    if (ParseDay(v, &fleet->until)) {
      fleet->until += 86400;  // the whole day
    } else {
      *error = "--until " + v + " is no date (YYYY-MM-DD)";
    }
  }
  if (option.name == "max-failure-rate") {
    // The gate is switched on by the option itself, and its rate is checked next.
    fleet->gate = true;
    if (!ParseRate(v, &fleet->max_failure_rate)) {
      *error = "--max-failure-rate " + v + " is no rate from 0 to 1 (0.05 or 5%)";
    }
  }
  if (option.name == "min-reports") {
    // Base 10 and the end check refuse an empty value, "5x" (end stops at 'x') and anything below
    // 1; strtoll still takes leading blanks and a '+' sign.
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 1) *error = "--min-reports " + v + " is no count of 1 or more";
    fleet->min_reports = n;
  }
  return error->empty();
}

// The inventory file, read before anything else is; false with *error.
bool LoadInventory(const std::string& path, Inventory* inventory, std::string* error) {
  // Binary mode gives ReadInventory the file's bytes unchanged; on failure the message comes from
  // errno.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "the inventory " + path + " cannot be read: " + std::error_code(errno, std::generic_category()).message();
    return false;
  }
  // The whole file is read into memory, and ReadInventory's own error is prefixed with the path so
  // the user knows which file it means.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!ReadInventory(bytes, inventory, error)) {
    *error = "the inventory " + path + ": " + *error;
    return false;
  }
  return true;
}

// The target version a package's manifest names, read before anything
// else is; false with *error naming the file.
bool LoadTargetManifest(const std::string& path, std::string* version, std::string* error) {
  // An empty version is refused because an empty fleet.target is how the command says no target
  // was given.
  manifest::Manifest m;
  if (!manifest::ReadManifest(path, &m, nullptr, error)) return false;
  if (m.version.empty()) {
    *error = "the manifest " + path + " names no firmware version to take as the target";
    return false;
  }
  *version = m.version;
  return true;
}

// What the options say together: false with *error for a line whose
// options do not go together.
bool CheckCommand(const ReportCommand& command, bool min_reports, std::string* error) {
  // The checks run in order and only the first conflict is reported; the PATH loop adds its error
  // only when none is set yet.
  const FleetOptions& fleet = command.fleet;
  // At this point fleet.target holds only --target, because the manifest's version is read into it
  // later by PrepareCommand.
  if (!fleet.target.empty() && !command.target_manifest.empty()) {
    *error = "--target and --target-manifest cannot be given together";
  } else if (min_reports && !fleet.gate) {
    *error = "--min-reports goes with --max-failure-rate";
  } else if (fleet.since != 0 && fleet.until != 0 && fleet.until <= fleet.since) {
    *error = "--until is before --since";
  } else if (command.paths.empty()) {
    *error = "a PATH is required (a folder or an archive of collected files)";
  }
  // A PATH given as an empty argument ("") is refused here, before PrepareCommand makes it
  // absolute.
  for (const std::string& path : command.paths) {
    if (error->empty() && path.empty()) *error = "an empty PATH";
  }
  return error->empty();
}

}  // namespace

int ParseCommand(int argc, char** argv, ReportCommand* command) {
  // Each spec names the long option, whether it takes a value, and its one-letter form ('\0' for
  // none).
  const std::vector<cli::OptionSpec> specs = {{"help", false, 'h'}, {"version", false, '\0'},
                                              {"csv", false, '\0'},  {"json", false, '\0'},
                                              {"html", true, '\0'},  {"db", true, '\0'},
                                              {"fail-on-failed", false, '\0'}, {"inventory", true, '\0'},
                                              {"target", true, '\0'}, {"since", true, '\0'},
                                              {"until", true, '\0'}, {"max-failure-rate", true, '\0'},
                                              {"min-reports", true, '\0'}, {"target-manifest", true, '\0'}};
  std::vector<cli::ParsedOption> options;
  std::string error;
  bool min_reports = false;
  // Parsing starts after the program name and splits the arguments into options and the PATHs,
  // stored in command->paths.
  bool ok = cli::ParseOptions(argc, argv, 1, specs, &options, &command->paths, &error);
  // Options are handled in the order given, and handling stops at the first error. A --help or
  // --version is answered where it stands, so options before it have already been checked and
  // later ones are not.
  for (const cli::ParsedOption& option : options) {
    if (!ok) break;
    if (cli::AnswerHelpOrVersion(option.name, "fwreport", kUsage)) return 0;
    // The same format given twice is accepted; only --csv together with --json is refused.
    if (option.name == "csv" || option.name == "json") {
      const Format wanted = option.name == "csv" ? Format::kCsv : Format::kJson;
      if (command->format != Format::kTable && command->format != wanted) {
        ok = false;
        error = "--csv and --json cannot be given together";
      }
      command->format = wanted;
    }
    if (option.name == "html") command->html = option.value;
    if (option.name == "db") command->db = option.value;
    if (option.name == "fail-on-failed") command->fail_on_failed = true;
    if (option.name == "target-manifest") command->target_manifest = option.value;
    // Remembered because fleet->min_reports has a default, so CheckCommand cannot tell from the
    // value whether --min-reports was given.
    min_reports = min_reports || option.name == "min-reports";
    ok = ok && FleetOption(option, &command->fleet, &command->inventory, &error);
  }
  // CheckCommand runs only after every option has been handled, because it judges them together.
  if (ok) ok = CheckCommand(*command, min_reports, &error);
  if (!ok) {
    std::fprintf(stderr, "fwreport: %s\nTry 'fwreport --help'.\n", error.c_str());
    return cli::kExitUsage;
  }
  // -1 tells main to go on; any status of 0 or more ends the program with that status.
  return -1;
}


// Runs after ParseCommand, so all the inputs are checked before any collection is walked or any
// database is opened.
int PrepareCommand(ReportCommand* command, Inventory* inventory) {
  std::string error;
  std::error_code ec;
  for (std::string& path : command->paths) {
    // The error_code overload returns false when the path's status cannot be read, so such a path
    // also counts as missing.
    if (!std::filesystem::exists(path, ec)) {
      std::fprintf(stderr, "fwreport: %s does not exist\n", path.c_str());
      return cli::kExitUsage;
    }
    // lexically_normal keeps a trailing separator, so the loop strips it: "/data/coll/" becomes
    // "/data/coll", while "/" stays as it is.
    path = std::filesystem::absolute(path, ec).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
  }
  // A bad inventory stops the run with the usage status before anything else is read.
  if (!command->inventory.empty() && !LoadInventory(command->inventory, inventory, &error)) {
    std::fprintf(stderr, "fwreport: %s\n", error.c_str());
    return cli::kExitUsage;
  }
  // The platform layer reads a relative path under the device root: the
  // manifest is named from here.
  if (!command->target_manifest.empty() &&
      !LoadTargetManifest(std::filesystem::absolute(command->target_manifest, ec).lexically_normal().string(),
                          &command->fleet.target, &error)) {
    std::fprintf(stderr, "fwreport: %s\n", error.c_str());
    return cli::kExitUsage;
  }
  // -1 means everything is prepared and main goes on to RunReport.
  return -1;
}

}  // namespace fwreport
