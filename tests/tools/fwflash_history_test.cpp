// fwflash's history, run as child processes against simulated engines: the
// record of every outcome, --if-changed, --retry, --dry-run, eight ports
// appending to one batch history at once, the --json events and the
// --history reader with its filters.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine_protocol.h"
#include "fwflash_fixture.h"
#include "history.h"
#include "json.h"
#include "open_counter.h"
#include "sample_firmware.h"
#include "sha256.h"
#include "sim_engine.h"
#include "test_support.h"

namespace {

using childproc::ChildResult;
using fwflashtest::FwflashTest;
using fwflashtest::RunFwflash;

// Runs fwflash as a child process against simulated engines on pseudo-terminals and checks the
// JSON-lines history it appends to. It also checks what --if-changed, --retry and --dry-run decide
// from that history, and what --json and --history print. Each test builds on FwflashTest:
// StartEngine or StartEngines must come before a run, and Args turns the file placeholders into
// host paths. The history is read back through ReadHistory, where any unreadable line fails the
// test unless the warnings are collected. The engines' erase counts, the flash contents and the
// open counts of the image file show whether a run really touched the engine or the file. kFlash
// holds the engine, driver and image options shared by the flash runs, and each test appends its
// port and mode options.
const std::vector<std::string> kFlash = {"--engine", "QA71", "--driver", "{driver}", "--image", "{image}"};

// Takes args by value, so the caller's vector (often the shared kFlash) stays unchanged and the
// extra words go after it. For example, With(kFlash, {"--port", "COM2"}) gives kFlash's six words
// followed by --port COM2.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Substring test used for every check on printed output, so the expected text may sit anywhere
// inside a longer line.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// getline drops each newline, so a trailing newline gives no empty last element; a table or CSV
// output therefore counts its rows plus one header line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Collects every record in file order; the record callback returns true to keep the reader going
// and ignores the second argument. A line the reader cannot use goes to the warning callback: it
// is pushed to warnings when a vector is given, and fails the test otherwise.
std::vector<HistoryRecord> ReadAll(const std::string& path, std::vector<std::string>* warnings = nullptr) {
  std::vector<HistoryRecord> records;
  ReadHistory(
      path,
      [&](const HistoryRecord& r, size_t) {
        records.push_back(r);
        return true;
      },
      [&](const std::string& w) {
        if (warnings != nullptr) {
          warnings->push_back(w);
        } else {
          ADD_FAILURE() << w;
        }
      });
  return records;
}

// Hex SHA-256 of the given bytes, compared with the digest the history stores for the image file.
std::string Sha256Of(const std::vector<uint8_t>& bytes) {
  Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.HexDigest();
}

class FwflashHistoryTest : public FwflashTest {
 protected:
  // The history path for a run without --logs; batch runs with --logs write elsewhere (see
  // BatchHistory).
  std::string HistoryPath() const { return root_.Host("My Documents/flwright-history.jsonl"); }
  // Reads the file afresh on each call, so after a run it includes that run's record; any
  // unreadable line fails the test.
  std::vector<HistoryRecord> History() const { return ReadAll(HistoryPath()); }
  // The whole file BinFile built, board list included, rather than image_, which holds only the
  // payload.
  std::vector<uint8_t> ImageFile() const {
    const std::string text = testsupport::ReadHostFile(files_.at("{image}"));
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  // Stops and destroys the current engine before starting the next, since both would claim COM2:.
  // The new engine starts fresh, so its erase count is back at zero, as the checks after each
  // restart expect.
  void RestartEngine(const sim::EngineConfig& config) {
    engine_->Stop();
    engine_.reset();
    StartEngine(config);
  }
};

// --- One record per run ----------------------------------------------------------

struct OutcomeCase {
  const char* name;
  // Goes into config.autodetect_rsp; the NoLink case's value makes the run fail with exit status
  // 5.
  uint8_t autodetect;
  const char* image;  // placeholder of the image file
  // The expected exit status, which the record's exit_status must equal as well.
  int status;
  HistoryResult result;
  // A part that the record's reason must contain, not its whole text.
  const char* reason;
};
// Lets gtest name each case by its name in failure messages, instead of dumping the struct's
// bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class FwflashOutcomeTest : public FwflashHistoryTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(FwflashOutcomeTest, EachRunThatReachesTheEngineLeavesOneRecord) {
  const OutcomeCase& c = GetParam();
  // A header that claims a board table longer than the file.
  files_["{short_header}"] = Write("short.bin", {0x33, 0x05, 0x61, 0x39, 0x98, 0x58, 0x00, 0x09, 0x0A});
  sim::EngineConfig config;
  config.autodetect_rsp = c.autodetect;
  // The version read back after the write differs from the one before it
  // ("NIM FW 1.00"), so that a record copying one into the other fails.
  config.faults.push_back({sim::EngineStep::kVersionText, sim::FaultKind::kWrongByte, 'N', 2});
  StartEngine(config);
  const ChildResult r =
      RunFwflash(Args({"--engine", "QA71", "--driver", "{driver}", "--image", c.image, "--port", "COM2"}));
  EXPECT_EQ(r.status, c.status) << r;
  // Each run names on standard output the history file it appends to.
  EXPECT_TRUE(Contains(r.out, "History:        " + HistoryPath())) << r.out;

  const std::vector<HistoryRecord> h = History();
  // Exactly one record per run whatever its outcome, including the failures that stop before any
  // write.
  ASSERT_EQ(h.size(), 1u);
  const HistoryRecord& rec = h[0];
  EXPECT_EQ(rec.schema, kHistorySchema);
  EXPECT_EQ(rec.program, "fwflash");
  EXPECT_EQ(rec.result, c.result);
  EXPECT_EQ(rec.exit_status, c.status);
  EXPECT_TRUE(Contains(rec.reason, c.reason)) << rec.reason;
  EXPECT_EQ(rec.engine.name, "QA71");
  EXPECT_EQ(rec.port, "COM2:");
  EXPECT_EQ(rec.baud, 115200u);
  ASSERT_NE(rec.File("image"), nullptr);
  EXPECT_EQ(rec.File("image")->path, files_[c.image]);
  ASSERT_NE(rec.File("driver"), nullptr);
  EXPECT_EQ(rec.attempt, 1u);
  // Twenty characters fit the form of the times written in the reading test below: the date, 'T',
  // hours, minutes and seconds, then 'Z'.
  EXPECT_EQ(rec.time.size(), 20u) << rec.time;
  if (c.result == HistoryResult::kOk) {
    // Only a success stores the image digest; the interrupted run below leaves it empty because
    // the file was not read whole.
    EXPECT_EQ(rec.File("image")->sha256, Sha256Of(ImageFile()));
    EXPECT_EQ(rec.engine.firmware_before, "SIM FW 1.00");
    EXPECT_EQ(rec.engine.firmware_after, "NIM FW 1.00");
    EXPECT_EQ(rec.engine.driver_version, "SIMDRV 1.00");
    EXPECT_EQ(rec.engine.board_id, 0x0400u);
    std::vector<std::string> phases;
    for (const auto& p : rec.phases) phases.push_back(p.name);
    // The phases in the order a full flash passes them; a failed run instead must leave
    // firmware_after empty.
    EXPECT_EQ(phases, (std::vector<std::string>{"detect", "driver", "board", "erase", "write", "version", "remove"}));
  } else {
    EXPECT_EQ(rec.engine.firmware_after, "") << "nothing was written";
  }
}

// The cases differ only in the engine's autodetect answer and the image: a success (0), an image
// listing no matching board (2), a failed link (5) and a header too short (1).
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FwflashOutcomeTest,
    ::testing::Values(
        OutcomeCase{"Success", 0x72, "{image}", 0, HistoryResult::kOk, "Download successful"},
        OutcomeCase{"OtherBoard", 0x72, "{other_board}", 2, HistoryResult::kFailed, "board not supported"},
        OutcomeCase{"NoLink", 0x70, "{image}", 5, HistoryResult::kFailed, "link detection failed"},
        OutcomeCase{"ShortHeader", 0x72, "{short_header}", 1, HistoryResult::kFailed, "upgrade failed"}),
    testsupport::CaseName());

TEST_F(FwflashHistoryTest, AnInterruptedRunIsRecordedAsSuch) {
  sim::EngineConfig slow;
  // Throttles the simulated engine to 9600 baud, so the 60-block write lasts long enough to be
  // interrupted part-way.
  slow.pace_baud = 9600;
  StartEngine(slow);
  // Sixty blocks of 256 bytes, so the line announcing block 0 of 60 marks the start of the write.
  files_["{image}"] = Write("big.bin", sample::BinFile({{0x0A00, 0x0400}}, sample::ImageBytes(60 * 256)));
  childproc::Background flasher("fwflash", Args(kFlash));
  std::string line;
  // Reads standard output until a line starts with the first write message or a read times out; on
  // a timeout the loop ends and SIGINT is sent anyway.
  while (flasher.ReadLine(&line, childproc::kChildDeadline_ms) && line.rfind("Writing block 0 of 60", 0) != 0) {
  }
  ASSERT_TRUE(flasher.Signal(SIGINT));
  const ChildResult r = flasher.Finish(childproc::kChildDeadline_ms);
  // 130 is 128 plus SIGINT's number 2, and the record's exit_status must carry the same value.
  EXPECT_EQ(r.status, 130) << r;
  const std::vector<HistoryRecord> h = History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].result, HistoryResult::kInterrupted);
  EXPECT_EQ(h[0].exit_status, 130);
  EXPECT_TRUE(Contains(h[0].reason, "Upgrade INTERRUPTED")) << h[0].reason;
  EXPECT_EQ(h[0].File("image")->sha256, "") << "the image was not read whole";
}

// --- --if-changed --------------------------------------------------------------

TEST_F(FwflashHistoryTest, IfChangedSkipsACurrentEngineAndFlashesOneWhoseVersionOrImageDiffers) {
  StartEngine();
  const std::vector<std::string> args = Args(With(kFlash, {"--port", "COM2", "--if-changed"}));
  ASSERT_EQ(RunFwflash(args).status, 0);  // no history yet: flashed
  // Erases counts the erases on this engine object; each run that really writes erases once, so
  // the count shows how many runs flashed.
  ASSERT_EQ(engine_->Erases(), 1);
  // The first record's time, later trimmed to the form the skip message prints.
  const std::string written = History()[0].time;

  const ChildResult skip = RunFwflash(args);
  EXPECT_EQ(skip.status, 0) << skip;
  // Keeps the first ten characters (the date), a space, then characters 11 to 15; a time part of
  // T09:30:00Z thus becomes 09:30, dropping the 'T', the seconds and the 'Z'.
  const std::string when = written.substr(0, 10) + " " + written.substr(11, 5);
  EXPECT_TRUE(Contains(skip.out, "the engine already runs this image (SIM FW 1.00, written " + when +
                                     "); nothing was flashed"))
      << skip.out;
  EXPECT_EQ(engine_->Erases(), 1) << "nothing was erased";
  // Even a skip loads the driver to read the engine's version, and it must remove the driver
  // again.
  EXPECT_TRUE(engine_->DriverRemoved()) << "the driver was ended";
  ASSERT_EQ(History().size(), 2u);
  // A skip is recorded too, as kSkipped, and becomes the newest record for this port.
  EXPECT_EQ(History()[1].result, HistoryResult::kSkipped);

  // The dry run sees the same.
  const ChildResult dry = RunFwflash(Args({"--dry-run", "--driver", "{driver}", "--image", "{image}", "--port", "COM2"}));
  EXPECT_EQ(dry.status, 0) << dry;
  EXPECT_TRUE(Contains(dry.out, "Action:           skip: current (SIM FW 1.00, written " + when + ")")) << dry.out;

  // Another image: flashed.
  files_["{image}"] = Write("fw2.bin", sample::BinFile({{0x0A00, 0x0400}}, sample::ImageBytes(2000)));
  EXPECT_EQ(RunFwflash(Args(With(kFlash, {"--port", "COM2", "--if-changed"}))).status, 0);
  EXPECT_EQ(engine_->Erases(), 2);

  // The same image, but the engine reports another version than the history
  // left it at (flashed elsewhere since): flashed.
  sim::EngineConfig other;
  other.firmware_version = "SIM FW 0.90";
  // A new engine object counts erases from zero, hence 1 below. The history then holds four
  // records: the first flash, the skip, the second image and this flash; the dry run added none.
  RestartEngine(other);
  EXPECT_EQ(RunFwflash(Args(With(kFlash, {"--port", "COM2", "--if-changed"}))).status, 0);
  EXPECT_EQ(engine_->Erases(), 1);
  EXPECT_EQ(History().size(), 4u);
  EXPECT_EQ(History().back().result, HistoryResult::kOk);
}

// fwflash opens the image once to check it before the port, once for its
// header (the gates and the dry run read the rest through that open) and
// once for the write: a skip and a dry run write nothing.
TEST_F(FwflashHistoryTest, OpensTheImageToCheckItForItsHeaderAndForTheWriteOnly) {
  StartEngine();
  struct Step {
    const char* name;
    std::vector<std::string> args;
    const char* said;
    int opens;
  };
  // The order matters: the plain run writes the success that makes the engine current for the two
  // steps after it.
  const Step steps[] = {
      {"a plain run", With(kFlash, {"--port", "COM2"}), "Firmware version: SIM FW 1.00", 3},
      {"--if-changed, current", With(kFlash, {"--port", "COM2", "--if-changed"}), "nothing was flashed", 2},
      {"--dry-run", {"--dry-run", "--driver", "{driver}", "--image", "{image}", "--port", "COM2"},
       "Action:           skip: current", 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A fresh counter per step, made before the run, counts only that run's opens of the image
    // file.
    testsupport::OpenCounter opens(files_["{image}"]);
    ASSERT_TRUE(opens.ok());
    const ChildResult r = RunFwflash(Args(step.args));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(Contains(r.out, step.said)) << r.out;
    EXPECT_EQ(opens.Opens(), step.opens);
  }
  // The same image, but the engine reports another version: --if-changed flashes.
  sim::EngineConfig other;
  other.firmware_version = "SIM FW 0.90";
  RestartEngine(other);
  testsupport::OpenCounter opens(files_["{image}"]);
  ASSERT_TRUE(opens.ok());
  EXPECT_EQ(RunFwflash(Args(With(kFlash, {"--port", "COM2", "--if-changed"}))).status, 0);
  EXPECT_EQ(engine_->Erases(), 1);
  // Three opens, as for a plain run, because the version mismatch leads to a full write.
  EXPECT_EQ(opens.Opens(), 3);
}

// A run that did not leave the image whole after the last success makes
// the engine one to flash again: its write failing part-way, or a second
// image of the same version text written since.
TEST_F(FwflashHistoryTest, IfChangedFlashesAgainAfterAFailedWriteOrAnotherImage) {
  StartEngine();
  const std::vector<std::string> args = Args(With(kFlash, {"--port", "COM2", "--if-changed"}));
  ASSERT_EQ(RunFwflash(args).status, 0);

  sim::EngineConfig failing;
  // The engine goes silent at a write-done step, so the run stops with the flash erased and only
  // partly written.
  failing.faults.push_back({sim::EngineStep::kWriteDone, sim::FaultKind::kSilence, 0, 5});
  RestartEngine(failing);
  const ChildResult failed = RunFwflash(Args(With(kFlash, {"--port", "COM2"})));
  // A failed write exits with 1, as the short-header case does.
  EXPECT_EQ(failed.status, 1) << failed;
  const std::string said = "writing the engine's flash failed at block 4 of 12: the engine's flash is erased and "
                           "partly written, and the engine must be flashed again";
  EXPECT_TRUE(Contains(failed.out, "Upgrade FAILED (result 0, upgrade failed, ")) << failed.out;
  EXPECT_TRUE(Contains(failed.out, said)) << failed.out;
  ASSERT_EQ(History().size(), 2u);
  // The record carries the same explanation that the output gave.
  EXPECT_TRUE(Contains(History()[1].reason, said)) << History()[1].reason;

  // The engine still answers the version the success left: flashed, and said why.
  RestartEngine({});
  const ChildResult again = RunFwflash(args);
  EXPECT_EQ(again.status, 0) << again;
  EXPECT_TRUE(Contains(again.out, "--if-changed: the last flash of this engine failed (Upgrade FAILED")) << again.out;
  EXPECT_TRUE(Contains(again.out, "flashing it again.")) << again.out;
  EXPECT_EQ(engine_->Erases(), 1);
  const std::vector<uint8_t> flash = engine_->Flash();
  // image_ (the payload, without the board list) must appear at the start of the engine's flash.
  EXPECT_TRUE(std::equal(image_.begin(), image_.end(), flash.begin())) << "the image is written whole";
  EXPECT_EQ(History().back().result, HistoryResult::kOk);

  // Y of the same version text written since X: X is flashed again.
  const std::string x = files_["{image}"];
  // Y has the same board list and leaves the same version text, so only the recorded image digest
  // tells X from Y.
  files_["{image}"] = Write("fw-y.bin", sample::BinFile({{0x0A00, 0x0400}}, sample::ImageBytes(2000)));
  // A plain run without --if-changed, so Y is written whatever the history says.
  ASSERT_EQ(RunFwflash(Args(With(kFlash, {"--port", "COM2"}))).status, 0);
  files_["{image}"] = x;
  const ChildResult xAgain = RunFwflash(args);
  EXPECT_EQ(xAgain.status, 0) << xAgain;
  EXPECT_TRUE(Contains(xAgain.out, "the last flash of this engine wrote another image")) << xAgain.out;
  // This engine has now erased three times: the repeated flash, Y, and X again.
  EXPECT_EQ(engine_->Erases(), 3);

  // Now current: skipped, the engine's version in the record's Firmware_Ver.
  const ChildResult skip = RunFwflash(args);
  // X's success is now the newest record and the version matches, so this run skips.
  EXPECT_EQ(skip.status, 0) << skip;
  EXPECT_TRUE(Contains(skip.out, "Skipped (")) << skip.out;
  EXPECT_EQ(engine_->Erases(), 3);
  EXPECT_TRUE(Contains(Results(), "<Firmware_Ver>SIM FW 1.00</Firmware_Ver>")) << Results();
}

// A port that cannot be opened ends the run before the engine; its record
// still says it failed, so that no older success stands for this engine.
TEST_F(FwflashHistoryTest, APortThatCannotBeOpenedIsRecordedAsAFailure) {
  // /dev/null exists but is no serial port, so the run fails at the port; this test starts no
  // engine at all.
  const ChildResult r = RunFwflash(Args({"--engine", "QA71", "--driver", "{driver}", "--image", "{image}", "--port",
                                         "/dev/null"}));
  EXPECT_EQ(r.status, 1) << r;
  const std::vector<HistoryRecord> h = History();
  ASSERT_EQ(h.size(), 1u) << r;
  EXPECT_EQ(h[0].result, HistoryResult::kFailed);
  EXPECT_TRUE(Contains(h[0].reason, "not a serial port; the engine's flash was not touched")) << h[0].reason;
  // The image was checked before the port was opened, so the record still names it.
  EXPECT_NE(h[0].File("image"), nullptr);
}

// --- --retry ---------------------------------------------------------------------

TEST_F(FwflashHistoryTest, RetryFlashesAgainAfterAFaultAndRecordsEachAttempt) {
  sim::EngineConfig config;
  // The first link detection hears a wrong answer to each of its attempts.
  for (int i = 1; i <= LINK_DETECT_ATTEMPTS; ++i) {
    config.faults.push_back({sim::EngineStep::kAutodetect, sim::FaultKind::kWrongByte, 0x70, i});
  }
  StartEngine(config);
  // --retry 2 allows two more attempts, three in all, as the message 'Attempt 1 of 3' shows.
  const ChildResult r = RunFwflash(Args(With(kFlash, {"--port", "COM2", "--retry", "2"})));
  EXPECT_EQ(r.status, 0) << r;
  // Exit status 5 is the link-detection failure, as in the NoLink outcome case.
  EXPECT_TRUE(Contains(r.out, "Attempt 1 of 3 failed (exit status 5); flashing again from the start.")) << r.out;
  const std::vector<HistoryRecord> h = History();
  ASSERT_EQ(h.size(), 2u);
  // Each attempt is its own record, numbered from 1.
  EXPECT_EQ(h[0].attempt, 1u);
  EXPECT_EQ(h[0].result, HistoryResult::kFailed);
  EXPECT_EQ(h[1].attempt, 2u);
  EXPECT_EQ(h[1].result, HistoryResult::kOk);
  // Only the successful second attempt reached the erase.
  EXPECT_EQ(engine_->Erases(), 1);

  // A board the image does not list is not tried again.
  const ChildResult board = RunFwflash(Args({"--engine", "QA71", "--driver", "{driver}", "--image", "{other_board}",
                                             "--port", "COM2", "--retry", "2"}));
  // An image of another board (exit 2) ends the run at once: one more record, not three.
  EXPECT_EQ(board.status, 2) << board;
  EXPECT_EQ(History().size(), 3u);
}

// --- Several ports ---------------------------------------------------------------

class FwflashBatchTest : public FwflashHistoryTest {
 protected:
  // Starts engine i on COM(i+3):, so eight engines take COM3: to COM10: and keep clear of the
  // fixture's COM2:.
  void StartEngines(const std::vector<sim::EngineConfig>& configs) {
    for (size_t i = 0; i < configs.size(); ++i) {
      engines_.push_back(std::make_unique<sim::SimEngine>(configs[i]));
      const std::wstring com = L"COM" + std::to_wstring(i + 3) + L":";
      ASSERT_TRUE(engines_.back()->Start(com.c_str()));
    }
  }
  std::vector<std::string> Ports() const {
    std::vector<std::string> args;
    // The matching --port options, named without the trailing colon as for COM2; for two engines
    // this gives --port COM3 --port COM4.
    for (size_t i = 0; i < engines_.size(); ++i) args.insert(args.end(), {"--port", "COM" + std::to_string(i + 3)});
    return args;
  }
  // Stops each batch engine and reports its protocol violations, then lets the fixture do the same
  // for engine_, which the batch tests leave unset.
  void TearDown() override {
    for (auto& e : engines_) {
      e->Stop();
      for (const auto& v : e->Violations()) ADD_FAILURE() << "protocol violation: " << v.what;
    }
    FwflashHistoryTest::TearDown();
  }
  // With --logs, the history lives in the logs folder instead of My Documents.
  std::string BatchHistory() const { return root_.Host("logs/flwright-history.jsonl"); }

  std::vector<std::unique_ptr<sim::SimEngine>> engines_;
};

TEST_F(FwflashBatchTest, EightPortsAppendToOneHistoryWithoutATornLineAndJsonNamesEachPort) {
  StartEngines(std::vector<sim::EngineConfig>(8));
  // All eight ports in one run, with --json, so every event line must name its port.
  const ChildResult r = RunFwflash(Args(With(With(kFlash, Ports()), {"--logs", root_.Host("logs"), "--json"})));
  ASSERT_EQ(r.status, 0) << r;

  std::vector<std::string> warnings;
  // Warnings are collected instead of failing at once, so a line torn by concurrent appends shows
  // up as a warning.
  const std::vector<HistoryRecord> h = ReadAll(BatchHistory(), &warnings);
  EXPECT_TRUE(warnings.empty()) << warnings[0];
  ASSERT_EQ(h.size(), 8u);
  std::vector<std::string> ports;
  for (const HistoryRecord& rec : h) {
    EXPECT_EQ(rec.result, HistoryResult::kOk);
    ports.push_back(rec.port);
  }
  std::sort(ports.begin(), ports.end());
  // After the sort, std::unique returns end only when no two ports are equal.
  EXPECT_EQ(std::unique(ports.begin(), ports.end()), ports.end()) << "one record per port";

  // Standard output: JSON lines only, every one naming its port; a result per port.
  int results = 0;
  for (const std::string& line : Lines(r.out)) {
    JsonValue v;
    std::string error;
    ASSERT_TRUE(ParseJson(line, &v, &error)) << error << ": " << line;
    ASSERT_NE(v.Find("port"), nullptr) << line;
    EXPECT_NE(std::find(ports.begin(), ports.end(), v.Find("port")->string), ports.end()) << line;
    // The bool adds 0 or 1, counting the result events; there must be one per port.
    results += v.Find("event")->string == "result";
  }
  EXPECT_EQ(results, 8);
  // In a batch JSON run the history path goes to standard error, keeping standard output JSON
  // only.
  EXPECT_TRUE(Contains(r.err, "History: " + BatchHistory())) << r.err;
}

TEST_F(FwflashBatchTest, DryRunOnThreeEnginesRefusesTheOneOfAnotherBoard) {
  sim::EngineConfig other;
  // version_words[3] carries the board id the engine reports: COM4's output below shows 0x401,
  // which {image} does not list.
  other.version_words[3] = 0x0401;
  // The middle engine, COM4, is the one of the other board.
  StartEngines({{}, other, {}});
  const ChildResult r = RunFwflash(Args(With({"--dry-run", "--driver", "{driver}", "--image", "{image}", "--logs",
                                              root_.Host("logs")},
                                             Ports())));
  EXPECT_EQ(r.status, 2) << r;
  // The summary has one row per port, giving its engine and its action.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nCOM3 +QA71 +flash +"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nCOM4 +QA71 +refuse: other board \\(exit 2\\)"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nCOM5 +QA71 +flash +"))) << r.out;
  // Each port's own output goes to logs/<port>/fwflash.out.
  EXPECT_TRUE(Contains(testsupport::ReadHostFile(root_.Host("logs/COM4/fwflash.out")),
                       "Board:            scanner type 0xa00, board id 0x401"));
  for (auto& e : engines_) EXPECT_EQ(e->Erases(), 0);
  // A dry run erases nothing and writes no history, even with --logs.
  EXPECT_FALSE(testsupport::HostFileExists(BatchHistory())) << "a dry run is no run of the history";

  // Every port flashable or current: 0.
  const ChildResult ok = RunFwflash(Args(With({"--dry-run", "--driver", "{driver}", "--image", "{image}", "--logs",
                                               root_.Host("logs"), "--port", "COM3", "--port", "COM5"},
                                              {})));
  EXPECT_EQ(ok.status, 0) << ok;
}

// --- Reading ---------------------------------------------------------------------

TEST_F(FwflashHistoryTest, HistoryChoosesByDateResultAndPortAndSkipsWhatItCannotRead) {
  // Writes records directly through HistoryWriter, so the reader is tested on known content
  // without any flash.
  HistoryWriter writer(HistoryPath());
  struct Row {
    const char* time;
    const char* port;
    HistoryResult result;
  };
  for (const Row& row : {Row{"2026-12-01T08:00:00Z", "COM2:", HistoryResult::kFailed},
                         Row{"2026-12-12T09:30:00Z", "COM2:", HistoryResult::kOk},
                         Row{"2026-12-13T10:42:00Z", "COM3:", HistoryResult::kInterrupted},
                         Row{"2026-12-13T11:00:00Z", "COM2:", HistoryResult::kFailed}}) {
    HistoryRecord rec;
    rec.time = row.time;
    rec.program = "fwflash";
    rec.port = row.port;
    rec.result = row.result;
    // The comma and quotes exercise the CSV quoting checked below.
    rec.reason = std::string("a reason, with \"quotes\"");
    ASSERT_TRUE(writer.Append(rec));
  }
  // A line cut short (a disk that was full), in the middle of the file.
  testsupport::WriteHostFile(HistoryPath(), testsupport::ReadHostFile(HistoryPath()) + "{\"schema\":\"flash\n");
  HistoryRecord last;
  last.time = "2026-12-14T00:00:00Z";
  last.port = "COM2:";
  last.result = HistoryResult::kSkipped;
  // A record appended after the broken line must still be readable.
  ASSERT_TRUE(writer.Append(last));

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> times;  // of the records shown, in order
  };
  // No filter shows all five readable records in file order, and --failed takes both kFailed and
  // kInterrupted. --since takes a date, or a date with hours and minutes: with 10:50 on the third
  // day it drops the 10:42 record and keeps 11:00. --port combines with --failed.
  const Case cases[] = {
      {{}, {"2026-12-01T08:00:00Z", "2026-12-12T09:30:00Z", "2026-12-13T10:42:00Z", "2026-12-13T11:00:00Z",
            "2026-12-14T00:00:00Z"}},
      {{"--failed"}, {"2026-12-01T08:00:00Z", "2026-12-13T10:42:00Z", "2026-12-13T11:00:00Z"}},
      {{"--since", "2026-12-13"}, {"2026-12-13T10:42:00Z", "2026-12-13T11:00:00Z", "2026-12-14T00:00:00Z"}},
      {{"--since", "2026-12-13T10:50"}, {"2026-12-13T11:00:00Z", "2026-12-14T00:00:00Z"}},
      {{"--port", "COM2:", "--failed"}, {"2026-12-01T08:00:00Z", "2026-12-13T11:00:00Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ChildResult json = RunFwflash(With({"--history", "--json"}, c.args));
    ASSERT_EQ(json.status, 0) << json;
    std::vector<std::string> times;
    for (const std::string& line : Lines(json.out)) {
      HistoryRecord rec;
      ASSERT_EQ(ParseHistoryLine(line, &rec), HistoryLineStatus::kOk) << line;
      times.push_back(rec.time);
    }
    EXPECT_EQ(times, c.times);
    // Every reading run reports the broken line, by file and line number, on standard error.
    EXPECT_TRUE(Contains(json.err, HistoryPath() + ":5: skipped: not JSON")) << json.err;

    const ChildResult table = RunFwflash(With({"--history"}, c.args));
    // The table and the CSV each have one header line plus one line per record.
    EXPECT_EQ(Lines(table.out).size(), c.times.size() + 1) << table.out;
    const ChildResult csv = RunFwflash(With({"--history", "--csv"}, c.args));
    ASSERT_EQ(Lines(csv.out).size(), c.times.size() + 1) << csv.out;
    EXPECT_EQ(Lines(csv.out)[0].rfind("time,program,program_version,", 0), 0u) << csv.out;
  }
  const ChildResult csv = RunFwflash({"--history", "--csv", "--since", "2026-12-13T11:00"});
  // The CSV wraps the field in quotes because of its comma and doubles each inner quote.
  EXPECT_TRUE(Contains(csv.out, ",\"a reason, with \"\"quotes\"\"\",")) << csv.out;

  // Refused option combinations exit with 64 and explain why on standard error.
  const std::vector<childproc::ToolCase> refused = {
      {"BadDate", {"--history", "--since", "13.12.2026"}, 64, "--since '13.12.2026' is not a date"},
      {"JsonAndCsv", {"--history", "--json", "--csv"}, 64, "give --json or --csv, not both"},
      {"FlashOption", {"--history", "--if-changed"}, 64, "--history takes only"},
      {"CsvAlone", Args(With(kFlash, {"--csv"})), 64, "--csv goes with --history"},
  };
  for (const auto& c : refused) {
    const ChildResult r = RunFwflash(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << r;
    EXPECT_TRUE(Contains(r.err, c.message)) << c.name << r;
  }
}

TEST_F(FwflashHistoryTest, AHistoryThatCannotBeWrittenIsSaidOnceAndTheRunGoesOn) {
  StartEngine();
  // A directory at the history's path makes the append fail while the flash itself works.
  std::filesystem::create_directories(HistoryPath());  // a folder where the file belongs
  const ChildResult r = RunFwflash(Args(With(kFlash, {"--port", "COM2"})));
  EXPECT_EQ(r.status, 0) << r;
  // The run only warns, once, and still ends with exit status 0.
  EXPECT_TRUE(Contains(r.err, "fwflash: warning: the history " + HistoryPath() + " cannot be written (")) << r.err;
  EXPECT_TRUE(Contains(r.out, "Download successful")) << r.out;
  const ChildResult read = RunFwflash({"--history"});
  // Reading from that same path fails instead, with exit status 1.
  EXPECT_EQ(read.status, 1) << read;
  EXPECT_TRUE(Contains(read.err, "is a folder, not a history file")) << read.err;
}

// A check and a dry run leave no record: their verdict is an event of its
// own, the last one, with the exit status and the closing line.
TEST_F(FwflashHistoryTest, CheckAndDryRunGiveTheirVerdictAsAnEvent) {
  StartEngine();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* mode;
    const char* verdict;
    const char* text;
  };
  // The dry run's verdict is its action, 'flash', because the history holds no success that makes
  // the engine current.
  const std::vector<Case> cases = {
      {"CheckPasses", {"--check", "--image", "{image}"}, 0, "check", "passed", "Check PASSED ("},
      {"CheckOtherBoard", {"--check", "--image", "{other_board}"}, 2, "check", "board not supported",
       "Check FAILED (result 2, board not supported, "},
      {"DryRun", {"--dry-run", "--image", "{image}"}, 0, "dry-run", "flash", "Action:           flash, "},
  };
  for (const Case& c : cases) {
    const ChildResult r =
        RunFwflash(Args(With({"--engine", "QA71", "--driver", "{driver}", "--port", "COM2", "--json"}, c.args)));
    EXPECT_EQ(r.status, c.status) << c.name << r;
    const std::vector<std::string> lines = Lines(r.out);
    // At least one event comes before the verdict, which is always the last line.
    ASSERT_GE(lines.size(), 2u) << c.name << r;
    JsonValue v;
    std::string error;
    ASSERT_TRUE(ParseJson(lines.back(), &v, &error)) << error << ": " << lines.back();
    EXPECT_EQ(v.Find("event")->string, "verdict") << c.name << lines.back();
    EXPECT_EQ(v.Find("mode")->string, c.mode) << c.name;
    EXPECT_EQ(v.Find("verdict")->string, c.verdict) << c.name;
    EXPECT_EQ(v.Find("exit_status")->integer, c.status) << c.name;
    EXPECT_EQ(v.Find("text")->string.rfind(c.text, 0), 0u) << c.name << ": " << v.Find("text")->string;
  }
  // None of the three runs wrote a history file.
  EXPECT_FALSE(testsupport::HostFileExists(HistoryPath())) << "no record";
}

TEST_F(FwflashHistoryTest, JsonRunPutsOnlyJsonOnStandardOutput) {
  StartEngine();
  const ChildResult r = RunFwflash(Args(With(kFlash, {"--port", "COM2", "--json"})));
  ASSERT_EQ(r.status, 0) << r;
  std::vector<std::string> kinds;
  for (const std::string& line : Lines(r.out)) {
    JsonValue v;
    std::string error;
    ASSERT_TRUE(ParseJson(line, &v, &error)) << error << ": " << line;
    kinds.push_back(v.Find("event")->string);
    if (kinds.back() == "progress") {
      for (const char* key : {"block", "blocks", "bytes_per_second", "time_left_s"}) {
        EXPECT_NE(v.Find(key), nullptr) << key << " in " << line;
      }
      EXPECT_EQ(v.Find("blocks")->integer, 11) << "the block count of the status texts";
    }
  }
  ASSERT_FALSE(kinds.empty());
  // The event stream opens with start and closes with result, with phase and progress events
  // between them.
  EXPECT_EQ(kinds.front(), "start");
  EXPECT_EQ(kinds.back(), "result");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "phase"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "progress"), kinds.end());
  // Under --json the human-readable closing line moves to standard error.
  EXPECT_TRUE(Contains(r.err, "Download successful")) << r.err;
}

}  // namespace
