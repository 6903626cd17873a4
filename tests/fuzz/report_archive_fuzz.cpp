// The archive reader (libarchive under the report's walk) on any bytes: it
// never crashes or hangs, names a damaged archive as such, and each terminal
// it returns holds at least one of the report's files, from a folder of the
// archive, and keeps of them no text longer than a row shows.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "collection_walk.h"

namespace {

class Collect : public fwreport::CollectionVisitor {
 public:
  bool Known(const std::string&, const std::string&) override { return false; }
  void BeginUnit(const std::string& unit, const std::string&) override {
    if (unit != "fuzz.tar.gz") abort();
    ++units;
  }
  void Terminal(const std::string& unit, const fwreport::TerminalFacts& facts) override {
    if (unit != "fuzz.tar.gz" || facts.source.rfind("fuzz.tar.gz", 0) != 0) abort();
    if (!facts.has_record && !facts.has_trace && !facts.has_history) abort();
    // A row's text: kShownTextMax bytes and the note of how long it was.
    const auto fits = [](const std::string& text) { return text.size() <= fwreport::kShownTextMax + 48; };
    for (const auto& [tag, value] : facts.record.elements) {
      if (!fits(value)) abort();
    }
    for (const std::string& text : facts.trace.errors) {
      if (!fits(text)) abort();
    }
    if (!fits(facts.history.reason) || !fits(facts.trace.engine)) abort();
    ++terminals;
  }
  void Problem(const std::string& unit, const std::string& what) override {
    if (unit != "fuzz.tar.gz" || what.empty()) abort();
    ++problems;
  }
  int units = 0, terminals = 0, problems = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Collect collect;
  fwreport::ReadArchiveBytes("fuzz.tar.gz", data, size, 0, collect);
  // One unit; what it holds is terminals, or a named problem, or both.
  if (collect.units != 1 || collect.problems > 1 || (collect.terminals == 0 && collect.problems == 0)) abort();
  return 0;
}
