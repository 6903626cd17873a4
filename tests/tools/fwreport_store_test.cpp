// The report's store where threads meet: rows read back by a thread of
// their own and handed over in batches (a terminal's rows merged across a
// batch's edge), and a walk of several threads writing through SharedStore
// in batches, which must leave the database a one-thread walk leaves; and a
// report killed while it writes its database.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "collection_walk.h"
#include "report_store.h"

namespace fs = std::filesystem;

namespace fwreport {
namespace {

const std::string kCollection = FWREPORT_COLLECTION_DIR;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/fwreport-store-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The committed collection copied `copies` times into dir/collection, each
// copy a site folder of its own (every kind of unit: folders, archives,
// damaged ones).
fs::path CopiesOfTheCollection(const fs::path& dir, int copies) {
  const fs::path collection = dir / "collection";
  fs::create_directories(collection);
  for (int copy = 0; copy < copies; ++copy) {
    fs::copy(kCollection, collection / ("site-" + std::to_string(copy)), fs::copy_options::recursive);
  }
  return collection;
}

// What a report shows of a row, as one text, to compare whole rows.
std::string Shown(const ReportRow& r) {
  const TerminalRow& t = r.row;
  return t.serial + "|" + t.source + "|" + t.hw_cfg + "|" + t.family + "|" + t.engine + "|" + t.firmware_before +
         "|" + t.firmware_after + "|" + t.flash_ver + "|" + OutcomeName(t.outcome) + "|" + t.reason + "|" +
         t.detail + "|" + std::to_string(t.time) + "|" + t.problem + "|" + t.decided_by + "|" + t.image_sha256 +
         "|" + t.manifest_version + "|x" + std::to_string(r.collected);
}

std::vector<std::string> RowsOf(ReportStore& store) {
  std::vector<std::string> rows;
  std::string error;
  EXPECT_TRUE(store.ForEachRow([&](ReportRow& row) { rows.push_back(Shown(row)); }, &error)) << error;
  return rows;
}

std::vector<std::string> ProblemsOf(ReportStore& store) {
  std::vector<std::string> problems;
  std::string error;
  EXPECT_TRUE(store.ForEachProblem([&](const std::string& unit, const std::string& what) {
    problems.push_back(unit + ": " + what);
  }, &error)) << error;
  return problems;
}

TerminalRow Row(const std::string& serial, int64_t time, const std::string& source) {
  TerminalRow row;
  row.serial = serial;
  row.time = time;
  row.source = source;
  row.outcome = Outcome::kUpgraded;
  row.firmware_after = "FW " + std::to_string(time);
  return row;
}

// Terminals with one to four rows each, in the database and in memory; the
// rows read back give each terminal once, its newest row and its count,
// however the batches of the hand-over cut them (thousands of rows: many
// batches, every one of them used more than once).
TEST(FwreportConcurrency, EveryTerminalsNewestRowComesBackOnceAcrossTheBatches) {
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "a database in memory" : "a database file");
    TempDir dir;
    ReportStore store;
    std::string error;
    ASSERT_TRUE(store.Open(in_memory ? ":memory:" : (dir.path() / "report.db").string(), &error)) << error;
    std::vector<std::string> expected;
    for (int t = 0; t < 9000; ++t) {
      char serial[16];
      std::snprintf(serial, sizeof(serial), "T%05d", t);
      const int rows = 1 + (t * 7) % 4;
      // The newest is the last written for some terminals, the first for others.
      const int newest = (t % 3 == 0) ? 0 : rows - 1;
      for (int i = 0; i < rows; ++i) {
        const std::string unit = "/c/" + std::string(serial) + "-" + std::to_string(i);
        store.BeginUnit(unit, "sig");
        store.AddRow(unit, Row(serial, 1000 + (i == newest ? 100 : i), unit));
      }
      ReportRow shown;
      shown.row = Row(serial, 1100, "/c/" + std::string(serial) + "-" + std::to_string(newest));
      shown.collected = rows;
      expected.push_back(Shown(shown));
    }
    ASSERT_TRUE(store.Finish({"/c"}, &error)) << error;
    EXPECT_EQ(RowsOf(store), expected);
    // Read twice (the page is written after the standard output): the same.
    EXPECT_EQ(RowsOf(store), expected);
  }
}

// A report whose taker stops (it throws) leaves no thread behind.
TEST(FwreportConcurrency, ATakerThatThrowsStopsTheReader) {
  TempDir dir;
  ReportStore store;
  std::string error;
  ASSERT_TRUE(store.Open((dir.path() / "report.db").string(), &error)) << error;
  for (int t = 0; t < 5000; ++t) {
    const std::string unit = "/c/" + std::to_string(t);
    store.BeginUnit(unit, "sig");
    store.AddRow(unit, Row("S" + std::to_string(t), 1, unit));
  }
  ASSERT_TRUE(store.Finish({"/c"}, &error)) << error;
  int taken = 0;
  EXPECT_THROW(store.ForEachRow([&](ReportRow&) {
    if (++taken == 300) throw std::runtime_error("stop");
  }, &error), std::runtime_error);
  EXPECT_EQ(RowsOf(store).size(), 5000u);
}

// The committed collection copied many times, walked by eight threads and
// by one, first into new databases and then again after some units changed
// and some went: the same rows, problems and units read.
TEST(FwreportConcurrency, AWalkOfManyThreadsLeavesWhatAWalkOfOneLeaves) {
  TempDir dir;
  const fs::path collection = CopiesOfTheCollection(dir.path(), 12);
  const auto report = [&](const std::string& db, int threads, int64_t* read) {
    ReportStore store;
    std::string error;
    EXPECT_TRUE(store.Open(db, &error)) << error;
    if (threads == 1) {
      EXPECT_TRUE(WalkCollection(collection.string(), store, &error, 1)) << error;
    } else {
      SharedStore shared(store);
      EXPECT_TRUE(WalkCollection(collection.string(), shared, &error, threads)) << error;
      shared.Drain();
    }
    EXPECT_TRUE(store.Finish({collection.string()}, &error)) << error;
    *read = store.units_read();
    std::vector<std::string> all = RowsOf(store);
    for (const std::string& problem : ProblemsOf(store)) all.push_back(problem);
    return all;
  };
  const std::string one = (dir.path() / "one.db").string(), many = (dir.path() / "many.db").string();
  int64_t read_one = 0, read_many = 0;
  const std::vector<std::string> first = report(one, 1, &read_one);
  EXPECT_EQ(report(many, 8, &read_many), first);
  EXPECT_EQ(read_many, read_one);
  EXPECT_GT(read_one, 12 * 20);

  // Some units changed, some gone: each report reads only those, and both agree.
  fs::remove_all(collection / "site-3");
  fs::remove_all(collection / "site-7" / "fail-board");
  for (const fs::directory_entry& unit : fs::directory_iterator(collection / "site-5")) {
    if (unit.is_directory()) {
      for (const fs::directory_entry& file : fs::directory_iterator(unit.path())) {
        fs::last_write_time(file.path(), fs::last_write_time(file.path()) + std::chrono::hours(1));
      }
    }
  }
  const std::vector<std::string> again = report(one, 1, &read_one);
  EXPECT_EQ(report(many, 8, &read_many), again);
  EXPECT_EQ(read_many, read_one);
  EXPECT_GT(read_one, 0);
  EXPECT_LT(read_one, 30);
  EXPECT_NE(again, first);
}

// A report killed while its transaction is open (on a new database, then
// on one it adds to) leaves one the next report reads: SQLite rolls the cut
// transaction back, and the report that follows is the one a clean run
// gives.
TEST(FwreportStore, AReportKilledWhileWritingLeavesADatabaseTheNextReportReads) {
  TempDir dir;
  const fs::path collection = CopiesOfTheCollection(dir.path(), 80);
  const std::string db = (dir.path() / "report.db").string();
  const std::string clean_db = (dir.path() / "clean.db").string();
  const auto kill_while_writing = [&](const std::string& journal) {
    const std::string tool = childproc::ToolPath("fwreport");
    std::vector<std::string> args = {tool, "--db", db, collection.string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Killed once its transaction is open (its journal or log is there).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(db + journal) && std::chrono::steady_clock::now() < give_up) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) FAIL() << "fwreport ended before it was killed";
      usleep(200);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "fwreport ended before it was killed";
  };
  const auto report = [&](const std::string& path) {
    return childproc::RunTool("fwreport", {"--db", path, collection.string()});
  };

  kill_while_writing("-journal");
  const childproc::ChildResult after_new = report(db);
  const childproc::ChildResult clean = report(clean_db);
  EXPECT_EQ(after_new.status, clean.status) << after_new;
  EXPECT_EQ(after_new.out, clean.out);

  // The collection changed: the next report is killed as it adds to the database.
  fs::remove_all(collection / "site-3");
  kill_while_writing("-wal");
  const childproc::ChildResult after_added = report(db);
  const childproc::ChildResult clean_again = report(clean_db);
  EXPECT_EQ(after_added.status, clean_again.status) << after_added;
  EXPECT_EQ(after_added.out, clean_again.out);
  EXPECT_NE(after_added.out, after_new.out);
}

}  // namespace
}  // namespace fwreport
