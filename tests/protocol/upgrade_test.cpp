// One whole upgrade against the simulated engine: both phases, the statuses,
// the version hand-back, the result codes and the port closed on every path.

#include "image_file.h"
#include "run_history.h"
#include "sha256.h"
#include "upgrade_support.h"

namespace {

constexpr char kEngineVersion[] = "SIM FW 1.00";
// The second entry matches the simulated engine's scanner type 0x0A00 and board id 0x0400. The
// first entry does not, so a table holding only the first fails the board check.
const std::vector<BoardEntry> kBoards = {{0x0B00, 0x3800}, {0x0A00, 0x0400}};  // engine: 0x0A00, 0x0400
// No entry here names the engine; this drives every board-mismatch path.
const std::vector<BoardEntry> kOtherBoards = {{0x0B00, 0x3800}};

// Each path is checked to trace this line exactly once, showing the port is closed once whatever
// the outcome.
constexpr char kClosingPort[] = "transport_close - Closing port";

// What the caller gets back from one engine_upgrade.
struct UpgradeOutcome {
  int result = -1;
  // Read as a C string after the call, so a buffer that was never written reads as 255 '#'
  // characters.
  std::string scanner_version;  // the buffer's text after the call
  // In: the buffer length passed. Out: what engine_upgrade wrote back, for example 12 for "SIM FW
  // 1.00" with its terminator.
  int32_t scanner_length = 0;
  std::string psoc_version;
  int32_t psoc_length = 0;
};

// Files handed to engine_upgrade; empty names are passed as absent.
struct UpgradeFiles {
  std::string scanner_driver;
  std::string psoc_driver;
  std::string psoc_image;
  std::string scanner_image;
};

// Empty names become nullptr, so engine_upgrade receives them as absent.
const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

class UpgradeTest : public FlashEngineFixture {
 protected:
  static constexpr char kUnwritten = '#';  // fills the version buffers before the call

  // Starts the engine (port not yet open) and runs one upgrade on it the way
  // the dialog does: 256-byte version buffers, lengths 256, no port handle.
  UpgradeOutcome Upgrade(const sim::EngineConfig& config, const UpgradeFiles& files, int32_t scanner_length = 256,
                         bool psoc_buffer = true) {
    // Reuses an engine the test already started. Otherwise it starts one with the port left
    // closed, for engine_upgrade to open.
    if (!engine_) StartEngine(config, /*open_transport=*/false);
    char scanner_version[256];
    char psoc_version[256];
    // Only 255 bytes are filled and byte 255 is the terminator, so a buffer engine_upgrade never
    // wrote reads back as Untouched().
    memset(scanner_version, kUnwritten, sizeof(scanner_version) - 1);
    memset(psoc_version, kUnwritten, sizeof(psoc_version) - 1);
    scanner_version[255] = psoc_version[255] = '\0';
    UpgradeOutcome out;
    out.scanner_length = scanner_length;
    out.psoc_length = 256;
    // When psoc_buffer is false, both the co-processor buffer and its length pointer are passed as
    // null.
    out.result =
        engine_upgrade(engine_->slave_path().c_str(), 115200, config.model.c_str(), OrNull(files.scanner_driver),
                       OrNull(files.psoc_driver), OrNull(files.psoc_image), OrNull(files.scanner_image),
                       psoc_buffer ? psoc_version : nullptr, scanner_version, psoc_buffer ? &out.psoc_length : nullptr,
                       &out.scanner_length, &StatusLog::Collect, plat::kNoHandle);
    out.scanner_version = scanner_version;
    out.psoc_version = psoc_version;
    return out;
  }

  static std::string Untouched() { return std::string(255, kUnwritten); }

  // A 300-byte scanner image behind a header with these boards.
  std::string ScannerImage(const std::vector<BoardEntry>& boards = kBoards) {
    // Every call writes to the same path, fw.bin, replacing any image written earlier in the test.
    return WriteFile("fw.bin", BinFile(boards, Pattern(300)));
  }
};

// The fixed statuses of one scanner erase and write, around the status of its first block.
std::vector<std::string> EraseAndWriteStatuses(const char* first_block_status) {
  return {"Erasing flash for upgrade.\r\nPlease wait...", "Erase flash complete", first_block_status,
          "Writing blocks complete.  Please wait."};
}

// Concatenates the status groups in order, for comparison with the whole log.
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---------------------------------------------------------------------------
// Successful upgrades

TEST_F(UpgradeTest, ScannerFilesOnlyAsFromTheDialog) {
  // 2604 bytes make 10 full 256-byte blocks and one of 44, 11 blocks in all. The status names the
  // index of the last block, hence "of 10".
  std::vector<uint8_t> image = Pattern(2560 + 44);
  UpgradeFiles files{DriverFile(), "", "", WriteFile("fw.bin", BinFile(kBoards, image))};
  UpgradeOutcome out = Upgrade(sim::EngineConfig{}, files);

  EXPECT_EQ(out.result, PROTO_SUCCESS);
  EXPECT_EQ(StatusLog::texts,
            Join({{"Erasing Scanner flash. Please wait..."}, EraseAndWriteStatuses("Writing block 0 of 10")}));
  EXPECT_TRUE(StatusLog::lengths_consistent);
  EXPECT_EQ(out.scanner_version, kEngineVersion);
  // 11 characters of "SIM FW 1.00" plus the terminator.
  EXPECT_EQ(out.scanner_length, 12);
  // No co-processor phase ran, so its buffer keeps its fill.
  EXPECT_EQ(out.psoc_version, Untouched());
  ExpectFlashHolds(image);
  EXPECT_TRUE(engine_->DriverRemoved());
  EXPECT_FALSE(trace_.Contains("PSOC"));
  EXPECT_TRUE(trace_.Contains("firmware version after load. reserved: 1,0,2560,1024, ver: SIM FW 1.00\r\n"));
  EXPECT_EQ(trace_.Count(kClosingPort), 1);
  EXPECT_EQ(ResultValues("Firmware_Ver"), std::vector<std::string>{kEngineVersion});
}

TEST_F(UpgradeTest, CoProcessorThenScannerInOneCall) {
  // 300 bytes take two blocks ("of 1") and 600 bytes take three ("of 2").
  std::vector<uint8_t> psoc_image = Pattern(300);
  std::vector<uint8_t> scanner_image = Pattern(600);
  // One driver file serves both phases; the trace tells the loads apart by drivernum 3 and 2.
  std::string driver = DriverFile();
  UpgradeFiles files{driver, driver, WriteFile("psoc.bin", BinFile(kBoards, psoc_image)),
                     WriteFile("fw.bin", BinFile(kBoards, scanner_image))};
  UpgradeOutcome out = Upgrade(sim::EngineConfig{}, files);

  const std::string psoc_line = "PSOC version after load. reserved: 1,0,2560,1024, ver: SIM FW 1.00\r\n";
  EXPECT_EQ(out.result, PROTO_SUCCESS);
  // The co-processor phase runs first, with its own driver load, erase, write and version line,
  // followed by the scanner phase with the same statuses as in the dialog case.
  EXPECT_EQ(StatusLog::texts, Join({{"Updating PSOC driver\r\n", "Erasing PSOC flash. Please wait..."},
                                    {"Erasing flash for upgrade.\r\nPlease wait...", "Erase flash complete"},
                                    {"Updating PSOC firmware. Please wait...", "Writing block 0 of 1",
                                     "Writing blocks complete.  Please wait.", psoc_line},
                                    {"Erasing Scanner flash. Please wait..."},
                                    EraseAndWriteStatuses("Writing block 0 of 2")}));
  EXPECT_EQ(out.psoc_version, kEngineVersion);
  EXPECT_EQ(out.psoc_length, 12);
  EXPECT_EQ(out.scanner_version, kEngineVersion);
  // Each phase starts the driver once and erases once.
  EXPECT_EQ(engine_->DriverStarts(), 2);
  EXPECT_EQ(engine_->Erases(), 2);
  // The flash ends up holding the scanner image, the last one written.
  ExpectFlashHolds(scanner_image);
  EXPECT_TRUE(trace_.Contains("drvname=" + driver + ", drivernum=3"));
  EXPECT_TRUE(trace_.Contains("drvname=" + driver + ", drivernum=2"));
  // Each driver load records its own version; the co-processor phase adds its line.
  EXPECT_EQ(ResultValues("Flash_Ver"), (std::vector<std::string>{"SIMDRV 1.00", psoc_line, "SIMDRV 1.00"}));
}

struct ImageCase {
  const char* name;
  bool with_header;
  bool device_path;  // name the image "\\My Documents\\..." instead of by host path
  size_t image_size;
  uint32_t flash_size;
  int blocks_sent;
};
// Gives each parameterised case its name in the test output.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class UpgradeImageTest : public UpgradeTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(UpgradeImageTest, WritesTheImageByteForByte) {
  const ImageCase& c = GetParam();
  sim::EngineConfig config;
  config.flash_size = c.flash_size;
  if (!c.with_header) {  // a raw image leaves the cleared board table: only board 0 of type 0 fits
    config.version_words[2] = 0;
    config.version_words[3] = 0;
  }
  std::vector<uint8_t> image = Pattern(c.image_size);
  const char* name = c.with_header ? "fw.bin" : "fw.raw";
  std::string host = WriteFile(name, c.with_header ? BinFile(kBoards, image) : image);
  // Only cases with device_path set name the image by its "\\My Documents\\" path instead of the
  // host path WriteFile returned.
  UpgradeFiles files{DriverFile(), "", "", c.device_path ? std::string("\\My Documents\\") + name : host};

  EXPECT_EQ(Upgrade(config, files).result, PROTO_SUCCESS);
  // Blocks are 256 bytes: 1000 and 1024 bytes take 4, 1025 bytes take 5 with a one-byte last
  // block, and 4096 bytes take 16.
  EXPECT_EQ(engine_->BlocksWritten(), c.blocks_sent);
  // The padding after the image must read 0xFF as well.
  ExpectFlashHolds(image);
}

// The last case fills a 4096-byte flash exactly and is accepted; one byte more is refused in
// UnwritableImageTest.
INSTANTIATE_TEST_SUITE_P(Images, UpgradeImageTest,
                         ::testing::Values(ImageCase{"BinWithBoardTable", true, true, 1000, 256 * 1024, 4},
                                           ImageCase{"RawImage", false, false, 1000, 256 * 1024, 4},
                                           ImageCase{"ExactMultipleOfTheBlock", true, false, 1024, 256 * 1024, 4},
                                           ImageCase{"PartialLastBlock", true, false, 1025, 256 * 1024, 5},
                                           ImageCase{"ExactlyTheFlashSize", true, false, 4096, 4096, 16}),
                         CaseName());

// ---------------------------------------------------------------------------
// Results other than a full upgrade

TEST_F(UpgradeTest, ScannerImageWithoutDriverLoadsNothing) {
  // With no scanner driver, the scanner image is not written, yet the call succeeds.
  UpgradeOutcome out = Upgrade(sim::EngineConfig{}, {"", "", "", ScannerImage()});
  EXPECT_EQ(out.result, PROTO_SUCCESS);
  EXPECT_EQ(engine_->DriverStarts(), 0);
  EXPECT_EQ(engine_->Erases(), 0);
  EXPECT_TRUE(StatusLog::texts.empty());
  EXPECT_EQ(out.scanner_version, Untouched());
  // The port is still opened and then closed once, although nothing was loaded.
  EXPECT_EQ(trace_.Count(kClosingPort), 1);
}

TEST_F(UpgradeTest, WrongAutodetectAnswerClosesThePort) {
  sim::EngineConfig config;
  config.autodetect_rsp = 0x70;  // QE86's answer, not QA71's
  UpgradeOutcome out = Upgrade(config, {DriverFile(), "", "", ScannerImage()});
  // A wrong answer ends the upgrade with detection's own code, before any driver block is sent.
  EXPECT_EQ(out.result, PROTO_LINK_FAILED);
  EXPECT_TRUE(trace_.Contains("Upgrade - ERROR: data_rate_detect\r\n"));
  EXPECT_EQ(trace_.Count(kClosingPort), 1);
  EXPECT_EQ(engine_->DriverStarts(), 0);
  EXPECT_EQ(engine_->DriverBlockCount(), 0);
}

TEST_F(UpgradeTest, BoardMismatchRemovesTheDriverAndErasesNothing) {
  UpgradeOutcome out = Upgrade(sim::EngineConfig{}, {DriverFile(), "", "", ScannerImage(kOtherBoards)});
  EXPECT_EQ(out.result, PROTO_BOARD_NOT_SUPPORTED);
  EXPECT_TRUE(trace_.Contains("Upgrade - SCANNER ERROR: Validating board id: 0x0\r\n"));
  // After a board mismatch, the loaded driver is ended but no erase is sent.
  EXPECT_TRUE(engine_->DriverRemoved());
  EXPECT_EQ(engine_->Erases(), 0);
  EXPECT_TRUE(StatusLog::texts.empty());
  EXPECT_EQ(trace_.Count(kClosingPort), 1);
}

// The check runs the sequence's own steps up to the board check and the
// image's fit, then ends the driver: the same verdict, nothing erased.
TEST_F(UpgradeTest, CheckStopsAfterTheBoardCheckWithTheUpgradesVerdict) {
  struct Case {
    const char* name;
    std::vector<BoardEntry> boards;
    uint32_t flash_size;
    int result;
  };
  const Case cases[] = {
      {"fits", kBoards, 4096, PROTO_SUCCESS},
      {"other board", kOtherBoards, 4096, PROTO_BOARD_NOT_SUPPORTED},
      {"flash too small", kBoards, 256, PROTO_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::EngineConfig config;
    config.flash_size = c.flash_size;
    StartEngine(config, /*open_transport=*/false);
    EngineReport report;
    EXPECT_EQ(engine_check(engine_->slave_path().c_str(), 115200, "QA71", DriverFile().c_str(),
                           ScannerImage(c.boards).c_str(), &report, plat::kNoHandle),
              c.result);
    // The report is filled from the engine whatever the verdict.
    EXPECT_EQ(report.flash_size, static_cast<int32_t>(c.flash_size));
    EXPECT_TRUE(report.version_read);
    EXPECT_EQ(report.words[2], sample::kSimScannerType);
    EXPECT_EQ(report.words[3], sample::kSimBoardId);
    EXPECT_STREQ(report.version, "SIM FW 1.00");
    EXPECT_TRUE(engine_->DriverRemoved());
    EXPECT_EQ(engine_->Erases(), 0);
    EXPECT_EQ(engine_->BlocksWritten(), 0);
    EXPECT_EQ(trace_.Count(kClosingPort), 1);
    // Each case gets its own engine and an empty trace, so the closing-port count is per case.
    StopEngine();
    trace_.Clear();
  }
}

TEST_F(UpgradeTest, VersionLongerThanTheLengthValueIsNotCopied) {
  // The engine reports the version of the image it was written with.
  const std::string image = WriteFile("fw.bin", BinFile(kBoards, sample::ImageBytes(300, std::string(30, 'V'))));
  // A length of 16 cannot hold 30 characters plus the terminator.
  UpgradeOutcome out = Upgrade(sim::EngineConfig{}, {DriverFile(), "", "", image}, 16);
  EXPECT_EQ(out.result, PROTO_SUCCESS);
  // actual_len is printed in hex: 31 is 0x1f.
  EXPECT_TRUE(trace_.Contains("Upgrade - SCANNER WARNING! Cannot return ver. in_len: 16, actual_len: 1f\r\n"));
  // The length comes back as the 31 bytes needed, while the buffer stays untouched.
  EXPECT_EQ(out.scanner_length, 31);
  EXPECT_EQ(out.scanner_version, Untouched());
}

TEST_F(UpgradeTest, PortThatCannotBeOpenedFailsTheUpgrade) {
  StartEngine(sim::EngineConfig{}, /*open_transport=*/false);
  std::string image = ScannerImage();
  // A host path that is never created, so opening the transport fails.
  std::string missing_port = root_.Host("absent-tty");
  EXPECT_EQ(engine_upgrade(missing_port.c_str(), 115200, "QA71", DriverFile().c_str(), nullptr, nullptr, image.c_str(),
                           nullptr, nullptr, nullptr, nullptr, &StatusLog::Collect, plat::kNoHandle),
            PROTO_FAILURE);
  EXPECT_TRUE(trace_.Contains("transport_open - ERROR opening transport."));
  // Detection is never tried once the open has failed.
  EXPECT_FALSE(trace_.Contains("autodetect"));
  EXPECT_EQ(engine_->DriverStarts(), 0);
}

TEST_F(UpgradeTest, MissingScannerImageNeverOpensThePort) {
  std::string missing = root_.Host("My Documents/absent.bin");
  UpgradeOutcome out = Upgrade(sim::EngineConfig{}, {DriverFile(), "", "", missing});
  EXPECT_EQ(out.result, PROTO_FAILURE);
  // The image is validated before the port is opened: all three trace lines appear, and there is
  // no transport_open.
  EXPECT_TRUE(trace_.Contains("ERROR: Input file invalid\r\n"));
  EXPECT_TRUE(trace_.Contains("Upgrade - Scanner ERROR: " + missing + " offset acquisition failed\r\n"));
  EXPECT_TRUE(trace_.Contains("Upgrade - ERROR: Scanner validation failure\r\n"));
  EXPECT_FALSE(trace_.Contains("transport_open"));
  EXPECT_EQ(engine_->DriverStarts(), 0);
}

TEST_F(UpgradeTest, FailedCoProcessorPhaseDoesNotStopTheScannerPhase) {
  std::string driver = DriverFile();
  UpgradeOutcome out =
      Upgrade(sim::EngineConfig{},
              {driver, driver, WriteFile("psoc.bin", BinFile(kOtherBoards, Pattern(300))), ScannerImage()});
  // The overall result follows the scanner phase: success, although the co-processor phase failed.
  EXPECT_EQ(out.result, PROTO_SUCCESS);
  EXPECT_TRUE(trace_.Contains("Upgrade - PSOC ERROR: Validating board id: 0x0\r\n"));
  // Only the scanner phase erased.
  EXPECT_EQ(engine_->Erases(), 1);
  EXPECT_EQ(out.scanner_version, kEngineVersion);
}

TEST_F(UpgradeTest, CoProcessorPhaseWithoutVersionBuffer) {
  std::string driver = DriverFile();
  std::string image = ScannerImage();
  // Only co-processor files are given, with neither a version buffer nor a length.
  UpgradeOutcome out = Upgrade(sim::EngineConfig{}, {"", driver, image, ""}, 256, /*psoc_buffer=*/false);
  EXPECT_EQ(out.result, PROTO_SUCCESS);
  // With no length pointer, the trace shows in_len 0; c is 12 in hex, the size needed.
  EXPECT_TRUE(trace_.Contains("Upgrade - PSOC WARNING! Cannot return ver. in_len: 0, actual_len: c\r\n"));
}

TEST_F(UpgradeTest, FailedScannerVersionReadHandsBackNoStaleText) {
  // Version word requests: co-processor board check, its read-back, scanner
  // board check, scanner read-back. The fourth goes unanswered.
  sim::EngineConfig config;
  // The fault hits the fourth version-words request; the first three are answered.
  config.faults.push_back({sim::EngineStep::kVersionWords, sim::FaultKind::kSilence, 0, 4});
  std::string driver = DriverFile();
  std::string image = ScannerImage();
  UpgradeOutcome out = Upgrade(config, {driver, driver, image, image});
  EXPECT_EQ(out.result, PROTO_FAILURE);
  EXPECT_EQ(out.psoc_version, kEngineVersion);
  // After the failed read-back, the buffer holds an empty string of length 1, neither the '#' fill
  // nor an earlier version.
  EXPECT_EQ(out.scanner_version, "");
  EXPECT_EQ(out.scanner_length, 1);
  // The recorded Firmware_Ver is empty as well.
  EXPECT_EQ(ResultValues("Firmware_Ver"), std::vector<std::string>{""});
}

}  // namespace

// ---------------------------------------------------------------------------
// Images that cannot be written are refused before the erase

struct UnwritableImageCase {
  const char* name;
  uint32_t flash_size;
  size_t image_bytes;  // behind a board header
  const char* error;   // in "ErrStr"
};
void PrintTo(const UnwritableImageCase& c, std::ostream* os) { *os << c.name; }

class UnwritableImageTest : public UpgradeTest, public ::testing::WithParamInterface<UnwritableImageCase> {};

TEST_P(UnwritableImageTest, LeavesTheFlashUnerased) {
  const UnwritableImageCase& c = GetParam();
  sim::EngineConfig config;
  config.flash_size = c.flash_size;
  std::string image = WriteFile("fw.bin", BinFile(kBoards, Pattern(c.image_bytes)));
  UpgradeOutcome out = Upgrade(config, {DriverFile(), "", "", image});
  EXPECT_EQ(out.result, PROTO_FAILURE);
  EXPECT_EQ(engine_->Erases(), 0) << "an image that cannot be written must not cost the engine its firmware";
  // Byte 0 still holds the simulated earlier firmware, showing that the flash was not touched.
  EXPECT_EQ(engine_->Flash()[0], sim::PreviousFirmwareByte(0));
  EXPECT_TRUE(engine_->DriverRemoved());
  std::vector<std::string> errors = ResultValues("ErrStr");
  // Exactly one ErrStr names the cause.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
  // The refusal is traced as an erase error, although no erase was sent.
  EXPECT_TRUE(trace_.Contains("Upgrade - SCANNER ERROR: erasing flash\r\n"));
}

// 4097 bytes exceed the 4096-byte flash by one. A header followed by 0 image bytes leaves nothing
// to write.
INSTANTIATE_TEST_SUITE_P(
    Images, UnwritableImageTest,
    ::testing::Values(UnwritableImageCase{"OneByteOverTheFlash", 4096, 4097,
                                          "the image of 4097 bytes does not fit the flash of 4096 bytes"},
                      UnwritableImageCase{"HeaderWithoutImage", 4096, 0, "holds no image bytes after its header"}),
    CaseName());

// ---------------------------------------------------------------------------
// A request to stop, honoured at the next safe point

struct CancelCase {
  const char* name;
  const char* cancel_on_status;  // the request comes with the first status starting so; "" before the call
  const char* error;             // the one "ErrStr"
  int erases;
  int blocks_written;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

// Requests a stop when a status with the chosen prefix is posted.
struct CancellingStatus {
  static inline std::string prefix;
  static int Collect(const char* text, uint32_t length, uint32_t length2) {
    // The request is made inside the status callback, so it arrives while the upgrade is at the
    // step that posted that status.
    if (!prefix.empty() && std::string(text).rfind(prefix, 0) == 0) upgrade_cancel_request(2);
    // Every status still reaches StatusLog.
    return StatusLog::Collect(text, length, length2);
  }
};

class UpgradeCancelTest : public UpgradeTest, public ::testing::WithParamInterface<CancelCase> {
 protected:
  void TearDown() override {
    // Clears any pending request so it cannot stop a later test's upgrade.
    upgrade_cancel_reset();
    UpgradeTest::TearDown();
  }
};

TEST_P(UpgradeCancelTest, StopsBetweenExchangesAndEndsTheDriver) {
  const CancelCase& c = GetParam();
  // Started with the port closed; engine_upgrade opens it.
  StartEngine(sim::EngineConfig{}, /*open_transport=*/false);
  // 25 full blocks and a last one.
  std::string image = WriteFile("fw.bin", BinFile(kBoards, Pattern(25 * 256 + 100)));
  std::string driver = DriverFile();
  CancellingStatus::prefix = c.cancel_on_status;
  // With no prefix, the request is made before engine_upgrade is called: the BeforeTheCall case.
  if (CancellingStatus::prefix.empty()) upgrade_cancel_request(15);
  char version[256] = {};
  int32_t length = sizeof(version);
  int result = engine_upgrade(engine_->slave_path().c_str(), 115200, "QA71", driver.c_str(), nullptr, nullptr,
                              image.c_str(), nullptr, version, nullptr, &length, &CancellingStatus::Collect,
                              plat::kNoHandle);
  // Cleared so that no later status can trigger a cancel.
  CancellingStatus::prefix.clear();

  EXPECT_EQ(result, PROTO_FAILURE);
  // True only for the case with an empty prefix, where the request came before the call.
  const bool before_the_call = CancellingStatus::prefix.empty() && std::string(c.cancel_on_status).empty();
  // A request made before the call stops before the scanner phase, which keeps -1; any later
  // request fails that phase.
  EXPECT_EQ(engine_upgrade_phase_results().scanner, before_the_call ? -1 : PROTO_FAILURE);
  EXPECT_EQ(engine_->Erases(), c.erases);
  EXPECT_EQ(engine_->BlocksWritten(), c.blocks_written);
  EXPECT_EQ(trace_.Count(kClosingPort), 1);
  if (!before_the_call) {
    EXPECT_TRUE(engine_->DriverRemoved()) << "the driver is ended where the protocol allows";
  }
  std::vector<std::string> errors = ResultValues("ErrStr");
  ASSERT_EQ(errors.size(), 1u) << trace_.Text();
  EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
  // The stop caused no protocol breach seen by the engine.
  EXPECT_EQ(engine_->Violations().size(), 0u);
  char reason[512] = {};
  upgrade_failure_text(reason, sizeof(reason));
  EXPECT_EQ(std::string(reason).rfind("the upgrade was interrupted ", 0), 0u) << reason;
}

// A stop requested with the status of block n is honoured after that block is written: block 10
// gives 11 blocks written and "block 11 of 26". A stop requested during the erase comes after one
// erase, with no block written. The image of 25 * 256 + 100 bytes makes 26 blocks.
INSTANTIATE_TEST_SUITE_P(
    Points, UpgradeCancelTest,
    ::testing::Values(
        CancelCase{"BeforeTheCall", "", "interrupted before link detection: the engine's flash is unchanged", 0, 0},
        CancelCase{"DuringTheErase", "Erasing flash for upgrade",
                   "interrupted at block 0 of 26: the engine's flash is erased and partly written; it must be "
                   "flashed again before use",
                   1, 0},
        CancelCase{"DuringBlockTen", "Writing block 10 ", "interrupted at block 11 of 26", 1, 11},
        CancelCase{"DuringTheLastFullBlock", "Writing block 20 ", "interrupted at block 21 of 26", 1, 21}),
    CaseName());

// ---------------------------------------------------------------------------
// Why an upgrade failed, in its user's words: the failure that stopped it,
// not its consequences (a driver removed after a failed write).

namespace {

struct ReasonCase {
  const char* name;
  std::vector<sim::Fault> faults;
  uint8_t autodetect_rsp;  // 0: the engine's own
  bool other_boards;
  const char* reason;  // how the noted reason begins
  const char* also;    // a text it holds further on
};
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class UpgradeReasonTest : public UpgradeTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(UpgradeReasonTest, NotesTheFailureThatStoppedIt) {
  const ReasonCase& c = GetParam();
  // A reason noted beforehand must be replaced by this run's own; a stale note would fail the
  // prefix check.
  upgrade_failure_note("a reason of an earlier upgrade");
  sim::EngineConfig config;
  config.faults = c.faults;
  // 0 keeps the engine's own answer.
  if (c.autodetect_rsp != 0) config.autodetect_rsp = c.autodetect_rsp;
  // 25 full blocks and a last one.
  const std::string image =
      WriteFile("fw.bin", BinFile(c.other_boards ? kOtherBoards : kBoards, Pattern(25 * 256 + 100)));
  UpgradeOutcome out = Upgrade(config, {DriverFile(), "", "", image});
  EXPECT_NE(out.result, PROTO_SUCCESS);
  char reason[512] = {};
  upgrade_failure_text(reason, sizeof(reason));
  EXPECT_EQ(std::string(reason).rfind(c.reason, 0), 0u) << reason;
  EXPECT_NE(std::string(reason).find(c.also), std::string::npos) << reason;
}

// The fifth write-done answered with 0x00 fails the write, and the reason counts blocks from 0, so
// it names block 4 of 26. 0x70 is QE86's answer, which QA71 refuses.
INSTANTIATE_TEST_SUITE_P(
    Failures, UpgradeReasonTest,
    ::testing::Values(
        ReasonCase{"WriteFailsAtBlockFive",
                   {{sim::EngineStep::kWriteDone, sim::FaultKind::kWrongByte, 0x00, 5}},
                   0,
                   false,
                   "writing the engine's flash failed at block 4 of 26: ",
                   "the engine must be flashed again"},
        ReasonCase{"EraseFails",
                   {{sim::EngineStep::kEraseDone, sim::FaultKind::kWrongByte, 0x00, 1}},
                   0,
                   false,
                   "erasing the engine's flash failed",
                   "the engine must be flashed again"},
        ReasonCase{"AnotherEngineAnswers", {}, 0x70, false, "link detection failed: the engine on ",
                   "answered 0x70, which is not the answer of a QA71 engine"},
        ReasonCase{"BoardNotInTheTable", {}, 0, true,
                   "the firmware file's board table (scanner type:board id 0x0B00:0x3800) does not list this engine "
                   "(scanner type 0x0A00, board id 0x0400)",
                   "the engine's flash was not touched"}),
    CaseName());

TEST_F(UpgradeTest, NotesAPortThatDoesNotExistAndAnEmptyDriver) {
  StartEngine(sim::EngineConfig{}, /*open_transport=*/false);
  const std::string image = ScannerImage();
  const std::string missing_port = root_.Host("absent-tty");
  EXPECT_EQ(engine_upgrade(missing_port.c_str(), 115200, "QA71", DriverFile().c_str(), nullptr, nullptr, image.c_str(),
                           nullptr, nullptr, nullptr, nullptr, &StatusLog::Collect, plat::kNoHandle),
            PROTO_FAILURE);
  char reason[512] = {};
  upgrade_failure_text(reason, sizeof(reason));
  // The reason names the missing port and says the flash was not touched.
  EXPECT_EQ(std::string(reason), "the port " + missing_port +
                                     " does not exist on this terminal; give the engine's port with p<n>, or leave p "
                                     "out to use the terminal's own; the engine's flash was not touched");

  // A zero-byte driver file is refused before the flash is touched.
  const std::string empty = WriteFile("empty.bin", {});
  EXPECT_EQ(engine_upgrade(engine_->slave_path().c_str(), 115200, "QA71", empty.c_str(), nullptr, nullptr,
                           image.c_str(), nullptr, nullptr, nullptr, nullptr, &StatusLog::Collect, plat::kNoHandle),
            PROTO_FAILURE);
  upgrade_failure_text(reason, sizeof(reason));
  EXPECT_EQ(std::string(reason), "the flash driver " + empty + " is empty; the engine's flash was not touched");
}

// ---------------------------------------------------------------------------
// The run's facts for its history, and the gate before the erase

std::string Sha256Of(const std::vector<uint8_t>& bytes) {
  Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.HexDigest();
}

// Step names in the order the facts hold them.
std::vector<std::string> StepNames(const UpgradeFacts& facts) {
  std::vector<std::string> names;
  for (int i = 0; i < facts.step_count; ++i) names.push_back(facts.steps[i].name);
  return names;
}

TEST_F(UpgradeTest, AnUpgradeHashesItsFilesAsItReadsThemAndTimesItsSteps) {
  const std::vector<uint8_t> image_file = BinFile(kBoards, Pattern(2560 + 44));
  const std::vector<uint8_t> driver_bytes = Pattern(1024);
  const std::string image = WriteFile("fw.bin", image_file);
  const std::string driver = WriteFile("drv.bin", driver_bytes);
  ASSERT_EQ(Upgrade(sim::EngineConfig{}, {driver, "", "", image}).result, PROTO_SUCCESS);

  uint64_t size = 0;
  char sha[65] = {};
  // The digest and size come from the reads the upgrade made; the driver gets a digest too.
  ASSERT_TRUE(upgrade_file_digest(image.c_str(), &size, sha));
  EXPECT_EQ(size, image_file.size());
  EXPECT_EQ(std::string(sha), Sha256Of(image_file));
  ASSERT_TRUE(upgrade_file_digest(driver.c_str(), &size, sha));
  EXPECT_EQ(std::string(sha), Sha256Of(driver_bytes));

  const UpgradeFacts facts = engine_upgrade_facts();
  EXPECT_FALSE(facts.skipped);
  // The step order of a full scanner run.
  EXPECT_EQ(StepNames(facts),
            (std::vector<std::string>{"detect", "driver", "board", "erase", "write", "version", "remove"}));
  EXPECT_TRUE(facts.engine.version_read);
  EXPECT_STREQ(facts.engine.version, kEngineVersion);
  // Words 2 and 3 of the version reply hold the scanner type and the board id.
  EXPECT_EQ(facts.engine.words[2], 0x0A00);
  EXPECT_EQ(facts.engine.words[3], 0x0400);
  EXPECT_STREQ(facts.driver_version, "SIMDRV 1.00");
}

TEST_F(UpgradeTest, AnUpgradeThatStopsBeforeTheWriteHasNoDigestOfItsImage) {
  const std::string image = ScannerImage(kOtherBoards);
  EXPECT_EQ(Upgrade(sim::EngineConfig{}, {DriverFile(), "", "", image}).result, PROTO_BOARD_NOT_SUPPORTED);
  // Null outputs are allowed. The run ended before the write, so the image has no digest.
  EXPECT_FALSE(upgrade_file_digest(image.c_str(), nullptr, nullptr));
  // After a failed board check, the run goes straight to removing the driver.
  EXPECT_EQ(StepNames(engine_upgrade_facts()), (std::vector<std::string>{"detect", "driver", "board", "remove"}));
}

struct GateCall {
  int calls = 0;
  GateVerdict verdict = GateVerdict::kGoOn;
  std::string image;
  std::string version;
  std::string sha;
};

// Counts calls, records what the gate was shown, and takes the image digest when one is already
// available.
GateVerdict RecordingGate(const EngineReport& engine, const char* image, void* context) {
  auto* call = static_cast<GateCall*>(context);
  ++call->calls;
  call->image = image;
  call->version = engine.version;
  char sha[65] = {};
  if (upgrade_file_digest(image, nullptr, sha)) call->sha = sha;
  // A refusing gate notes its own reason, and the test expects exactly this text back.
  if (call->verdict == GateVerdict::kRefuse) upgrade_failure_note("refused by the test's gate");
  return call->verdict;
}

// Two gates, asked in turn: the first that does not go on decides, and the
// second is then not asked.
TEST_F(UpgradeTest, TheFirstGateThatDoesNotGoOnDecidesAndNothingIsErased) {
  struct Case {
    const char* name;
    GateVerdict first, second;
    int result;
    int secondCalls, erases;
    bool skipped, refused;
  };
  const Case cases[] = {
      {"BothGoOn", GateVerdict::kGoOn, GateVerdict::kGoOn, PROTO_SUCCESS, 1, 1, false, false},
      {"FirstSkips", GateVerdict::kSkip, GateVerdict::kGoOn, PROTO_SUCCESS, 0, 0, true, false},
      {"SecondSkips", GateVerdict::kGoOn, GateVerdict::kSkip, PROTO_SUCCESS, 1, 0, true, false},
      {"FirstRefuses", GateVerdict::kRefuse, GateVerdict::kGoOn, PROTO_FAILURE, 0, 0, false, true},
      {"SecondRefuses", GateVerdict::kGoOn, GateVerdict::kRefuse, PROTO_FAILURE, 1, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the previous case's engine so Upgrade starts a fresh one, with its erase count at 0.
    StopEngine();
    trace_.Clear();
    const std::vector<uint8_t> image_file = BinFile(kBoards, Pattern(600));
    const std::string image = WriteFile("fw.bin", image_file);
    GateCall first, second;
    first.verdict = c.first;
    second.verdict = c.second;
    upgrade_add_gate(&RecordingGate, &first);
    upgrade_add_gate(&RecordingGate, &second);
    // Adding the same function and context again registers nothing new, so first is asked once.
    upgrade_add_gate(&RecordingGate, &first);  // once only
    const UpgradeOutcome out = Upgrade(sim::EngineConfig{}, {DriverFile(), "", "", image});
    // Gates stay registered across upgrades until removed.
    upgrade_remove_gate(&RecordingGate, &first);
    upgrade_remove_gate(&RecordingGate, &second);

    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, c.secondCalls);
    EXPECT_EQ(first.image, image);
    EXPECT_EQ(first.version, kEngineVersion);
    // The gate sees the whole image's digest before anything is erased.
    EXPECT_EQ(first.sha, Sha256Of(image_file));
    EXPECT_EQ(engine_->Erases(), c.erases);
    EXPECT_TRUE(engine_->DriverRemoved());
    EXPECT_EQ(engine_upgrade_facts().skipped, c.skipped);
    EXPECT_EQ(engine_upgrade_facts().refused, c.refused);
    char reason[128] = {};
    upgrade_failure_text(reason, sizeof(reason));
    // Only a refusal notes a reason; skipping and going on leave it empty.
    EXPECT_EQ(std::string(reason), std::string(c.refused ? "refused by the test's gate" : ""));
    EXPECT_EQ(trace_.Count(kClosingPort), 1);
    // The write that followed found the image hashed already: the same digest.
    char sha[65] = {};
    // The digest is present after every verdict, including a skip or a refusal.
    ASSERT_TRUE(upgrade_file_digest(image.c_str(), nullptr, sha));
    EXPECT_EQ(std::string(sha), Sha256Of(image_file));
  }
  // Removed gates are asked no more.
  StopEngine();
  GateCall removed;
  removed.verdict = GateVerdict::kSkip;
  upgrade_add_gate(&RecordingGate, &removed);
  upgrade_remove_gate(&RecordingGate, &removed);
  const std::string image = WriteFile("fw.bin", BinFile(kBoards, Pattern(600)));
  EXPECT_EQ(Upgrade(sim::EngineConfig{}, {DriverFile(), "", "", image}).result, PROTO_SUCCESS);
  EXPECT_EQ(removed.calls, 0);
  // With no gate asked, the upgrade erases and writes as usual.
  EXPECT_EQ(engine_->Erases(), 1);
}

// Each run opens the image once for its header (the gates and a check read
// the rest through that open) and once more for the write, and reads each of
// its bytes from the file once: a gate's read-ahead is what the write writes.
struct SkippingGate {
  static GateVerdict Decide(const EngineReport&, const char*, void*) { return GateVerdict::kSkip; }
};

TEST_F(UpgradeTest, EachRunOpensTheImageForItsHeaderAndItsWriteAndReadsItOnce) {
  enum class Run { kPlain, kIfChanged, kSkipped, kCheck };
  struct Case {
    const char* name;
    Run run;
    uint32_t opens;
  };
  const Case cases[] = {
      {"a plain run", Run::kPlain, 2},
      {"--if-changed, not current", Run::kIfChanged, 2},
      {"a gate that skips", Run::kSkipped, 1},
      {"a check", Run::kCheck, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopEngine();
    const std::vector<uint8_t> payload = Pattern(2560 + 44);
    const std::vector<uint8_t> image_file = BinFile(kBoards, payload);
    const std::string image = WriteFile("fw.bin", image_file);
    const std::string driver = DriverFile();
    image_file_counts_reset();
    int result = -1;
    if (c.run == Run::kCheck) {
      StartEngine(sim::EngineConfig{}, /*open_transport=*/false);
      result = engine_check(engine_->slave_path().c_str(), 115200, "QA71", driver.c_str(), image.c_str(), nullptr,
                            plat::kNoHandle);
    } else if (c.run == Run::kIfChanged) {
      // The gate lives only in this branch, with an empty history file, so the engine is not
      // current and the upgrade runs.
      const IfChangedGate gate(WriteFile("history.jsonl", {}), HistoryEngineId{"", "COM2:", "QA71"});
      result = Upgrade(sim::EngineConfig{}, {driver, "", "", image}).result;
    } else if (c.run == Run::kSkipped) {
      upgrade_add_gate(&SkippingGate::Decide, nullptr);
      result = Upgrade(sim::EngineConfig{}, {driver, "", "", image}).result;
      upgrade_remove_gate(&SkippingGate::Decide, nullptr);
    } else {
      result = Upgrade(sim::EngineConfig{}, {driver, "", "", image}).result;
    }

    EXPECT_EQ(result, PROTO_SUCCESS);
    EXPECT_EQ(image_file_counts(image.c_str()).opens, c.opens);
    // bytes_read equals the file size in all four runs, including those that open the image twice.
    EXPECT_EQ(image_file_counts(image.c_str()).bytes_read, image_file.size());
    EXPECT_EQ(upgrade_file_bytes_read(image.c_str()), image_file.size());
    // The driver is opened once in every run.
    EXPECT_EQ(image_file_counts(driver.c_str()).opens, 1u);
    char sha[65] = {};
    ASSERT_TRUE(upgrade_file_digest(image.c_str(), nullptr, sha));
    EXPECT_EQ(std::string(sha), Sha256Of(image_file));
    // Only the runs that wrote are checked against the flash.
    if (c.run == Run::kPlain || c.run == Run::kIfChanged) ExpectFlashHolds(payload);
  }
}

// A file written between the gates and the write: the write stops before
// its first block, says why, and nothing of the new file reaches the engine.
struct Appender {
  std::string path;
};
GateVerdict AppendingGate(const EngineReport&, const char*, void* context) {
  // Appending one byte makes the file longer than it was when checked.
  FILE* f = std::fopen(static_cast<Appender*>(context)->path.c_str(), "ab");
  // If the open fails, the file stays as it was and the gate still goes on.
  if (f != nullptr) {
    std::fputc('x', f);
    std::fclose(f);
  }
  return GateVerdict::kGoOn;
}

TEST_F(UpgradeTest, AnImageChangedOnDiskAfterTheGatesFailsBeforeTheNextBlock) {
  const std::string image = WriteFile("fw.bin", BinFile(kBoards, Pattern(2560 + 44)));
  Appender appender{image};
  upgrade_add_gate(&AppendingGate, &appender);
  const UpgradeOutcome out = Upgrade(sim::EngineConfig{}, {DriverFile(), "", "", image});
  upgrade_remove_gate(&AppendingGate, &appender);

  EXPECT_EQ(out.result, PROTO_FAILURE);
  // No block reached the engine.
  EXPECT_EQ(engine_->BlocksWritten(), 0);
  char reason[512] = {};
  upgrade_failure_text(reason, sizeof(reason));
  EXPECT_NE(std::string(reason).find("the image " + image + " changed on disk after it was checked"),
            std::string::npos)
      << reason;
  // The erase happened before the change was found, so the phase results report the flash left
  // erased.
  EXPECT_TRUE(engine_upgrade_phase_results().flash_left_erased);
}

// The time left of the image write: the line time of what remains,
// stretched by the pace measured so far, and nothing until it is steady.
TEST(WriteTimeLeftTest, FollowsTheSlowerOfTheLineAndTheMeasuredPace) {
  struct Case {
    const char* name;
    int32_t done, total, start;
    // Time spent since the block at start.
    uint64_t elapsed_ms;
    uint32_t baud;
    // -1 means no estimate yet.
    int64_t left_ms;
  };
  // 256 bytes at 115200 baud (10 bits a byte): 22.2 ms a block on the line.
  const Case cases[] = {
      {"AtTheLineRate", 100, 1000, 0, 2222, 115200, 20000},
      {"TwiceAsSlowAsTheLine", 100, 1000, 0, 4444, 115200, 39996},
      {"FasterThanTheLineIsTheLine", 100, 1000, 0, 1000, 115200, 20000},
      // 100 blocks in 4.444 s, slower than the line: counted from block 0
      // the pace would be 40.4 ms a block (35956 ms).
      {"CountedFromTheFirstBlockSeen", 110, 1000, 10, 4444, 115200, 39552},
      {"Done", 1000, 1000, 0, 22222, 115200, 0},
      {"TooFewBlocks", 3, 100, 0, 900, 115200, -1},
      {"TooSmallAShare", 10, 1000, 0, 900, 115200, -1},
      {"TooSoon", 100, 1000, 0, 499, 115200, -1},
      {"NoRate", 100, 1000, 0, 2222, 0, -1},
      {"NoBlocks", 0, 0, 0, 2222, 115200, -1},
  };
  // 900 blocks left at 22.22 ms take 20000 ms. At the measured 44.44 ms a block (4444 ms for 100
  // blocks) they take 39996 ms. A measured 10 ms a block is faster than the line, so the line's
  // 20000 ms holds. With start 10, the 100 blocks in 4444 ms give 44.44 ms again, times 890 left
  // is 39552.
  for (const Case& c : cases) {
    const int64_t left = write_time_left_ms(c.done, c.total, c.start, c.elapsed_ms, c.baud);
    // These cases expect no estimate: 3 blocks, 1% of the blocks, 499 ms elapsed, no baud rate, or
    // no blocks.
    if (c.left_ms < 0) {
      EXPECT_EQ(left, -1) << c.name;
    } else {
      // A 30 ms tolerance absorbs rounding in the per-block times.
      EXPECT_NEAR(static_cast<double>(left), static_cast<double>(c.left_ms), 30.0) << c.name;
    }
  }
}

}  // namespace
