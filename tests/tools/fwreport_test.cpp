// fwreport over files that flashwright itself wrote on simulated terminals
// (fwreport/collection, made by fwreport/make-collection.sh): the row each
// run gives, the damaged inputs, the same counts in every output, the
// database that remembers what was read; and the readers on small cases.
#include <gtest/gtest.h>
#include <archive.h>
#include <archive_entry.h>
#include <sqlite3.h>
#include <zlib.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "history.h"
#include "json.h"
#include "report_readers.h"

namespace fs = std::filesystem;
using childproc::ChildResult;
using childproc::RunTool;

namespace {

const std::string kCollection = FWREPORT_COLLECTION_DIR;
// The time the copied folders' files are given: before the archive of the
// terminal collected again a day after its folder.
constexpr int64_t kFolderTime = 1765584000;  // 2025-12-13 00:00 UTC

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A scratch folder with a copy of (part of) the collection, its folders'
// files dated kFolderTime.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/fwreport-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string db() const { return path_ + "/report.db"; }
  // Copies collection entries (all when none is named) into "collection/".
  std::string Collection(const std::vector<std::string>& names = {}) {
    const std::string to = path_ + "/collection";
    fs::create_directories(to);
    for (const fs::directory_entry& entry : fs::directory_iterator(kCollection)) {
      const std::string name = entry.path().filename().string();
      if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
      fs::copy(entry.path(), to + "/" + name, fs::copy_options::recursive);
    }
    // A folder the device management made for a terminal but left empty
    // (git keeps no empty folder, so it is made here).
    if (names.empty()) fs::create_directories(to + "/damaged-empty-folder");
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(to)) {
      if (entry.is_regular_file() && !IsArchive(entry.path().string())) {
        fs::last_write_time(entry.path(), fs::file_time_type::clock::from_sys(
                                              std::chrono::sys_seconds(std::chrono::seconds(kFolderTime))));
      }
    }
    return to;
  }

 private:
  static bool IsArchive(const std::string& path) {
    return path.ends_with(".zip") || path.ends_with(".tar.gz");
  }
  std::string path_;
};

JsonValue ParseReport(const ChildResult& run) {
  JsonValue report;
  std::string error;
  EXPECT_TRUE(ParseJson(run.out, &report, &error)) << error << "\n" << run;
  return report;
}

int64_t Count(const JsonValue& object, const std::string& key) {
  const JsonValue* value = object.Find(key);
  return value != nullptr ? value->integer : 0;
}

std::string Field(const JsonValue& row, const std::string& key) {
  const JsonValue* value = row.Find(key);
  return value != nullptr ? value->string : "";
}

}  // namespace

// --- one run, one row --------------------------------------------------------

struct RunCase {
  const char* name;  // the collected folder or archive
  int status;
  const char* serial;
  const char* family;
  const char* engine;
  const char* firmware_after;
  const char* outcome;
  const char* reason;
  const char* detail;      // a part of it
  const char* decided_by;  // the file whose run the row tells
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class FwreportRun : public testing::TestWithParam<RunCase> {};

TEST_P(FwreportRun, GivesTheRowTheRunsFilesSay) {
  const RunCase& c = GetParam();
  Scratch scratch;
  const std::string collection = scratch.Collection({c.name});
  const ChildResult run = RunTool("fwreport", {"--json", "--db", scratch.db(), collection});
  ASSERT_EQ(run.status, c.status) << run;
  const JsonValue report = ParseReport(run);
  const JsonValue* rows = report.Find("terminals");
  ASSERT_NE(rows, nullptr) << run;
  ASSERT_EQ(rows->items.size(), 1u) << run;
  const JsonValue& row = rows->items[0];
  EXPECT_EQ(Field(row, "serial"), c.serial);
  EXPECT_EQ(Field(row, "family"), c.family);
  EXPECT_EQ(Field(row, "engine"), c.engine);
  EXPECT_EQ(Field(row, "firmware_after"), c.firmware_after);
  EXPECT_EQ(Field(row, "outcome"), c.outcome);
  EXPECT_EQ(Field(row, "reason"), c.reason);
  EXPECT_EQ(Field(row, "decided_by"), c.decided_by);
  EXPECT_TRUE(Contains(Field(row, "detail"), c.detail)) << Field(row, "detail");
  EXPECT_TRUE(Contains(Field(row, "source"), c.name)) << Field(row, "source");
}

INSTANTIATE_TEST_SUITE_P(
    Collected, FwreportRun,
    testing::Values(
        RunCase{"silent-tm7-qa71", 0, "SN-10003", "TM7", "QA71", "SIM FW 1.00", "upgraded", "", "", "history"},
        RunCase{"silent-tm7-qe86", 0, "SN-10004", "TM7", "QE86", "SIM FW 1.00", "upgraded", "", "", "history"},
        RunCase{"silent-tm40-ppc", 0, "SN-10005", "TM40", "QA71", "SIM FW 1.00", "upgraded", "", "", "history"},
        RunCase{"silent-tm40-ce", 0, "SN-10006", "TM40", "QA71", "SIM FW 1.00", "upgraded", "", "", "history"},
        RunCase{"silent-tolvane", 0, "Tolvane_SerialNum", "Tolvane", "QF27", "SIM FW 1.00", "upgraded", "", "",
                "history"},
        RunCase{"silent-tm40-ce-archived.tar.gz", 0, "SN-10006", "TM40", "QA71", "SIM FW 1.00", "upgraded", "", "",
                "history"},
        RunCase{"silent-fallback", 0, "SN-10001", "Ferrix", "QA71", "", "failed", "terminal not supported",
                "upgrade not supported on this terminal", "history"},
        RunCase{"silent-tavo", 0, "SN-10002", "Tavo", "QA71", "", "failed", "terminal not supported",
                "upgrade not supported", "history"},
        RunCase{"fail-link", 0, "SN-20001", "TM7", "QA71", "", "failed", "link detection", "link detection failed",
                "history"},
        RunCase{"fail-board", 0, "SN-20002", "TM40", "QA71", "", "failed", "board mismatch", "board", "history"},
        // Runs that stopped before the engine wrote no history: the record tells them.
        RunCase{"fail-missing-file", 0, "SN-20003", "Tavo", "", "", "failed", "missing file",
                "\\My Documents\\QA7l.bin not found", "results record"},
        // "<", "&", a control byte and a byte that is not UTF-8, kept unescaped in the record.
        RunCase{"fail-odd-bytes", 0, "SN-20004", "TM7", "", "", "failed", "missing file",
                "/tmp/fw<&\\x01\\xE9.bin not found", "results record"},
        RunCase{"fail-port-held", 0, "SN-20005", "TM7", "QA71", "", "failed", "port held", "port", "history"},
        // An engine whose flash was erased and not written whole.
        RunCase{"fail-erase", 0, "SN-20006", "TM40", "QA71", "", "scanner unusable", "erase failure", "eras",
                "history"},
        RunCase{"fail-write", 0, "SN-20007", "TM7", "QE86", "", "scanner unusable", "write failure", "", "history"},
        RunCase{"interrupted", 0, "SN-20008", "TM7", "QA71", "", "scanner unusable", "interrupted", "interrupted",
                "history"},
        RunCase{"killed", 0, "SN-20009", "TM7", "QA71", "", "scanner unusable", "record cut short", "",
                "results record"},
        // Upgraded on a first run, then a package without its driver: the
        // record of that run is newer than the history's last line.
        RunCase{"repush-without-driver", 0, "SN-30001", "TM7", "QA71", "", "failed", "missing file",
                "\\My Documents\\QA71drv.bin not found", "results record"},
        // The record lost its end inside the serial number: no serial, named as not read.
        RunCase{"damaged-cut-short", 1, "", "TM7", "", "", "unfinished", "record cut short", "", "results record"},
        RunCase{"damaged-noise", 1, "", "", "", "", "unfinished", "record cut short", "", ""},
        // An ErrStr of 16 MiB: cut to what a row shows, saying so.
        RunCase{"damaged-oversized.tar.gz", 1, "SN-40001", "TM7", "", "", "failed", "other",
                "EEEE [cut: ", "results record"}),
    [](const testing::TestParamInfo<RunCase>& param) {
      std::string name;
      for (const char* p = param.param.name; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

// --- the whole collection ----------------------------------------------------

// Counts of one output, to compare with the others.
struct OutputCounts {
  int64_t rows = 0;
  std::map<std::string, int64_t> outcomes;
};

// The fields of the CSV's heading, and so of each of its rows.
constexpr size_t kCsvFields = 24;

// CSV records (RFC 4180: a quoted field may hold a comma, a quote doubled, a
// line end), each a list of its fields.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      records.push_back(fields);
      fields.assign(1, "");
      ++i;
    } else {
      fields.back() += c;
    }
  }
  return records;
}

// The longest run of bytes without a line end: how wide an output grew.
size_t LongestLine(const std::string& text) {
  size_t longest = 0, start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    longest = std::max(longest, end - start);
  }
  return std::max(longest, text.size() - start);
}

TEST(Fwreport, EveryOutputCountsTheSameTerminalsAndNamesWhatItCouldNotRead) {
  Scratch scratch;
  const std::string collection = scratch.Collection();
  const std::string page = scratch.path() + "/report.html";
  const ChildResult json_run = RunTool("fwreport", {"--json", "--html", page, "--db", scratch.db(), collection});
  ASSERT_EQ(json_run.status, 1) << "a damaged input makes 1, the report is made\n" << json_run;
  const JsonValue report = ParseReport(json_run);
  const JsonValue& rows = *report.Find("terminals");
  const JsonValue& totals = *report.Find("totals");

  OutputCounts json;
  std::map<std::string, const JsonValue*> by_serial;
  for (const JsonValue& row : rows.items) {
    ++json.rows;
    ++json.outcomes[Field(row, "outcome")];
    by_serial[Field(row, "serial")] = &row;
  }
  EXPECT_EQ(Count(totals, "terminals"), json.rows);
  for (const auto& [outcome, n] : json.outcomes) EXPECT_EQ(Count(*totals.Find("by_outcome"), outcome), n) << outcome;
  EXPECT_EQ(json.outcomes["scanner unusable"], 4) << "fail-erase, fail-write, interrupted, killed";
  // Two terminals were collected twice: their newest collection is shown.
  EXPECT_EQ(Count(totals, "collected"), json.rows + 3);
  ASSERT_TRUE(by_serial.count("SN-20007"));
  const JsonValue& again = *by_serial["SN-20007"];
  EXPECT_EQ(Count(again, "collected"), 2);
  EXPECT_EQ(Field(again, "reason"), "write failure");
  ASSERT_TRUE(by_serial.count("SN-30002"));
  EXPECT_TRUE(Contains(Field(*by_serial["SN-30002"], "source"), "twice-failed-later")) << "the newer run wins";

  std::vector<std::string> not_read;
  for (const JsonValue& p : report.Find("not_read")->items) not_read.push_back(Field(p, "source") + ": " + Field(p, "what"));
  ASSERT_EQ(not_read.size(), 5u) << json_run;
  EXPECT_TRUE(Contains(not_read[0], "damaged-archive.tar.gz: damaged archive")) << not_read[0];
  EXPECT_TRUE(Contains(not_read[1], "damaged-cut-short: results record cut short")) << not_read[1];
  EXPECT_TRUE(Contains(not_read[2], "damaged-empty-folder: no results record")) << not_read[2];
  EXPECT_TRUE(Contains(not_read[3], "damaged-noise: results record no <KPX_Results> start tag")) << not_read[3];
  EXPECT_TRUE(Contains(not_read[4], "damaged-oversized.tar.gz: terminal/: terminal/KPXResults.xml is oversized"))
      << not_read[4];

  // The table: one line per terminal between its heading and the totals.
  const ChildResult table = RunTool("fwreport", {"--db", scratch.db(), collection});
  ASSERT_EQ(table.status, 1) << table;
  OutputCounts table_counts;
  size_t at = table.out.find('\n') + 1;
  for (size_t end; (end = table.out.find('\n', at)) != std::string::npos && end != at; at = end + 1) {
    ++table_counts.rows;
  }
  EXPECT_EQ(table_counts.rows, json.rows) << table.out;
  std::string by_outcome = "By outcome: ";
  for (const std::string outcome : {"upgraded", "failed", "interrupted", "unfinished", "scanner unusable", "deferred"}) {
    const auto n = json.outcomes.find(outcome);
    by_outcome += (outcome == "upgraded" ? "" : ", ") + outcome + " " +
                  std::to_string(n == json.outcomes.end() ? 0 : n->second);
  }
  EXPECT_TRUE(Contains(table.out, by_outcome + "\n")) << by_outcome << "\n" << table.out;
  EXPECT_TRUE(Contains(table.out, "Scanner unusable (the engine's flash erased, not written whole: flash it again or "
                                  "send the terminal to a depot): 4\n"))
      << table.out;
  EXPECT_TRUE(Contains(table.out, "Not read:\n")) << table.out;

  // CSV: a heading and one record per terminal, every one of the heading's fields.
  const ChildResult csv = RunTool("fwreport", {"--csv", "--db", scratch.db(), collection});
  ASSERT_EQ(csv.status, 1) << csv;
  const std::vector<std::vector<std::string>> records = ParseCsv(csv.out);
  ASSERT_EQ(records.size(), static_cast<size_t>(json.rows) + 1) << csv.out;
  ASSERT_EQ(records[0].size(), kCsvFields);
  OutputCounts csv_counts;
  for (size_t r = 1; r < records.size(); ++r) {
    EXPECT_EQ(records[r].size(), kCsvFields) << "record " << r << "\n" << csv.out;
    if (records[r].size() > 7) ++csv_counts.outcomes[records[r][7]];
  }
  EXPECT_EQ(csv_counts.outcomes, json.outcomes);

  // The page: one table row per terminal, the totals its charts draw.
  const std::string html = ReadAll(page);
  OutputCounts html_counts;
  for (size_t p = 0; (p = html.find("<tr><td>", p)) != std::string::npos; ++p) ++html_counts.rows;
  EXPECT_EQ(html_counts.rows, json.rows);
  EXPECT_TRUE(Contains(html, std::to_string(json.rows) + " terminals (collected ")) << "the summary";
  int64_t unusable_cells = 0;
  for (size_t p = 0; (p = html.find("<td class=\"scanner-unusable\">scanner unusable</td>", p)) != std::string::npos;
       ++p) {
    ++unusable_cells;
  }
  EXPECT_EQ(unusable_cells, json.outcomes["scanner unusable"]);
  // Nothing is fetched from elsewhere: the only address is the SVG namespace.
  std::string addresses = html;
  for (size_t p; (p = addresses.find("http://www.w3.org/2000/svg")) != std::string::npos;) addresses.erase(p, 26);
  EXPECT_FALSE(Contains(addresses, "://")) << "an address elsewhere";

  // The 16 MiB text grows no output: each line stays about a row's width
  // (the JSON's fleet, one line of counts by name, aside).
  const std::string json_rows = json_run.out.substr(0, json_run.out.find("\n\"fleet\":"));
  for (const std::string* out : {&json_rows, &table.out, &csv.out, &html}) {
    EXPECT_LT(LongestLine(*out), 2000u) << out->substr(0, 200);
  }
}

// The record keeps "<", "&", a control byte and a byte that is not UTF-8 as
// they are; each output shows them its own safe way.
TEST(Fwreport, ShowsTheRecordsOddBytesSafelyInEveryOutput) {
  Scratch scratch;
  const std::string collection = scratch.Collection({"fail-odd-bytes"});
  // A serial number a spreadsheet would take for a formula.
  fs::create_directories(collection + "/formula");
  WriteAll(collection + "/formula/KPXResults.xml",
           "<KPX_Results>\r\n\t<Serial_Num>=cmd|' /C calc'!A0</Serial_Num>\r\n</KPX_Results>\r\n");
  const std::string page = scratch.path() + "/report.html";
  const ChildResult csv = RunTool("fwreport", {"--csv", "--html", page, "--db", scratch.db(), collection});
  ASSERT_EQ(csv.status, 0) << csv;
  EXPECT_TRUE(Contains(csv.out, ",missing file,/tmp/fw<&\\x01\\xE9.bin not found,")) << csv.out;
  EXPECT_TRUE(Contains(csv.out, "\n'=cmd|' /C calc'!A0,")) << "kept a text\n" << csv.out;
  const std::string html = ReadAll(page);
  EXPECT_TRUE(Contains(html, "<td class=\"detail\">/tmp/fw&lt;&amp;\\x01\\xE9.bin not found</td>")) << html;
  EXPECT_FALSE(Contains(html, "fw<&")) << "no markup from the record";
}

TEST(Fwreport, ReadsOnlyWhatIsNewOrChangedAndDropsWhatIsGone) {
  Scratch scratch;
  const std::string collection = scratch.Collection({"silent-tm7-qa71", "fail-link", "silent-tm40-ce-archived.tar.gz"});
  const auto report = [&] { return RunTool("fwreport", {"--json", "--db", scratch.db(), collection}); };
  ChildResult run = report();
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_TRUE(Contains(run.err, "3 folders and archives read anew")) << run.err;

  run = report();
  EXPECT_TRUE(Contains(run.err, "0 folders and archives read anew")) << run.err;
  EXPECT_EQ(Count(*ParseReport(run).Find("totals"), "terminals"), 3);

  // A new terminal and a changed record are read; the rest comes from the database.
  fs::copy(kCollection + "/silent-tolvane", collection + "/silent-tolvane", fs::copy_options::recursive);
  std::string record = ReadAll(collection + "/fail-link/KPXResults.xml");
  WriteAll(collection + "/fail-link/KPXResults.xml", record + "\r\n");
  run = report();
  EXPECT_TRUE(Contains(run.err, "2 folders and archives read anew")) << run.err;
  EXPECT_EQ(Count(*ParseReport(run).Find("totals"), "terminals"), 4);

  // A record rewritten with the same size and time is read again all the same.
  const std::string path = collection + "/silent-tm7-qa71/KPXResults.xml";
  const fs::file_time_type written = fs::last_write_time(path);
  record = ReadAll(path);
  const size_t serial = record.find("SN-10003");
  ASSERT_NE(serial, std::string::npos);
  WriteAll(path, record.replace(serial, 8, "SN-99999"));
  fs::last_write_time(path, written);
  run = report();
  EXPECT_TRUE(Contains(run.err, "1 folders and archives read anew")) << run.err;
  EXPECT_TRUE(Contains(run.out, "\"serial\":\"SN-99999\"")) << run.out;

  fs::remove_all(collection + "/silent-tolvane");
  run = report();
  EXPECT_EQ(Count(*ParseReport(run).Find("totals"), "terminals"), 3) << "a terminal removed is no longer reported";
}

// Two collections in one database: a report over one gives what a database
// of its own gives (its terminals, their runs, what it could not read), in
// turn and again; a report that finds every unit of its database and one
// that does not read their rows in two ways.
TEST(Fwreport, ACollectionSharingItsDatabaseReportsAsIfItWereAlone) {
  Scratch scratch;
  const std::string first = scratch.Collection({"silent-tm7-qa71", "damaged-archive.tar.gz", "fail-link",
                                                "twice-failed-later", "damaged-cut-short"});
  const std::string second = scratch.path() + "/second";
  fs::create_directories(second);
  for (const char* name : {"fail-link", "twice-failed-later", "damaged-cut-short"}) {
    fs::rename(first + "/" + name, second + "/" + name);
  }
  const auto report = [&](const std::string& db, const std::string& collection) {
    const ChildResult run = RunTool("fwreport", {"--json", "--db", db, collection});
    EXPECT_EQ(run.status, 1) << run;
    const size_t at = run.out.find("\"report_time\":\"");
    return at == std::string::npos ? run.out : run.out.substr(0, at) + run.out.substr(run.out.find('"', at + 15) + 1);
  };
  const std::string alone_first = report(scratch.path() + "/first.db", first);
  const std::string alone_second = report(scratch.path() + "/second.db", second);
  ASSERT_NE(alone_first, alone_second);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(report(scratch.db(), first), alone_first);
    EXPECT_EQ(report(scratch.db(), second), alone_second);
  }
}

TEST(Fwreport, RefusesADatabaseOfAnotherSchemaOrProgram) {
  Scratch scratch;
  const std::string collection = scratch.Collection({"silent-tm7-qa71"});
  struct DbCase {
    const char* name;
    const char* sql;  // nullptr: a file that is no database
    const char* message;
  };
  const DbCase cases[] = {
      {"newer", "CREATE TABLE meta(key TEXT, value TEXT); PRAGMA user_version=7", "has schema version 7"},
      {"foreign", "CREATE TABLE photos(name TEXT)", "holds tables of another program"},
      {"not-sqlite", nullptr, "cannot be read"},
  };
  for (const DbCase& c : cases) {
    const std::string db = scratch.path() + "/" + c.name + ".db";
    if (c.sql != nullptr) {
      sqlite3* handle = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(handle, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(handle);
    } else {
      WriteAll(db, std::string(4096, 'x'));
    }
    const std::string before = ReadAll(db);
    const ChildResult run = RunTool("fwreport", {"--db", db, collection});
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run;
    EXPECT_TRUE(Contains(run.err, "fwreport: the database " + db + " " + c.message)) << c.name << "\n" << run;
    EXPECT_TRUE(run.out.empty()) << c.name;
    EXPECT_TRUE(ReadAll(db) == before) << c.name << ": left as it was";
  }
}

TEST(Fwreport, TheHistorysClosingLineGivesTheReasonAndTheTime) {
  Scratch scratch;
  const std::string collection = scratch.Collection({"fail-link"});
  HistoryRecord record;
  record.time = "2026-11-02T08:30:00Z";
  record.terminal.serial = "TM7-100001";
  record.result = HistoryResult::kFailed;
  record.reason = "link detection failed: nothing answered on COM2: at 115200 baud";
  WriteAll(collection + "/fail-link/flwright-history.jsonl",
           "{\"cut short\n" + FormatHistoryLine(record) + "\n");
  const ChildResult run = RunTool("fwreport", {"--json", "--db", scratch.db(), collection});
  EXPECT_EQ(run.status, 1) << "the damaged first line is named\n" << run;
  const JsonValue report = ParseReport(run);
  const JsonValue& row = report.Find("terminals")->items.at(0);
  EXPECT_EQ(Field(row, "reason"), "link detection");
  EXPECT_EQ(Field(row, "detail"), record.reason);
  EXPECT_EQ(Field(row, "time"), record.time);
  EXPECT_TRUE(Contains(run.out, "history: 1 line(s) skipped")) << run.out;
}

// The history's last record gives the image's SHA-256 and the manifest's
// version; a refused run counts under "not approved". A database of the
// first schema is made afresh and read.
TEST(Fwreport, TheImagesHashAndTheManifestsVersionComeFromTheHistory) {
  Scratch scratch;
  const std::string collection = scratch.Collection({"fail-link"});
  HistoryRecord record;
  record.time = "2026-11-02T08:30:00Z";
  record.terminal.serial = "TM7-100001";
  record.result = HistoryResult::kFailed;
  record.reason = "the image \\My Documents\\fw.bin does not match the manifest m.json: SHA-256 0123456789ab, the "
                  "manifest says fedcba987654; nothing was erased";
  record.files.push_back({"image", "\\My Documents\\fw.bin", 3000, std::string(64, 'a')});
  record.manifest_version = "SIM FW 2.00";
  WriteAll(collection + "/fail-link/flwright-history.jsonl", FormatHistoryLine(record) + "\n");
  // The refused run wrote only its history: the record and trace log of the
  // folder tell another run, which would outrank it.
  fs::remove(collection + "/fail-link/KPXResults.xml");
  fs::remove(collection + "/fail-link/flwright.log");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(scratch.db().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                         "CREATE TABLE units(unit TEXT PRIMARY KEY, signature TEXT NOT NULL, seen INTEGER NOT NULL);"
                         "CREATE TABLE terminals(unit TEXT NOT NULL, source TEXT NOT NULL, serial TEXT NOT NULL,"
                         " hw_cfg TEXT NOT NULL, family TEXT NOT NULL, engine TEXT NOT NULL, firmware_before TEXT NOT "
                         "NULL, firmware_after TEXT NOT NULL, flash_ver TEXT NOT NULL, outcome TEXT NOT NULL, reason "
                         "TEXT NOT NULL, detail TEXT NOT NULL, time INTEGER NOT NULL, problem TEXT NOT NULL, terminal "
                         "TEXT NOT NULL);"
                         "CREATE TABLE problems(unit TEXT NOT NULL, what TEXT NOT NULL);"
                         "PRAGMA user_version=1; INSERT INTO meta VALUES('schema','1'),('reader','1'),('run','0')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const ChildResult run = RunTool("fwreport", {"--json", "--db", scratch.db(), collection});
  EXPECT_EQ(run.status, 1) << "the folder has no results record: " << run;
  const JsonValue report = ParseReport(run);
  const JsonValue& row = report.Find("terminals")->items.at(0);
  EXPECT_EQ(Field(row, "decided_by"), "history");
  EXPECT_EQ(Field(row, "reason"), "not approved");
  EXPECT_EQ(Field(row, "image_sha256"), std::string(64, 'a'));
  EXPECT_EQ(Field(row, "manifest_version"), "SIM FW 2.00");
  EXPECT_EQ(Count(*report.Find("totals")->Find("by_reason"), "not approved"), 1) << run.out;
}

// A history past the rotation size (a rotation lets it pass by a record) is
// read from its end: its newest record decides, not the oldest 16 MiB.
TEST(Fwreport, AHistoryPastTheReadLimitIsReadFromItsEnd) {
  Scratch scratch;
  const std::string collection = scratch.Collection({"fail-link"});
  HistoryRecord old;
  old.time = "2026-11-01T08:00:00Z";
  old.terminal.serial = "TM7-100001";
  old.result = HistoryResult::kOk;
  old.reason = "Download successful." + std::string(400, ' ');
  const std::string oldLine = FormatHistoryLine(old) + "\n";
  std::string text;
  text.reserve(17u << 20);
  while (text.size() < (16u << 20) + 1000) text += oldLine;
  HistoryRecord newest = old;
  newest.time = "2026-11-02T08:30:00Z";
  newest.result = HistoryResult::kFailed;
  newest.reason = "link detection failed: nothing answered on COM2: at 115200 baud";
  WriteAll(collection + "/fail-link/flwright-history.jsonl", text + FormatHistoryLine(newest) + "\n");
  const ChildResult run = RunTool("fwreport", {"--json", "--db", scratch.db(), collection});
  const JsonValue report = ParseReport(run);
  const JsonValue& row = report.Find("terminals")->items.at(0);
  EXPECT_EQ(Field(row, "time"), newest.time) << run.out;
  EXPECT_EQ(Field(row, "detail"), newest.reason);
}

// A terminal whose battery deferred its upgrade, and one whose power ended
// its run (its next run recorded that the last did not end).
TEST(Fwreport, ShowsDeferredAndPowerLostTerminalsWithTheBatteryChart) {
  Scratch scratch;
  const std::string collection = scratch.Collection({"fail-link", "fail-board"});
  HistoryRecord deferred;
  deferred.time = "2026-11-02T08:30:00Z";
  deferred.result = HistoryResult::kDeferred;
  deferred.exit_status = 75;
  deferred.reason = "the battery is at 12 % on battery power; the upgrade needs 30 %: put the terminal on its charger "
                    "and run it again; the engine was not touched";
  deferred.power_start = {"battery", 12u};
  WriteAll(collection + "/fail-link/flwright-history.jsonl", FormatHistoryLine(deferred) + "\n");
  HistoryRecord lost = deferred;
  lost.result = HistoryResult::kInterrupted;
  lost.reason = "the run did not end: the terminal lost power during it (power lost); the engine must be flashed again";
  WriteAll(collection + "/fail-board/flwright-history.jsonl", FormatHistoryLine(lost) + "\n");
  // Only the history tells these runs: a results record or trace log of the
  // folder would tell a newer one, which outranks it.
  for (const char* folder : {"/fail-link", "/fail-board"}) {
    fs::remove(collection + folder + "/KPXResults.xml");
    fs::remove(collection + folder + "/flwright.log");
  }

  const std::string page = scratch.path() + "/report.html";
  const ChildResult run = RunTool("fwreport", {"--json", "--html", page, "--db", scratch.db(), collection});
  ASSERT_EQ(run.status, 1) << "the folders have no results record: " << run;
  const JsonValue report = ParseReport(run);
  std::map<std::string, std::pair<std::string, std::string>> rows;  // source: outcome, reason
  for (const JsonValue& row : report.Find("terminals")->items) {
    rows[Field(row, "source")] = {Field(row, "outcome"), Field(row, "reason")};
  }
  EXPECT_EQ(rows[collection + "/fail-link"], std::make_pair(std::string("deferred"), std::string("low battery")));
  // The run that lost power had erased the engine: its scanner is unusable,
  // and the reason says why.
  EXPECT_EQ(rows[collection + "/fail-board"],
            std::make_pair(std::string("scanner unusable"), std::string("power lost")));
  const std::string html = ReadAll(page);
  EXPECT_TRUE(Contains(html, "<svg id=\"chart-battery\"")) << html;
  EXPECT_TRUE(Contains(html, "data-label=\"10-19 %\" data-value=\"1\"")) << html;
}

TEST(Fwreport, ExitStatuses) {
  Scratch scratch;
  const std::string collection = scratch.Collection({"silent-tm7-qa71", "fail-board"});
  const std::string upgraded = collection + "/silent-tm7-qa71";
  struct StatusCase {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const StatusCase cases[] = {
      {{"--db", scratch.db(), upgraded}, 0, ""},
      {{"--fail-on-failed", "--db", scratch.db(), upgraded}, 0, ""},
      {{"--db", scratch.db(), collection}, 0, ""},
      {{"--fail-on-failed", "--db", scratch.db(), collection}, 2, ""},
      {{}, 64, "a PATH is required"},
      {{"--csv", "--json", collection}, 64, "--csv and --json cannot be given together"},
      {{"--bogus", collection}, 64, "--bogus"},
      {{scratch.path() + "/nonesuch"}, 64, "nonesuch does not exist"},
      {{"--db", scratch.db(), scratch.db()}, 1, "is neither a folder nor an archive"},
      {{"--html", scratch.path() + "/no-such-folder/report.html", collection}, 1, "report.html cannot be written"},
  };
  for (const StatusCase& c : cases) {
    const ChildResult run = RunTool("fwreport", c.args);
    EXPECT_EQ(run.status, c.status) << run;
    EXPECT_TRUE(Contains(run.err, c.message)) << run;
  }
}

// docs/report.md shows the table of the committed collection: it is what a
// checkout prints, run as the page runs it.
TEST(Fwreport, TheDocumentedTableIsWhatTheCollectionGives) {
  const std::string page = ReadAll(kCollection + "/../../../../docs/report.md");
  const size_t block = page.find("```text\nSERIAL ");
  ASSERT_NE(block, std::string::npos) << "docs/report.md shows no table";
  const size_t start = block + 8, end = page.find("```", start);
  std::string documented = page.substr(start, end - start);
  documented = documented.substr(0, documented.find("\nfwreport: ") + 1);  // not the line naming a temporary folder

  Scratch scratch;
  const std::string collected = scratch.path() + "/collected";
  fs::copy(kCollection, collected, fs::copy_options::recursive);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(collected)) {
    const std::string name = entry.path().string();
    if (entry.is_regular_file() && !name.ends_with(".zip") && !name.ends_with(".tar.gz")) {
      fs::last_write_time(entry.path(), fs::file_time_type::clock::from_sys(
                                            std::chrono::sys_seconds(std::chrono::seconds(1797210000))));
    }
  }
  fs::create_directories(collected + "/terminal-without-files");
  const ChildResult run = RunTool("fwreport", {"--db", scratch.db(), collected});
  std::string printed = run.out;
  for (size_t at; (at = printed.find(scratch.path() + "/")) != std::string::npos;) {
    printed.erase(at, scratch.path().size() + 1);
  }
  EXPECT_EQ(printed, documented);
}

// --- the readers -------------------------------------------------------------

struct RecordCase {
  const char* name;
  std::string bytes;
  bool complete;
  std::vector<std::pair<std::string, std::string>> elements;
  const char* problem;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class ResultsRecordReader : public testing::TestWithParam<RecordCase> {};

TEST_P(ResultsRecordReader, ReadsTheRecordAsTheHandheldWritesIt) {
  const RecordCase& c = GetParam();
  const fwreport::ResultsRecord record = fwreport::ReadResultsRecord(c.bytes);
  EXPECT_EQ(record.complete, c.complete);
  EXPECT_EQ(record.elements, c.elements);
  EXPECT_TRUE(Contains(record.problem, c.problem)) << record.problem;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResultsRecordReader,
    testing::Values(
        RecordCase{"Unescaped",
                   "<KPX_Results>\r\n\t<ErrStr>a<b & </c></ErrStr>\r\n\t<Serial_Num>S1</Serial_Num>\r\n</KPX_Results>\r\n",
                   true, {{"ErrStr", "a<b & </c>"}, {"Serial_Num", "S1"}}, ""},
        RecordCase{"ValueOverTwoLines", "<KPX_Results>\r\n\t<ErrStr>ERROR -> block: 2\r\n</ErrStr>\r\n</KPX_Results>\r\n",
                   true, {{"ErrStr", "ERROR -> block: 2\r\n"}}, ""},
        RecordCase{"CutInsideAValue", "<KPX_Results>\r\n\t<Hw_Cfg>TM7</Hw_Cfg>\r\n\t<Serial_Num>TM", false,
                   {{"Hw_Cfg", "TM7"}, {"Serial_Num", "TM"}}, "cut short inside <Serial_Num>"},
        RecordCase{"CutAfterAnElement", "<KPX_Results>\r\n\t<Hw_Cfg>TM7</Hw_Cfg>\r\n", false, {{"Hw_Cfg", "TM7"}},
                   "no </KPX_Results> end tag"},
        RecordCase{"CutInsideATag", "<KPX_Results>\r\n\t<Hw_C", false, {}, "cut short inside a tag"},
        RecordCase{"NoRecord", "PK\x03\x04 binary", false, {}, "no <KPX_Results> start tag"},
        RecordCase{"Empty", "", false, {}, "empty"},
        RecordCase{"Garbage", "<KPX_Results>\r\n\tnot a tag\r\n", false, {}, "not an element at byte 16"}),
    [](const testing::TestParamInfo<RecordCase>& param) { return std::string(param.param.name); });

TEST(ReportText, ShowsBytesThatAreNotUtf8AndControlBytesAsEscapes) {
  struct TextCase {
    std::string in, out;
  };
  const TextCase cases[] = {
      {"plain", "plain"},
      {"  two\r\nlines\t", "two lines"},
      {"fw\xE9.bin", "fw\\xE9.bin"},
      {"bell\x07", "bell\\x07"},
      {"caf\xC3\xA9 <&>", "caf\xC3\xA9 <&>"},
      {"\xC0\x80", "\\xC0\\x80"},              // an overlong NUL
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},     // a surrogate
      {"\xC2\x85", "\\xC2\\x85"},              // a C1 control
      {"cut \xE2\x82", "cut \\xE2\\x82"},      // a sequence cut short
  };
  for (const TextCase& c : cases) EXPECT_EQ(fwreport::CleanText(c.in), c.out) << c.in;
}

TEST(ReportReasons, TheFirstTextTheTableKnowsDecidesAndAnUnknownOneIsShownAsItIs) {
  EXPECT_EQ(fwreport::ClassifyTexts({"ERROR cmd chk rsp_ack: 0x15", "ERROR: erase_all, Error rx'ing cmd ack"}).name,
            "erase failure");
  const fwreport::Reason unknown = fwreport::ClassifyTexts({"ERROR SendBootLoader"});
  EXPECT_EQ(unknown.name, "other");
  EXPECT_EQ(unknown.detail, "ERROR SendBootLoader");
  EXPECT_EQ(fwreport::ClassifyTexts({}).name, "record cut short");
  // Files the package's manifest refused have a reason of their own, also
  // where the refusal's words would fit another row.
  for (const char* refusal :
       {"the image \\My Documents\\fw.bin does not match the manifest m.json: SHA-256 0123456789ab, the manifest says "
        "fedcba987654; nothing was erased",
        "the image \\My Documents\\fw.bin has no manifest (fw.bin.manifest.json does not exist) and one is required",
        "the engine's board (scanner type 0xa00, board id 0x400) is not among the boards of the manifest m.json"}) {
    EXPECT_EQ(fwreport::ClassifyTexts({refusal}).name, "not approved") << refusal;
  }
}

TEST(ReportReasons, APortThatWentAwayHasARowOfItsOwn) {
  const fwreport::Reason reason = fwreport::ClassifyTexts(
      {"the port COM2: went away (unplugged?) during the driver download; the engine's flash was not touched"});
  EXPECT_EQ(reason.name, "port went away");
}

// --- which run a terminal's files tell ----------------------------------------

namespace {

// A history line of `result` at `time`, for serial SN-1.
std::string HistoryLine(const char* time, HistoryResult result, const char* reason, const char* after,
                        std::vector<std::string> phases = {}) {
  HistoryRecord record;
  record.time = time;
  record.terminal.serial = "SN-1";
  record.result = result;
  record.reason = reason;
  record.engine.firmware_after = after;
  for (const std::string& phase : phases) record.phases.push_back({phase, 10});
  return FormatHistoryLine(record) + "\n";
}

std::string Record(const std::string& elements) {
  return "<KPX_Results>\r\n\t<Serial_Num>SN-1</Serial_Num>\r\n" + elements + "</KPX_Results>\r\n";
}

}  // namespace

// The record and the trace log are written afresh by every run; the history
// gets a line from the runs that wrote one. The newest run decides.
TEST(ReportNewestRun, TheRunTheFilesTellDecidesAndTheRowSaysWhichFileToldIt) {
  const std::string monday_ok = HistoryLine("2026-12-07T09:00:00Z", HistoryResult::kOk, "", "FW 2.00");
  const int64_t kMonday = 1796634000;  // 2026-12-07 09:00 UTC
  const int64_t kFileTime = 1796810400;  // 2026-12-09 10:00 UTC
  struct Case {
    const char* name;
    std::string record, trace, history;
    const char* outcome;
    const char* reason;
    const char* decided_by;
    int64_t time;
  };
  const Case cases[] = {
      {"the record of the same ok run", Record("\t<Firmware_Ver>FW 2.00</Firmware_Ver>\r\n"), "", monday_ok,
       "upgraded", "", "history", kMonday},
      // A re-push without its driver stops before the engine: no history line.
      {"a later failure before the engine", Record("\t<ErrStr>\\My Documents\\QA71drv.bin not found</ErrStr>\r\n"),
       "", monday_ok, "failed", "missing file", "results record", kFileTime},
      {"a later run killed mid-write", "<KPX_Results>\r\n\t<Serial_Num>SN-1</Serial_Num>\r\n\t<Flash_V",
       "write_flash_ex - Opening \\My Documents\\QA71.bin\r\n", monday_ok, "scanner unusable", "record cut short",
       "results record", kFileTime},
      {"a later ok run of another version", Record("\t<Firmware_Ver>FW 3.00</Firmware_Ver>\r\n"), "", monday_ok,
       "upgraded", "", "results record", kFileTime},
      {"the record of the same failed run", Record("\t<ErrStr>Autodetect ERROR</ErrStr>\r\n"), "",
       HistoryLine("2026-12-07T09:00:00Z", HistoryResult::kFailed, "link detection failed: nothing answered", ""),
       "failed", "link detection", "history", kMonday},
      {"a later failure of another kind", Record("\t<ErrStr>Invalid board id</ErrStr>\r\n"), "",
       HistoryLine("2026-12-07T09:00:00Z", HistoryResult::kFailed, "link detection failed: nothing answered", ""),
       "failed", "board mismatch", "results record", kFileTime},
      {"a history whose failed run went as far as the erase", Record("\t<ErrStr>ERROR -> block: 2</ErrStr>\r\n"), "",
       HistoryLine("2026-12-07T09:00:00Z", HistoryResult::kFailed, "writing failed", "", {"erase", "write"}),
       "scanner unusable", "write failure", "history", kMonday},
      {"no history: the record", Record("\t<Firmware_Ver>FW 2.00</Firmware_Ver>\r\n"), "", "", "upgraded", "",
       "results record", kFileTime},
      // Killed mid-write: the trace log still holds an earlier, longer run's end.
      {"a run killed over an earlier run's trace", "<KPX_Results>\r\n\t<Serial_Num>SN-1</Serial_Num>\r\n",
       "write_flash_ex - Opening \\My Documents\\QA71.bin\r\n\t<- block req: 0x12\r\nx12\r\n"
       "FlashwrightFirmware - Upgrade(\\My Documents\\QA71drv.bin, \\My Documents\\QA71.bin) successful.\r\n",
       "", "scanner unusable", "record cut short", "results record", kFileTime},
      {"only a history", "", "", monday_ok, "upgraded", "", "history", kMonday},
  };
  for (const Case& c : cases) {
    fwreport::TerminalFiles files;
    files.source = "collected/t";
    files.time = kFileTime;
    files.has_record = !c.record.empty();
    files.record = c.record;
    files.has_trace = !c.trace.empty();
    files.trace = c.trace;
    files.has_history = !c.history.empty();
    files.history = c.history;
    const fwreport::TerminalRow row = fwreport::MakeRow(files);
    EXPECT_STREQ(fwreport::OutcomeName(row.outcome), c.outcome) << c.name;
    EXPECT_EQ(row.reason, c.reason) << c.name;
    EXPECT_EQ(row.decided_by, c.decided_by) << c.name;
    EXPECT_EQ(row.time, c.time) << c.name;
  }
}

// An old folder of a terminal copied into the collection again, its files
// newer than the folder of a later run, does not outrank it; a re-push
// without its driver fails --fail-on-failed.
TEST(Fwreport, AnOldFolderCopiedAgainDoesNotOutrankANewerOne) {
  Scratch scratch;
  const std::string collection = scratch.Collection({"twice-upgraded-first", "twice-failed-later"});
  for (const fs::directory_entry& file : fs::directory_iterator(collection + "/twice-upgraded-first")) {
    fs::last_write_time(file.path(), fs::file_time_type::clock::from_sys(
                                         std::chrono::sys_seconds(std::chrono::seconds(kFolderTime + 86400))));
  }
  const ChildResult run = RunTool("fwreport", {"--json", "--db", scratch.db(), collection});
  ASSERT_EQ(run.status, 0) << run;
  const JsonValue report = ParseReport(run);
  const JsonValue& rows = *report.Find("terminals");
  ASSERT_EQ(rows.items.size(), 1u) << run;
  EXPECT_TRUE(Contains(Field(rows.items[0], "source"), "twice-failed-later")) << run.out;
  EXPECT_EQ(Field(rows.items[0], "outcome"), "failed");
  EXPECT_EQ(Count(rows.items[0], "collected"), 2);

  const std::string repush = scratch.Collection({"repush-without-driver"}) + "/repush-without-driver";
  const ChildResult failed = RunTool("fwreport", {"--fail-on-failed", "--db", scratch.path() + "/2.db", repush});
  EXPECT_EQ(failed.status, 2) << failed;
  EXPECT_TRUE(Contains(failed.out, "missing file")) << failed.out;
}

// --- archives and files a terminal did not write --------------------------------

namespace {

// Writes a .tar.gz of the given files (name, bytes).
void WriteTarGz(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  struct archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, bytes] : files) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_mtime(entry, kFolderTime, 0);
    archive_write_header(writer, entry);
    archive_write_data(writer, bytes.data(), bytes.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

}  // namespace

// A folder name in an archive holding ESC or a line end, and values a
// spreadsheet would take for a formula: shown escaped, kept texts.
TEST(Fwreport, NamesAndValuesAreShownSafelyInTheTableAndCsv) {
  Scratch scratch;
  const std::string collection = scratch.path() + "/collection";
  fs::create_directories(collection);
  std::vector<std::pair<std::string, std::string>> files = {
      {"esc\x1b[31mred\r\nline/KPXResults.xml", Record("")}};
  for (const char* serial : {"=1+1", "+1", "-1", "@SUM(A1)"}) {
    files.emplace_back(std::string("f") + std::to_string(files.size()) + "/KPXResults.xml",
                       "<KPX_Results>\r\n\t<Serial_Num>" + std::string(serial) + "</Serial_Num>\r\n</KPX_Results>\r\n");
  }
  WriteTarGz(collection + "/names.tar.gz", files);
  const ChildResult table = RunTool("fwreport", {"--db", scratch.db(), collection});
  ASSERT_EQ(table.status, 0) << table;
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << "no raw ESC";
  EXPECT_TRUE(Contains(table.out, "names.tar.gz:esc\\x1B[31mred\\x0D\\x0Aline/\n")) << table.out;
  const ChildResult csv = RunTool("fwreport", {"--csv", "--db", scratch.db(), collection});
  const std::vector<std::vector<std::string>> records = ParseCsv(csv.out);
  ASSERT_EQ(records.size(), 6u) << csv.out;
  std::vector<std::string> serials;
  for (const std::vector<std::string>& record : records) {
    ASSERT_EQ(record.size(), kCsvFields) << csv.out;
    serials.push_back(record[0]);
    EXPECT_EQ(record[12].find_first_of("\x1b\r\n"), std::string::npos) << record[12];
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"serial", "'+1", "'-1", "'=1+1", "'@SUM(A1)", "SN-1"}));
}

// A record of 16 MiB and a history of many records: only what a row needs is
// read (the record's start, the history's end), the files named as
// oversized, every output's text cut to a row's width.
TEST(Fwreport, ReadsOnlyWhatARowNeedsOfAnOversizedFile) {
  Scratch scratch;
  const std::string collection = scratch.path() + "/collection";
  std::string history;
  while (history.size() < 3 * 1024 * 1024) {
    history += HistoryLine("2026-12-01T08:00:00Z", HistoryResult::kOk, "", "FW 1.00");
  }
  history += HistoryLine("2026-12-08T08:00:00Z", HistoryResult::kFailed, "link detection failed: nothing answered",
                         "");
  const std::string record = Record("\t<ErrStr>Autodetect ERROR " + std::string(16 * 1024 * 1024, 'E') +
                                    "</ErrStr>\r\n");
  fs::create_directories(collection + "/folder");
  WriteAll(collection + "/folder/KPXResults.xml", record);
  WriteAll(collection + "/folder/flwright-history.jsonl", history);
  std::string other = record;
  other.replace(other.find("SN-1"), 4, "SN-2");
  WriteTarGz(collection + "/archive.tar.gz", {{"t/KPXResults.xml", other}, {"t/flwright-history.jsonl", history}});
  const ChildResult run = RunTool("fwreport", {"--json", "--db", scratch.db(), collection});
  ASSERT_EQ(run.status, 1) << run.err;
  const JsonValue report = ParseReport(run);
  const JsonValue& rows = *report.Find("terminals");
  ASSERT_EQ(rows.items.size(), 2u) << run.out.substr(0, 2000);
  for (const JsonValue& row : rows.items) {
    EXPECT_EQ(Field(row, "reason"), "link detection");
    EXPECT_EQ(Field(row, "decided_by"), "history");
    EXPECT_EQ(Field(row, "time"), "2026-12-08T08:00:00Z") << "the history's last line";
  }
  EXPECT_LT(run.out.size(), 8000u);
  EXPECT_TRUE(Contains(run.out, "/folder\",\"what\":\"KPXResults.xml is oversized (" +
                                    std::to_string(record.size()) + " bytes): only its first 1048576 bytes were read"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "t/: t/KPXResults.xml is oversized")) << run.out;
}

// The database goes beside the collection, never inside it: a terminal's
// folder or an archive given first has its collection's folder beside it.
TEST(Fwreport, WritesItsDatabaseBesideTheCollection) {
  Scratch scratch;
  const std::string collection = scratch.Collection({"silent-tm7-qa71", "silent-tm40-ce-archived.tar.gz"});
  struct Case {
    std::vector<std::string> paths;
    std::string db;
  };
  const Case cases[] = {
      {{collection}, collection + ".fwreport.db"},
      {{collection + "/silent-tm7-qa71"}, collection + ".fwreport.db"},
      {{collection + "/silent-tm40-ce-archived.tar.gz"}, collection + ".fwreport.db"},
      {{collection + "/silent-tm7-qa71", scratch.path()}, fs::path(scratch.path()).parent_path().string() + "/" +
                                                               fs::path(scratch.path()).filename().string() +
                                                               ".fwreport.db"},
  };
  for (const Case& c : cases) {
    const ChildResult run = RunTool("fwreport", c.paths);
    EXPECT_TRUE(Contains(run.err, "(database " + c.db + ")")) << run;
    EXPECT_TRUE(fs::exists(c.db)) << c.db;
    fs::remove(c.db);
  }
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(collection)) {
    EXPECT_FALSE(Contains(entry.path().string(), ".fwreport.db")) << entry.path();
  }
}

// --- the page in a browser -----------------------------------------------------

namespace {

// Runs Chromium headless on a page, as CI runs it: no sandbox (root), no GPU,
// no network of its own, a fresh profile. Returns its exit status; the page's
// DOM once its scripts ran goes to *dom, the browser's log (console messages
// included) to *log.
int RunChromium(const Scratch& scratch, const std::string& page, const std::string& mode, std::string* dom,
                std::string* log) {
  const std::string profile = scratch.path() + "/chromium-profile";
  const std::string out = scratch.path() + "/chromium.out", err = scratch.path() + "/chromium.err";
  const std::string command = "timeout 120 '" + std::string(FLASHWRIGHT_CHROMIUM) +
                              "' --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                              " --disable-background-networking --disable-component-update --disable-sync"
                              " --user-data-dir='" + profile + "' --enable-logging=stderr --v=0 " + mode +
                              " 'file://" + page + "' > '" + out + "' 2> '" + err + "'";
  const int status = std::system(command.c_str());
  *dom = ReadAll(out);
  *log = ReadAll(err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Pixels of a PNG (8 bits a sample, RGB or RGBA, not interlaced, as
// Chromium writes its screenshots), as 0xRRGGBB; empty when it is none.
std::vector<uint32_t> PngPixels(const std::string& png) {
  const auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(png[at]) << 24 |
                                 static_cast<unsigned char>(png[at + 1]) << 16 |
                                 static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]));
  };
  if (png.size() < 33 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {};
  const uint32_t width = be32(16), height = be32(20);
  const int depth = png[24], colour = png[25], interlace = png[28];
  if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0 || width == 0 || width > 10000) return {};
  std::string idat;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = be32(at);
    if (at + 12 + length > png.size()) return {};
    if (png.compare(at + 4, 4, "IDAT") == 0) idat.append(png, at + 8, length);
    at += 12 + length;
  }
  const size_t channels = colour == 6 ? 4 : 3, stride = width * channels;
  std::vector<unsigned char> raw((stride + 1) * height);
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_size != raw.size()) {
    return {};
  }
  std::vector<unsigned char> line(stride), previous(stride, 0);
  std::vector<uint32_t> pixels;
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* in = &raw[y * (stride + 1)];
    const int filter = in[0];
    for (size_t x = 0; x < stride; ++x) {
      const int a = x >= channels ? line[x - channels] : 0, b = previous[x],
                c = x >= channels ? previous[x - channels] : 0;
      int predicted = 0;
      if (filter == 1) predicted = a;
      if (filter == 2) predicted = b;
      if (filter == 3) predicted = (a + b) / 2;
      if (filter == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[x] = static_cast<unsigned char>(in[1 + x] + predicted);
    }
    for (size_t x = 0; x < stride; x += channels) pixels.push_back(line[x] << 16 | line[x + 1] << 8 | line[x + 2]);
    previous = line;
  }
  return pixels;
}

// The "data-label" and "data-value" pairs of one chart in the DOM.
std::map<std::string, int64_t> ChartBars(const std::string& dom, const std::string& id) {
  std::map<std::string, int64_t> bars;
  const size_t start = dom.find("<svg id=\"" + id + "\"");
  const size_t end = dom.find("</svg>", start);
  if (start == std::string::npos || end == std::string::npos) return bars;
  const std::string chart = dom.substr(start, end - start);
  for (size_t at = 0; (at = chart.find("data-label=\"", at)) != std::string::npos;) {
    at += 12;
    const std::string label = chart.substr(at, chart.find('"', at) - at);
    const size_t value_at = chart.find("data-value=\"", at) + 12;
    bars[label] = std::stoll(chart.substr(value_at, chart.find('"', value_at) - value_at));
  }
  return bars;
}

std::map<std::string, int64_t> Counts(const JsonValue& object) {
  std::map<std::string, int64_t> counts;
  for (const auto& [key, value] : object.members) counts[key] = value.integer;
  return counts;
}

}  // namespace

TEST(FwreportPage, OpensInAHeadlessBrowserWithoutAnErrorAndItsChartsDrawTheTotals) {
  ASSERT_FALSE(std::string(FLASHWRIGHT_CHROMIUM).empty() || !fs::exists(FLASHWRIGHT_CHROMIUM))
      << "Chromium is needed for this test: run scripts/install-deps.sh";
  Scratch scratch;
  const std::string collection = scratch.Collection();
  const std::string page = scratch.path() + "/report.html";
  const ChildResult run = RunTool("fwreport", {"--json", "--html", page, "--db", scratch.db(), collection});
  ASSERT_EQ(run.status, 1) << run;
  const JsonValue report = ParseReport(run);
  const JsonValue& totals = *report.Find("totals");

  std::string dom, log;
  ASSERT_EQ(RunChromium(scratch, page, "--dump-dom", &dom, &log), 0) << log;
  EXPECT_FALSE(Contains(log, ":CONSOLE")) << "the page wrote to the console:\n" << log;
  EXPECT_TRUE(Contains(dom, "data-ready=\"yes\"")) << "the page's script ran to its end";
  const struct {
    const char* chart;
    const char* total;
  } charts[] = {{"chart-outcome", "by_outcome"},
                {"chart-version", "by_firmware_after"},
                {"chart-reason", "by_reason"},
                {"chart-family", "by_family"}};
  for (const auto& c : charts) {
    const std::map<std::string, int64_t> expected = Counts(*totals.Find(c.total));
    EXPECT_FALSE(expected.empty()) << c.total;
    EXPECT_EQ(ChartBars(dom, c.chart), expected) << c.chart;
  }
  int64_t rows = 0;
  for (size_t p = 0; (p = dom.find("<tr><td>", p)) != std::string::npos; ++p) ++rows;
  EXPECT_EQ(rows, Count(totals, "terminals"));
  EXPECT_TRUE(Contains(dom, std::to_string(Count(totals, "terminals")) + " terminals (collected " +
                                std::to_string(Count(totals, "collected")) + " times)"))
      << "the summary line";

  // A click on a heading sorts the table (a link's "#sort=" clicks it): the
  // serial numbers the other way round.
  ASSERT_EQ(RunChromium(scratch, page + "#sort=0-desc", "--dump-dom", &dom, &log), 0) << log;
  EXPECT_FALSE(Contains(log, ":CONSOLE")) << log;
  std::vector<std::string> serials;
  for (size_t p = 0; (p = dom.find("<tr><td>", p)) != std::string::npos;) {
    p += 8;
    serials.push_back(dom.substr(p, dom.find("</td>", p) - p));
  }
  ASSERT_EQ(static_cast<int64_t>(serials.size()), Count(totals, "terminals"));
  // The page sorts as a person reads (the browser's collation: case aside).
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::vector<std::string> descending = serials;
  std::sort(descending.begin(), descending.end(),
            [&](const std::string& a, const std::string& b) { return lower(a) > lower(b); });
  EXPECT_EQ(serials, descending) << "sorted by serial number, the other way round";
  EXPECT_TRUE(Contains(dom, "<th class=\"desc\">Serial</th>")) << "the heading shows the order";

  // The page draws: the screenshot shows the outcome chart's bars in their colours.
  const std::string shot = scratch.path() + "/page.png";
  ASSERT_EQ(RunChromium(scratch, page, "--window-size=1280,900 --screenshot='" + shot + "'", &dom, &log), 0) << log;
  const std::vector<uint32_t> pixels = PngPixels(ReadAll(shot));
  ASSERT_EQ(pixels.size(), 1280u * 900u) << "a PNG of the window's size";
  for (const uint32_t colour : {0x2e9e4fu, 0xcc3333u, 0x7a1f99u}) {  // upgraded, failed, scanner unusable
    EXPECT_GT(std::count(pixels.begin(), pixels.end(), colour), 100) << std::hex << colour;
  }
}
