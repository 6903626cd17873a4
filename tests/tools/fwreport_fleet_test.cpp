// fwreport's fleet view over collections written here as flashwright writes
// a terminal's files (the results record, the history with the image's
// SHA-256 of each run): the inventory, the target, the images and their
// gate, the remedies, the window, and the page with and without its script.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "history.h"
#include "json.h"
#include "manifest.h"
#include "report_fleet.h"
#include "report_output.h"
#include "report_readers.h"
#include "test_support.h"

namespace fs = std::filesystem;
using childproc::ChildResult;
using childproc::RunTool;
using testsupport::ReadHostFile;
using testsupport::WriteHostFile;

namespace {

// Tests fwreport, run as a child process, against terminal folders built on disk the way
// flashwright leaves them: a results record from each terminal's last run and one history line per
// run, each line carrying its image's SHA-256. A Fleet owns a temporary directory, writes
// terminals into its collection, and runs the tool with a database beside that collection. Parse,
// Member and RowOf read the JSON output and give an empty value for anything absent, so lookups
// can chain without checks. The page tests load the written HTML in a headless browser and read
// back its DOM or a PDF. kImageA and kImageB are 64 characters long, the length of a hex SHA-256.
const std::string kImageA(64, 'a'), kImageB(64, 'b');

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One flash of a terminal, turned into both a history line and, for the last run, the results
// record.
struct Run {
  std::string time;  // "2026-12-0NT10:00:00Z"
  HistoryResult result;
  // The image's hash as the history records it; runs of one hash make up one image in the report.
  std::string image;
  std::string reason;  // the closing line of a failed run
};

// A collection of terminals' "My Documents" folders, one per terminal.
class Fleet {
 public:
  // Each Fleet gets its own directory, so tests never share a collection or a database.
  Fleet() {
    char pattern[] = "/tmp/fwreport-fleet-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern and returns it; it is copied into path_ before
    // pattern goes out of scope.
    path_ = mkdtemp(pattern);
    fs::create_directories(collection());
  }
  ~Fleet() {
    // The error_code overload of remove_all reports failure instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string collection() const { return path_ + "/collection"; }
  // file("") gives the directory with a trailing slash, which the page tests pass to Chromium as
  // its working directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // A terminal's record of its last run and its history of every run.
  void Terminal(const std::string& serial, const std::string& hw_cfg, const std::vector<Run>& runs,
                const std::string& version_after = "SIM FW 2.00", const std::string& before = "SIM FW 1.00") {
    const std::string folder = collection() + "/" + serial;
    fs::create_directories(folder);
    // The results record reflects only the last run; runs must not be empty, because back() on an
    // empty vector is undefined.
    const Run& last = runs.back();
    const bool ok = last.result == HistoryResult::kOk;
    std::string record = "<KPX_Results>\r\n\t<Hw_Cfg>" + hw_cfg + "</Hw_Cfg>\r\n\t<Serial_Num>" + serial +
                         "</Serial_Num>\r\n\t<Flash_Ver>SIMDRV 1.00</Flash_Ver>\r\n";
    // A successful last run writes the firmware it read back, and a failed one writes its reason
    // as ErrStr instead. The report reads outcomes from these two tags.
    record +=
        ok ? "\t<Firmware_Ver>" + version_after + "</Firmware_Ver>\r\n" : "\t<ErrStr>" + last.reason + "</ErrStr>\r\n";
    WriteHostFile(folder + "/KPXResults.xml", record + "</KPX_Results>\r\n");
    std::string history;
    for (const Run& run : runs) {
      HistoryRecord r;
      r.time = run.time;
      r.program = "flashwright";
      // The adapter name follows the hardware configuration's prefix; the family test checks that
      // the adapter shows up in its own column.
      r.terminal = {serial, hw_cfg, hw_cfg.rfind("TAVO", 0) == 0 ? "Ferrix" : "TM7"};
      r.engine.name = "QA71";
      r.engine.firmware_before = before;
      // Only successful runs carry a firmware_after. A failed run leaves just firmware_before, and
      // the target test reads that as the version the terminal still runs.
      if (run.result == HistoryResult::kOk) r.engine.firmware_after = version_after;
      r.files.push_back({"image", "\\My Documents\\QA71.bin", 1024, run.image});
      r.result = run.result;
      r.reason = run.reason;
      // One formatted line per run, in the order given, each ending with a newline.
      history += FormatHistoryLine(r) + "\n";
    }
    WriteHostFile(folder + "/" + kHistoryFileName, history);
  }

  // n terminals "<prefix>-<i>" that ran `image` once on the day, the first
  // `failed` of them failing with a missing file.
  void Wave(const std::string& prefix, const std::string& image, const std::string& day, int n, int failed) {
    for (int i = 0; i < n; ++i) {
      // The first `failed` indices fail, so with n 3 and failed 1, terminal -0 fails and -1 and -2
      // are upgraded.
      const bool fail = i < failed;
      Terminal(prefix + "-" + std::to_string(i), "TM7-QA71",
               {{day + "T10:00:00Z", fail ? HistoryResult::kFailed : HistoryResult::kOk, image,
                 fail ? "\\My Documents\\QA71.bin not found" : ""}});
    }
  }

  ChildResult Report(std::vector<std::string> args) const {
    // The database and the collection always come last, after the caller's options; the database
    // sits beside the collection, so it is never read as a terminal.
    args.insert(args.end(), {"--db", path_ + "/report.db", collection()});
    return RunTool("fwreport", args);
  }

 private:
  // The temporary directory that holds the collection, the database and any files a test writes.
  std::string path_;
};

JsonValue Parse(const ChildResult& run) {
  JsonValue value;
  std::string error;
  // EXPECT rather than ASSERT lets the test go on with an empty value, while the failure prints
  // the parse error and the whole run.
  EXPECT_TRUE(ParseJson(run.out, &value, &error)) << error << "\n" << run;
  return value;
}

const JsonValue& Member(const JsonValue& object, const std::string& key) {
  // A static empty value stands in for a missing key. Chained Member calls on absent objects then
  // yield empty strings, zero integers and no items, instead of crashing.
  static const JsonValue none;
  const JsonValue* value = object.Find(key);
  return value != nullptr ? *value : none;
}

// The report's row of a serial number.
const JsonValue& RowOf(const JsonValue& report, const std::string& serial) {
  // A serial missing from the report gets the empty value, so its fields compare as empty or zero.
  static const JsonValue none;
  for (const JsonValue& row : Member(report, "terminals").items) {
    if (Member(row, "serial").string == serial) return row;
  }
  return none;
}

}  // namespace

// Seven serials are listed. N-0, N-1, N-2 and S-0 reported, and N-0 failed, so 3 are upgraded.
// N-9, S-8 and S-7 appear as rows with the outcome "not reported". The quoted "south, far" field
// checks that a comma inside quotes stays part of the group name.
TEST(FwreportFleet, AnInventoryGivesTheTerminalsNotReportedAndTheShareDonePerGroup) {
  Fleet fleet;
  fleet.Wave("N", kImageA, "2026-12-01", 3, 1);
  fleet.Terminal("S-0", "TM7-QA71", {{"2026-12-01T11:00:00Z", HistoryResult::kOk, kImageA, ""}});
  WriteHostFile(fleet.file("inventory.csv"),
                "Site,Serial Number\r\nnorth,N-0\r\nnorth,N-1\r\nnorth,N-2\r\nnorth,N-9\r\nsouth,S-0\r\nsouth,S-8\r\n"
                "\"south, far\",S-7\r\n");
  const ChildResult run = fleet.Report({"--json", "--inventory", fleet.file("inventory.csv")});
  ASSERT_EQ(run.status, 0) << run;
  const JsonValue report = Parse(run);
  for (const char* missing : {"N-9", "S-8", "S-7"}) {
    EXPECT_EQ(Member(RowOf(report, missing), "outcome").string, "not reported") << missing;
  }
  EXPECT_EQ(Member(RowOf(report, "S-7"), "group").string, "south, far");
  // Only the four terminals found in the collection count, not the three listed ones that never
  // reported.
  EXPECT_EQ(Member(Member(report, "totals"), "terminals").integer, 4) << "the missing ones are no terminals read";
  const JsonValue& groups = Member(Member(Member(report, "fleet"), "inventory"), "groups");
  ASSERT_EQ(groups.items.size(), 4u) << run.out;
  struct Expected {
    const char* group;
    int64_t listed, reported, upgraded;
  } expected[] = {{"", 7, 4, 3}, {"north", 4, 3, 2}, {"south", 2, 1, 1}, {"south, far", 1, 0, 0}};
  for (size_t i = 0; i < 4; ++i) {
    const JsonValue& g = groups.items[i];
    EXPECT_EQ(Member(g, "group").string, expected[i].group);
    EXPECT_EQ(Member(g, "listed").integer, expected[i].listed) << expected[i].group;
    EXPECT_EQ(Member(g, "reported").integer, expected[i].reported) << expected[i].group;
    EXPECT_EQ(Member(g, "upgraded").integer, expected[i].upgraded) << expected[i].group;
  }
  // The same in the table, in words.
  const ChildResult table = fleet.Report({"--inventory", fleet.file("inventory.csv")});
  // The empty group prints as "all": 7 - 4 gives 3 not reported, and 3 upgraded of 7 listed is
  // 42.9 %.
  EXPECT_TRUE(
      Contains(table.out, "all                  7 listed, 4 reported, 3 not reported, 3 upgraded (42.9 % done)"))
      << table.out;

  // One serial number a line needs no heading.
  WriteHostFile(fleet.file("serials.txt"), "N-0\nN-1\n\nX-5\n");
  // N-0 is a serial, not a heading, and the blank line is skipped, so three serials are listed.
  const JsonValue plain = Parse(fleet.Report({"--json", "--inventory", fleet.file("serials.txt")}));
  EXPECT_EQ(Member(RowOf(plain, "X-5"), "outcome").string, "not reported");
  // N-2 and S-0 are in the collection but not in this list, which makes 2.
  EXPECT_EQ(Member(Member(Member(plain, "fleet"), "inventory"), "not_listed").integer, 2);
}

// Each case must exit with status 64 and give its message on stderr. The database file must not
// exist afterwards, which shows the tool stopped before reading the collection.
TEST(FwreportFleet, ABadInventoryOrOptionIsRefusedBeforeAnythingIsRead) {
  Fleet fleet;
  fleet.Wave("N", kImageA, "2026-12-01", 1, 0);
  WriteHostFile(fleet.file("twice.csv"), "serial\nN-0\nN-0\n");
  WriteHostFile(fleet.file("noserial.csv"), "site,name\nnorth,N-0\n");
  WriteHostFile(fleet.file("empty.csv"), "\n\n");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--inventory", fleet.file("twice.csv")}, "line 3: serial number N-0 is listed twice"},
      {{"--inventory", fleet.file("noserial.csv")}, "line 1: no column is named serial"},
      {{"--inventory", fleet.file("empty.csv")}, "holds no serial number"},
      {{"--inventory", fleet.file("absent.csv")}, "absent.csv cannot be read"},
      {{"--since", "2026-13-01"}, "--since 2026-13-01 is no date"},
      {{"--until", "2026-02-31"}, "--until 2026-02-31 is no date"},
      {{"--since", "2026-12-02", "--until", "2026-12-01"}, "--until is before --since"},
      {{"--max-failure-rate", "1.5"}, "is no rate from 0 to 1"},
      {{"--max-failure-rate", "5%", "--min-reports", "0"}, "--min-reports 0 is no count"},
      {{"--min-reports", "3"}, "--min-reports goes with --max-failure-rate"},
  };
  for (const auto& c : cases) {
    const ChildResult run = fleet.Report(c.args);
    // c.args.front() names the option of a failing case in its message.
    EXPECT_EQ(run.status, 64) << c.args.front() << "\n" << run;
    EXPECT_TRUE(Contains(run.err, c.says)) << run;
  }
  EXPECT_FALSE(fs::exists(fleet.file("report.db"))) << "nothing was read or written";
}

// ON-0 and ON-1 read back the target. OLD-0 succeeded but reads back SIM FW 1.50. FAIL-0 failed,
// so its version is the firmware_before of SIM FW 1.00. NONE-0 failed with an empty before
// version, so nothing is known of it.
TEST(FwreportFleet, ATargetTellsWhoIsOnItBehindItOrUnknown) {
  Fleet fleet;
  fleet.Wave("ON", kImageA, "2026-12-01", 2, 0);
  // The fourth argument is version_after, so this terminal succeeded on an older firmware.
  fleet.Terminal("OLD-0", "TM7-QA71", {{"2026-12-01T10:00:00Z", HistoryResult::kOk, kImageA, ""}}, "SIM FW 1.50");
  fleet.Terminal("FAIL-0", "TM7-QA71",
                 {{"2026-12-01T10:00:00Z", HistoryResult::kFailed, kImageA, "\\My Documents\\QA71.bin not found"}});
  // Both version_after and before are empty, so the history holds no version at all for this
  // terminal.
  fleet.Terminal("NONE-0", "TM7-QA71",
                 {{"2026-12-01T10:00:00Z", HistoryResult::kFailed, kImageA, "\\My Documents\\QA71.bin not found"}}, "",
                 "");
  const JsonValue report = Parse(fleet.Report({"--json", "--target", "SIM FW 2.00"}));
  const struct {
    const char* serial;
    const char* target;
  } rows[] = {
      {"ON-0", "on target"}, {"ON-1", "on target"}, {"OLD-0", "behind"}, {"FAIL-0", "behind"}, {"NONE-0", "unknown"}};
  for (const auto& r : rows) EXPECT_EQ(Member(RowOf(report, r.serial), "target").string, r.target) << r.serial;
  const JsonValue& target = Member(Member(report, "fleet"), "target");
  // The behind count is FAIL-0 and OLD-0; NONE-0 is counted apart, as unknown.
  EXPECT_EQ(Member(Member(target, "counts"), "behind").integer, 2);
  ASSERT_EQ(Member(target, "behind").items.size(), 2u);
  // The test expects FAIL-0 before OLD-0 in the behind list.
  EXPECT_EQ(Member(Member(target, "behind").items[0], "serial").string, "FAIL-0");
  EXPECT_EQ(Member(Member(target, "behind").items[0], "version").string, "SIM FW 1.00") << "the version it still runs";
  EXPECT_EQ(Member(Member(target, "behind").items[1], "version").string, "SIM FW 1.50");
}

// The package's manifest can name the target: its version, the same as
// --target gives; a manifest that cannot give one is refused before
// anything is read.
TEST(FwreportFleet, ThePackagesManifestNamesTheTarget) {
  Fleet fleet;
  fleet.Wave("ON", kImageA, "2026-12-01", 2, 0);
  fleet.Terminal("OLD-0", "TM7-QA71", {{"2026-12-01T10:00:00Z", HistoryResult::kOk, kImageA, ""}}, "SIM FW 1.50");
  manifest::Manifest m;
  m.files.push_back({"image", "QA71.bin", 1024, kImageA});
  // The manifest carries the same image hash as the waves; only its version matters to the target.
  m.boards.push_back({2560, 1024});
  m.version = "SIM FW 2.00";
  WriteHostFile(fleet.file("m.json"), manifest::FormatManifest(m));
  // The same manifest with its version blanked out must be refused.
  m.version = "";
  WriteHostFile(fleet.file("no-version.json"), manifest::FormatManifest(m));
  WriteHostFile(fleet.file("noise.json"), "not a manifest");
  // A run by --target alone, whose output the manifest run must match.
  const ChildResult by_version = fleet.Report({"--json", "--target", "SIM FW 2.00"});
  const ChildResult by_manifest = fleet.Report({"--json", "--target-manifest", fleet.file("m.json")});
  ASSERT_EQ(by_manifest.status, 0) << by_manifest;
  const JsonValue report = Parse(by_manifest);
  EXPECT_EQ(Member(RowOf(report, "ON-0"), "target").string, "on target");
  EXPECT_EQ(Member(RowOf(report, "OLD-0"), "target").string, "behind");
  EXPECT_EQ(Member(Member(Member(report, "fleet"), "target"), "version").string, "SIM FW 2.00");
  // The rows and totals as --target gives them (the fleet's part holds the report's time).
  const auto rows = [](const std::string& out) { return out.substr(0, out.find("\"fleet\":")); };
  // Only the text before "fleet": is compared, because the fleet part holds the report's time,
  // which differs between the two runs.
  EXPECT_EQ(rows(by_manifest.out), rows(by_version.out));
  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"--target-manifest", fleet.file("no-version.json")}, "names no firmware version"},
      {{"--target-manifest", fleet.file("noise.json")}, "noise.json"},
      {{"--target-manifest", fleet.file("missing.json")}, "missing.json"},
      {{"--target", "SIM FW 2.00", "--target-manifest", fleet.file("m.json")}, "cannot be given together"},
  };
  for (const auto& c : refused) {
    const ChildResult run = fleet.Report(c.args);
    // Each refusal exits 64 and names its cause, or the file it could not use.
    EXPECT_EQ(run.status, 64) << c.says << "\n" << run;
    EXPECT_TRUE(Contains(run.err, c.says)) << run;
  }
}

// Image A: 20 terminals, 2 failed (10 %), the older wave. Image B, the
// newest: 10 terminals, `failed_b` of them failed.
class FwreportGate : public testing::Test {
 protected:
  // Wave A always has 20 terminals with 2 failed; only wave B varies, and it runs two days later,
  // so B is the newest image.
  void Waves(int failed_b, int terminals_b = 10) {
    fleet.Wave("A", kImageA, "2026-12-01", 20, 2);
    fleet.Wave("B", kImageB, "2026-12-03", terminals_b, failed_b);
  }
  Fleet fleet;
};

// With 3 of B's 10 terminals failed, B succeeds on 7 of 10, while A succeeds on 18 of 20, a rate
// of 0.9.
TEST_F(FwreportGate, EachImageGetsItsRateWithAWilsonInterval) {
  Waves(3);
  const JsonValue report = Parse(fleet.Report({"--json"}));
  const JsonValue& fleet_json = Member(report, "fleet");
  EXPECT_EQ(Member(fleet_json, "newest_image").string, kImageB);
  const JsonValue& images = Member(fleet_json, "by_image");
  ASSERT_EQ(images.items.size(), 2u);
  // The newest first: B, then A.
  const JsonValue& b = images.items[0];
  // by_image lists B first, because it is the newest image.
  EXPECT_EQ(Member(b, "image").string, kImageB);
  EXPECT_EQ(Member(b, "version").string, "SIM FW 2.00") << "what its terminals read back";
  EXPECT_EQ(Member(b, "failed").integer, 3);
  const JsonValue& a = images.items[1];
  EXPECT_EQ(Member(a, "image").string, kImageA);
  EXPECT_EQ(Member(a, "terminals").integer, 20);
  EXPECT_EQ(Member(a, "failed").integer, 2);
  // 18 upgraded of 20 terminals gives 0.9 exactly.
  EXPECT_DOUBLE_EQ(Member(a, "success_rate").number, 0.9);
  // The reason text "…QA71.bin not found" is counted under the reason name "missing file".
  EXPECT_EQ(Member(Member(a, "reasons"), "missing file").integer, 2);
  // 7 of 10: Wilson 95 % from 0.3968 to 0.8922.
  EXPECT_NEAR(Member(b, "interval").items[0].number, 0.3968, 1e-4);
  EXPECT_NEAR(Member(b, "interval").items[1].number, 0.8922, 1e-4);
  // Every terminal ran once: attempts 1, first and last the run's time.
  const JsonValue& row = RowOf(report, "B-0");
  EXPECT_EQ(Member(row, "image").string, kImageB);
  EXPECT_EQ(Member(row, "attempts").integer, 1);
  EXPECT_EQ(Member(row, "first_run").string, "2026-12-03T10:00:00Z");
}

// The gate judges only the newest image, B. The limit is inclusive: 2 of 10 at 20 % passes a limit
// of 0.2, and "20%" is read the same as 0.2. Below --min-reports the gate is not decided and exits
// 0; when it closes, the tool exits 3.
TEST_F(FwreportGate, ClosesAboveTheRateOnlyWithEnoughReports) {
  const struct {
    int failed_b, terminals_b;
    const char* rate;
    const char* min_reports;
    int status;
    const char* says;
  } cases[] = {
      {1, 10, "0.2", "10", 0, "gate open: image bbbbbbbbbbbb failed on 1 of 10 terminals (10.0 %), within"},
      {2, 10, "20%", "10", 0, "gate open: image bbbbbbbbbbbb failed on 2 of 10 terminals (20.0 %), within"},
      {3, 10, "0.2", "10", 3,
       "gate closed: image bbbbbbbbbbbb failed on 3 of 10 terminals (30.0 %), above the limit of 20.0 %"},
      {3, 10, "0.2", "11", 0, "gate not decided: image bbbbbbbbbbbb has 10 reports, fewer than --min-reports 11"},
      {0, 10, "0", "1", 0, "gate open"},
      {1, 10, "0", "1", 3, "gate closed"},
  };
  for (const auto& c : cases) {
    // A fresh Fleet gives each case its own collection and database, so no case sees the terminals
    // or runs of another.
    Fleet fresh;
    fresh.Wave("A", kImageA, "2026-12-01", 20, 2);
    fresh.Wave("B", kImageB, "2026-12-03", c.terminals_b, c.failed_b);
    const ChildResult run = fresh.Report({"--max-failure-rate", c.rate, "--min-reports", c.min_reports});
    EXPECT_EQ(run.status, c.status) << c.failed_b << " " << c.rate << " " << c.min_reports << "\n" << run;
    EXPECT_TRUE(Contains(run.err, c.says)) << run.err;
    // stderr must hold exactly two lines, one of them the gate line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << "one line for the gate\n" << run.err;
  }
}

// The truncated record under cut cannot be read. With the gate closed at 0.2 the status is 3. With
// it open at 0.3 (30 % is within) the unread input gives status 1, so a closed gate takes
// precedence.
TEST_F(FwreportGate, AClosedGateComesBeforeInputThatCouldNotBeRead) {
  Waves(3);
  fs::create_directories(fleet.collection() + "/cut");
  WriteHostFile(fleet.collection() + "/cut/KPXResults.xml", "<KPX_Results>\r\n\t<Serial_Num>CUT-1");
  const ChildResult closed = fleet.Report({"--max-failure-rate", "0.2"});
  EXPECT_EQ(closed.status, 3) << closed;
  const ChildResult open = fleet.Report({"--max-failure-rate", "0.3"});
  EXPECT_EQ(open.status, 1) << "the gate open, what was not read tells\n" << open;
}

TEST_F(FwreportGate, SinceAndUntilKeepTheRunsAndTerminalsOfTheWindow) {
  Waves(3);
  // R-0 retries across all three days: failed, then interrupted, then upgraded on image B.
  fleet.Terminal("R-0", "TM7-QA71",
                 {{"2026-12-01T08:00:00Z", HistoryResult::kFailed, kImageA, "\\My Documents\\QA71.bin not found"},
                  {"2026-12-02T08:00:00Z", HistoryResult::kInterrupted, kImageA, "the upgrade was interrupted"},
                  {"2026-12-03T08:00:00Z", HistoryResult::kOk, kImageB, ""}});
  const JsonValue all = Parse(fleet.Report({"--json"}));
  const JsonValue& retried = RowOf(all, "R-0");
  // Attempts count every run in the history, and first and last run are the earliest and latest
  // times.
  EXPECT_EQ(Member(retried, "attempts").integer, 3);
  EXPECT_EQ(Member(retried, "first_run").string, "2026-12-01T08:00:00Z");
  EXPECT_EQ(Member(retried, "last_run").string, "2026-12-03T08:00:00Z");
  const JsonValue& days = Member(Member(all, "fleet"), "runs_per_day");
  ASSERT_EQ(days.items.size(), 3u);
  EXPECT_EQ(Member(days.items[0], "day").string, "2026-12-01");
  // The first day has wave A's 18 successes, plus 3 failures: A's 2 and R-0's first run.
  EXPECT_EQ(Member(days.items[0], "ok").integer, 18);
  EXPECT_EQ(Member(days.items[0], "failed").integer, 3);
  EXPECT_EQ(Member(days.items[1], "interrupted").integer, 1);
  // The third day has wave B's 7 successes plus R-0's final one, which makes 8.
  EXPECT_EQ(Member(days.items[2], "ok").integer, 8);

  // The window keeps the runs dated from the first through the last given day. Wave B's runs on
  // the last day are kept, so --until includes its whole day.
  const JsonValue window = Parse(fleet.Report({"--json", "--since", "2026-12-02", "--until", "2026-12-03"}));
  // Wave A ran only before the window, so its 20 terminals drop out; B's 10 and R-0 remain.
  EXPECT_EQ(Member(Member(window, "totals"), "terminals").integer, 11) << "wave B and R-0";
  // R-0's first run lies before the window, so only two of its attempts count.
  EXPECT_EQ(Member(RowOf(window, "R-0"), "attempts").integer, 2);
  EXPECT_EQ(Member(Member(window, "fleet"), "runs_per_day").items.size(), 2u);
}

TEST(FwreportFleet, EveryReasonHasARemedyOfItsOwnInEveryOutput) {
  // No reason name may fall back on the general remedy.
  for (const std::string& reason : fwreport::ReasonNames()) {
    EXPECT_NE(fwreport::Remedy(reason), fwreport::kGeneralRemedy) << reason;
  }
  Fleet fleet;
  // M-0 fails with a missing file and M-1 is upgraded.
  fleet.Wave("M", kImageA, "2026-12-01", 2, 1);
  const std::string missing = fwreport::Remedy("missing file");
  const JsonValue report = Parse(fleet.Report({"--json"}));
  EXPECT_EQ(Member(RowOf(report, "M-0"), "remedy").string, missing);
  EXPECT_EQ(Member(RowOf(report, "M-1"), "remedy").string, "") << "an upgraded terminal needs none";
  EXPECT_EQ(Member(Member(Member(report, "fleet"), "remedies"), "missing file").string, missing);
  // The plain table lists each reason with its count and remedy.
  EXPECT_TRUE(Contains(fleet.Report({}).out, "missing file (1): " + missing));
  const ChildResult page = fleet.Report({"--html", fleet.file("page.html")});
  // In the page the remedy goes through fwreport::Html before it is compared, as the page escapes
  // it.
  EXPECT_TRUE(
      Contains(ReadHostFile(fleet.file("page.html")), "<td class=\"remedy\">" + fwreport::Html(missing) + "</td>"));
}

TEST(FwreportFleet, TheFamilyComesFromTheModelAndTheAdapterIsShownApart) {
  // The family is taken from the model part of the hardware configuration; an unrecognised model
  // such as ZX9 gives an empty family.
  EXPECT_EQ(fwreport::ModelFamily("TAVO2-QA71"), "Tavo");
  EXPECT_EQ(fwreport::ModelFamily("TM40-QA71-CE"), "TM40");
  EXPECT_EQ(fwreport::ModelFamily("ZX9"), "");
  // FWREPORT_COLLECTION_DIR holds ready-made terminal folders, used here instead of ones written
  // by Fleet.
  const std::string collection = FWREPORT_COLLECTION_DIR;
  char pattern[] = "/tmp/fwreport-family-XXXXXX";
  const std::string scratch = mkdtemp(pattern);
  const ChildResult run = RunTool("fwreport", {"--json", "--db", scratch + "/r.db", collection + "/silent-tavo"});
  // The scratch database is removed right after the run; the checks use only the captured output.
  fs::remove_all(scratch);
  const JsonValue report = Parse(run);
  ASSERT_EQ(Member(report, "terminals").items.size(), 1u) << run;
  const JsonValue& row = Member(report, "terminals").items[0];
  EXPECT_EQ(Member(row, "family").string, "Tavo");
  EXPECT_EQ(Member(row, "adapter").string, "Ferrix");
}

// A scanner left unusable is a failure of its image, configuration and
// family, and whatever its reason, what to do is another flash or a depot.
TEST(FwreportFleet, AnUnusableScannerIsAFailureThatNeedsADepot) {
  const std::string collection = FWREPORT_COLLECTION_DIR;
  char pattern[] = "/tmp/fwreport-unusable-XXXXXX";
  const std::string scratch = mkdtemp(pattern);
  // Both fixture folders go into one report, and the row checked is SN-20006.
  const std::vector<std::string> paths = {collection + "/fail-erase", collection + "/silent-tm40-ce"};
  std::vector<std::string> json_args = {"--json", "--db", scratch + "/r.db"}, table_args = {"--db", scratch + "/r.db"};
  json_args.insert(json_args.end(), paths.begin(), paths.end());
  table_args.insert(table_args.end(), paths.begin(), paths.end());
  // The same inputs are run once for JSON and once for the table, against a shared database.
  const ChildResult json = RunTool("fwreport", json_args);
  const ChildResult table = RunTool("fwreport", table_args);
  fs::remove_all(scratch);
  const JsonValue report = Parse(json);
  const JsonValue& row = RowOf(report, "SN-20006");
  EXPECT_EQ(Member(row, "outcome").string, "scanner unusable");
  EXPECT_EQ(Member(row, "reason").string, "erase failure");
  // An unusable scanner's remedy is kUnusableRemedy, whatever its reason, here an erase failure.
  EXPECT_EQ(Member(row, "remedy").string, fwreport::kUnusableRemedy);
  EXPECT_EQ(Member(Member(Member(report, "fleet"), "remedies"), "scanner unusable").string,
            fwreport::kUnusableRemedy);
  const JsonValue& families = Member(Member(report, "fleet"), "by_family");
  ASSERT_EQ(families.items.size(), 1u) << json;
  // The one family in by_family counts that failure.
  EXPECT_EQ(Member(families.items[0], "failed").number, 1) << json;
  EXPECT_TRUE(Contains(table.out, std::string("scanner unusable (1): ") + fwreport::kUnusableRemedy)) << table;
}

namespace {

// Chromium headless, as CI runs it, on a page: its DOM once loaded (a PDF
// with "--print-to-pdf=FILE" among the flags).
int Chromium(const std::string& dir, const std::string& page, const std::string& flags, std::string* dom) {
  // Chromium's stdout is written to this file and returned as the DOM; stderr goes to
  // chromium.err, in the same directory.
  const std::string out = dir + "/dom.html";
  // timeout stops a hung browser after 120 seconds, with a non-zero status. A profile under dir
  // keeps each run apart from any other profile, and flags are inserted unquoted, so callers quote
  // their own paths.
  const std::string command = "timeout 120 '" + std::string(FLASHWRIGHT_CHROMIUM) +
                              "' --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                              " --disable-background-networking --disable-component-update --disable-sync"
                              " --user-data-dir='" +
                              dir + "/profile' " + flags + " 'file://" + page + "' > '" + out + "' 2> '" + dir +
                              "/chromium.err'";
  // std::system gives a wait status, which is decoded below.
  const int status = std::system(command.c_str());
  *dom = ReadHostFile(out);
  // A normal exit returns the browser's exit code; a death by signal returns -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The page as a viewer that runs no script shows it: the same page, its
// policy forbidding every script (the browser then runs none of it).
std::string WithoutScripts(const std::string& page) {
  std::string html = ReadHostFile(page);
  const std::string allowed = "script-src 'unsafe-inline'";
  const size_t at = html.find(allowed);
  // Only the first such policy text is replaced. If it is absent, the copy is the same as the
  // page.
  if (at != std::string::npos) html.replace(at, allowed.size(), "script-src 'none'");
  // The copy sits next to the page, so any relative references in it still resolve.
  const std::string copy = page + ".noscript.html";
  WriteHostFile(copy, html);
  return copy;
}

// The data-value of a chart's bar of a label.
int64_t Bar(const std::string& dom, const std::string& chart, const std::string& label) {
  // The search for the bar stays inside the chart's own svg element.
  const size_t start = dom.find("<svg id=\"" + chart + "\"");
  const size_t end = dom.find("</svg>", start);
  const size_t at = dom.find("data-label=\"" + label + "\" data-value=\"", start);
  // -1 means the chart is missing, or the label is missing or lies past the chart's closing tag.
  if (start == std::string::npos || at == std::string::npos || at > end) return -1;
  // 12 is the length of data-value=", so value points at the first digit; the number runs to the
  // next quote.
  const size_t value = dom.find("data-value=\"", at) + 12;
  return std::stoll(dom.substr(value, dom.find('"', value) - value));
}

}  // namespace

// Six wave terminals, 2 of them failed, plus OLD-0 upgraded to 1.50 give 7 terminals with 5
// upgraded (71.4 %) and 2 failed (28.6 %). The same summary and chart values must appear both with
// and without the script.
TEST(FwreportFleetPage, ShowsItsSummaryAndChartsWithoutItsScriptAndFiltersWithIt) {
  ASSERT_FALSE(std::string(FLASHWRIGHT_CHROMIUM).empty()) << "Chromium is needed: run scripts/install-deps.sh";
  Fleet fleet;
  fleet.Wave("A", kImageA, "2026-12-01", 6, 2);
  fleet.Terminal("OLD-0", "TM7-QA71", {{"2026-12-02T10:00:00Z", HistoryResult::kOk, kImageA, ""}}, "SIM FW 1.50");
  const std::string page = fleet.file("page.html");
  const JsonValue report = Parse(fleet.Report({"--json", "--target", "SIM FW 2.00", "--html", page}));
  const JsonValue& totals = Member(report, "totals");
  const JsonValue& target = Member(Member(Member(report, "fleet"), "target"), "counts");

  for (const bool script : {false, true}) {
    SCOPED_TRACE(script ? "with its script" : "without its script");
    std::string dom;
    // With the script off, the copy that forbids every script is loaded instead of the page.
    ASSERT_EQ(Chromium(fleet.file(""), script ? page : WithoutScripts(page), "--dump-dom", &dom), 0);
    // data-ready="yes" must appear exactly when the script ran.
    EXPECT_EQ(Contains(dom, "data-ready=\"yes\""), script);
    EXPECT_TRUE(Contains(dom, "7 terminals (collected 7 times); upgraded 5 (71.4 %), failed 2 (28.6 %)")) << dom;
    // Only the leading digits of the date are checked, since the report's date changes from run to
    // run.
    EXPECT_TRUE(Contains(dom, "Report of 20")) << "the report's date";
    for (const auto& [key, value] : Member(totals, "by_outcome").members) {
      EXPECT_EQ(Bar(dom, "chart-outcome", key), value.integer) << key;
    }
    EXPECT_EQ(Bar(dom, "chart-target", "on target"), Member(target, "on target").integer);
    EXPECT_EQ(Bar(dom, "chart-target", "behind"), Member(target, "behind").integer);
    // The first day's ok column counts wave A's 4 successes; OLD-0 ran on the next day.
    EXPECT_EQ(Bar(dom, "chart-days", "ok"), 4) << "the first day's column";
    EXPECT_TRUE(Contains(dom, "<td class=\"detail\">\\My Documents\\QA71.bin not found</td>"))
        << "the detail is a column";
    // Without the script, the filters stay hidden.
    EXPECT_EQ(Contains(dom, "id=\"filters\" hidden"), !script) << "the filters show only when they work";
  }
  // The outcome filter of a link hides the other rows.
  std::string dom;
  // The fragment sets the outcome filter when the page loads.
  ASSERT_EQ(Chromium(fleet.file(""), page + "#outcome=failed", "--dump-dom", &dom), 0);
  EXPECT_TRUE(Contains(dom, "2 of 7 shown")) << dom.substr(dom.find("<div class=\"filters\""), 600);
  int rows = 0;
  // Each row starts with <tr><td>, and p moves one past each match, so every row is counted once.
  for (size_t p = 0; (p = dom.find("<tr><td>", p)) != std::string::npos; ++p) ++rows;
  EXPECT_EQ(rows, 2);

  // Printed, the page is A4 across (its columns wrap rather than run off).
  const std::string pdf = fleet.file("page.pdf");
  ASSERT_EQ(Chromium(fleet.file(""), page, "--no-pdf-header-footer --print-to-pdf='" + pdf + "'", &dom), 0);
  // 841.9 points is the 297 mm long side of A4, so the first MediaBox entry shows landscape.
  EXPECT_TRUE(Contains(ReadHostFile(pdf), "/MediaBox [0 0 841.9")) << "A4 landscape";
}

// 1003 terminals exceed the 1000 rows the page writes into its table. The script pages, sorts and
// filters over every terminal, taken from the data the page carries.
TEST(FwreportFleetPage, AFleetOfMoreThanAPageShowsTheFirstAndItsScriptPagesThroughEveryRow) {
  ASSERT_FALSE(std::string(FLASHWRIGHT_CHROMIUM).empty()) << "Chromium is needed: run scripts/install-deps.sh";
  Fleet fleet;
  fleet.Wave("P", kImageA, "2026-12-01", 1003, 2);
  const std::string page = fleet.file("page.html");
  ASSERT_EQ(fleet.Report({"--html", page}).status, 0);
  const std::string html = ReadHostFile(page);
  int rows = 0;
  for (size_t p = 0; (p = html.find("<tr><td>P-", p)) != std::string::npos; ++p) ++rows;
  // Only rows whose serial starts with P- are counted, the ones the written table holds.
  EXPECT_EQ(rows, 1000) << "a page of rows in the table as written";
  EXPECT_TRUE(Contains(html, "The first 1000 of 1003 terminals"));
  // Opened, the table as written is the first of the pages the script shows.
  std::string dom;
  ASSERT_EQ(Chromium(fleet.file(""), page, "--dump-dom", &dom), 0);
  // The script counts all 1003 terminals but shows the first page, rows 1 to 1000.
  EXPECT_TRUE(Contains(dom, "1003 of 1003 shown (1 to 1000)"));
  EXPECT_TRUE(Contains(dom, "<span id=\"pager\"><button")) << "the pager shows";
  // P-999 is the last by serial number: only the page's data holds it, and
  // the script sorts every row.
  ASSERT_EQ(Chromium(fleet.file(""), page + "#sort=0-desc", "--dump-dom", &dom), 0);
  // Sorted as text, P-999 is the greatest serial, after P-1002, so it leads a descending sort.
  EXPECT_TRUE(Contains(dom, "<tbody><tr><td>P-999</td>")) << dom.substr(dom.find("<tbody>"), 300);
  EXPECT_TRUE(Contains(dom, "1003 of 1003 shown (1 to 1000)"));
  // A filter on P-999 finds the one row that only the page's data holds.
  ASSERT_EQ(Chromium(fleet.file(""), page + "#filter=P-999", "--dump-dom", &dom), 0);
  EXPECT_TRUE(Contains(dom, "1 of 1003 shown"));
  // The rows the script shows from the page's data are the rows the page
  // writes (a failed one with its detail, an upgraded one, every column).
  ASSERT_EQ(Chromium(fleet.file(""), page + "#sort=0", "--dump-dom", &dom), 0);
  // P-0, P-1 and P-10 come first in text order. P-0 and P-1 failed, P-10 was upgraded, and all
  // three are in the written table, so each can be compared.
  for (const std::string serial : {"P-0", "P-1", "P-10"}) {
    const auto row = [&](const std::string& text) {
      const size_t at = text.find("<tr><td>" + serial + "</td>");
      // The row runs from its opening tag up to but not including </tr>, or is empty when the
      // serial is absent.
      return at == std::string::npos ? std::string() : text.substr(at, text.find("</tr>", at) - at);
    };
    EXPECT_FALSE(row(html).empty()) << serial;
    // The row the script builds must match the written one character for character.
    EXPECT_EQ(row(dom), row(html)) << serial;
  }
}
