// The flashwright program's history, run against a simulated handheld served
// by fwsim: each upgrade appends its record (a silent one, a failed one, an
// interrupted one, one skipped with --if-changed), --json carries nothing but
// JSON lines, and --history reads the records back.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "history.h"
#include "json.h"
#include "open_counter.h"
#include "sample_firmware.h"
#include "sha256.h"
#include "test_support.h"

namespace {

using childproc::ChildResult;

// The command line every run here uses (the "s;" form the tests call silent), naming the image
// fw.bin and the driver drv.bin in My Documents; later runs pass the same files, so each record
// can be compared with the one before.
constexpr const char kSilent[] = "s;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin";

// Splits text at each '\n', which getline drops; a trailing newline adds no empty last line, and
// empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test serves a simulated TM7 terminal with a QA71 engine from root_; image_ keeps the bytes
// last written to fw.bin so ImageSha can be checked against a record.
class FlashwrightHistoryTest : public ::testing::Test {
 protected:
  // Starts fwsim and writes a 1024-byte driver and a 64 * 256 = 16384-byte image. `more` goes
  // after the profile options, so a restart can add a --fault. A failed ASSERT here returns from
  // Serve only, not from the test.
  void Serve(bool paced = false, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"serve", "--profile", "tm7-qa71", "--boot-ms", "50"};
    // Only the interrupt test passes paced, and it stops the run once "Progress: 10%" is shown.
    if (paced) args.insert(args.end(), {"--pace", "115200"});
    args.insert(args.end(), more.begin(), more.end());
    fwsim_ = std::make_unique<childproc::Background>("fwsim", args);
    ASSERT_TRUE(fwsim_->WaitForLine("ready", 20000)) << fwsim_->Kill();
    ASSERT_TRUE(sample::WriteBytes(root_.Host("My Documents/drv.bin"), sample::DriverBytes(1024)));
    WriteImage(64 * 256);
  }
  // The header lists one (scanner type, board) pair; any board other than kSimBoardId gives an
  // image whose header does not list the served engine. image_ keeps the whole file, header
  // included.
  void WriteImage(size_t bytes, uint16_t board = sample::kSimBoardId) {
    image_ = sample::BinFile({{sample::kSimScannerType, board}}, sample::ImageBytes(bytes));
    ASSERT_TRUE(sample::WriteBytes(root_.Host("My Documents/fw.bin"), image_));
  }
  void TearDown() override { StopServe(); }
  // Resetting fwsim_ makes a second call, and the one from TearDown, do nothing, so a test can
  // stop the simulator and serve it again with other options.
  void StopServe() {
    if (fwsim_ != nullptr) {
      fwsim_->Signal(SIGTERM);
      fwsim_->Finish(20000);
      fwsim_.reset();
    }
  }
  // The callback returns true so every record is read; its index argument is unused. Each reader
  // warning becomes a non-fatal failure, so a malformed history line fails the test without
  // stopping it.
  std::vector<HistoryRecord> History() const {
    std::vector<HistoryRecord> records;
    ReadHistory(
        root_.Host("My Documents/flwright-history.jsonl"),
        [&](const HistoryRecord& r, size_t) {
          records.push_back(r);
          return true;
        },
        [](const std::string& w) { ADD_FAILURE() << w; });
    return records;
  }
  // Hashes the whole BIN file as written, header included, to match the record's image sha256.
  std::string ImageSha() const {
    Sha256 hash;
    hash.Update(image_.data(), image_.size());
    return hash.HexDigest();
  }
  // A successful silent run warm-boots the terminal: wait until it is back.
  void AwaitWarmBoot() { ASSERT_TRUE(fwsim_->WaitForLine("warm boot: the terminal restarts", 20000)); }

  testsupport::TempDeviceRoot root_{false};
  std::unique_ptr<childproc::Background> fwsim_;
  std::vector<uint8_t> image_;
};

// The image is opened once for its header and once for its write; a skip
// reads it whole through the header's open and writes nothing.
TEST_F(FlashwrightHistoryTest, ASilentUpgradeIsRecordedAndTheSameImageIsThenSkipped) {
  Serve();
  // The counter sees only opens made after it is created, so each run gets a new one.
  auto opens = std::make_unique<testsupport::OpenCounter>(root_.Host("My Documents/fw.bin"));
  ASSERT_TRUE(opens->ok());
  const ChildResult first = childproc::RunTool("flashwright", {"--console", kSilent});
  ASSERT_EQ(first.status, 0) << first;
  EXPECT_EQ(opens->Opens(), 2);
  AwaitWarmBoot();
  std::vector<HistoryRecord> h = History();
  ASSERT_EQ(h.size(), 1u);
  const HistoryRecord& r = h[0];
  EXPECT_EQ(r.program, "flashwright");
  EXPECT_EQ(r.result, HistoryResult::kOk);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.terminal.serial, "TM7-100001");
  EXPECT_EQ(r.terminal.hw_cfg, "TM7-QA71");
  EXPECT_EQ(r.engine.name, "QA71");
  EXPECT_EQ(r.engine.autodetect, "0x72");
  EXPECT_EQ(r.engine.board_id, sample::kSimBoardId);
  EXPECT_EQ(r.engine.scanner_type, sample::kSimScannerType);
  EXPECT_EQ(r.engine.firmware_after, "SIM FW 1.00");
  EXPECT_EQ(r.port, "COM2:");
  ASSERT_NE(r.File("image"), nullptr);
  EXPECT_EQ(r.File("image")->sha256, ImageSha());
  EXPECT_EQ(r.File("image")->size, image_.size());
  EXPECT_FALSE(r.phases.empty());

  // The engine now runs this image: --if-changed flashes nothing, and no
  // warm boot follows.
  opens = std::make_unique<testsupport::OpenCounter>(root_.Host("My Documents/fw.bin"));
  const ChildResult second = childproc::RunTool("flashwright", {"--console", "--if-changed", kSilent});
  EXPECT_EQ(second.status, 0) << second;
  EXPECT_EQ(opens->Opens(), 1);
  // The expected text takes the time's first ten characters and the five after index 11, leaving
  // out the character between them and everything after the minutes.
  const std::string when = r.time.substr(0, 10) + " " + r.time.substr(11, 5);
  EXPECT_NE(second.out.find("the engine already runs this image (SIM FW 1.00, written " + when +
                            "); nothing was flashed"),
            std::string::npos)
      << second;
  // No "Writing block" in the output means the skip wrote nothing to the engine.
  EXPECT_EQ(second.out.find("Writing block"), std::string::npos) << second;
  h = History();
  ASSERT_EQ(h.size(), 2u);
  // A skip still appends a record of its own, with exit status 0.
  EXPECT_EQ(h[1].result, HistoryResult::kSkipped);
  EXPECT_EQ(h[1].exit_status, 0);

  // Another image on the same engine is flashed, --if-changed or not.
  WriteImage(65 * 256);
  opens = std::make_unique<testsupport::OpenCounter>(root_.Host("My Documents/fw.bin"));
  const ChildResult third = childproc::RunTool("flashwright", {"--console", "--if-changed", kSilent});
  EXPECT_EQ(third.status, 0) << third;
  EXPECT_EQ(opens->Opens(), 2);
  EXPECT_NE(third.out.find("Writing block"), std::string::npos) << third;
  AwaitWarmBoot();
  h = History();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[2].result, HistoryResult::kOk);
  // WriteImage replaced image_, so this hash is the new file's.
  EXPECT_EQ(h[2].File("image")->sha256, ImageSha());
}

// A skip is said as one, with the engine's version in the record; a run
// that fails before the engine (a package pushed without its driver) still
// leaves its record, and --if-changed then flashes the engine again.
TEST_F(FlashwrightHistoryTest, ASkipIsSaidAsOneAndARunWithoutItsDriverIsRecordedFailed) {
  Serve();
  ASSERT_EQ(childproc::RunTool("flashwright", {"--console", kSilent}).status, 0);
  AwaitWarmBoot();
  const ChildResult skip = childproc::RunTool("flashwright", {"--console", "--if-changed", kSilent});
  ASSERT_EQ(skip.status, 0) << skip;
  const std::string log = testsupport::ReadHostFile(root_.Host("My Documents/flwright.log"));
  // The log holds this run's lines only; the earlier success's line must not be in it.
  EXPECT_EQ(log.find(") successful. firmware_ver:"), std::string::npos) << "no upgrade ran:\n" << log;
  EXPECT_NE(log.find("Flashwright - skipped: the engine already runs this image"), std::string::npos) << log;
  // The results record of a skip still carries the version the engine runs.
  const std::string results = testsupport::ReadHostFile(root_.Host("My Documents/KPXResults.xml"));
  EXPECT_NE(results.find("<Firmware_Ver>SIM FW 1.00</Firmware_Ver>"), std::string::npos) << results;

  std::filesystem::remove(root_.Host("My Documents/drv.bin"));
  // The image is unchanged since the last success, yet the missing driver makes the run fail.
  const ChildResult noDriver = childproc::RunTool("flashwright", {"--console", "--if-changed", kSilent});
  EXPECT_NE(noDriver.status, 0) << noDriver;
  std::vector<HistoryRecord> h = History();
  // The records are the success, the skip, and now the failure.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[2].result, HistoryResult::kFailed);
  EXPECT_EQ(h[2].exit_status, noDriver.status);
  EXPECT_NE(h[2].reason.find("the flash driver \\My Documents\\drv.bin does not exist"), std::string::npos) << h[2].reason;
  // The failure came before the engine, yet the terminal's serial number is already in the record.
  EXPECT_EQ(h[2].terminal.serial, "TM7-100001");

  // With the driver back and a failure as the last record, --if-changed must write blocks again.
  ASSERT_TRUE(sample::WriteBytes(root_.Host("My Documents/drv.bin"), sample::DriverBytes(1024)));
  const ChildResult again = childproc::RunTool("flashwright", {"--console", "--if-changed", kSilent});
  EXPECT_EQ(again.status, 0) << again;
  EXPECT_NE(again.out.find("Writing block"), std::string::npos) << "flashed, not skipped: " << again;
  AwaitWarmBoot();
  h = History();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[3].result, HistoryResult::kOk);
}

// A write that stopped part-way after a success: the engine still answers
// the version the success left, but --if-changed flashes it again, whole.
TEST_F(FlashwrightHistoryTest, IfChangedFlashesAgainAfterAWriteThatFailed) {
  Serve();
  ASSERT_EQ(childproc::RunTool("flashwright", {"--console", kSilent}).status, 0);
  AwaitWarmBoot();
  // The next serve has a fault option, so that upgrade stops part-way with a nonzero status.
  StopServe();
  Serve(false, {"--fault", "write-done:silence@40"});
  const ChildResult failed = childproc::RunTool("flashwright", {"--console", kSilent});
  ASSERT_NE(failed.status, 0) << failed;
  StopServe();
  // Served again without the fault, the engine answers the version the first success left.
  Serve();
  const ChildResult again = childproc::RunTool("flashwright", {"--console", "--if-changed", kSilent});
  EXPECT_EQ(again.status, 0) << again;
  // "Progress: 100%" shows the image was written whole, not skipped or resumed.
  EXPECT_NE(again.out.find("Progress: 100%"), std::string::npos) << "flashed whole: " << again;
  AwaitWarmBoot();
  const std::vector<HistoryRecord> h = History();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1].result, HistoryResult::kFailed);
  EXPECT_EQ(h[2].result, HistoryResult::kOk);
  const std::string log = testsupport::ReadHostFile(root_.Host("My Documents/flwright.log"));
  // The log tells why --if-changed did not skip.
  EXPECT_NE(log.find("--if-changed: the last flash of this engine failed ("), std::string::npos) << log;
}

TEST_F(FlashwrightHistoryTest, AFailedAndAnInterruptedUpgradeAreRecordedWithTheirReasons) {
  Serve(true);
  // Board id kSimBoardId + 1 is not the served engine's, so this run fails with status 2 and its
  // record has no firmware_after.
  WriteImage(64 * 256, sample::kSimBoardId + 1);
  const ChildResult board = childproc::RunTool("flashwright", {"--console", kSilent});
  EXPECT_EQ(board.status, 2) << board;

  // The matching image is written back before the run that gets interrupted.
  WriteImage(64 * 256);
  childproc::Background run("flashwright", {"--console", kSilent});
  ASSERT_TRUE(run.WaitForLine("Progress: 10%", childproc::kChildDeadline_ms)) << run.Kill();
  ASSERT_TRUE(run.Signal(SIGINT));
  const ChildResult interrupted = run.Finish(childproc::kChildDeadline_ms);
  // 130 is 128 plus SIGINT's number 2, the usual shell status for a program ended by Ctrl-C.
  EXPECT_EQ(interrupted.status, 130) << interrupted;

  const std::vector<HistoryRecord> h = History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].result, HistoryResult::kFailed);
  EXPECT_EQ(h[0].exit_status, 2);
  EXPECT_NE(h[0].reason.find("does not list this engine"), std::string::npos) << h[0].reason;
  EXPECT_EQ(h[0].engine.firmware_after, "");
  EXPECT_EQ(h[1].result, HistoryResult::kInterrupted);
  EXPECT_EQ(h[1].exit_status, 130);
  EXPECT_NE(h[1].reason.find("interrupted"), std::string::npos) << h[1].reason;
  // The write stopped short, but the upgrade's gates (the power gate among
  // them) read the image whole before the erase: the record names it.
  EXPECT_EQ(h[1].File("image")->sha256, ImageSha());
}

TEST_F(FlashwrightHistoryTest, JsonRunsWriteOnlyJsonLinesAndTheHistoryReadsBack) {
  Serve();
  const ChildResult run = childproc::RunTool("flashwright", {"--json", kSilent});
  ASSERT_EQ(run.status, 0) << run;
  AwaitWarmBoot();
  // Every line of standard output must be JSON with an "event" member; a line of plain text fails
  // the ASSERT at once.
  const std::vector<std::string> lines = Lines(run.out);
  // At least a start, one more event and a result.
  ASSERT_GE(lines.size(), 3u) << run.out;
  std::vector<std::string> kinds;
  for (const std::string& line : lines) {
    JsonValue v;
    std::string error;
    ASSERT_TRUE(ParseJson(line, &v, &error)) << error << ": " << line;
    ASSERT_NE(v.Find("event"), nullptr) << line;
    kinds.push_back(v.Find("event")->string);
    if (kinds.back() == "progress") {
      for (const char* key : {"block", "blocks", "bytes_per_second", "time_left_s"}) {
        EXPECT_NE(v.Find(key), nullptr) << key << " in " << line;
      }
    }
  }
  EXPECT_EQ(kinds.front(), "start");
  EXPECT_EQ(kinds.back(), "result");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "phase"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "progress"), kinds.end());
  HistoryRecord result;
  // Drops the result line's first member, up to its first comma, and reopens the object:
  // {"event":"result","a":1} becomes {"a":1}, which must parse as a history record.
  EXPECT_EQ(ParseHistoryLine("{" + lines.back().substr(lines.back().find(",") + 1), &result), HistoryLineStatus::kOk);
  EXPECT_EQ(result.result, HistoryResult::kOk);
  // The human summary goes to standard error, so it does not break the JSON on standard output.
  EXPECT_NE(run.err.find("flashwright: exit status 0: the upgrade succeeded"), std::string::npos)
      << "human text goes to standard error: " << run.err;

  const ChildResult table = childproc::RunTool("flashwright", {"--history"});
  EXPECT_EQ(table.status, 0) << table;
  // rfind at position 0 is true only when the table starts with its "TIME " header.
  EXPECT_EQ(table.out.rfind("TIME ", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("flashwright  COM2:"), std::string::npos) << table.out;
  // Only successes have been recorded, so --failed leaves the JSON output empty.
  const ChildResult json = childproc::RunTool("flashwright", {"--history", "--json", "--failed"});
  EXPECT_EQ(json.status, 0) << json;
  EXPECT_EQ(json.out, "") << "no run failed";
  // --failed without --history is a usage error, status 64.
  const ChildResult usage = childproc::RunTool("flashwright", {"--failed"});
  EXPECT_EQ(usage.status, 64) << usage;
}

}  // namespace
