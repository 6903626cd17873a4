// What fwreport has read, kept in an SQLite database so that a report over a
// grown collection reads only the new and changed files. The tables, for an
// administrator who queries them with sqlite3 (docs/report.md shows them):
//
//   meta(key, value)            "schema" (kStoreSchema), "reader" (kReaderVersion),
//                               "run" (the number of the last report)
//   units(unit, signature, seen)  a terminal's folder or an archive; signature:
//                               the sizes and modification times of what was
//                               read of it; seen: the last report that found it
//                               beside units it did not find (a report that
//                               finds every unit leaves it)
//   terminals(unit, source, serial, hw_cfg, family, engine, firmware_before,
//             firmware_after, flash_ver, outcome, reason, detail, time, problem,
//             terminal, decided_by, image_sha256, manifest_version)
//                               one row per terminal's files read (time in
//                               seconds since 1970, UTC; terminal: "s" and the
//                               serial number, or "u" and the source for one
//                               without a usable serial number; decided_by:
//                               the file whose run the row tells; the image's
//                               SHA-256 and the manifest's version from the
//                               history's record of that run)
//   problems(unit, what)        what could not be read
//   runs(unit, terminal, time, result, image)  one row per record of a
//                               terminal's history (result "ok", "failed",
//                               "skipped", "interrupted"; image: its SHA-256)
//
// PRAGMA user_version holds the schema too. A database of another schema is
// refused with a message that names it, never mixed with this one (one of
// an older schema of this program is made afresh: its rows are only what
// was read); one whose rows an older reader made (another "reader") is
// emptied and read afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "collection_walk.h"
#include "report_readers.h"
#include "report_runs.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fwreport {

constexpr int kStoreSchema = 3;
// Older schemas of this program: their rows are dropped and read afresh.
constexpr int kOldestStoreSchema = 1;
// Changes whenever the readers or the reason table change what a row holds.
constexpr int kReaderVersion = 5;

// One row of the report: the newest collected files of a terminal, and how
// many times the terminal was collected.
struct ReportRow {
  TerminalRow row;
  int collected = 1;
  FleetColumns fleet;  // filled by the fleet view, not stored
};

// Totals of the report, by value in the order of their counts.
struct ReportTotals {
  int64_t terminals = 0;
  int64_t collected = 0;  // terminals' files read (a terminal collected twice counts twice)
  std::map<std::string, int64_t> by_outcome, by_version, by_family, by_reason;
  // The deferred terminals by the battery their run found ("10-19 %",
  // "unknown"), from the reason's text.
  std::map<std::string, int64_t> by_battery;
};

class ReportStore : public CollectionVisitor {
 public:
  ReportStore() = default;
  ~ReportStore() override;
  ReportStore(const ReportStore&) = delete;
  ReportStore& operator=(const ReportStore&) = delete;

  // Opens (or creates) the database and begins a report. False with a
  // one-line *error when the file is no database of this program, of
  // another schema, or cannot be opened or written.
  bool Open(const std::string& path, std::string* error);

  // CollectionVisitor: what the walk finds is written here. Known may be
  // called from many threads at once, and beside one thread calling the
  // others; the others from one thread at a time.
  bool Known(const std::string& unit, const std::string& signature) override;
  void BeginUnit(const std::string& unit, const std::string& signature) override;
  void Terminal(const std::string& unit, const TerminalFacts& facts) override;
  void Problem(const std::string& unit, const std::string& what) override;
  // Terminal, with the row already made from the files.
  void AddRow(const std::string& unit, const TerminalRow& row, const std::vector<RunFact>& runs = {});

  // Ends the walk of the given roots: units under them that this report did
  // not find are dropped. Commits.
  bool Finish(const std::vector<std::string>& roots, std::string* error);

  // The report: each terminal's newest row, ordered by serial number and
  // source (one row object, refilled for each: fn may change it); then
  // what could not be read, by unit. Once the store is finished, the rows
  // are read from the database by a thread of their own, on a connection of
  // their own, while fn takes the ones read before; fn is called on the
  // caller's thread and must not call the store.
  bool ForEachRow(const std::function<void(ReportRow&)>& fn, std::string* error);
  bool ForEachProblem(const std::function<void(const std::string& unit, const std::string& what)>& fn,
                      std::string* error);
  // Every run of the terminals in the report, once each (a history
  // collected twice gives its runs once), in the order of their terminals
  // (then time, result, image). The terminal is TerminalKey's.
  bool ForEachRun(const std::function<void(const std::string& terminal, const RunFact& run)>& fn,
                  std::string* error);

  // How many units this report read (not known from before).
  int64_t units_read() const { return m_units_read; }

 private:
  bool Exec(const char* sql, std::string* error);
  sqlite3_stmt* Prepare(const char* sql);

  bool ReadSchema(int* schema, std::string* why);
  bool BeginRun(int schema, std::string* why);
  bool PrepareStatements();
  bool LoadUnits(std::string* error);
  bool DropUnit(sqlite3_stmt* drop_unit, const std::string& unit);

  // The units the database held when it was opened, with what this report
  // made of each: its signature is read once, and a unit found unchanged is
  // marked seen in one statement at the end rather than one each. The map
  // is not changed during a walk, so that Known can look in it from many
  // threads at once while one of them writes (a unit new to the database
  // goes to m_new_units). Its names and signatures lie in one block of
  // memory, made and given back at once: a collection has a hundred
  // thousand units.
  enum class UnitState { kOld, kKnown, kBegun };
  struct UnitEntry {
    std::string_view signature;
    std::atomic<UnitState> state{UnitState::kOld};
  };
  std::pmr::monotonic_buffer_resource m_unit_memory;
  std::pmr::unordered_map<std::string_view, UnitEntry> m_units{&m_unit_memory};
  std::unordered_set<std::string> m_new_units;
  std::atomic<size_t> m_old_found{0};  // units of m_units found this report

  sqlite3* m_db = nullptr;
  std::string m_path;
  bool m_indexes_later = false;  // a new database: its indexes are made at the end
  bool m_all_seen = false;       // every unit of the database is one this report found
  int64_t m_run = 0;
  int64_t m_units_read = 0;
  sqlite3_stmt* m_unit = nullptr;
  sqlite3_stmt* m_drop_terminals = nullptr;
  sqlite3_stmt* m_drop_problems = nullptr;
  sqlite3_stmt* m_terminal = nullptr;
  sqlite3_stmt* m_problem = nullptr;
  sqlite3_stmt* m_drop_runs = nullptr;
  sqlite3_stmt* m_run_row = nullptr;
};

// The store for a walk of several threads. Known looks without a lock; a
// terminal's row is made from its files by the thread that read them, and
// what each thread finds is kept until it holds kBatch units, then written
// to the store under one lock, so that the threads seldom wait for each
// other. Drain writes what is still kept: call it once the walk's threads
// have ended, before the store is finished (the destructor drains too).
class SharedStore : public CollectionVisitor {
 public:
  static constexpr int kBatch = 64;

  explicit SharedStore(ReportStore& store);
  ~SharedStore() override;
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  bool Known(const std::string& unit, const std::string& signature) override;
  void BeginUnit(const std::string& unit, const std::string& signature) override;
  void Terminal(const std::string& unit, const TerminalFacts& facts) override;
  void Problem(const std::string& unit, const std::string& what) override;
  void Drain();

 private:
  struct Kept;
  Kept& Mine();
  void Write(Kept& kept);

  ReportStore& m_store;
  const uint64_t m_id;  // tells this store's kept units from another's in a thread
  std::mutex m_lock;    // the store's
  std::mutex m_kept_lock;
  std::vector<std::unique_ptr<Kept>> m_kept;  // one for each thread that called
};

// A terminal is known by its serial number ("s" and it); one without a
// usable serial number by where its files came from ("u" and the source).
std::string TerminalKey(const TerminalRow& row);
// A serial number that names a terminal (not empty, no error text in its place).
bool UsableSerial(const std::string& serial);

// Counts one report row into the totals.
void AddToTotals(const ReportRow& row, ReportTotals* totals);

// The database beside a collection, never inside it: "<C>.fwreport.db",
// where C is the first path given, or the folder that holds it when it is a
// terminal's own folder or an archive, and further up while the database
// would lie inside one of the paths. The paths are absolute and normal.
std::string DefaultStorePath(const std::vector<std::string>& paths);

}  // namespace fwreport
