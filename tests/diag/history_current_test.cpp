// --if-changed's rule: an engine is current only when its newest record is a
// successful run of this image on this board that left it at the version it
// reports now, with nothing unreadable after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history.h"
#include "test_support.h"

namespace {

// Checks FindCurrentUpgrade against a history file written fresh under a temporary device root for
// each test. Each rule case formats its records with FormatHistoryLine, appends an optional raw
// tail, and asks about one bench engine on COM2: holding image kShaX, scanner type 0xA00 and board
// 0x400. A current verdict must carry an empty reason, and its match must report the version the
// engine reports now. A stale verdict's reason must contain the case's fragment. kShaX and kShaY
// are two distinct hashes, and only kShaX is the image asked about.
const std::string kShaX(64, 'a');
const std::string kShaY(64, 'b');

// A run on the bench engine QA71 at COM2: (result, image, firmware_after).
HistoryRecord BenchRun(HistoryResult result, const std::string& sha, const std::string& after,
                  const std::string& port = "COM2:", uint32_t board = 0x400) {
  // The defaults are the port and board the queries below ask about, so a record differs from a
  // match only in what the caller passes. The reason comes from HistoryResultName, so each record
  // reads as its own kind of run.
  HistoryRecord r;
  r.time = "2026-12-13T10:42:07Z";
  r.program = "fwflash";
  r.engine.name = "QA71";
  r.engine.scanner_type = 0xA00;
  r.engine.board_id = board;
  r.engine.firmware_after = after;
  r.port = port;
  r.files = {{"image", "fw.bin", 3000, sha}};
  r.result = result;
  r.reason = std::string(HistoryResultName(result)) + " run";
  return r;
}

// One row of the rule table. The record list is written oldest first, so the last record of an
// engine is its newest.
struct RuleCase {
  const char* name;
  std::vector<HistoryRecord> records;
  const char* tail;        // written after the records as it is (a line cut short), or ""
  // False together with an empty firmwareNow models an engine that gave no version at all.
  bool versionReported;
  const char* firmwareNow;
  bool current;
  const char* why;         // part of the reason to flash
};
// A failing case is printed by its name rather than by dumping its records.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class CurrentRuleTest : public ::testing::TestWithParam<RuleCase> {
 protected:
  testsupport::TempDeviceRoot root_;
};

TEST_P(CurrentRuleTest, DecidesFromTheEnginesNewestRecord) {
  const RuleCase& c = GetParam();
  const std::string path = root_.Host("My Documents/flwright-history.jsonl");
  std::string text;
  for (const HistoryRecord& r : c.records) text += FormatHistoryLine(r) + "\n";
  // The tail is written with no line end of its own, so in CutShortSince the cut line is the
  // newest entry in the file.
  testsupport::WriteHostFile(path, text + c.tail);
  CurrentQuery q;
  // An empty terminal serial plus port and name asks for a bench engine. The terminal test below
  // shows how such a triple is matched.
  q.engine = {"", "COM2:", "QA71"};
  q.imageSha256 = kShaX;
  q.scannerType = 0xA00;
  q.boardId = 0x400;
  q.versionReported = c.versionReported;
  q.firmwareNow = c.firmwareNow;
  // Only the newest record of this engine decides the verdict. In OtherEnginesFailureDoesNotCount,
  // a failure on COM3: after the ok run leaves COM2: current.
  const CurrentVerdict v = FindCurrentUpgrade(path, q, {});
  EXPECT_EQ(v.current, c.current) << v.why;
  if (c.current) {
    EXPECT_EQ(v.why, "");
    EXPECT_EQ(v.match.engine.firmware_after, c.firmwareNow);
  } else {
    // Only a fragment of the reason is checked, so the wording around it can change without
    // breaking the case.
    EXPECT_NE(v.why.find(c.why), std::string::npos) << v.why;
  }
}

using R = HistoryResult;
// For example, in FailedSince the engine still reports FW 2 after an ok run, but the failed run
// written after it makes it stale. In AnotherImageWithTheSameVersionSince, the version matches,
// but kShaY was written last, so kShaX is not current.
INSTANTIATE_TEST_SUITE_P(
    Rule, CurrentRuleTest,
    ::testing::Values(
        RuleCase{"OkRun", {BenchRun(R::kOk, kShaX, "FW 2")}, "", true, "FW 2", true, ""},
        RuleCase{"SkippedRunStillCurrent", {BenchRun(R::kOk, kShaX, "FW 2"), BenchRun(R::kSkipped, kShaX, "FW 2")}, "", true,
                 "FW 2", true, ""},
        RuleCase{"OtherEnginesFailureDoesNotCount",
                 {BenchRun(R::kOk, kShaX, "FW 2"), BenchRun(R::kFailed, kShaX, "", "COM3:")}, "", true, "FW 2", true, ""},
        RuleCase{"FailedSince", {BenchRun(R::kOk, kShaX, "FW 2"), BenchRun(R::kFailed, kShaX, "")}, "", true, "FW 2", false,
                 "the last flash of this engine failed (failed run): flashing it again"},
        RuleCase{"InterruptedSince", {BenchRun(R::kOk, kShaX, "FW 2"), BenchRun(R::kInterrupted, kShaX, "")}, "", true, "FW 2",
                 false, "was interrupted"},
        RuleCase{"CutShortSince", {BenchRun(R::kOk, kShaX, "FW 2")}, "{\"schema\":\"flashwright.hist", true, "FW 2", false,
                 "cut short"},
        RuleCase{"AnotherImageWithTheSameVersionSince", {BenchRun(R::kOk, kShaX, "FW 2"), BenchRun(R::kOk, kShaY, "FW 2")}, "",
                 true, "FW 2", false, "wrote another image"},
        RuleCase{"OtherBoard", {BenchRun(R::kOk, kShaX, "FW 2", "COM2:", 0x401)}, "", true, "FW 2", false,
                 "is not the one"},
        RuleCase{"OtherVersionNow", {BenchRun(R::kOk, kShaX, "FW 2")}, "", true, "FW 1", false, "reports \"FW 1\""},
        RuleCase{"NoVersionReported", {BenchRun(R::kOk, kShaX, "")}, "", false, "", false, "reports no firmware version"},
        RuleCase{"NoRecordOfThisEngine", {BenchRun(R::kOk, kShaX, "FW 2", "COM3:")}, "", true, "FW 2", false,
                 "holds no flash of this engine"}),
    testsupport::CaseName());

// A record with a terminal serial matches any query giving that serial, whatever its port and
// name, and no query without one. Once the serial is cleared, port and engine name decide.
TEST(CurrentRuleEngineTest, ATerminalIsKnownByItsSerialNumberAlone) {
  HistoryRecord r = BenchRun(R::kOk, kShaX, "FW 2");
  r.terminal.serial = "TM7-1";
  EXPECT_TRUE(HistoryRecordIsOf(r, {"TM7-1", "COM9:", "QX"}));
  EXPECT_FALSE(HistoryRecordIsOf(r, {"TM7-2", "COM2:", "QA71"}));
  EXPECT_FALSE(HistoryRecordIsOf(r, {"", "COM2:", "QA71"})) << "a bench engine is not a terminal's";
  r.terminal.serial.clear();
  EXPECT_TRUE(HistoryRecordIsOf(r, {"", "COM2:", "QA71"}));
  EXPECT_FALSE(HistoryRecordIsOf(r, {"", "COM2:", "QA73"}));
}

// At first only the rotated file, path + ".1", holds the ok run, and that alone makes the engine
// current. The failure then written to the newer file becomes the engine's newest record.
TEST(CurrentRuleRotationTest, AMatchOnlyInTheRotatedFileCounts) {
  testsupport::TempDeviceRoot root;
  const std::string path = root.Host("My Documents/flwright-history.jsonl");
  testsupport::WriteHostFile(path + ".1", FormatHistoryLine(BenchRun(R::kOk, kShaX, "FW 2")) + "\n");
  CurrentQuery q;
  q.engine = {"", "COM2:", "QA71"};
  q.imageSha256 = kShaX;
  q.scannerType = 0xA00;
  q.boardId = 0x400;
  q.versionReported = true;
  q.firmwareNow = "FW 2";
  EXPECT_TRUE(FindCurrentUpgrade(path, q, {}).current);
  // A failure in the newer file after it: flashed.
  testsupport::WriteHostFile(path, FormatHistoryLine(BenchRun(R::kFailed, kShaX, "")) + "\n");
  EXPECT_FALSE(FindCurrentUpgrade(path, q, {}).current);
}

}  // namespace
