// The SQLite store of what fwreport read.
#include "report_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

#include "row_hand_over.h"

namespace fwreport {
namespace {

constexpr const char* kCreate =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE units(unit TEXT PRIMARY KEY, signature TEXT NOT NULL, seen INTEGER NOT NULL);"
    "CREATE TABLE terminals(unit TEXT NOT NULL, source TEXT NOT NULL, serial TEXT NOT NULL,"
    " hw_cfg TEXT NOT NULL, family TEXT NOT NULL, engine TEXT NOT NULL, firmware_before TEXT NOT NULL,"
    " firmware_after TEXT NOT NULL, flash_ver TEXT NOT NULL, outcome TEXT NOT NULL, reason TEXT NOT NULL,"
    " detail TEXT NOT NULL, time INTEGER NOT NULL, problem TEXT NOT NULL, terminal TEXT NOT NULL,"
    " decided_by TEXT NOT NULL, image_sha256 TEXT NOT NULL, manifest_version TEXT NOT NULL);"
    "CREATE TABLE problems(unit TEXT NOT NULL, what TEXT NOT NULL);";

// The runs came with the fleet view: a database made before it gains them
// (its rows are read afresh, kReaderVersion having changed).
constexpr const char* kCreateRuns =
    "CREATE TABLE IF NOT EXISTS runs(unit TEXT NOT NULL, terminal TEXT NOT NULL, time INTEGER NOT NULL,"
    " result TEXT NOT NULL, image TEXT NOT NULL);";

// The indexes. A database made by this report gains them once its rows are
// in (made from the rows at once, they cost a fraction of keeping them row
// by row); one made before has them.
constexpr const char* kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS terminals_unit ON terminals(unit);"
    // The rows in the report's order: a terminal's rows lie together in it,
    // so that its newest and their count are found as they are read (an
    // older database's indexes of a terminal's rows are dropped).
    "DROP INDEX IF EXISTS terminals_terminal;"
    "DROP INDEX IF EXISTS terminals_newest;"
    "CREATE INDEX IF NOT EXISTS terminals_order ON terminals(serial, source);"
    "CREATE INDEX IF NOT EXISTS problems_unit ON problems(unit);"
    "CREATE INDEX IF NOT EXISTS runs_unit ON runs(unit);"
    // Every run once, in the index's order, without sorting them.
    "CREATE INDEX IF NOT EXISTS runs_terminal ON runs(terminal, time, result, image);";

// The rows of the units this report found, in serial number order: a
// terminal's rows lie together (its serial number; one without a usable
// serial number is a terminal of its own source), and the newest of them
// (by time, then source) stands for it.
constexpr const char* kRowColumns =
    "SELECT t.source, t.serial, t.hw_cfg, t.family, t.engine, t.firmware_before, t.firmware_after, t.flash_ver,"
    " t.outcome, t.reason, t.detail, t.time, t.problem, t.decided_by, t.image_sha256, t.manifest_version";
constexpr const char* kRowsOfSeen =
    " FROM terminals t JOIN units u USING (unit) WHERE u.seen = ?1 ORDER BY t.serial, t.source";
// When every unit of the database is one this report found, no unit need be looked up.
constexpr const char* kRowsOfAll = " FROM terminals t WHERE ?1 = ?1 ORDER BY t.serial, t.source";

// Every run of the terminals in the report, in order: a run collected twice
// comes twice, one after the other, and is given once (ordered so, the runs
// of a whole database come from the index without a sort).
constexpr const char* kRunsOfSeen =
    "SELECT terminal, time, result, image FROM runs JOIN units USING (unit) WHERE units.seen = ?1"
    " ORDER BY terminal, time, result, image";
constexpr const char* kRunsOfAll =
    "SELECT terminal, time, result, image FROM runs WHERE ?1 = ?1 ORDER BY terminal, time, result, image";

// What could not be read, by unit.
constexpr const char* kProblemsOfSeen =
    "SELECT problems.unit, what FROM problems JOIN units USING (unit) WHERE units.seen = ?1 ORDER BY 1, 2";
constexpr const char* kProblemsOfAll = "SELECT unit, what FROM problems WHERE ?1 = ?1 ORDER BY 1, 2";

std::string Column(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// A column's text into *to, whose room is kept from row to row.
void ColumnInto(sqlite3_stmt* statement, int column, std::string* to) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  to->assign(text != nullptr ? reinterpret_cast<const char*>(text) : "",
             text != nullptr ? static_cast<size_t>(sqlite3_column_bytes(statement, column)) : 0);
}

void Bind(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

Outcome OutcomeFromName(std::string_view name) {
  for (int i = 0; i < kOutcomeCount; ++i) {
    if (name == OutcomeName(static_cast<Outcome>(i))) return static_cast<Outcome>(i);
  }
  return Outcome::kUnfinished;
}

}  // namespace

bool UsableSerial(const std::string& serial) { return !serial.empty() && serial.rfind("ERROR", 0) != 0; }

std::string TerminalKey(const TerminalRow& row) {
  return UsableSerial(row.serial) ? "s" + row.serial : "u" + row.source;
}

ReportStore::~ReportStore() {
  for (sqlite3_stmt* s : {m_unit, m_drop_terminals, m_drop_problems, m_terminal, m_problem, m_drop_runs, m_run_row}) {
    sqlite3_finalize(s);
  }
  if (m_db != nullptr) {
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(m_db);
  }
}

bool ReportStore::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message != nullptr ? message : sqlite3_errmsg(m_db);
  sqlite3_free(message);
  return false;
}

sqlite3_stmt* ReportStore::Prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr);
  return statement;
}

bool ReportStore::Open(const std::string& path, std::string* error) {
  const auto fail = [&](const std::string& why) {
    *error = "the database " + path + " " + why;
    return false;
  };
  m_path = path;
  // No connection is used by two threads at once (the walk's threads write
  // under SharedStore's lock; the rows' reader has its own, or this one
  // while the caller waits): SQLite need not lock around every call.
  constexpr int kOpen = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &m_db, kOpen, nullptr) != SQLITE_OK) {
    return fail(std::string("cannot be opened: ") + sqlite3_errmsg(m_db));
  }
  sqlite3_busy_timeout(m_db, 5000);
  std::string why;
  int schema = 0;
  if (!ReadSchema(&schema, &why)) return fail(why);
  if (!BeginRun(schema, &why)) return fail("cannot be written: " + why);
  if (!PrepareStatements()) return fail(std::string("cannot be used: ") + sqlite3_errmsg(m_db));
  if (!LoadUnits(&why)) return fail("cannot be read: " + why);
  return true;
}

// The schema the database holds: 0 for a new one (an older schema of ours is
// dropped and read afresh). *why, on failure, says what is wrong with it.
bool ReportStore::ReadSchema(int* schema_out, std::string* why) {
  // A file that is no SQLite database fails on its first read.
  sqlite3_stmt* version = Prepare("PRAGMA user_version");
  const bool read = version != nullptr && sqlite3_step(version) == SQLITE_ROW;
  int schema = read ? sqlite3_column_int(version, 0) : 0;
  sqlite3_finalize(version);
  if (!read) {
    *why = std::string("cannot be read: ") + sqlite3_errmsg(m_db);
    return false;
  }
  sqlite3_stmt* tables = Prepare("SELECT count(*) FROM sqlite_schema");
  int table_count = 0;
  if (tables != nullptr && sqlite3_step(tables) == SQLITE_ROW) table_count = sqlite3_column_int(tables, 0);
  sqlite3_finalize(tables);
  if (schema == 0 && table_count > 0) {
    *why = "holds tables of another program (schema version 0); give fwreport a database of its own with --db";
    return false;
  }
  if (schema >= kOldestStoreSchema && schema < kStoreSchema && table_count > 0) {
    // Rows of an older schema of ours are only what was read: read afresh.
    std::string error;
    if (!Exec("BEGIN IMMEDIATE; DROP TABLE IF EXISTS terminals; DROP TABLE IF EXISTS problems;"
              " DROP TABLE IF EXISTS units; DROP TABLE IF EXISTS meta; DROP TABLE IF EXISTS runs;"
              " PRAGMA user_version=0; COMMIT",
              &error)) {
      *why = "cannot be written: " + error;
      return false;
    }
    schema = 0;
  }
  if (schema != 0 && schema != kStoreSchema) {
    *why = "has schema version " + std::to_string(schema) + ", which this fwreport does not read (it reads " +
           std::to_string(kStoreSchema) + "); remove it to read the collection afresh, or give another --db";
    return false;
  }
  *schema_out = schema;
  return true;
}

// This run's transaction: the tables made for a new database, every row
// dropped when an older reader made them, and the run's number counted on.
bool ReportStore::BeginRun(int schema, std::string* why) {
  // A database this report fills from nothing keeps a rollback journal for
  // it: its pages are new, so the journal holds next to nothing and each
  // page is written once (a write-ahead log would take every page and then
  // write it again into the file). Later reports, which change a little of
  // a large database, keep a write-ahead log. Either way a report cut short
  // leaves a database SQLite rolls back.
  const char* journal = schema == 0 ? "PRAGMA journal_mode=DELETE;" : "PRAGMA journal_mode=WAL;";
  if (!Exec(journal, why) ||
      !Exec("PRAGMA synchronous=NORMAL; PRAGMA cache_size=-16384; PRAGMA temp_store=FILE", why)) {
    return false;
  }
  if (!Exec("BEGIN IMMEDIATE", why)) return false;
  if (schema == 0) {
    if (!Exec(kCreate, why)) return false;
    char set[128];
    std::snprintf(set, sizeof(set),
                  "PRAGMA user_version=%d; INSERT INTO meta VALUES('schema','%d'),('reader','%d'),('run','0')",
                  kStoreSchema, kStoreSchema, kReaderVersion);
    if (!Exec(set, why)) return false;
  }
  if (!Exec(kCreateRuns, why)) return false;
  m_indexes_later = schema == 0;
  if (!m_indexes_later && !Exec(kCreateIndexes, why)) return false;
  sqlite3_stmt* reader = Prepare("SELECT value FROM meta WHERE key='reader'");
  const bool reader_ok = reader != nullptr && sqlite3_step(reader) == SQLITE_ROW &&
                         Column(reader, 0) == std::to_string(kReaderVersion);
  sqlite3_finalize(reader);
  if (!reader_ok) {
    // Rows an older reader made would tell other reasons: read everything afresh.
    char reset[160];
    std::snprintf(reset, sizeof(reset),
                  "DELETE FROM terminals; DELETE FROM problems; DELETE FROM units; DELETE FROM runs;"
                  " INSERT OR REPLACE INTO meta VALUES('reader','%d')",
                  kReaderVersion);
    if (!Exec(reset, why)) return false;
  }
  if (!Exec("UPDATE meta SET value = value + 1 WHERE key='run'", why)) return false;
  sqlite3_stmt* run = Prepare("SELECT value FROM meta WHERE key='run'");
  if (run != nullptr && sqlite3_step(run) == SQLITE_ROW) m_run = sqlite3_column_int64(run, 0);
  sqlite3_finalize(run);
  return true;
}

bool ReportStore::PrepareStatements() {
  m_unit = Prepare("INSERT OR REPLACE INTO units(unit, signature, seen) VALUES(?1, ?2, ?3)");
  m_drop_terminals = Prepare("DELETE FROM terminals WHERE unit=?1");
  m_drop_problems = Prepare("DELETE FROM problems WHERE unit=?1");
  m_terminal =
      Prepare("INSERT INTO terminals VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)");
  m_problem = Prepare("INSERT INTO problems VALUES(?1, ?2)");
  m_drop_runs = Prepare("DELETE FROM runs WHERE unit=?1");
  m_run_row = Prepare("INSERT INTO runs VALUES(?1, ?2, ?3, ?4, ?5)");
  for (sqlite3_stmt* s : {m_unit, m_drop_terminals, m_drop_problems, m_terminal, m_problem, m_drop_runs, m_run_row}) {
    if (s == nullptr) return false;
  }
  return true;
}

bool ReportStore::LoadUnits(std::string* error) {
  sqlite3_stmt* units = Prepare("SELECT unit, signature FROM units");
  if (units == nullptr) {
    *error = sqlite3_errmsg(m_db);
    return false;
  }
  // Room for every unit at once (counted: a unit's row id grows each time it
  // is read again, so the largest says nothing of how many there are).
  sqlite3_stmt* count = Prepare("SELECT count(*) FROM units");
  if (count != nullptr && sqlite3_step(count) == SQLITE_ROW) {
    m_units.reserve(static_cast<size_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(count, 0))));
  }
  sqlite3_finalize(count);
  // A column's text, kept in the units' memory.
  const auto kept = [&](int column) {
    const unsigned char* text = sqlite3_column_text(units, column);
    const size_t size = text != nullptr ? static_cast<size_t>(sqlite3_column_bytes(units, column)) : 0;
    char* to = static_cast<char*>(m_unit_memory.allocate(size + 1, 1));
    if (size > 0) std::memcpy(to, text, size);
    return std::string_view(to, size);
  };
  int step = 0;
  while ((step = sqlite3_step(units)) == SQLITE_ROW) {
    const std::string_view unit = kept(0);
    m_units.try_emplace(unit).first->second.signature = kept(1);
  }
  sqlite3_finalize(units);
  if (step != SQLITE_DONE) {
    *error = sqlite3_errmsg(m_db);
    return false;
  }
  return true;
}

bool ReportStore::Known(const std::string& unit, const std::string& signature) {
  const auto found = m_units.find(unit);
  if (found == m_units.end() || signature.empty() || found->second.signature != signature) return false;
  // A unit given twice (under two paths) is known the first time only.
  UnitState old = UnitState::kOld;
  if (!found->second.state.compare_exchange_strong(old, UnitState::kKnown)) return false;
  m_old_found.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void ReportStore::BeginUnit(const std::string& unit, const std::string& signature) {
  ++m_units_read;
  // A unit new to the database has no rows to drop, unless it was read
  // before in this report (under another path given).
  const auto found = m_units.find(unit);
  bool added = false;
  if (found != m_units.end()) {
    if (found->second.state.exchange(UnitState::kBegun) == UnitState::kOld) {
      m_old_found.fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    added = m_new_units.insert(unit).second;
  }
  for (sqlite3_stmt* drop : {m_drop_terminals, m_drop_problems, m_drop_runs}) {
    if (added) break;
    sqlite3_reset(drop);
    Bind(drop, 1, unit);
    sqlite3_step(drop);
  }
  sqlite3_reset(m_unit);
  Bind(m_unit, 1, unit);
  Bind(m_unit, 2, signature);
  sqlite3_bind_int64(m_unit, 3, m_run);
  sqlite3_step(m_unit);
}

void ReportStore::Terminal(const std::string& unit, const TerminalFacts& facts) {
  AddRow(unit, MakeRow(facts), facts.runs);
}

void ReportStore::AddRow(const std::string& unit, const TerminalRow& row, const std::vector<RunFact>& runs) {
  sqlite3_reset(m_terminal);
  Bind(m_terminal, 1, unit);
  Bind(m_terminal, 2, row.source);
  Bind(m_terminal, 3, row.serial);
  Bind(m_terminal, 4, row.hw_cfg);
  Bind(m_terminal, 5, row.family);
  Bind(m_terminal, 6, row.engine);
  Bind(m_terminal, 7, row.firmware_before);
  Bind(m_terminal, 8, row.firmware_after);
  Bind(m_terminal, 9, row.flash_ver);
  Bind(m_terminal, 10, OutcomeName(row.outcome));
  Bind(m_terminal, 11, row.reason);
  Bind(m_terminal, 12, row.detail);
  sqlite3_bind_int64(m_terminal, 13, row.time);
  Bind(m_terminal, 14, row.problem);
  Bind(m_terminal, 15, TerminalKey(row));
  Bind(m_terminal, 16, row.decided_by);
  Bind(m_terminal, 17, row.image_sha256);
  Bind(m_terminal, 18, row.manifest_version);
  sqlite3_step(m_terminal);
  for (const RunFact& run : runs) {
    sqlite3_reset(m_run_row);
    Bind(m_run_row, 1, unit);
    Bind(m_run_row, 2, TerminalKey(row));
    sqlite3_bind_int64(m_run_row, 3, run.time);
    Bind(m_run_row, 4, run.result);
    Bind(m_run_row, 5, run.image);
    sqlite3_step(m_run_row);
  }
  // A terminal's folder inside an archive is named by its place there.
  const bool inside = row.source.size() > unit.size() + 1 && row.source.rfind(unit + ":", 0) == 0;
  if (!row.problem.empty()) Problem(unit, (inside ? row.source.substr(unit.size() + 1) + ": " : "") + row.problem);
}

void ReportStore::Problem(const std::string& unit, const std::string& what) {
  sqlite3_reset(m_problem);
  Bind(m_problem, 1, unit);
  Bind(m_problem, 2, ShownText(what));
  sqlite3_step(m_problem);
}

bool ReportStore::DropUnit(sqlite3_stmt* drop_unit, const std::string& unit) {
  for (sqlite3_stmt* drop : {m_drop_terminals, m_drop_problems, m_drop_runs, drop_unit}) {
    sqlite3_reset(drop);
    Bind(drop, 1, unit);
    if (sqlite3_step(drop) != SQLITE_DONE) return false;
  }
  return true;
}

namespace {

// The root as the walk names its units, and the start of those inside it.
std::pair<std::string, std::string> RootAndInside(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string inside = root.back() == '/' ? root : root + "/";
  return {std::move(root), std::move(inside)};
}

}  // namespace

bool ReportStore::Finish(const std::vector<std::string>& roots, std::string* error) {
  // The units under a root that this report did not find are gone.
  sqlite3_stmt* drop_unit = Prepare("DELETE FROM units WHERE unit=?1");
  bool ok = drop_unit != nullptr;
  // Every unit the database held was found: none is gone, and the report is
  // all of the database's rows.
  const bool every_unit_found = m_old_found.load() == m_units.size();
  for (const std::string& given : every_unit_found ? std::vector<std::string>() : roots) {
    const auto [root, inside] = RootAndInside(given);
    std::vector<std::string> gone;
    for (const auto& [unit, entry] : m_units) {
      if (entry.state == UnitState::kOld && (unit == root || unit.rfind(inside, 0) == 0)) gone.emplace_back(unit);
    }
    for (const std::string& unit : gone) {
      ok = ok && DropUnit(drop_unit, unit);
      m_units.erase(unit);
    }
  }
  sqlite3_finalize(drop_unit);
  // When the database holds only units this report found, the report is
  // all of its rows; else the units found unchanged are marked seen by this
  // report, in one statement per root.
  m_all_seen = true;
  for (auto unit = m_units.begin(); !every_unit_found && m_all_seen && unit != m_units.end(); ++unit) {
    m_all_seen = unit->second.state != UnitState::kOld;
  }
  sqlite3_stmt* seen =
      Prepare("UPDATE units SET seen = ?1 WHERE seen <> ?1 AND (unit = ?2 OR substr(unit, 1, length(?3)) = ?3)");
  ok = ok && seen != nullptr;
  for (size_t i = 0; ok && !m_all_seen && i < roots.size(); ++i) {
    const auto [root, inside] = RootAndInside(roots[i]);
    sqlite3_reset(seen);
    sqlite3_bind_int64(seen, 1, m_run);
    Bind(seen, 2, root);
    Bind(seen, 3, inside);
    ok = sqlite3_step(seen) == SQLITE_DONE;
  }
  sqlite3_finalize(seen);
  if (!ok) {
    *error = sqlite3_errmsg(m_db);
    return false;
  }
  if (m_indexes_later && !Exec(kCreateIndexes, error)) return false;
  return Exec("COMMIT", error);
}

namespace {

// A row of kRowColumns into *row, whose texts keep their room from row to row.
void ReadRow(sqlite3_stmt* rows, TerminalRow* row) {
  ColumnInto(rows, 0, &row->source);
  ColumnInto(rows, 1, &row->serial);
  ColumnInto(rows, 2, &row->hw_cfg);
  ColumnInto(rows, 3, &row->family);
  ColumnInto(rows, 4, &row->engine);
  ColumnInto(rows, 5, &row->firmware_before);
  ColumnInto(rows, 6, &row->firmware_after);
  ColumnInto(rows, 7, &row->flash_ver);
  const unsigned char* outcome = sqlite3_column_text(rows, 8);
  row->outcome = OutcomeFromName(outcome != nullptr ? reinterpret_cast<const char*>(outcome) : "");
  ColumnInto(rows, 9, &row->reason);
  ColumnInto(rows, 10, &row->detail);
  row->time = sqlite3_column_int64(rows, 11);
  ColumnInto(rows, 12, &row->problem);
  ColumnInto(rows, 13, &row->decided_by);
  ColumnInto(rows, 14, &row->image_sha256);
  ColumnInto(rows, 15, &row->manifest_version);
}

}  // namespace

bool ReportStore::ForEachRow(const std::function<void(ReportRow&)>& fn, std::string* error) {
  const std::string sql = std::string(kRowColumns) + (m_all_seen ? kRowsOfAll : kRowsOfSeen);
  // The reading thread has a connection of its own, which sees what Finish
  // committed; where it cannot (a database in memory), it reads on the
  // store's, which this thread leaves to it meanwhile.
  sqlite3* reader_db = nullptr;
  sqlite3_stmt* rows = nullptr;
  if (m_path.empty() || m_path == ":memory:" ||
      sqlite3_open_v2(m_path.c_str(), &reader_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(reader_db, sql.c_str(), -1, &rows, nullptr) != SQLITE_OK) {
    sqlite3_finalize(rows);
    sqlite3_close(reader_db);
    reader_db = nullptr;
    rows = Prepare(sql.c_str());
  }
  if (rows == nullptr) {
    *error = sqlite3_errmsg(m_db);
    return false;
  }
  sqlite3_bind_int64(rows, 1, m_run);
  RowHandOver hand_over;
  std::thread reader([&] { hand_over.ReadAll(rows, reader_db != nullptr ? reader_db : m_db, ReadRow); });
  const auto end = [&] {
    reader.join();
    sqlite3_finalize(rows);
    sqlite3_close(reader_db);
  };
  bool done = false;
  try {
    done = hand_over.TakeAll(fn, error);
  } catch (...) {
    hand_over.Abandon();
    end();
    throw;
  }
  end();
  return done;
}

bool ReportStore::ForEachProblem(const std::function<void(const std::string&, const std::string&)>& fn,
                                 std::string* error) {
  sqlite3_stmt* problems = Prepare(m_all_seen ? kProblemsOfAll : kProblemsOfSeen);
  if (problems == nullptr) {
    *error = sqlite3_errmsg(m_db);
    return false;
  }
  sqlite3_bind_int64(problems, 1, m_run);
  int step = 0;
  while ((step = sqlite3_step(problems)) == SQLITE_ROW) fn(Column(problems, 0), Column(problems, 1));
  sqlite3_finalize(problems);
  if (step != SQLITE_DONE) {
    *error = sqlite3_errmsg(m_db);
    return false;
  }
  return true;
}

bool ReportStore::ForEachRun(const std::function<void(const std::string&, const RunFact&)>& fn,
                             std::string* error) {
  sqlite3_stmt* runs = Prepare(m_all_seen ? kRunsOfAll : kRunsOfSeen);
  if (runs == nullptr) {
    *error = sqlite3_errmsg(m_db);
    return false;
  }
  sqlite3_bind_int64(runs, 1, m_run);
  // The texts keep their room from run to run; `given` is the run before.
  RunFact run, given;
  std::string terminal, given_terminal;
  bool any = false;
  int step = 0;
  while ((step = sqlite3_step(runs)) == SQLITE_ROW) {
    ColumnInto(runs, 0, &terminal);
    run.time = sqlite3_column_int64(runs, 1);
    ColumnInto(runs, 2, &run.result);
    ColumnInto(runs, 3, &run.image);
    if (any && run.time == given.time && terminal == given_terminal && run.result == given.result &&
        run.image == given.image) {
      continue;
    }
    fn(terminal, run);
    std::swap(run, given);
    std::swap(terminal, given_terminal);
    any = true;
  }
  sqlite3_finalize(runs);
  if (step != SQLITE_DONE) {
    *error = sqlite3_errmsg(m_db);
    return false;
  }
  return true;
}

namespace {

// The band of ten percent of the battery a deferred run's reason names ("the
// battery is at 12 % on battery power; ..."): "10-19 %", else "unknown".
std::string BatteryBand(const std::string& detail) {
  constexpr std::string_view kAt = "the battery is at ";
  const size_t at = detail.find(kAt);
  int percent = -1;
  if (at != std::string::npos && std::sscanf(detail.c_str() + at + kAt.size(), "%d %%", &percent) != 1) percent = -1;
  if (percent < 0 || percent > 100) return "unknown";
  if (percent == 100) return "100 %";
  const int low = percent / 10 * 10;
  return std::to_string(low) + "-" + std::to_string(low + 9) + " %";
}

}  // namespace

void AddToTotals(const ReportRow& r, ReportTotals* totals) {
  if (r.row.outcome == Outcome::kDeferred) ++totals->by_battery[BatteryBand(r.row.detail)];
  ++totals->terminals;
  totals->collected += r.collected;
  ++totals->by_outcome[OutcomeName(r.row.outcome)];
  if (r.row.outcome == Outcome::kUpgraded) {
    ++totals->by_version[r.row.firmware_after.empty() ? "(unknown)" : r.row.firmware_after];
  }
  ++totals->by_family[r.row.family.empty() ? "(unknown)" : r.row.family];
  if (!r.row.reason.empty()) ++totals->by_reason[r.row.reason];
}

std::string DefaultStorePath(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path collection = paths.empty() ? fs::path(".") : fs::path(paths.front());
  const bool terminal_folder = fs::exists(collection / kRecordName, ec) || fs::exists(collection / kTraceName, ec) ||
                               fs::exists(collection / kHistoryName, ec);
  if (terminal_folder || IsArchiveName(collection.filename().string())) collection = collection.parent_path();
  const auto inside = [&](const fs::path& db) {
    for (const std::string& path : paths) {
      const std::string folder = path.empty() || path.back() == '/' ? path : path + "/";
      if (db.string().rfind(folder, 0) == 0) return true;
    }
    return false;
  };
  while (collection.has_parent_path() && collection != collection.parent_path() &&
         inside(collection.string() + ".fwreport.db")) {
    collection = collection.parent_path();
  }
  std::string path = collection.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + ".fwreport.db";
}

}  // namespace fwreport
