// The store for a walk of several threads: what each thread finds is kept
// and written to the store in batches.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "report_store.h"

namespace fwreport {

// What one thread found and has not yet written, in the order it found it.
struct SharedStore::Kept {
  enum class Kind { kBegin, kTerminal, kProblem };
  struct Call {
    Kind kind;
    std::string unit;
    std::string text;  // the signature, or what could not be read
    TerminalRow row;
    std::vector<RunFact> runs;
  };
  std::vector<Call> calls;
  int units = 0;
};

namespace {
std::atomic<uint64_t> g_next_store_id{1};
}  // namespace

SharedStore::SharedStore(ReportStore& store) : m_store(store), m_id(g_next_store_id.fetch_add(1)) {}

SharedStore::~SharedStore() { Drain(); }

SharedStore::Kept& SharedStore::Mine() {
  // A thread finds its own without the lock after its first call.
  thread_local uint64_t owner = 0;
  thread_local Kept* mine = nullptr;
  if (owner != m_id) {
    const std::lock_guard<std::mutex> hold(m_kept_lock);
    m_kept.push_back(std::make_unique<Kept>());
    mine = m_kept.back().get();
    owner = m_id;
  }
  return *mine;
}

void SharedStore::Write(Kept& kept) {
  const std::lock_guard<std::mutex> hold(m_lock);
  for (Kept::Call& call : kept.calls) {
    if (call.kind == Kept::Kind::kBegin) m_store.BeginUnit(call.unit, call.text);
    if (call.kind == Kept::Kind::kTerminal) m_store.AddRow(call.unit, call.row, call.runs);
    if (call.kind == Kept::Kind::kProblem) m_store.Problem(call.unit, call.text);
  }
  kept.calls.clear();
  kept.units = 0;
}

bool SharedStore::Known(const std::string& unit, const std::string& signature) {
  return m_store.Known(unit, signature);
}

void SharedStore::BeginUnit(const std::string& unit, const std::string& signature) {
  Kept& kept = Mine();
  // A batch is written whole units at a time: before the next one begins.
  if (kept.units >= kBatch) Write(kept);
  ++kept.units;
  kept.calls.push_back({Kept::Kind::kBegin, unit, signature, {}, {}});
}

void SharedStore::Terminal(const std::string& unit, const TerminalFacts& facts) {
  Mine().calls.push_back({Kept::Kind::kTerminal, unit, {}, MakeRow(facts), facts.runs});
}

void SharedStore::Problem(const std::string& unit, const std::string& what) {
  Mine().calls.push_back({Kept::Kind::kProblem, unit, what, {}, {}});
}

void SharedStore::Drain() {
  const std::lock_guard<std::mutex> hold(m_kept_lock);
  for (const std::unique_ptr<Kept>& kept : m_kept) Write(*kept);
}

}  // namespace fwreport
