// fwreport: what the collected records of many terminals say, at a glance.
#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "collection_walk.h"
#include "command_line.h"
#include "report_output.h"
#include "report_store.h"

namespace {

constexpr char kUsage[] =
    "Usage: fwreport [--csv | --json] [--html FILE] [--db FILE] [--fail-on-failed] PATH...\n"
    "  or:  fwreport --help | --version\n"
    "\n"
    "Reports what the files collected from many terminals say: each PATH is a\n"
    "folder (walked with every folder inside it) or an archive (.zip, .tar,\n"
    ".tar.gz, .tgz, .tar.bz2, .tar.xz) holding terminals' \"My Documents\" files:\n"
    "the results record KPXResults.xml, the trace log flwright.log and the\n"
    "history flwright-history.jsonl. One row per terminal (its newest files when\n"
    "it was collected more than once): serial number, hardware configuration,\n"
    "family, engine, firmware before and after, outcome (upgraded, failed,\n"
    "interrupted, unfinished, deferred), the reason of a failure, when, how many\n"
    "times it was collected and where from; then the totals and what could not\n"
    "be read.\n"
    "\n"
    "  --csv             the rows as CSV (RFC 4180) instead of the table\n"
    "  --json            the rows, totals and what was not read as one JSON object\n"
    "  --html FILE       also write the report as one self-contained web page\n"
    "                    (charts of the totals, a table sorted by a click)\n"
    "  --db FILE         the database of what was read (SQLite); a later report\n"
    "                    reads only new and changed files (default: PATH.fwreport.db\n"
    "                    beside the first PATH)\n"
    "  --fail-on-failed  exit with 2 when a terminal was not upgraded\n"
    "  -h, --help        this text\n"
    "  --version         print the version and exit\n"
    "\n"
    "Exit status: 0 the report was made, 1 some input could not be read (the\n"
    "report is still made) or the database cannot be used (no report), 2 with\n"
    "--fail-on-failed a terminal was not upgraded, 64 bad command line.\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<cli::OptionSpec> specs = {{"help", false, 'h'}, {"version", false, '\0'},
                                              {"csv", false, '\0'},  {"json", false, '\0'},
                                              {"html", true, '\0'},  {"db", true, '\0'},
                                              {"fail-on-failed", false, '\0'}};
  std::vector<cli::ParsedOption> options;
  std::vector<std::string> paths;
  std::string error;
  fwreport::Format format = fwreport::Format::kTable;
  std::string html, db;
  bool fail_on_failed = false;
  bool ok = cli::ParseOptions(argc, argv, 1, specs, &options, &paths, &error);
  for (const cli::ParsedOption& option : options) {
    if (!ok) break;
    if (option.name == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option.name == "version") {
      std::fputs(cli::VersionLine("fwreport").c_str(), stdout);
      return 0;
    }
    if (option.name == "csv" || option.name == "json") {
      const fwreport::Format wanted = option.name == "csv" ? fwreport::Format::kCsv : fwreport::Format::kJson;
      if (format != fwreport::Format::kTable && format != wanted) {
        ok = false;
        error = "--csv and --json cannot be given together";
      }
      format = wanted;
    }
    if (option.name == "html") html = option.value;
    if (option.name == "db") db = option.value;
    if (option.name == "fail-on-failed") fail_on_failed = true;
  }
  if (ok && paths.empty()) {
    ok = false;
    error = "a PATH is required (a folder or an archive of collected files)";
  }
  for (const std::string& path : paths) {
    if (ok && path.empty()) {
      ok = false;
      error = "an empty PATH";
    }
  }
  if (!ok) {
    std::fprintf(stderr, "fwreport: %s\nTry 'fwreport --help'.\n", error.c_str());
    return cli::kExitUsage;
  }
  // Every path is checked before anything is read or written.
  std::error_code ec;
  for (std::string& path : paths) {
    if (!std::filesystem::exists(path, ec)) {
      std::fprintf(stderr, "fwreport: %s does not exist\n", path.c_str());
      return cli::kExitUsage;
    }
    path = std::filesystem::absolute(path, ec).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
  }
  const bool default_db = db.empty();
  if (default_db) db = fwreport::DefaultStorePath(paths.front());

  // The page is opened first: a page that cannot be written stops the
  // report before anything is read.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> page(nullptr, &std::fclose);
  if (!html.empty()) {
    page.reset(std::fopen(html.c_str(), "w"));
    if (page == nullptr) {
      std::fprintf(stderr, "fwreport: the page %s cannot be written: %s\n", html.c_str(),
                   std::error_code(errno, std::generic_category()).message().c_str());
      return 1;
    }
  }

  fwreport::ReportStore store;
  if (!store.Open(db, &error)) {
    std::fprintf(stderr, "fwreport: %s%s\n", error.c_str(), default_db ? " (give another with --db FILE)" : "");
    return 1;
  }
  // Reading files and parsing them is shared among the machine's cores;
  // the database takes what they find one at a time.
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  fwreport::SharedStore shared(store);
  bool unreadable = false;
  for (const std::string& path : paths) {
    if (!fwreport::WalkCollection(path, shared, &error, threads)) {
      std::fprintf(stderr, "fwreport: %s\n", error.c_str());
      unreadable = true;
    }
  }
  if (!store.Finish(paths, &error)) {
    std::fprintf(stderr, "fwreport: the database %s cannot be written: %s\n", db.c_str(), error.c_str());
    return 1;
  }

  // Sources are shown relative to the current folder when they lie inside it.
  std::string here = std::filesystem::current_path(ec).string();
  if (here.size() > 1) here += "/";
  const auto shown = [&](const std::string& source) {
    return !here.empty() && source.rfind(here, 0) == 0 ? source.substr(here.size()) : source;
  };

  // The report, once for each output: rows, totals, what was not read.
  fwreport::ReportTotals totals;
  int64_t problems = 0;
  const auto write = [&](fwreport::Format f, std::FILE* out, bool count) {
    const std::unique_ptr<fwreport::ReportWriter> writer = fwreport::MakeWriter(f, out);
    fwreport::ReportTotals t;
    writer->Begin();
    bool read = store.ForEachRow(
        [&](const fwreport::ReportRow& row) {
          fwreport::AddToTotals(row, &t);
          fwreport::ReportRow copy = row;
          copy.row.source = shown(row.row.source);
          writer->Row(copy);
        },
        &error);
    writer->Totals(t);
    read = read && store.ForEachProblem(
                       [&](const std::string& unit, const std::string& what) {
                         if (count) ++problems;
                         writer->Problem(shown(unit), what);
                       },
                       &error);
    writer->End();
    if (count) totals = t;
    return read;
  };
  if (!write(format, stdout, true)) {
    std::fprintf(stderr, "fwreport: the database %s cannot be read: %s\n", db.c_str(), error.c_str());
    return 1;
  }
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "fwreport: the report cannot be written to the standard output\n");
    return 1;
  }
  if (page != nullptr) {
    bool written = write(fwreport::Format::kHtml, page.get(), false);
    written = std::fclose(page.release()) == 0 && written;
    if (!written) {
      std::fprintf(stderr, "fwreport: the page %s cannot be written\n", html.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "fwreport: %lld terminals; %lld folders and archives read anew (database %s)\n",
               static_cast<long long>(totals.terminals), static_cast<long long>(store.units_read()), db.c_str());
  int64_t not_upgraded = totals.terminals;
  const auto upgraded = totals.by_outcome.find("upgraded");
  if (upgraded != totals.by_outcome.end()) not_upgraded -= upgraded->second;
  if (fail_on_failed && not_upgraded > 0) return 2;
  return unreadable || problems > 0 ? 1 : 0;
}
