// fwreport over files that flashwright itself wrote on simulated terminals
// (fwreport/collection, made by fwreport/make-collection.sh): the row each
// run gives, the damaged inputs, the same counts in every output, the
// database that remembers what was read; and the readers on small cases.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>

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
  const char* detail;  // a part of it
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
  EXPECT_TRUE(Contains(Field(row, "detail"), c.detail)) << Field(row, "detail");
  EXPECT_TRUE(Contains(Field(row, "source"), c.name)) << Field(row, "source");
}

INSTANTIATE_TEST_SUITE_P(
    Collected, FwreportRun,
    testing::Values(
        RunCase{"silent-tm7-qa71", 0, "TM7-100001", "TM7", "QA71", "SIM FW 1.00", "upgraded", "", ""},
        RunCase{"silent-tm7-qe86", 0, "TM7-100002", "TM7", "QE86", "SIM FW 1.00", "upgraded", "", ""},
        RunCase{"silent-tm40-ppc", 0, "TM40-200001", "TM40", "QA71", "SIM FW 1.00", "upgraded", "", ""},
        RunCase{"silent-tm40-ce", 0, "TM40-200002", "TM40", "QA71", "SIM FW 1.00", "upgraded", "", ""},
        RunCase{"silent-tolvane", 0, "Tolvane_SerialNum", "Tolvane", "QF27", "SIM FW 1.00", "upgraded", "", ""},
        RunCase{"silent-tm40-ce-archived.tar.gz", 0, "TM40-200002", "TM40", "QA71", "SIM FW 1.00", "upgraded", "",
                ""},
        RunCase{"silent-fallback", 0, "F4100-000123", "Ferrix", "QA71", "", "failed", "terminal not supported",
                "upgrade not supported on this terminal"},
        RunCase{"silent-tavo", 0, "TV2-004711", "Ferrix", "QA71", "", "failed", "terminal not supported",
                "upgrade not supported"},
        RunCase{"fail-link", 0, "TM7-100001", "TM7", "QA71", "", "failed", "link detection", "data_rate_detect"},
        RunCase{"fail-board", 0, "TM40-200001", "TM40", "QA71", "", "failed", "board mismatch", "board id"},
        RunCase{"fail-missing-file", 0, "TV2-004711", "Ferrix", "", "", "failed", "missing file",
                "\\My Documents\\QA7l.bin not found"},
        // "<", "&", a control byte and a byte that is not UTF-8, kept unescaped in the record.
        RunCase{"fail-odd-bytes", 0, "TM7-100001", "TM7", "", "", "failed", "missing file",
                "/tmp/fw<&\\x01\\xE9.bin not found"},
        RunCase{"fail-port-held", 0, "TM7-100001", "TM7", "QA71", "", "failed", "port held", "SetPortState"},
        RunCase{"fail-erase", 0, "TM40-200002", "TM40", "QA71", "", "failed", "erase failure", "erase_all"},
        RunCase{"fail-write", 0, "TM7-100002", "TM7", "QE86", "", "failed", "write failure", "block"},
        RunCase{"interrupted", 0, "TM7-100001", "TM7", "QA71", "", "interrupted", "interrupted",
                "must be flashed again"},
        RunCase{"killed", 0, "TM7-100001", "TM7", "QA71", "", "unfinished", "record cut short", ""},
        // The record lost its end inside the serial number: no serial, named as not read.
        RunCase{"damaged-cut-short", 1, "", "TM7", "", "", "unfinished", "record cut short", ""}),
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
  // Each simulated profile is one terminal; each of its runs was collected.
  EXPECT_EQ(Count(totals, "collected"), 19);
  ASSERT_TRUE(by_serial.count("TM7-100002"));
  const JsonValue& again = *by_serial["TM7-100002"];
  EXPECT_TRUE(Contains(Field(again, "source"), "again-fail-write.zip")) << "the newest collection wins";
  EXPECT_EQ(Count(again, "collected"), 3);
  EXPECT_EQ(Field(again, "reason"), "write failure");

  std::vector<std::string> not_read;
  for (const JsonValue& p : report.Find("not_read")->items) not_read.push_back(Field(p, "source") + ": " + Field(p, "what"));
  ASSERT_EQ(not_read.size(), 3u) << json_run;
  EXPECT_TRUE(Contains(not_read[0], "damaged-archive.tar.gz: damaged archive")) << not_read[0];
  EXPECT_TRUE(Contains(not_read[1], "damaged-cut-short: results record cut short")) << not_read[1];
  EXPECT_TRUE(Contains(not_read[2], "damaged-empty-folder: no results record")) << not_read[2];

  // The table: one line per terminal between its heading and the totals.
  const ChildResult table = RunTool("fwreport", {"--db", scratch.db(), collection});
  ASSERT_EQ(table.status, 1) << table;
  OutputCounts table_counts;
  size_t at = table.out.find('\n') + 1;
  for (size_t end; (end = table.out.find('\n', at)) != std::string::npos && end != at; at = end + 1) {
    ++table_counts.rows;
  }
  EXPECT_EQ(table_counts.rows, json.rows) << table.out;
  EXPECT_TRUE(Contains(table.out, "By outcome: upgraded " + std::to_string(json.outcomes["upgraded"]) + ", failed " +
                                      std::to_string(json.outcomes["failed"])))
      << table.out;
  EXPECT_TRUE(Contains(table.out, "Not read:\n")) << table.out;

  // CSV: a heading and one record per terminal (a quoted field may hold a comma).
  const ChildResult csv = RunTool("fwreport", {"--csv", "--db", scratch.db(), collection});
  ASSERT_EQ(csv.status, 1) << csv;
  OutputCounts csv_counts;
  for (size_t p = 0; (p = csv.out.find("\r\n", p)) != std::string::npos; p += 2) ++csv_counts.rows;
  EXPECT_EQ(csv_counts.rows - 1, json.rows) << csv.out;
  for (const auto& [outcome, n] : json.outcomes) {
    int64_t seen = 0;
    for (size_t p = 0; (p = csv.out.find("," + outcome + ",", p)) != std::string::npos; ++p) ++seen;
    EXPECT_EQ(seen, n) << outcome;
  }

  // The page: one table row per terminal, the totals its charts draw.
  const std::string html = ReadAll(page);
  int64_t html_rows = 0;
  for (size_t p = 0; (p = html.find("<tr><td>", p)) != std::string::npos; ++p) ++html_rows;
  EXPECT_EQ(html_rows, json.rows);
  EXPECT_TRUE(Contains(html, "\"terminals\":" + std::to_string(json.rows) + ",")) << "the charts' totals";
  EXPECT_FALSE(Contains(html, "http://") && !Contains(html, "http://www.w3.org/2000/svg")) << "no address elsewhere";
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
  EXPECT_TRUE(Contains(html, "title=\"/tmp/fw&lt;&amp;\\x01\\xE9.bin not found\"")) << html;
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
  EXPECT_EQ(Count(*ParseReport(run).Find("totals"), "terminals"), 2) << "TM7-100001 twice, TM40-200002";

  // A new terminal and a changed record are read; the rest comes from the database.
  fs::copy(kCollection + "/silent-tolvane", collection + "/silent-tolvane", fs::copy_options::recursive);
  std::string record = ReadAll(collection + "/fail-link/KPXResults.xml");
  WriteAll(collection + "/fail-link/KPXResults.xml", record + "\r\n");
  run = report();
  EXPECT_TRUE(Contains(run.err, "2 folders and archives read anew")) << run.err;
  EXPECT_EQ(Count(*ParseReport(run).Find("totals"), "terminals"), 3);

  fs::remove_all(collection + "/silent-tolvane");
  run = report();
  EXPECT_EQ(Count(*ParseReport(run).Find("totals"), "terminals"), 2) << "a terminal removed is no longer reported";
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

  const std::string page = scratch.path() + "/report.html";
  const ChildResult run = RunTool("fwreport", {"--json", "--html", page, "--db", scratch.db(), collection});
  ASSERT_EQ(run.status, 0) << run;
  const JsonValue report = ParseReport(run);
  std::map<std::string, std::pair<std::string, std::string>> rows;  // source: outcome, reason
  for (const JsonValue& row : report.Find("terminals")->items) {
    rows[Field(row, "source")] = {Field(row, "outcome"), Field(row, "reason")};
  }
  EXPECT_EQ(rows[collection + "/fail-link"], std::make_pair(std::string("deferred"), std::string("low battery")));
  EXPECT_EQ(rows[collection + "/fail-board"], std::make_pair(std::string("unfinished"), std::string("power lost")));
  const std::string html = ReadAll(page);
  EXPECT_TRUE(Contains(html, "<svg id=\"chart-battery\"")) << html;
  EXPECT_TRUE(Contains(html, "\"by_battery\":{\"10-19 %\":1}")) << html;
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

  // The page draws: a screenshot holds more than a blank page's few colours.
  const std::string shot = scratch.path() + "/page.png";
  ASSERT_EQ(RunChromium(scratch, page, "--window-size=1280,900 --screenshot='" + shot + "'", &dom, &log), 0) << log;
  EXPECT_GT(fs::file_size(shot), 20000u) << log;
}
