// Erase and image write against the simulated engine: block layout, padding,
// progress counters, statuses, the erase wait and the refusals.

#include <filesystem>

#include "flash_image.h"
#include "upgrade_support.h"

namespace {

// Tests erase_all and write_flash_ex against the simulated engine after StartWithDriver, which
// also returns the engine's flash size. The write splits the bytes after the image offset into
// 256-byte blocks and pads a last partial one. It posts a status at block 0 and every tenth full
// block, and posts this final text even after a failed block; it leaves its counts in
// KpxGetTotalBlocks and KpxGetCurrentBlock, while StatusLog collects the statuses. File, size and
// offset checks refuse a write before any block goes out. The erase waits in 5000 ms turns, up to
// 150 of them, for the engine's confirmation, and EraseLimitTest caps that wait or stops it by a
// cancel request, checking the failure text left behind.
constexpr char kWriteComplete[] = "Writing blocks complete.  Please wait.";

// ---------------------------------------------------------------------------
// Writing images of various sizes

struct WriteCase {
  const char* name;
  size_t header_size;  // bytes in front of the image (the image offset)
  size_t image_size;
  int blocks_sent;    // full blocks plus a padded last block
  int total_blocks;   // KpxGetTotalBlocks: full blocks plus one
  int current_block;  // KpxGetCurrentBlock: the last full block; the last partial block leaves it (-7 before)
  std::vector<std::string> statuses;
  const char* trace_line;  // a line the write must trace
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class FlashWriteImageTest : public FlashEngineFixture, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(FlashWriteImageTest, WritesBlocksWithPaddingAndReportsProgress) {
  const WriteCase& c = GetParam();
  int32_t flash_size = StartWithDriver(sim::EngineConfig{});
  std::vector<uint8_t> image = Pattern(c.image_size);
  // The header bytes are 0x5A filler that must not reach the flash.
  std::vector<uint8_t> file(c.header_size, 0x5A);
  file.insert(file.end(), image.begin(), image.end());
  std::string path = WriteFile("image.raw", file);

  // The flash is erased before each write.
  ASSERT_EQ(erase_all(nullptr), PROTO_SUCCESS);
  // -7 is a marker: an image with no full block leaves the current block at it.
  KpxSetCurrentBlock(-7);
  EXPECT_EQ(write_flash_ex(flash_size, static_cast<int32_t>(c.header_size), path.c_str(), &StatusLog::Collect),
            PROTO_SUCCESS);

  EXPECT_EQ(engine_->BlocksWritten(), c.blocks_sent);
  // The flash must hold the image alone, without the header bytes.
  ExpectFlashHolds(image);
  EXPECT_EQ(KpxGetTotalBlocks(), c.total_blocks);
  EXPECT_EQ(KpxGetCurrentBlock(), c.current_block);
  EXPECT_EQ(StatusLog::texts, c.statuses);
  EXPECT_TRUE(StatusLog::lengths_consistent);
  EXPECT_TRUE(trace_.Contains(c.trace_line)) << c.trace_line;
}

// 2560 bytes are 10 full blocks and no remainder: 10 sent, a total of 11 and a current block of 9.
// 300 bytes are one full block plus 44: 2 sent, total 2, current 0. 100 bytes send one padded
// block and leave -7. Behind a 24-byte header the traced filesize is 324, but the block count and
// remainder come from the 300 image bytes.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FlashWriteImageTest,
    ::testing::Values(
        WriteCase{"TenFullBlocks",
                  0,
                  2560,
                  10,
                  11,
                  9,
                  {"Writing block 0 of 10", kWriteComplete},
                  "filesize: 2560, numblocks: 10, remainder: 0\r\n"},
        WriteCase{"OneFullBlockAndPartial",
                  0,
                  300,
                  2,
                  2,
                  0,
                  {"Writing block 0 of 1", kWriteComplete},
                  "Reading last block. blocksize: 44 file_addr: 256\r\n"},
        WriteCase{"PartialBlockOnly", 0, 100, 1, 1, -7, {kWriteComplete}, "Start writing 0 blocks. Please wait..."},
        WriteCase{"StatusEveryTenthBlock",
                  0,
                  21 * 256 + 5,
                  22,
                  22,
                  20,
                  {"Writing block 0 of 21", "Writing block 10 of 21", "Writing block 20 of 21", kWriteComplete},
                  "Reading last block. blocksize: 5 file_addr: 5376\r\n"},
        WriteCase{"ImageBehindHeader",
                  24,
                  300,
                  2,
                  2,
                  0,
                  {"Writing block 0 of 1", kWriteComplete},
                  "filesize: 324, numblocks: 1, remainder: 44\r\n"}),
    CaseName());

// ---------------------------------------------------------------------------
// The flash size limit and the refusals that come before any block

TEST_F(FlashEngineFixture, ImageOfExactlyTheFlashSizeIsWritten) {
  sim::EngineConfig config;
  config.flash_size = 4096;
  int32_t flash_size = StartWithDriver(config);
  ASSERT_EQ(flash_size, 4096);
  std::vector<uint8_t> image = Pattern(4096);
  ASSERT_EQ(erase_all(nullptr), PROTO_SUCCESS);
  EXPECT_EQ(write_flash_ex(flash_size, 0, WriteFile("full.raw", image).c_str(), nullptr), PROTO_SUCCESS);
  // 4096 bytes are 16 full blocks, exactly the flash size; one byte more is refused below.
  EXPECT_EQ(engine_->BlocksWritten(), 16);
  ExpectFlashHolds(image);
}

struct RefusalCase {
  const char* name;
  int64_t file_size;  // -1: no file at all
  int32_t offset;
  bool sparse;        // a sparse host file (for sizes beyond 2 GiB)
  const char* error;  // the error report's text
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class FlashWriteRefusalTest : public FlashEngineFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FlashWriteRefusalTest, RefusesBeforeAnyBlock) {
  const RefusalCase& c = GetParam();
  sim::EngineConfig config;
  config.flash_size = 4096;
  int32_t flash_size = StartWithDriver(config);
  // The path is built even when no file is written, for the missing-file case.
  std::string path = root_.Host("My Documents/image.raw");
  if (c.sparse) {
    WriteFile("image.raw", {});
    // resize_file gives the file its full size without writing its bytes.
    std::filesystem::resize_file(path, static_cast<uintmax_t>(c.file_size));
  } else if (c.file_size >= 0) {
    WriteFile("image.raw", Pattern(static_cast<size_t>(c.file_size)));
  }

  EXPECT_EQ(write_flash_ex(flash_size, c.offset, path.c_str(), &StatusLog::Collect), PROTO_FAILURE);
  EXPECT_EQ(engine_->BlocksWritten(), 0);
  // A refusal posts no status at all.
  EXPECT_TRUE(StatusLog::texts.empty());
  EXPECT_TRUE(trace_.Contains(c.error)) << trace_.Text();
}

// 2147483948 bytes over 256 give 8388609 blocks, traced with the full byte count. A 24-byte file
// with offset 24 leaves no image bytes.
INSTANTIATE_TEST_SUITE_P(
    Refusals, FlashWriteRefusalTest,
    ::testing::Values(
        RefusalCase{"OneByteOverFlash", 4097, 0, false,
                    "ERROR file size numbytes: 4097, numblocks: 16, flashsize: 4096\r\n"},
        RefusalCase{"MissingFile", -1, 0, false, "Error opening "},
        // Measured in 64 bits: a 32-bit size would wrap negative and pass the check.
        RefusalCase{"FileBeyond2GiB", (int64_t{1} << 31) + 300, 0, true,
                    "ERROR file size numbytes: 2147483948, numblocks: 8388609, flashsize: 4096\r\n"},
        RefusalCase{"NegativeOffset", 300, -1, false, "write_flash_ex - ERROR image offset: -1 outside the file"},
        RefusalCase{"OffsetBeyondFile", 300, 301, false, "write_flash_ex - ERROR image offset: 301 outside the file"},
        RefusalCase{"EmptyImage", 24, 24, false, "write_flash_ex - ERROR no image bytes. filesize: 24, offset: 24"}),
    CaseName());

TEST_F(FlashEngineFixture, WriteBlockRefusesMoreBytesThanTheBufferHolds) {
  StartWithDriver(sim::EngineConfig{});
  uint8_t block[FLASH_BLOCK_SIZE] = {};
  // A count one larger than the buffer given is refused before anything is sent, and a null buffer
  // counts as a missing argument.
  EXPECT_EQ(WriteBlockChecked(FLASH_BLOCK_SIZE + 1, 0, block, sizeof(block)), PROTO_FAILURE);
  EXPECT_EQ(write_block(FLASH_BLOCK_SIZE, 0, nullptr), PROTO_ARGUMENT_MISSING);
  EXPECT_EQ(engine_->BlocksWritten(), 0);
  EXPECT_TRUE(trace_.Contains("ERROR: write_block, byte count: 257 exceeds the 256 bytes given\r\n"));
}

TEST_F(FlashEngineFixture, FailedBlockStopsTheWriteAndIsRecorded) {
  sim::EngineConfig config;
  // The second write-done answer carries a wrong byte, so block 1 fails after both blocks have
  // reached the engine.
  config.faults.push_back({sim::EngineStep::kWriteDone, sim::FaultKind::kWrongByte, 0x35, 2});
  int32_t flash_size = StartWithDriver(config);
  ASSERT_EQ(erase_all(nullptr), PROTO_SUCCESS);
  EXPECT_EQ(write_flash_ex(flash_size, 0, WriteFile("image.raw", Pattern(2560)).c_str(), &StatusLog::Collect),
            PROTO_FAILURE);
  EXPECT_EQ(engine_->BlocksWritten(), 2);
  EXPECT_TRUE(trace_.Contains("ERROR: rxing cmd complete byte. expected: 0x31 rsp: 0x35\r\n"));
  EXPECT_TRUE(trace_.Contains("ERROR -> block: 1\r\n\r\n"));
  // The current block is left at the failed block.
  EXPECT_EQ(KpxGetCurrentBlock(), 1);
  EXPECT_EQ(StatusLog::texts, (std::vector<std::string>{"Writing block 0 of 10", kWriteComplete}));
}

// ---------------------------------------------------------------------------
// Erase

struct EraseCase {
  const char* name;
  int erase_waits;  // the engine confirms within the host's erase_waits-th wait
  sim::Fault fault;
  int result;
  int waiting_statuses;  // "Waiting erase complete rsp. cnt: %d" posted
  uint64_t min_virtual_ms;
};
void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }

class EraseTest : public FlashEngineFixture, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraseTest, WaitsForTheEngineToConfirm) {
  const EraseCase& c = GetParam();
  sim::EngineConfig config;
  config.erase_waits = c.erase_waits;
  if (c.fault.kind != sim::FaultKind::kNone) config.faults.push_back(c.fault);
  StartWithDriver(config);

  uint64_t start = clock_.Now();
  EXPECT_EQ(erase_all(&StatusLog::Collect), c.result);
  // Only a lower bound, since the confirmed-at-once and stray-byte cases take no wait.
  EXPECT_GE(clock_.Now() - start, c.min_virtual_ms);

  ASSERT_FALSE(StatusLog::texts.empty());
  EXPECT_EQ(StatusLog::texts.front(), "Erasing flash for upgrade.\r\nPlease wait...");
  EXPECT_EQ(StatusLog::Count("Waiting erase complete rsp. cnt: "), c.waiting_statuses);
  for (int i = 0; i < c.waiting_statuses; ++i) {
    // The waiting statuses follow the first status and count from 0.
    EXPECT_EQ(StatusLog::texts[static_cast<size_t>(i) + 1], "Waiting erase complete rsp. cnt: " + std::to_string(i));
  }
  // The trace has one wait line for each waiting status.
  EXPECT_EQ(trace_.Count("Waiting for erase to complete... cnt: "), c.waiting_statuses);
  if (c.result == PROTO_SUCCESS) {
    EXPECT_EQ(StatusLog::texts.back(), "Erase flash complete");
    EXPECT_EQ(engine_->Erases(), 1);
  } else {
    EXPECT_EQ(StatusLog::Count("Erase flash complete"), 0);
    EXPECT_TRUE(trace_.Contains("ERROR: erase_all, rx'ing cmd done\r\n"));
  }
  EXPECT_TRUE(StatusLog::lengths_consistent);
}

// Confirmation on the 150th wait posts 149 waiting statuses after 149 timeouts. Without
// confirmation, 150 are posted before the failure pause. A stray byte in place of the confirmation
// uses up one wait and posts one status, but takes no virtual time.
INSTANTIATE_TEST_SUITE_P(Waits, EraseTest,
                         ::testing::Values(EraseCase{"ConfirmedAtOnce", 0, {}, PROTO_SUCCESS, 0, 0},
                                           EraseCase{
                                               "ConfirmedOnThe150thWait", 150, {}, PROTO_SUCCESS, 149, 149 * 5000},
                                           // 150 timeouts of 5000 ms, then the pause of 3000 ms.
                                           EraseCase{"NeverConfirmed",
                                                     0,
                                                     {sim::EngineStep::kEraseDone, sim::FaultKind::kSilence, 0, 1},
                                                     PROTO_FAILURE,
                                                     150,
                                                     150 * 5000 + 3000},
                                           EraseCase{"StrayByteCountsAsAWait",
                                                     0,
                                                     {sim::EngineStep::kEraseDone, sim::FaultKind::kStrayByte, 0x55, 1},
                                                     PROTO_SUCCESS,
                                                     1,
                                                     0}),
                         CaseName());

}  // namespace

namespace {

// A bench's erase timeout gives a dead engine up in time; a stop request is
// taken between two waits. Either way the engine is said to be left partly
// erased.
struct EraseLimitCase {
  const char* name;
  uint64_t limit_ms;
  bool cancel_on_first_wait;
  int waiting_statuses;
  uint64_t virtual_ms;  // the erase's wait, the pause after a failure excluded
  const char* reason;
};
void PrintTo(const EraseLimitCase& c, std::ostream* os) { *os << c.name; }

struct CancelOnWait {
  static int Collect(const char* text, uint32_t length, uint32_t length2) {
    // Requests a stop with 2 when the first waiting status is posted, then hands the text to
    // StatusLog as usual.
    if (std::string(text).rfind("Waiting erase complete rsp. cnt: 0", 0) == 0) upgrade_cancel_request(2);
    return StatusLog::Collect(text, length, length2);
  }
};

class EraseLimitTest : public FlashEngineFixture, public ::testing::WithParamInterface<EraseLimitCase> {
 protected:
  // The erase limit and the stop request outlive the test unless reset, so both are cleared before
  // the fixture's own teardown.
  void TearDown() override {
    erase_wait_set_limit_ms(0);
    upgrade_cancel_reset();
    FlashEngineFixture::TearDown();
  }
};

TEST_P(EraseLimitTest, GivesTheEngineUpAndSaysItIsLeftPartlyErased) {
  const EraseLimitCase& c = GetParam();
  sim::EngineConfig config;
  // 151 lies beyond the 150 waits, so the engine never confirms in time.
  config.erase_waits = 151;  // never in time
  StartWithDriver(config);
  erase_wait_set_limit_ms(c.limit_ms);
  // Clears any failure text left by an earlier test.
  upgrade_failure_reset();

  const uint64_t start = clock_.Now();
  EXPECT_EQ(erase_all(c.cancel_on_first_wait ? &CancelOnWait::Collect : &StatusLog::Collect), PROTO_FAILURE);
  const uint64_t waited = clock_.Now() - start;
  EXPECT_GE(waited, c.virtual_ms);
  // The upper bound allows for the pause taken after a failure.
  EXPECT_LE(waited, c.virtual_ms + PROTO_PAUSE_MS);
  EXPECT_EQ(StatusLog::Count("Waiting erase complete rsp. cnt: "), c.waiting_statuses);
  char reason[512] = {};
  upgrade_failure_text(reason, sizeof(reason));
  EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
  // Every case's failure text also says the engine must be flashed again.
  EXPECT_NE(std::string(reason).find("must be flashed again before use"), std::string::npos) << reason;
}

// A 12000 ms limit gives two full 5000 ms waits and a third cut to 2000 ms, and a 1000 ms limit
// cuts the first wait. The stop request, taken at the next wait, lets the first full 5000 ms wait
// finish.
INSTANTIATE_TEST_SUITE_P(
    Limits, EraseLimitTest,
    ::testing::Values(EraseLimitCase{"TwelveSecondsAreThreeWaitsTheLastShortened", 12000, false, 3, 12000,
                                     "did not end its erase within the erase timeout of 12 s"},
                      EraseLimitCase{"OneSecondIsOneShortWait", 1000, false, 1, 1000,
                                     "did not end its erase within the erase timeout of 1 s"},
                      EraseLimitCase{"AStopRequestEndsTheWaitAtTheNextWait", 0, true, 1, 5000,
                                     "interrupted while the engine was erasing its flash"}),
    CaseName());

}  // namespace
