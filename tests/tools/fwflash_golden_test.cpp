// What fwflash writes, byte for byte: a flash of one port with --json, a
// flash that fails (a firmware file of another board), a dry run and a check
// with --json. Its standard output and error, the trace log (flwright.log),
// the results record (KPXResults.xml) and the history
// (flwright-history.jsonl) are compared with the golden files in
// tests/tools/golden/ (one per run and file kind). Only the fields that
// differ from run to run are masked (times, durations, the write's speed,
// process ids, the temporary device root, the build's git revision:
// tests/support/golden_files.cpp lists each and what stands in its place).
//
// FLASHWRIGHT_REGOLDEN=1 rewrites the golden files from this run, for a
// change meant to change what the program writes:
//   FLASHWRIGHT_REGOLDEN=1 ctest --test-dir build -R Golden
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwflash_fixture.h"
#include "golden_files.h"

namespace {

using childproc::ChildResult;
using fwflashtest::FwflashTest;
using fwflashtest::RunFwflash;

struct GoldenCase {
  const char* name;
  std::vector<std::string> args;  // after --engine QA71 --driver {driver} --port COM2
};
void PrintTo(const GoldenCase& c, std::ostream* out) { *out << c.name; }

class FwflashGoldenTest : public FwflashTest, public ::testing::WithParamInterface<GoldenCase> {
 protected:
  void ExpectFile(const std::string& name, const std::string& text) const {
    golden::ExpectGolden("tools/golden", name, golden::Masked(text, {{root_.path(), "ROOT"}}));
  }
  void ExpectHostFile(const std::string& name, const std::string& relative) const {
    const std::string path = root_.Host(relative);
    ExpectFile(name, testsupport::HostFileExists(path) ? testsupport::ReadHostFile(path) : "(no such file)\n");
  }
};

TEST_P(FwflashGoldenTest, WritesWhatItWroteBefore) {
  const GoldenCase& c = GetParam();
  StartEngine();
  std::vector<std::string> args = {"--engine", "QA71", "--driver", "{driver}", "--port", "COM2"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ChildResult run = RunFwflash(Args(args));
  const std::string name = c.name;
  ExpectFile(name + ".out", run.out);
  ExpectFile(name + ".err", run.err + "exit status " + std::to_string(run.status) + "\n");
  ExpectHostFile(name + ".log", "My Documents/flwright.log");
  ExpectHostFile(name + ".xml", "My Documents/KPXResults.xml");
  ExpectHostFile(name + ".history.jsonl", "My Documents/flwright-history.jsonl");
}

INSTANTIATE_TEST_SUITE_P(Runs, FwflashGoldenTest,
                         ::testing::Values(GoldenCase{"OnePortJson", {"--image", "{image}", "--json"}},
                                           GoldenCase{"OtherBoardFails", {"--image", "{other_board}"}},
                                           GoldenCase{"DryRunJson", {"--dry-run", "--image", "{image}", "--json"}},
                                           GoldenCase{"CheckJson", {"--check", "--image", "{image}", "--json"}}),
                         testsupport::CaseName());

}  // namespace
