// The report's rows handed from the thread that reads them from the
// database to the thread that writes the report (ReportStore::ForEachRow),
// and the rule by which a terminal's rows become one.
#pragma once

#include <sqlite3.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "report_store.h"

namespace fwreport {

// Whether two rows are of one terminal (TerminalKey's, without making the keys).
bool SameTerminal(const TerminalRow& a, const TerminalRow& b);
// Whether row a tells a newer run than row b: a later time, or at the same
// time a later source.
bool Newer(const TerminalRow& a, const TerminalRow& b);

// Rows handed from the thread that reads them to the one that takes them,
// in batches; the reader waits while every batch is full. Rows are read
// straight into their batch: a terminal's row is merged into the one before
// it there (the newest of them stands for the terminal), and the last row
// of a full batch goes on into the next, where more rows of its terminal
// may follow.
class RowHandOver {
 public:
  static constexpr size_t kBatches = 16;
  static constexpr size_t kBatchRows = 256;

  RowHandOver() {
    for (Batch& batch : m_batches) batch.rows.resize(kBatchRows + 1);
  }

  // Reads the statement's current row into *row.
  using ReadRowFn = void (*)(sqlite3_stmt* rows, TerminalRow* row);

  // The reader's side: every row of the statement, then the end.
  void ReadAll(sqlite3_stmt* rows, sqlite3* db, ReadRowFn read_row) {
    int step = 0;
    while ((step = sqlite3_step(rows)) == SQLITE_ROW) {
      Batch& batch = m_batches[m_fill];
      if (m_filled == 0) WaitUntil([&] { return !batch.full; });
      ReportRow& read = batch.rows[m_filled];
      read_row(rows, &read.row);
      if (m_filled > 0 && SameTerminal(batch.rows[m_filled - 1].row, read.row)) {
        ReportRow& shown = batch.rows[m_filled - 1];
        ++shown.collected;
        if (Newer(read.row, shown.row)) std::swap(shown.row, read.row);
        continue;
      }
      read.collected = 1;
      if (++m_filled == kBatchRows + 1) {
        Batch& next = m_batches[(m_fill + 1) % kBatches];
        WaitUntil([&] { return !next.full; });
        std::swap(next.rows[0], batch.rows[kBatchRows]);
        Hand(kBatchRows);
        m_filled = 1;
      }
    }
    if (m_filled > 0) Hand(m_filled);
    m_filled = 0;
    const std::lock_guard<std::mutex> hold(m_lock);
    m_ended = true;
    m_done = step == SQLITE_DONE;
    if (!m_done) m_error = sqlite3_errmsg(db);
    m_changed.notify_all();
  }

  // The taker's side: fn for every row, in order. False with *error when the reading failed.
  bool TakeAll(const std::function<void(ReportRow&)>& fn, std::string* error) {
    for (size_t take = 0;; take = (take + 1) % kBatches) {
      Batch& batch = m_batches[take];
      {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [&] { return batch.full || m_ended; });
        if (!batch.full) break;
      }
      for (size_t i = 0; i < batch.count; ++i) {
        batch.rows[i].fleet.Clear();
        fn(batch.rows[i]);
      }
      const std::lock_guard<std::mutex> hold(m_lock);
      batch.full = false;
      m_changed.notify_all();
    }
    const std::lock_guard<std::mutex> hold(m_lock);
    if (!m_done) *error = m_error;
    return m_done;
  }

  // Stops the reader waiting (the taker is gone): what it reads is dropped.
  void Abandon() {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_abandoned = true;
    m_changed.notify_all();
  }

 private:
  struct Batch {
    std::vector<ReportRow> rows;
    size_t count = 0;   // rows handed in it
    bool full = false;  // handed to the taker, not yet taken
  };

  template <typename Ready>
  void WaitUntil(Ready ready) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return ready() || m_abandoned; });
  }

  void Hand(size_t count) {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_batches[m_fill].count = count;
    m_batches[m_fill].full = !m_abandoned;
    m_fill = (m_fill + 1) % kBatches;
    m_changed.notify_all();
  }

  std::array<Batch, kBatches> m_batches;
  size_t m_fill = 0;    // the reader's batch
  size_t m_filled = 0;  // and the rows it has read into it (the reader's alone)
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_ended = false, m_done = false, m_abandoned = false;
  std::string m_error;
};

}  // namespace fwreport
