// A run's record from its outcome: the one mapping of an outcome to the
// history's result, what the record keeps of the run's start, and the
// image-and-board comparison --if-changed and fwflash's dry run share.
#include <gtest/gtest.h>

#include <string>

#include "history.h"
#include "test_support.h"

namespace {

// One row per outcome: the four fields copied into a RunOutcome and the result the history must
// draw from them.
struct ResultCase {
  const char* name;
  int exit_status;
  int signo;
  bool skipped;
  bool deferred;
  HistoryResult result;
};

class RunResultCase : public ::testing::TestWithParam<ResultCase> {};

// Only these four fields of the outcome are set, so the mapping is shown to rest on them alone.
// The expected name is wrapped in std::string so that EXPECT_EQ compares text rather than two
// pointers.
TEST_P(RunResultCase, IsDrawnFromTheOutcome) {
  const ResultCase& c = GetParam();
  RunOutcome outcome;
  outcome.exit_status = c.exit_status;
  outcome.signo = c.signo;
  outcome.skipped = c.skipped;
  outcome.deferred = c.deferred;
  EXPECT_EQ(HistoryResultName(RunResult(outcome)), std::string(HistoryResultName(c.result)));
}

// An exit status of 0 gives ok, or skipped when flagged. A nonzero status with no signal gives
// failed, whatever its number, as 2 and 6 show. A signal gives interrupted. The last three rows
// fix the precedence: deferred over a signal, a signal over a skip.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunResultCase,
    ::testing::Values(ResultCase{"Succeeded", 0, 0, false, false, HistoryResult::kOk},
                      ResultCase{"Skipped", 0, 0, true, false, HistoryResult::kSkipped},
                      ResultCase{"BoardId", 2, 0, false, false, HistoryResult::kFailed},
                      ResultCase{"NotApproved", 6, 0, false, false, HistoryResult::kFailed},
                      ResultCase{"Interrupted", 130, 2, false, false, HistoryResult::kInterrupted},
                      // A stop signal outweighs a skip; the power gate's deferral outweighs both.
                      ResultCase{"InterruptedThoughSkipped", 143, 15, true, false, HistoryResult::kInterrupted},
                      ResultCase{"Deferred", 75, 0, false, true, HistoryResult::kDeferred},
                      ResultCase{"DeferredThoughInterrupted", 75, 2, false, true, HistoryResult::kDeferred}),
    testsupport::CaseName());

// The record is the start's fields and the outcome's, laid out as the
// history has always written them.
TEST(RunRecordTest, KeepsTheStartAndTakesTheOutcome) {
  // The start carries what is known before the run: time, program, terminal, engine name, port,
  // baud, attempt, label and the power at start.
  HistoryRecord start;
  start.time = "2026-12-13T10:42:07Z";
  start.program = "fwflash";
  start.program_version = "0.1.0";
  start.terminal = {"S1234", "0x00A1", "TM7"};
  start.engine.name = "QA71";
  start.port = "/dev/pts/3";
  start.baud = 115200;
  start.attempt = 2;
  start.label = "WO-7";
  start.power_start = {"battery", 80};

  RunOutcome outcome;
  // This name differs from the start's on purpose. The expected line holds "QA71", so the record
  // takes the engine's name from the start, while autodetect, scanner type, board id and both
  // firmware strings come from the outcome.
  outcome.engine.name = "not the engine's name";
  outcome.engine.autodetect = "0x71";
  outcome.engine.scanner_type = 7;
  outcome.engine.board_id = 0x21;
  outcome.engine.firmware_before = "FW 1.00";
  outcome.engine.firmware_after = "FW 2.00";
  outcome.files = {{"image", "fw.bin", 131072, std::string(64, 'a')}};
  outcome.phases = {{"detect", 120}, {"write", 40210}};
  outcome.exit_status = 0;
  outcome.reason = "QA71 upgraded: FW 2.00";
  outcome.duration_ms = 44321;
  outcome.manifest_version = "2.00";
  outcome.power_end = {"charger", 81};

  // The field order is fixed, and board_id 0x21 is written as decimal 33. driver_version, set on
  // neither side, appears as an empty string. "result" is "ok" here, drawn from exit status 0 as
  // in the table above.
  EXPECT_EQ(FormatHistoryLine(RunRecord(start, outcome)),
            "{\"schema\":\"flashwright.history/1\",\"time\":\"2026-12-13T10:42:07Z\",\"program\":\"fwflash\","
            "\"program_version\":\"0.1.0\",\"terminal\":{\"serial\":\"S1234\",\"hw_cfg\":\"0x00A1\",\"adapter\":\"TM7\"},"
            "\"engine\":{\"name\":\"QA71\",\"autodetect\":\"0x71\",\"scanner_type\":7,\"board_id\":33,"
            "\"driver_version\":\"\",\"firmware_before\":\"FW 1.00\",\"firmware_after\":\"FW 2.00\"},"
            "\"port\":\"/dev/pts/3\",\"baud\":115200,\"files\":{\"image\":{\"path\":\"fw.bin\",\"size\":131072,"
            "\"sha256\":\"" + std::string(64, 'a') + "\"}},\"phases\":{\"detect\":120,\"write\":40210},"
            "\"result\":\"ok\",\"exit_status\":0,\"reason\":\"QA71 upgraded: FW 2.00\",\"duration_ms\":44321,"
            "\"attempt\":2,\"manifest_version\":\"2.00\",\"label\":\"WO-7\","
            "\"power_start\":{\"source\":\"battery\",\"battery\":80},"
            "\"power_end\":{\"source\":\"charger\",\"battery\":81}}");
}

// The line handed to the history is the line that stands in it.
TEST(RunRecordTest, AnAppendedLineIsTheHistorysLine) {
  testsupport::TempDeviceRoot root;
  const std::string path = root.Host("My Documents/flwright-history.jsonl");
  HistoryRecord start;
  start.time = "2026-12-13T10:42:07Z";
  RunOutcome outcome;
  outcome.exit_status = 5;
  outcome.reason = "the engine did not answer";
  // The same record is written twice: once as a ready line through AppendLine, once through
  // Append. The file must hold that one line twice, each followed by "\n", so Append writes
  // exactly FormatHistoryLine's text.
  const std::string line = FormatHistoryLine(RunRecord(start, outcome));
  HistoryWriter writer(path);
  ASSERT_TRUE(writer.AppendLine(line));
  ASSERT_TRUE(writer.Append(RunRecord(start, outcome)));
  EXPECT_EQ(testsupport::ReadHostFile(path), line + "\n" + line + "\n");
}

// recordSha set to nullptr leaves the record with no files at all; an empty string gives it an
// image whose hash is empty.
struct MatchCase {
  const char* name;
  const char* recordSha;  // nullptr: the record names no image
  const char* sha;
  uint32_t scannerType;
  uint32_t boardId;
  ImageBoardMatch match;
};

class ImageBoardCase : public ::testing::TestWithParam<MatchCase> {};

// The record's board is always scanner type 7 with board id 0x21, so each row varies only the
// image hash and the board it is compared with.
TEST_P(ImageBoardCase, ComparesTheImageFirst) {
  const MatchCase& c = GetParam();
  HistoryRecord r;
  r.engine.scanner_type = 7;
  r.engine.board_id = 0x21;
  if (c.recordSha != nullptr) r.files = {{"image", "fw.bin", 10, c.recordSha}};
  // Both sides are compared as int so that a failure prints numbers for the enum.
  EXPECT_EQ(static_cast<int>(CompareImageAndBoard(r, c.sha, c.scannerType, c.boardId)), static_cast<int>(c.match));
}

// Equal hashes and an equal board give kSame. A different hash, or no image in the record, gives
// kOtherImage. An empty hash on both sides is still kOtherImage. With an equal hash, a different
// scanner type or board id gives kOtherBoard.
INSTANTIATE_TEST_SUITE_P(
    Records, ImageBoardCase,
    ::testing::Values(MatchCase{"Same", "ab", "ab", 7, 0x21, ImageBoardMatch::kSame},
                      MatchCase{"OtherImage", "ab", "cd", 7, 0x21, ImageBoardMatch::kOtherImage},
                      MatchCase{"NoImage", nullptr, "ab", 7, 0x21, ImageBoardMatch::kOtherImage},
                      // An image the run did not read whole is no match, not even for another unread one.
                      MatchCase{"UnreadImage", "", "", 7, 0x21, ImageBoardMatch::kOtherImage},
                      MatchCase{"OtherScannerType", "ab", "ab", 8, 0x21, ImageBoardMatch::kOtherBoard},
                      MatchCase{"OtherBoardId", "ab", "ab", 7, 0x22, ImageBoardMatch::kOtherBoard}),
    testsupport::CaseName());

}  // namespace
