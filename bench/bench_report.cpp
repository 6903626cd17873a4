// The fleet report at scale: fwreport (the program, run as an administrator
// runs it) over a generated collection of terminals, half of them folders and
// half .tar.gz archives, made from the files real runs left on simulated
// terminals (tests/tools/fwreport/collection): every terminal its own serial
// number, the firmware after the upgrade one of a few versions, 1 % damaged
// (a record cut short, an archive cut in half), each with a history naming
// the image it wrote. Then 1,000 terminals are added and the report is made
// again: only those are read. Beside them: a bare read of every file, a
// bare find of their sizes and times, and the page opened in Chromium. Last,
// a report over 1,000 entries whose results records run for 16 MiB each (in
// .tar.gz archives of 100): its memory must not grow with what the records
// hold.
//
//   build/bench/bench_report [--terminals N] [--added N] [--oversized N] [--keep DIR]
//
// Prints the wall time, the CPU time, the machine's load and the peak memory
// (maximum resident set) of each report, the terminals and the folders and
// archives read, the bare read once more with the archives inflated (what
// no report can do without), and whether the goals hold: the first report
// within the time of the bare read and under 200 MB, the second within
// 1.2 x the bare find and reading only what was added, the page under 30 MB
// and opened in Chromium within 3 s, the report of oversized records under
// 200 MB. Exit status 0 when they hold, 1 when one does not, 64 for a bad
// command line.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command_line.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Template {
  std::string record, trace, history;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every value between `open` and `close` made `value`.
std::string ReplaceValues(std::string text, const std::string& open, const std::string& close,
                          const std::string& value) {
  for (size_t at = 0; (at = text.find(open, at)) != std::string::npos;) {
    at += open.size();
    const size_t end = text.find(close, at);
    if (end == std::string::npos) break;
    text.replace(at, end - at, value);
    at += value.size();
  }
  return text;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The runs of the collection that stand for one terminal each.
std::vector<Template> LoadTemplates() {
  std::vector<Template> templates;
  for (const fs::directory_entry& entry : fs::directory_iterator(FWREPORT_COLLECTION_DIR)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || name.rfind("damaged-", 0) == 0) continue;
    templates.push_back({ReadAll(entry.path() / "KPXResults.xml"), ReadAll(entry.path() / "flwright.log"), ""});
  }
  return templates;
}

const char* const kVersions[] = {"SIM FW 1.00", "SIM FW 1.01", "SIM FW 2.00"};

// The history of terminal i: one run, or two (a failure, then the run its
// record tells) for one in ten, each naming the image of its version.
std::string History(const std::string& serial, const std::string& record, int i) {
  const int wave = (i / 7) % 3;
  char image[65];
  std::snprintf(image, sizeof(image), "%064x", wave + 1);
  const bool ok = record.find("<Firmware_Ver>") != std::string::npos;
  const auto line = [&](int day, const char* result, const std::string& after, const char* reason) {
    char text[768];
    std::snprintf(
        text, sizeof(text),
        "{\"schema\":\"flashwright.history/1\",\"time\":\"2026-12-%02dT%02d:%02d:00Z\",\"program\":\"flashwright\","
        "\"terminal\":{\"serial\":\"%s\",\"hw_cfg\":\"\",\"adapter\":\"\"},\"engine\":{\"name\":\"QA71\","
        "\"firmware_before\":\"SIM FW 1.00\",\"firmware_after\":\"%s\"},\"files\":{\"image\":{\"path\":"
        "\"\\\\My Documents\\\\QA71.bin\",\"size\":65556,\"sha256\":\"%s\"}},\"result\":\"%s\",\"exit_status\":%d,"
        "\"reason\":\"%s\",\"attempt\":1}\n",
        day, i % 24, i % 60, serial.c_str(), after.c_str(), image, result, ok ? 0 : 5, reason);
    return std::string(text);
  };
  std::string history;
  if (i % 10 == 3) history = line(1 + wave * 3, "failed", "", "link detection failed");
  return history + line(2 + wave * 3, ok ? "ok" : "failed", ok ? kVersions[wave] : "", ok ? "Upgrade successful" : "");
}

// Terminal i's files: the template's, with its own serial number and version.
Template TerminalFiles(const std::vector<Template>& templates, int i) {
  const Template& t = templates[static_cast<size_t>(i) % templates.size()];
  char serial[32];
  std::snprintf(serial, sizeof(serial), "BENCH-%07d", i);
  const std::string version = kVersions[(i / 7) % 3];
  Template out;
  const std::string record = ReplaceValues(t.record, "<Serial_Num>", "</Serial_Num>", serial);
  out.record = Replace(record, "<Firmware_Ver>SIM FW 1.00<", "<Firmware_Ver>" + version + "<");
  out.trace = Replace(t.trace, "firmware version after load. reserved: 1,0,2560,1024, ver: SIM FW 1.00",
                      "firmware version after load. reserved: 1,0,2560,1024, ver: " + version);
  out.history = History(serial, out.record, i);
  return out;
}

void AddEntry(struct archive* writer, const char* name, const std::string& bytes) {
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_mtime(entry, 1765584000 + 60, 0);
  archive_write_header(writer, entry);
  archive_write_data(writer, bytes.data(), bytes.size());
  archive_entry_free(entry);
}

// Writes terminals [first, first + count) under root: site folders of 1,000,
// even terminals as folders, odd ones as .tar.gz archives; 1 in 100 damaged.
void Generate(const fs::path& root, const std::vector<Template>& templates, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    char site[32], name[32];
    std::snprintf(site, sizeof(site), "site-%03d", i / 1000);
    std::snprintf(name, sizeof(name), "terminal-%07d", i);
    const fs::path folder = root / site;
    if (i == first || i % 1000 == 0) fs::create_directories(folder);
    Template files = TerminalFiles(templates, i);
    // One in 100 damaged, folders and archives in turn.
    const bool damaged = i % 100 == ((i / 100) % 2 == 0 ? 99 : 98);
    if (i % 2 == 0) {
      if (damaged) files.record.resize(files.record.size() / 2);
      fs::create_directory(folder / name);
      WriteAll(folder / name / "KPXResults.xml", files.record);
      WriteAll(folder / name / "flwright.log", files.trace);
      if (!files.history.empty()) WriteAll(folder / name / "flwright-history.jsonl", files.history);
    } else {
      const std::string path = (folder / name).string() + ".tar.gz";
      struct archive* writer = archive_write_new();
      archive_write_add_filter_gzip(writer);
      archive_write_set_format_pax_restricted(writer);
      archive_write_open_filename(writer, path.c_str());
      AddEntry(writer, "My Documents/KPXResults.xml", files.record);
      AddEntry(writer, "My Documents/flwright.log", files.trace);
      if (!files.history.empty()) AddEntry(writer, "My Documents/flwright-history.jsonl", files.history);
      archive_write_close(writer);
      archive_write_free(writer);
      if (damaged) fs::resize_file(path, fs::file_size(path) / 2);
    }
  }
}

// Writes `count` entries (a multiple of 100) whose results records run for
// 16 MiB each under root: .tar.gz archives of 100 terminals' folders, the
// first made and the others copies of it (compressing 16 MiB a record takes
// long; each archive is read as a unit of its own all the same).
void GenerateOversized(const fs::path& root, int count) {
  fs::create_directories(root);
  const fs::path first = root / "oversized-000.tar.gz";
  struct archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_filename(writer, first.c_str());
  for (int i = 0; i < 100; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "terminal-%03d/KPXResults.xml", i);
    const std::string record = "<KPX_Results>\r\n\t<Serial_Num>BIG-" + std::to_string(i) +
                               "</Serial_Num>\r\n\t<ErrStr>" + std::string(16 * 1024 * 1024, 'E') +
                               "</ErrStr>\r\n</KPX_Results>\r\n";
    AddEntry(writer, name, record);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  for (int copy = 1; copy < count / 100; ++copy) {
    char name[32];
    std::snprintf(name, sizeof(name), "oversized-%03d.tar.gz", copy);
    fs::copy_file(first, root / name, fs::copy_options::overwrite_existing);
  }
}

struct Measured {
  int status = -1;
  double seconds = 0;
  long max_rss_kb = 0;
  double cpu_seconds = 0;  // user and system
  std::string err;
};

// Runs a program to completion, its output to /dev/null.
Measured RunProgram(std::string program, const std::vector<std::string>& args, const fs::path& scratch) {
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err_path = (scratch / "fwreport.err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Measured m;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) return m;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.max_rss_kb = usage.ru_maxrss;
  m.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.err = ReadAll(err_path);
  return m;
}

Measured RunReport(const std::vector<std::string>& args, const fs::path& scratch) {
  return RunProgram(FWREPORT_PATH, args, scratch);
}

// Every file of the collection read once, whole, on one core: what the first
// report cannot do in less time.
double BareRead(const fs::path& collection) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> buffer(1 << 16);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(collection)) {
    if (!entry.is_regular_file()) continue;
    const int fd = open(entry.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What no report can do without: every file read once as the bare read
// does, and each archive's entries inflated (libarchive, nothing parsed,
// nothing kept), on one core. Returns the seconds it took.
double BareReadInflated(const fs::path& collection) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> buffer(1 << 16);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(collection)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.size() < 7 || name.compare(name.size() - 7, 7, ".tar.gz") != 0) {
      const int fd = open(entry.path().c_str(), O_RDONLY);
      if (fd < 0) continue;
      while (read(fd, buffer.data(), buffer.size()) > 0) {
      }
      close(fd);
      continue;
    }
    struct archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    struct archive_entry* archive_entry = nullptr;
    if (archive_read_open_filename(reader, entry.path().c_str(), 65536) == ARCHIVE_OK) {
      while (archive_read_next_header(reader, &archive_entry) == ARCHIVE_OK) {
        while (archive_read_data(reader, buffer.data(), buffer.size()) > 0) {
        }
      }
    }
    archive_read_free(reader);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The page of the whole collection opened in headless Chromium: its size,
// the time to its DOM and the browser's peak memory. Skipped (said so)
// without Chromium.
// True when the page is under 30 MB and opened within 3 s (or not measured).
bool MeasurePage(const fs::path& scratch, const std::string& db, const fs::path& collection) {
  const std::string page = (scratch / "report.html").string();
  const Measured report = RunReport({"--db", db, "--html", page, collection.string()}, scratch);
  const double megabytes = static_cast<double>(fs::file_size(page)) / 1e6;
  std::printf("page:           %6.2f s to write, %.1f MB\n", report.seconds, megabytes);
  const Measured open = RunProgram("chromium", {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                                "--disable-background-networking", "--disable-component-update",
                                                "--user-data-dir=" + (scratch / "chromium").string(), "--dump-dom",
                                                "file://" + page},
                                   scratch);
  if (open.status < 0) {
    std::printf("page opened:    not measured (no chromium on the PATH)\n");
    return megabytes < 30;
  }
  std::printf("page opened:    %6.2f s in headless Chromium (CPU %5.2f s), %.1f MB peak of its largest process,"
              " exit %d\n",
              open.seconds, open.cpu_seconds, open.max_rss_kb / 1024.0, open.status);
  return megabytes < 30 && open.status == 0 && open.seconds <= 3;
}

void Print(const char* what, const Measured& m) {
  double load = 0;
  getloadavg(&load, 1);
  std::printf("%-14s %6.2f s (CPU %5.2f s, load %.1f)  %6.1f MB peak  exit %d  %s", what, m.seconds, m.cpu_seconds,
              load, m.max_rss_kb / 1024.0, m.status,
              m.err.substr(m.err.rfind("fwreport: ") == std::string::npos ? 0 : m.err.rfind("fwreport: ")).c_str());
}

constexpr char kUsage[] =
    "Usage: bench_report [--terminals N] [--added N] [--oversized N] [--keep DIR]\n"
    "  or:  bench_report --help\n"
    "\n"
    "Generates a collection of N terminals (default 100000) from real runs' files\n"
    "(half folders, half .tar.gz archives, 1 % damaged), reports it with fwreport,\n"
    "adds --added terminals (default 1000) and reports again; then reports\n"
    "--oversized entries (default 1000, a multiple of 100; 0: none) whose results\n"
    "records run for 16 MiB each, in .tar.gz archives of 100. Prints each\n"
    "report's wall time and peak memory, and beside the first a bare read of\n"
    "every file, alone and with the archives inflated. --keep DIR generates\n"
    "into DIR and keeps it (default: a temporary folder, removed at the end).\n"
    "\n"
    "Exit status: 0 the goals hold (the first report within the time of a bare\n"
    "read of every file and < 200 MB, the second within 1.2 x a bare find of the\n"
    "files' sizes and times reading only the added terminals, the page < 30 MB\n"
    "and opened in Chromium within 3 s, the oversized records' < 200 MB),\n"
    "1 a goal is missed, 64 bad command line.\n";

struct BenchOptions {
  uint64_t terminals = 100000, added = 1000, oversized = 1000;
  std::string keep;
};

// Returns -1 when the run goes on, else the exit status (--help, a usage error).
int ParseBenchOptions(int argc, char** argv, BenchOptions* o) {
  const std::vector<cli::OptionSpec> specs = {
      {"help", false, 'h'}, {"terminals", true, '\0'}, {"added", true, '\0'}, {"oversized", true, '\0'},
      {"keep", true, '\0'}};
  std::vector<cli::ParsedOption> options;
  std::string error;
  bool ok = cli::ParseOptions(argc, argv, 1, specs, &options, &error);
  for (const cli::ParsedOption& option : options) {
    if (!ok) break;
    if (option.name == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option.name == "terminals") ok = cli::ParseNumberOption(option, 10000000, &o->terminals, &error);
    if (option.name == "added") ok = cli::ParseNumberOption(option, 10000000, &o->added, &error);
    if (option.name == "oversized") ok = cli::ParseNumberOption(option, 100000, &o->oversized, &error);
    if (option.name == "keep") o->keep = option.value;
  }
  if (ok && o->oversized % 100 != 0) {
    ok = false;
    error = "--oversized takes a multiple of 100 (archives of 100 entries)";
  }
  if (!ok) {
    std::fprintf(stderr, "bench_report: %s\nTry 'bench_report --help'.\n", error.c_str());
    return cli::kExitUsage;
  }
  return -1;
}

// The collection's first report against a bare read, the second after
// adding against a bare find, and the page. Returns whether each goal held.
bool BenchCollection(const fs::path& scratch, const BenchOptions& o) {
  const fs::path collection = scratch / "collection";
  const std::string db = (scratch / "report.db").string();
  const std::vector<Template> templates = LoadTemplates();

  const auto start = std::chrono::steady_clock::now();
  if (!fs::exists(collection)) Generate(collection, templates, 0, static_cast<int>(o.terminals));
  std::printf("Generated %llu terminals from %zu runs' files in %.1f s (%s)\n",
              static_cast<unsigned long long>(o.terminals), templates.size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), collection.c_str());
  fs::remove(db);
  fs::remove(db + "-wal");
  fs::remove(db + "-shm");
  const Measured first = RunReport({"--db", db, collection.string()}, scratch);
  Print("first report:", first);
  const double bare_read = BareRead(collection);
  std::printf("bare read:      %6.2f s (every file read once, one core): the first report is %.2f x that\n", bare_read,
              first.seconds / bare_read);
  const double inflated = BareReadInflated(collection);
  std::printf("and inflated:   %6.2f s (the same, each archive's entries inflated, one core): %.2f x the bare read\n",
              inflated, inflated / bare_read);

  Generate(collection, templates, static_cast<int>(o.terminals), static_cast<int>(o.added));
  const Measured second = RunReport({"--db", db, collection.string()}, scratch);
  Print("after adding:", second);
  const Measured find = RunProgram("find", {collection.string(), "-printf", "%s %T@\\n"}, scratch);
  std::printf("bare find:      %6.2f s (sizes and times of the same files): the second report is %.2f x that\n",
              find.seconds, second.seconds / find.seconds);
  const bool page_ok = MeasurePage(scratch, db, collection);

  const std::string read_second = std::to_string(o.added) + " folders and archives read anew";
  const bool first_ok = first.status == 1 && first.seconds <= bare_read && first.max_rss_kb < 200 * 1024;
  const bool second_ok =
      second.status == 1 && second.seconds <= 1.2 * find.seconds && second.err.find(read_second) != std::string::npos;
  std::printf("goals: first report <= 1.0 x the bare read and < 200 MB: %s; second <= 1.2 x the bare find reading only"
              " the %llu added: %s; page < 30 MB opened within 3 s: %s\n",
              first_ok ? "yes" : "NO", static_cast<unsigned long long>(o.added), second_ok ? "yes" : "NO",
              page_ok ? "yes" : "NO");
  return first_ok && second_ok && page_ok;
}

// The report of entries with 16 MiB results records: its memory.
bool BenchOversized(const fs::path& scratch, uint64_t oversized) {
  if (oversized == 0) return true;
  const fs::path big = scratch / "oversized";
  const auto start = std::chrono::steady_clock::now();
  if (!fs::exists(big)) GenerateOversized(big, static_cast<int>(oversized));
  std::printf("Generated %llu entries with 16 MiB results records in %.1f s (%s)\n",
              static_cast<unsigned long long>(oversized),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), big.c_str());
  const std::string big_db = (scratch / "oversized.db").string();
  fs::remove(big_db);
  const Measured m = RunReport({"--db", big_db, big.string()}, scratch);
  Print("oversized:", m);
  const bool ok = m.status == 1 && m.max_rss_kb < 200 * 1024;
  std::printf("goal: the report of %llu oversized records < 200 MB: %s\n", static_cast<unsigned long long>(oversized),
              ok ? "yes" : "NO");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions o;
  if (const int status = ParseBenchOptions(argc, argv, &o); status >= 0) return status;
  fs::path scratch;
  if (o.keep.empty()) {
    char pattern[] = "/tmp/bench-report-XXXXXX";
    scratch = mkdtemp(pattern);
  } else {
    scratch = o.keep;
    fs::create_directories(scratch);
  }
  const bool collection_ok = BenchCollection(scratch, o);
  const bool oversized_ok = BenchOversized(scratch, o.oversized);
  if (o.keep.empty()) fs::remove_all(scratch);
  return collection_ok && oversized_ok ? 0 : 1;
}
