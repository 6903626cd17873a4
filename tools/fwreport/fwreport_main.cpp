// fwreport: what the collected records of many terminals say, at a glance.
#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "collection_walk.h"
#include "command_line.h"
#include "manifest.h"
#include "report_fleet.h"
#include "report_output.h"
#include "report_store.h"

namespace {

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

constexpr int kExitGateClosed = 3;

// The fleet view's options; false with *error for a value that is none.
bool FleetOption(const cli::ParsedOption& option, fwreport::FleetOptions* fleet, std::string* inventory,
                 std::string* error) {
  const std::string& v = option.value;
  if (option.name == "inventory") *inventory = v;
  if (option.name == "target-manifest" && v.empty()) *error = "--target-manifest needs a file";
  if (option.name == "target") fleet->target = v;
  if (option.name == "target" && v.empty()) *error = "--target needs a version";
  if (option.name == "since" && !fwreport::ParseDay(v, &fleet->since)) {
    *error = "--since " + v + " is no date (YYYY-MM-DD)";
  }
  if (option.name == "until") {
    if (fwreport::ParseDay(v, &fleet->until)) {
      fleet->until += 86400;  // the whole day
    } else {
      *error = "--until " + v + " is no date (YYYY-MM-DD)";
    }
  }
  if (option.name == "max-failure-rate") {
    fleet->gate = true;
    if (!fwreport::ParseRate(v, &fleet->max_failure_rate)) {
      *error = "--max-failure-rate " + v + " is no rate from 0 to 1 (0.05 or 5%)";
    }
  }
  if (option.name == "min-reports") {
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 1) *error = "--min-reports " + v + " is no count of 1 or more";
    fleet->min_reports = n;
  }
  return error->empty();
}

// The inventory file, read before anything else is; false with *error.
bool LoadInventory(const std::string& path, fwreport::Inventory* inventory, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "the inventory " + path + " cannot be read: " + std::error_code(errno, std::generic_category()).message();
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!fwreport::ReadInventory(bytes, inventory, error)) {
    *error = "the inventory " + path + ": " + *error;
    return false;
  }
  return true;
}

// The target version a package's manifest names, read before anything
// else is; false with *error naming the file.
bool LoadTargetManifest(const std::string& path, std::string* version, std::string* error) {
  manifest::Manifest m;
  if (!manifest::ReadManifest(path, &m, nullptr, error)) return false;
  if (m.version.empty()) {
    *error = "the manifest " + path + " names no firmware version to take as the target";
    return false;
  }
  *version = m.version;
  return true;
}

// What the command line asks.
struct Command {
  fwreport::Format format = fwreport::Format::kTable;
  std::string html, db;
  bool fail_on_failed = false;
  fwreport::FleetOptions fleet;
  std::string inventory;
  std::string target_manifest;
  std::vector<std::string> paths;
};

// Reads the command line into *command: -1 to go on, else the exit status
// (0 after --help or --version, 64 with the line that says what is wrong).
int ParseCommand(int argc, char** argv, Command* command) {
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
  bool ok = cli::ParseOptions(argc, argv, 1, specs, &options, &command->paths, &error);
  for (const cli::ParsedOption& option : options) {
    if (!ok) break;
    if (cli::AnswerHelpOrVersion(option.name, "fwreport", kUsage)) return 0;
    if (option.name == "csv" || option.name == "json") {
      const fwreport::Format wanted = option.name == "csv" ? fwreport::Format::kCsv : fwreport::Format::kJson;
      if (command->format != fwreport::Format::kTable && command->format != wanted) {
        ok = false;
        error = "--csv and --json cannot be given together";
      }
      command->format = wanted;
    }
    if (option.name == "html") command->html = option.value;
    if (option.name == "db") command->db = option.value;
    if (option.name == "fail-on-failed") command->fail_on_failed = true;
    if (option.name == "target-manifest") command->target_manifest = option.value;
    min_reports = min_reports || option.name == "min-reports";
    ok = ok && FleetOption(option, &command->fleet, &command->inventory, &error);
  }
  const fwreport::FleetOptions& fleet = command->fleet;
  if (ok && !fleet.target.empty() && !command->target_manifest.empty()) {
    ok = false;
    error = "--target and --target-manifest cannot be given together";
  }
  if (ok && min_reports && !fleet.gate) {
    ok = false;
    error = "--min-reports goes with --max-failure-rate";
  }
  if (ok && fleet.since != 0 && fleet.until != 0 && fleet.until <= fleet.since) {
    ok = false;
    error = "--until is before --since";
  }
  if (ok && command->paths.empty()) {
    ok = false;
    error = "a PATH is required (a folder or an archive of collected files)";
  }
  for (const std::string& path : command->paths) {
    if (ok && path.empty()) {
      ok = false;
      error = "an empty PATH";
    }
  }
  if (!ok) {
    std::fprintf(stderr, "fwreport: %s\nTry 'fwreport --help'.\n", error.c_str());
    return cli::kExitUsage;
  }
  return -1;
}

// The fleet's counts, made by the first output as its rows come, used by
// the page that follows.
struct Counted {
  fwreport::Fleet* fleet;
  fwreport::ReportTotals totals;
  int64_t problems = 0;
  std::vector<fwreport::ReportRow> not_reported;  // the inventory's, once the rows are counted
  bool done = false;
};

// One output of the report: rows (the inventory's missing ones last),
// totals, what was not read; the first one counts them. Sources are shown
// relative to the current folder when they lie inside it.
bool WriteReport(fwreport::ReportStore& store, Counted* counted, int64_t report_time, fwreport::Format format,
                 std::FILE* out, std::string* error) {
  std::error_code ec;
  std::string here = std::filesystem::current_path(ec).string();
  if (here.size() > 1) here += "/";
  // A name holding a control byte or a line end is shown escaped in every output.
  const auto shown = [&](const std::string& source) {
    return fwreport::ShownName(!here.empty() && source.rfind(here, 0) == 0 ? source.substr(here.size()) : source);
  };
  const bool count = !counted->done;
  const fwreport::FleetFacts facts{counted->fleet, &counted->totals, report_time, counted->problems};
  const std::unique_ptr<fwreport::ReportWriter> writer = fwreport::MakeWriter(format, out, &facts);
  writer->Begin();
  bool done = store.ForEachRow(
      [&](const fwreport::ReportRow& stored) {
        fwreport::ReportRow row = stored;
        if (!counted->fleet->Enrich(&row)) return;
        if (count) {
          fwreport::AddToTotals(row, &counted->totals);
          counted->fleet->Count(row);
        }
        row.row.source = shown(row.row.source);
        writer->Row(row);
      },
      error);
  if (count) counted->not_reported = counted->fleet->CloseInventory();
  for (const fwreport::ReportRow& row : counted->not_reported) writer->Row(row);
  writer->Totals(counted->totals);
  done = done && store.ForEachProblem(
                     [&](const std::string& unit, const std::string& what) {
                       if (count) ++counted->problems;
                       writer->Problem(shown(unit), what);
                     },
                     error);
  writer->End();
  counted->done = true;
  return done;
}

// Reads the collection into the store: false when some PATH could not be
// read whole (each said in a line).
bool Walk(fwreport::ReportStore& store, const std::vector<std::string>& paths) {
  // Reading files and parsing them is shared among the machine's cores;
  // the database takes what they find one at a time.
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  fwreport::SharedStore shared(store);
  bool whole = true;
  std::string error;
  for (const std::string& path : paths) {
    if (!fwreport::WalkCollection(path, shared, &error, threads)) {
      std::fprintf(stderr, "fwreport: %s\n", error.c_str());
      whole = false;
    }
  }
  return whole;
}

// The exit status of a report made: the gate's first (said in its line),
// then --fail-on-failed, then what could not be read.
int ExitStatus(const Command& command, const fwreport::ReportTotals& totals, const fwreport::Fleet& fleet,
               bool unreadable) {
  int64_t not_upgraded = totals.terminals;
  const auto upgraded = totals.by_outcome.find("upgraded");
  if (upgraded != totals.by_outcome.end()) not_upgraded -= upgraded->second;
  const fwreport::GateVerdict gate = fleet.Gate();
  if (!gate.line.empty()) std::fprintf(stderr, "fwreport: %s\n", gate.line.c_str());
  if (gate.closed) return kExitGateClosed;
  if (command.fail_on_failed && not_upgraded > 0) return 2;
  return unreadable ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Command command;
  if (const int status = ParseCommand(argc, argv, &command); status >= 0) return status;
  std::string error;
  std::vector<std::string>& paths = command.paths;
  // Every path and the inventory are checked before anything is read or written.
  std::error_code ec;
  for (std::string& path : paths) {
    if (!std::filesystem::exists(path, ec)) {
      std::fprintf(stderr, "fwreport: %s does not exist\n", path.c_str());
      return cli::kExitUsage;
    }
    path = std::filesystem::absolute(path, ec).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
  }
  fwreport::Inventory inventory;
  if (!command.inventory.empty() && !LoadInventory(command.inventory, &inventory, &error)) {
    std::fprintf(stderr, "fwreport: %s\n", error.c_str());
    return cli::kExitUsage;
  }
  // The platform layer reads a relative path under the device root: the
  // manifest is named from here.
  if (!command.target_manifest.empty() &&
      !LoadTargetManifest(std::filesystem::absolute(command.target_manifest, ec).lexically_normal().string(),
                          &command.fleet.target, &error)) {
    std::fprintf(stderr, "fwreport: %s\n", error.c_str());
    return cli::kExitUsage;
  }
  std::string& db = command.db;
  const bool default_db = db.empty();
  if (default_db) db = fwreport::DefaultStorePath(paths);

  // The page is opened first: a page that cannot be written stops the
  // report before anything is read.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> page(nullptr, &std::fclose);
  if (!command.html.empty()) {
    page.reset(std::fopen(command.html.c_str(), "w"));
    if (page == nullptr) {
      std::fprintf(stderr, "fwreport: the page %s cannot be written: %s\n", command.html.c_str(),
                   std::error_code(errno, std::generic_category()).message().c_str());
      return 1;
    }
  }

  fwreport::ReportStore store;
  if (!store.Open(db, &error)) {
    std::fprintf(stderr, "fwreport: %s%s\n", error.c_str(), default_db ? " (give another with --db FILE)" : "");
    return 1;
  }
  const bool unreadable = !Walk(store, paths);
  if (!store.Finish(paths, &error)) {
    std::fprintf(stderr, "fwreport: the database %s cannot be written: %s\n", db.c_str(), error.c_str());
    return 1;
  }

  fwreport::Fleet fleet(command.fleet, std::move(inventory));
  Counted counted{&fleet, {}, 0, {}, false};
  const int64_t report_time = static_cast<int64_t>(std::time(nullptr));
  if (!store.ForEachRun([&](const std::string& terminal, const fwreport::RunFact& run) { fleet.AddRun(terminal, run); },
                        &error) ||
      !WriteReport(store, &counted, report_time, command.format, stdout, &error)) {
    std::fprintf(stderr, "fwreport: the database %s cannot be read: %s\n", db.c_str(), error.c_str());
    return 1;
  }
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "fwreport: the report cannot be written to the standard output\n");
    return 1;
  }
  if (page != nullptr) {
    bool written = WriteReport(store, &counted, report_time, fwreport::Format::kHtml, page.get(), &error);
    written = std::fclose(page.release()) == 0 && written;
    if (!written) {
      std::fprintf(stderr, "fwreport: the page %s cannot be written\n", command.html.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "fwreport: %lld terminals; %lld folders and archives read anew (database %s)\n",
               static_cast<long long>(counted.totals.terminals), static_cast<long long>(store.units_read()),
               db.c_str());
  return ExitStatus(command, counted.totals, fleet, unreadable || counted.problems > 0);
}
