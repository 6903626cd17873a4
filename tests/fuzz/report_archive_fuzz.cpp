// The archive reader (libarchive under the report's walk) on any bytes: it
// never crashes or hangs, names a damaged archive as such, and each terminal
// it returns holds at least one of the report's files, no larger than the
// reader's limit, from a folder of the archive.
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
  void Terminal(const std::string& unit, const fwreport::TerminalFiles& files) override {
    if (unit != "fuzz.tar.gz" || files.source.rfind("fuzz.tar.gz", 0) != 0) abort();
    if (!files.has_record && !files.has_trace && !files.has_history) abort();
    for (const std::string* bytes : {&files.record, &files.trace, &files.history}) {
      if (static_cast<int64_t>(bytes->size()) > fwreport::kFileReadMax + 65536) abort();
    }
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
