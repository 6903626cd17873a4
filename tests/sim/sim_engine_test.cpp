// The simulated engine, driven by a scripted host through the transport
// under virtual time: its answers on the good paths, the host mistakes it
// catches, the faults it injects, and its timing.
#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_wire.h"
#include "sim_engine.h"
#include "test_support.h"
#include "trace_log.h"
#include "transport.h"

namespace {

namespace wire = sim::wire;
using sim::EngineStep;
using sim::FaultKind;

// The read timeout every Host receive waits, in virtual time. The erase-wait test multiplies it by
// the configured wait count to predict the elapsed time.
constexpr uint32_t kReadTimeout_ms = TRANSPORT_READ_TIMEOUT_MS;

// Parameterised cases are named by their `name` field (PrintTo below for
// failure messages).
using testsupport::CaseName;

// A driver of `blocks` blocks whose bytes differ from block to block.
std::vector<uint8_t> Driver(int blocks) {
  // Each byte is i*3 + i/256, modulo 256. The i/256 term shifts each 256-byte block, so byte 0 is
  // 0 while byte 256 is (768 + 1) mod 256 = 1. A block served from the wrong offset therefore
  // shows up as different bytes.
  std::vector<uint8_t> bytes(size_t(blocks) * wire::kBlockSize);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3 + i / 256);
  return bytes;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  // Byte i is seed + 7*i modulo 256, so seed 1 gives 1, 8, 15 and so on. Different seeds give
  // different contents of the same length, used both as flash images and as write data.
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Parameters of a write block frame: count, then address, high bytes first.
std::array<uint8_t, 8> WriteParams(uint16_t count, uint32_t address) {
  // The array has eight elements but only six initializers. Bytes 0-1 hold the count, 2-5 the
  // address, and bytes 6 and 7 stay zero. For example, count 256 at address 0x100 gives 01 00 00
  // 00 01 00 00 00.
  return {static_cast<uint8_t>(count >> 8),     static_cast<uint8_t>(count),
          static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
          static_cast<uint8_t>(address >> 8),  static_cast<uint8_t>(address)};
}

// The host's side, scripted on the transport. Every receive waits at most
// the transport's read timeout (virtual time).
class Host {
 public:
  // The next byte, or -1 when nothing arrived within the read timeout.
  int Rx() {
    // transport_rx_byte waits up to the read timeout, and its result chooses between the byte and
    // -1. Tests use -1 to assert that the engine stayed silent.
    uint8_t byte = 0;
    return transport_rx_byte(&byte) ? byte : -1;
  }
  void Tx(const std::vector<uint8_t>& bytes) {
    // A failed ASSERT inside a void helper returns from the helper only, not from the test. The
    // test goes on and fails later on the missing answer.
    ASSERT_EQ(transport_tx_bytes(bytes.data(), static_cast<uint32_t>(bytes.size())), 1);
  }
  void TxLong(uint32_t value) { ASSERT_EQ(transport_tx_long(value), 1); }

  // Sends a command frame and its checksum (plus `checksum_error`).
  void Frame(uint8_t opcode, std::array<uint8_t, 8> params = {}, uint32_t checksum_error = 0) {
    // The frame is 0x00, the opcode and the eight parameter bytes, ten in all, and its checksum
    // follows as a long. Adding checksum_error (wrapping modulo 2^32) sends a checksum off by a
    // known amount; BadFrameChecksum uses 1, so the engine sees 0xAC where the frame gives 0xAB.
    std::vector<uint8_t> frame = {0x00, opcode};
    frame.insert(frame.end(), params.begin(), params.end());
    Tx(frame);
    TxLong(wire::BlockChecksum(frame.data(), frame.size()) + checksum_error);
  }
  // Sends a command frame and returns the engine's answer (RSP_ACK when taken).
  int Command(uint8_t opcode, std::array<uint8_t, 8> params = {}) {
    // Returns the first byte after the frame, or -1 on silence. It sends no ACK, so callers must
    // send the ACK the engine waits for after RSP_ACK.
    Frame(opcode, params);
    return Rx();
  }
  // Receives up to n bytes, acknowledging each; stops at a silence.
  std::vector<uint8_t> RxAcked(size_t n) {
    // An ACK follows each byte, as the engine expects on acknowledged steps. A -1 ends the loop
    // early, so the size of the result shows how many bytes came before the engine stopped.
    std::vector<uint8_t> bytes;
    while (bytes.size() < n) {
      int byte = Rx();
      if (byte < 0) break;
      bytes.push_back(static_cast<uint8_t>(byte));
      Tx({ACK});
    }
    return bytes;
  }

  int Autodetect() {
    // Sends one autodetect byte and reads one answer. The tests expect 0x72 from a listening boot
    // code and -1 when nothing listens.
    Tx({wire::kAutodetectByte});
    return Rx();
  }

  struct DownloadResult {
    std::vector<int> requests;  // block numbers in the order requested
    bool done = false;          // DWNLD_DONE arrived
  };
  // Takes the boot code through a driver download, serving every request;
  // a request beyond the driver is refused (nothing sent).
  DownloadResult Download(const std::vector<uint8_t>& driver) {
    // The block count goes out as a single byte. Each request is BLOCK_REQ followed by a 1-based
    // block number. Block k is served from offset (k-1)*kBlockSize, and its checksum goes out
    // after CHK_REQ. Any other code ends the loop with done left false, which is how faulted or
    // refused downloads show up.
    DownloadResult result;
    // Integer division, so a trailing partial block would not be counted or served.
    int blocks = static_cast<int>(driver.size() / wire::kBlockSize);
    Tx({wire::kStartDwnld});
    EXPECT_EQ(Rx(), wire::kDwnldRsp);
    Tx({static_cast<uint8_t>(blocks)});
    for (;;) {
      int code = Rx();
      if (code == wire::kDwnldDone) {
        result.done = true;
        return result;
      }
      // Any byte other than DWNLD_DONE or BLOCK_REQ, including -1 on silence, ends the download
      // without done.
      if (code != wire::kBlockReq) return result;
      int block = Rx();
      result.requests.push_back(block);
      // A number outside 1..blocks is still recorded in requests. Nothing is sent for it, and the
      // engine's reaction is left to the calling test.
      if (block < 1 || block > blocks) return result;
      const uint8_t* data = driver.data() + (block - 1) * wire::kBlockSize;
      Tx(std::vector<uint8_t>(data, data + wire::kBlockSize));
      EXPECT_EQ(Rx(), wire::kChkReq);
      TxLong(wire::BlockChecksum(data, wire::kBlockSize));
    }
  }

  // Command exchanges as a correct host runs them; false if the engine strayed.
  bool AckMode() {
    // The engine sends RSP_DONE straight after RSP_ACK with no host ACK in between; only RSP_DONE
    // is acknowledged. Both answers must arrive, in this order, for true.
    if (Command(wire::kCmdAckMode) != wire::kRspAck || Rx() != wire::kRspDone) return false;
    Tx({ACK});
    return true;
  }
  // The flash size, and the version text through the transport's receive.
  bool FlashInit(uint32_t* size, std::string* version, int version_buffer = 128) {
    // After RSP_ACK and the host's ACK, the four size bytes come through transport_rx_long_ack and
    // the text through transport_rx_string. A text whose NUL does not fit version_buffer makes
    // that receive fail and this return false. The length cases below show that 127 characters fit
    // 128 bytes and 128 do not.
    if (Command(wire::kCmdFlashInit) != wire::kRspAck) return false;
    Tx({ACK});
    if (transport_rx_long_ack(size) != 1) return false;
    // Zero-filled so that the copy into *version stops at the received text's NUL.
    std::vector<char> text(size_t(version_buffer), '\0');
    if (transport_rx_string(text.data(), version_buffer) != 1) return false;
    *version = text.data();
    return true;
  }
  bool FirmwareVersion(uint16_t words[4], std::string* text) {
    // Each of the four words comes through transport_rx_word_ack, then the text into a 256-byte
    // buffer. Any failed receive returns false, possibly with only some words filled.
    if (Command(wire::kCmdFirmwareVersion) != wire::kRspAck) return false;
    Tx({ACK});
    for (int i = 0; i < 4; ++i) {
      if (transport_rx_word_ack(&words[i]) != 1) return false;
    }
    char buffer[256] = {};
    if (transport_rx_string(buffer, sizeof buffer) != 1) return false;
    *text = buffer;
    return true;
  }
  bool Erase() {
    // The exchange is RSP_ACK, the host's ACK, then RSP_DONE once the erase is over, and a final
    // ACK. The erase can take several read timeouts (see the erase-wait test), each a -1 here.
    if (Command(wire::kCmdEraseAll) != wire::kRspAck) return false;
    Tx({ACK});
    if (Rx() != wire::kRspDone) return false;
    Tx({ACK});
    return true;
  }
  // Sends a write block command with its data; returns the engine's answer
  // to the data (RSP_DONE), ACKed; -1 if silent.
  int WriteBlock(uint32_t address, const std::vector<uint8_t>& data, uint32_t checksum_error = 0) {
    // The frame carries the count and address. After RSP_ACK and the ACK, the data goes out
    // followed by its checksum, which checksum_error can spoil. Only RSP_DONE is acknowledged; any
    // other answer, -1 included, is returned without an ACK.
    Frame(wire::kCmdWriteBlock, WriteParams(static_cast<uint16_t>(data.size()), address));
    EXPECT_EQ(Rx(), wire::kRspAck);
    Tx({ACK});
    Tx(data);
    TxLong(wire::BlockChecksum(data.data(), data.size()) + checksum_error);
    int answer = Rx();
    if (answer == wire::kRspDone) Tx({ACK});
    return answer;
  }
  bool RemoveDriver() {
    // Same RSP_ACK, ACK, RSP_DONE, ACK shape as the erase. The upgrade test shows the boot code
    // answers autodetect again afterwards.
    if (Command(wire::kCmdRemoveDriver) != wire::kRspAck) return false;
    Tx({ACK});
    if (Rx() != wire::kRspDone) return false;
    Tx({ACK});
    return true;
  }
  // Download of a 2-block driver and the ack mode request.
  bool LoadDriver() { return Download(Driver(2)).done && AckMode(); }
};

// Each test makes its own engine through StartEngine. root_, clock_ and trace_ are declared before
// engine_, so they are built before the engine and destroyed after it. Tests read clock_.Now() to
// measure virtual time.
class SimEngineTest : public ::testing::Test {
 protected:
  // Opens the host side at 115200 baud: on the narrowed com name when one is given, otherwise on
  // the engine's slave_path. A failed ASSERT returns from this helper only, but gtest still marks
  // the test failed.
  void StartEngine(sim::EngineConfig config = {}, const wchar_t* com = nullptr) {
    engine_ = std::make_unique<sim::SimEngine>(std::move(config));
    ASSERT_TRUE(engine_->Start(com)) << "cannot start the simulated engine";
    std::string port = com != nullptr ? plat::Narrow(com) : engine_->slave_path();
    ASSERT_EQ(transport_open(port.c_str(), 115200, 0), 1);
  }

  void TearDown() override {
    // Closes the host side, then stops the engine when a test started one, then the trace log.
    // Tests that build their own engine leave engine_ null.
    transport_close();
    if (engine_) engine_->Stop();
    CloseTraceLog();
  }

  std::string ViolationText() const {
    // Builds one "step name: what" line per recorded violation. Comparing the result with "" both
    // checks that there are none and prints them all on failure.
    std::string text;
    for (const auto& v : engine_->Violations()) text += std::string(sim::EngineStepName(v.step)) + ": " + v.what + "\n";
    return text;
  }

  testsupport::TempDeviceRoot root_;
  plat::VirtualClock clock_;
  testsupport::DebugCapture trace_;
  std::unique_ptr<sim::SimEngine> engine_;
  Host host_;
};

// ---------------------------------------------------------------------------
// Good paths

TEST_F(SimEngineTest, WholeUpgradeAnswersAsTheProtocolSaysAndRecordsNoViolation) {
  // Passes a port name, so the host opens the narrowed name instead of slave_path.
  StartEngine({}, L"COM2:");
  EXPECT_EQ(host_.Autodetect(), 0x72);

  std::vector<uint8_t> driver = Driver(3);
  Host::DownloadResult download = host_.Download(driver);
  EXPECT_TRUE(download.done);
  // With no configured order the engine requests blocks 1 to 3 in turn, the same as the InOrder
  // case below.
  EXPECT_EQ(download.requests, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(engine_->DriverReceived(), driver);
  EXPECT_EQ(engine_->DriverBlockCount(), 3);
  EXPECT_EQ(engine_->DriverStarts(), 1);

  ASSERT_TRUE(host_.AckMode());
  uint32_t flash_size = 0;
  std::string driver_version;
  ASSERT_TRUE(host_.FlashInit(&flash_size, &driver_version));
  // The default flash size is 256 KiB, 0x00040000, the value the flash-size fault test reads
  // untouched on its second exchange.
  EXPECT_EQ(flash_size, 256u * 1024);
  EXPECT_EQ(driver_version, "SIMDRV 1.00");
  uint16_t words[4] = {};
  std::string firmware;
  ASSERT_TRUE(host_.FirmwareVersion(words, &firmware));
  // The default version words. The firmware-version test shows that words 2 and 3 never change
  // with the flash contents.
  EXPECT_EQ(std::vector<uint16_t>(words, words + 4), (std::vector<uint16_t>{1, 0, 0x0A00, 0x0400}));
  EXPECT_EQ(firmware, "SIM FW 1.00");

  // Before any erase the flash holds the previous firmware, as given by PreviousFirmwareByte.
  EXPECT_EQ(engine_->Flash()[1000], sim::PreviousFirmwareByte(1000));
  ASSERT_TRUE(host_.Erase());
  std::vector<uint8_t> image = Pattern(2 * wire::kBlockSize, 1);
  // Two 256-byte writes at 0 and 256 program the first 512 bytes; everything from 512 on must stay
  // erased as 0xFF.
  EXPECT_EQ(host_.WriteBlock(0, {image.begin(), image.begin() + 256}), wire::kRspDone);
  EXPECT_EQ(host_.WriteBlock(256, {image.begin() + 256, image.end()}), wire::kRspDone);
  ASSERT_TRUE(host_.RemoveDriver());

  std::vector<uint8_t> flash = engine_->Flash();
  ASSERT_EQ(flash.size(), 256u * 1024);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + 512, flash.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(engine_->Erases(), 1);
  EXPECT_EQ(engine_->BlocksWritten(), 2);
  EXPECT_TRUE(engine_->DriverRemoved());
  // The log holds the opcodes in the order the engine took them: ack mode, flash init, firmware
  // version, erase, the two writes, remove driver.
  EXPECT_EQ(engine_->CommandLog(), (std::vector<uint8_t>{0x10, 0x11, 0x13, 0x14, 0x16, 0x16, 0x12}));

  // The driver has ended: the boot code answers again.
  EXPECT_EQ(host_.Autodetect(), 0x72);
  // Counts both autodetects, the one before the download and the one after the driver ended.
  EXPECT_EQ(engine_->AutodetectsReceived(), 2);
  EXPECT_EQ(ViolationText(), "");
}

// The firmware version command reads the firmware in the flash: the
// configured one until the first erase, none once erased or while an image is
// written part-way, the image's own record once it is written whole, and the
// configured one for an image without a record. w2 and w3 stay the engine's.
TEST_F(SimEngineTest, TheFirmwareVersionComesFromTheFlash) {
  // Only words 0 and 1 are configured; words 2 and 3 keep the engine's 0x0A00 and 0x0400.
  sim::EngineConfig config;
  config.firmware_version = "SIM FW 0.90";
  config.version_words[0] = 7;
  config.version_words[1] = 8;
  StartEngine(config);
  ASSERT_EQ(host_.Autodetect(), 0x72);
  ASSERT_TRUE(host_.LoadDriver());
  // Formats the four words in hex and the text into one string, so each stage is one comparison. A
  // failed exchange leaves "<no answer>" visible in the output.
  auto version = [&]() {
    uint16_t words[4] = {};
    std::string text = "<no answer>";
    EXPECT_TRUE(host_.FirmwareVersion(words, &text));
    char shown[64];
    std::snprintf(shown, sizeof shown, "%04X %04X %04X %04X ", words[0], words[1], words[2], words[3]);
    return shown + text;
  };
  // A three-block image whose version record gives words 2 and 3.
  std::vector<uint8_t> image = Pattern(3 * wire::kBlockSize, 5);
  ASSERT_TRUE(sim::PutVersionRecord(&image, 2, 3, "SIM FW 2.00"));
  // Block k of an image: bytes 256k through 256k+255.
  auto block = [&](const std::vector<uint8_t>& bytes, int k) {
    return std::vector<uint8_t>(bytes.begin() + k * 256, bytes.begin() + (k + 1) * 256);
  };

  EXPECT_EQ(version(), "0007 0008 0A00 0400 SIM FW 0.90") << "the firmware it came with";
  ASSERT_TRUE(host_.Erase());
  EXPECT_EQ(version(), "FFFF FFFF 0A00 0400 ") << "an erased flash";
  EXPECT_FALSE(engine_->InstalledFirmware().present);
  ASSERT_EQ(host_.WriteBlock(0, block(image, 0)), wire::kRspDone);
  ASSERT_EQ(host_.WriteBlock(256, block(image, 1)), wire::kRspDone);
  // With two of three blocks written, the engine still answers as for an erased flash.
  EXPECT_EQ(version(), "FFFF FFFF 0A00 0400 ") << "an image written part-way";
  ASSERT_EQ(host_.WriteBlock(512, block(image, 2)), wire::kRspDone);
  EXPECT_EQ(version(), "0002 0003 0A00 0400 SIM FW 2.00") << "the image written whole";
  EXPECT_TRUE(engine_->InstalledFirmware().present);

  // Another image, with its own version.
  ASSERT_TRUE(sim::PutVersionRecord(&image, 2, 4, "SIM FW 2.01"));
  // Writing the new image needs a fresh erase; otherwise the writes would hit programmed bytes, as
  // WriteTwiceSinceTheErase shows.
  ASSERT_TRUE(host_.Erase());
  for (int k = 0; k < 3; ++k) ASSERT_EQ(host_.WriteBlock(256u * k, block(image, k)), wire::kRspDone);
  EXPECT_EQ(version(), "0002 0004 0A00 0400 SIM FW 2.01");

  // An image without a record: the engine cannot tell where it ends.
  ASSERT_TRUE(host_.Erase());
  // One block with no record after an erase: the answer falls back to the configured version, not
  // the FFFF answer of an erased flash.
  ASSERT_EQ(host_.WriteBlock(0, Pattern(256, 9)), wire::kRspDone);
  EXPECT_EQ(version(), "0007 0008 0A00 0400 SIM FW 0.90");
  EXPECT_EQ(ViolationText(), "");
}

// The record goes only into an image that has room for it, with a text the
// record holds whole (its NUL included).
TEST(VersionRecord, FitsOnlyAnImageThatHoldsIt) {
  // One byte short of a record, so PutVersionRecord refuses, and the image must stay byte for byte
  // as it was.
  std::vector<uint8_t> small(sim::kVersionRecordBytes - 1, 0x55);
  EXPECT_FALSE(sim::PutVersionRecord(&small, 1, 0, "X"));
  EXPECT_EQ(small, std::vector<uint8_t>(sim::kVersionRecordBytes - 1, 0x55)) << "nothing written";
  // Exactly kVersionRecordBytes, so the record fills the whole image. A text one longer than
  // kVersionRecordTextMax is refused and the maximum is taken. The image then starts with
  // "SIMFWVER", byte 11 holds the record length and the last byte is the text's NUL.
  std::vector<uint8_t> image(sim::kVersionRecordBytes, 0x55);
  EXPECT_FALSE(sim::PutVersionRecord(&image, 1, 0, std::string(sim::kVersionRecordTextMax + 1, 'V')));
  ASSERT_TRUE(sim::PutVersionRecord(&image, 1, 0, std::string(sim::kVersionRecordTextMax, 'V')));
  EXPECT_EQ(std::string(image.begin(), image.begin() + 8), "SIMFWVER");
  EXPECT_EQ(image[11], sim::kVersionRecordBytes);
  EXPECT_EQ(image.back(), 0) << "the longest text keeps its NUL";
}

struct BlockOrderCase {
  // order and repeat configure the engine. extra lists block numbers the engine asks for after its
  // order is done. requests is the sequence the host must record.
  const char* name;
  sim::BlockOrder order;
  int repeat;
  std::vector<uint8_t> extra;
  std::vector<int> requests;
};
// Gives gtest the case name for failure messages instead of a dump of the struct.
void PrintTo(const BlockOrderCase& c, std::ostream* os) { *os << c.name; }

class SimEngineBlockOrderTest : public SimEngineTest, public ::testing::WithParamInterface<BlockOrderCase> {};

// Whatever the order, the download must end with DWNLD_DONE and exactly one driver start.
// NoneThenExtra shows the engine starting the driver after fetching block 2 alone.
TEST_P(SimEngineBlockOrderTest, RequestsBlocksInTheConfiguredOrder) {
  const BlockOrderCase& c = GetParam();
  sim::EngineConfig config;
  config.block_order = c.order;
  config.repeat_count = c.repeat;
  config.extra_block_requests = c.extra;
  StartEngine(config);
  std::vector<uint8_t> driver = Driver(3);
  Host::DownloadResult download = host_.Download(driver);
  EXPECT_TRUE(download.done);
  EXPECT_EQ(download.requests, c.requests);
  EXPECT_EQ(engine_->DriverStarts(), 1);
  EXPECT_EQ(ViolationText(), "");
}

// RepeatEach with repeat 2 asks for each block twice in a row; Reverse runs from 3 down to 1;
// InOrderPlusRepeat appends block 1 after the full order.
INSTANTIATE_TEST_SUITE_P(
    Orders, SimEngineBlockOrderTest,
    ::testing::Values(BlockOrderCase{"InOrder", sim::BlockOrder::kInOrder, 1, {}, {1, 2, 3}},
                      BlockOrderCase{"RepeatEach", sim::BlockOrder::kRepeatEach, 2, {}, {1, 1, 2, 2, 3, 3}},
                      BlockOrderCase{"Reverse", sim::BlockOrder::kReverse, 1, {}, {3, 2, 1}},
                      BlockOrderCase{"NoneThenExtra", sim::BlockOrder::kNone, 1, {2}, {2}},
                      BlockOrderCase{"InOrderPlusRepeat", sim::BlockOrder::kInOrder, 1, {1}, {1, 2, 3, 1}}),
    CaseName());

TEST_F(SimEngineTest, HostRefusingABlockBeyondTheDriverIsNoViolation) {
  // Block 4 of a three-block driver: Download records the request and sends nothing.
  sim::EngineConfig config;
  config.extra_block_requests = {4};
  StartEngine(config);
  Host::DownloadResult download = host_.Download(Driver(3));
  EXPECT_FALSE(download.done);
  EXPECT_EQ(download.requests, (std::vector<int>{1, 2, 3, 4}));
  // The engine stays silent for a full read timeout and starts no driver, and the next autodetect
  // reaches the boot code.
  EXPECT_EQ(host_.Rx(), -1);
  EXPECT_EQ(engine_->DriverStarts(), 0);
  EXPECT_EQ(host_.Autodetect(), 0x72);  // the boot code listens again
  EXPECT_EQ(ViolationText(), "");
}

struct VersionLengthCase {
  const char* name;
  // The length of the configured driver version; host_takes_it is whether FlashInit's default
  // 128-byte buffer must succeed.
  size_t length;
  bool host_takes_it;  // fits the host's 128-byte buffer with its NUL
};
void PrintTo(const VersionLengthCase& c, std::ostream* os) { *os << c.name; }

class SimEngineVersionLengthTest : public SimEngineTest, public ::testing::WithParamInterface<VersionLengthCase> {};

TEST_P(SimEngineVersionLengthTest, SendsDriverVersionOfAnyLength) {
  sim::EngineConfig config;
  config.driver_version = std::string(GetParam().length, 'v');
  StartEngine(config);
  ASSERT_TRUE(host_.LoadDriver());
  uint32_t size = 0;
  std::string version;
  // An empty text arrives as its NUL alone and must succeed like the 127-character one.
  EXPECT_EQ(host_.FlashInit(&size, &version), GetParam().host_takes_it);
  if (GetParam().host_takes_it) {
    EXPECT_EQ(version, config.driver_version);
  }
  // A host that stops at its buffer's end is right: the engine drops the
  // rest of the text and takes the next command.
  while (host_.Rx() != -1) {
  }
  // After the drain, a full firmware-version exchange shows the engine dropped the rest of a
  // too-long text and took the next command.
  uint16_t words[4];
  std::string firmware;
  EXPECT_TRUE(host_.FirmwareVersion(words, &firmware));
  EXPECT_EQ(ViolationText(), "");
}

INSTANTIATE_TEST_SUITE_P(Lengths, SimEngineVersionLengthTest,
                         ::testing::Values(VersionLengthCase{"Empty", 0, true},
                                           VersionLengthCase{"Length127", 127, true},
                                           VersionLengthCase{"Length128", 128, false},
                                           VersionLengthCase{"Length300", 300, false}),
                         CaseName());

// RxAcked acknowledges every byte, so this host has no buffer limit. It gets the 4 size bytes plus
// 300 characters and the NUL, 305 bytes in all.
TEST_F(SimEngineTest, WholeLongTextReachesAHostThatTakesIt) {
  sim::EngineConfig config;
  config.driver_version = std::string(300, 'w');
  StartEngine(config);
  ASSERT_TRUE(host_.LoadDriver());
  ASSERT_EQ(host_.Command(wire::kCmdFlashInit), wire::kRspAck);
  host_.Tx({ACK});
  std::vector<uint8_t> received = host_.RxAcked(4 + 301);
  ASSERT_EQ(received.size(), 305u);
  EXPECT_EQ(std::string(received.begin() + 4, received.end() - 1), config.driver_version);
  EXPECT_EQ(received.back(), 0);
  EXPECT_EQ(ViolationText(), "");
}

TEST_F(SimEngineTest, FlashSizeZeroIsReportedAndEveryWriteIsOutside) {
  // With flash_size 0, FlashInit reports 0, Flash() is empty and the erase still succeeds. A write
  // of even one byte at address 0 lies outside the flash, gets no RSP_DONE and is recorded once.
  sim::EngineConfig config;
  config.flash_size = 0;
  StartEngine(config);
  ASSERT_TRUE(host_.LoadDriver());
  uint32_t size = 1;
  std::string version;
  ASSERT_TRUE(host_.FlashInit(&size, &version));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(engine_->Flash().empty());
  ASSERT_TRUE(host_.Erase());
  EXPECT_EQ(host_.WriteBlock(0, Pattern(1, 0)), -1);
  ASSERT_EQ(engine_->Violations().size(), 1u);
  EXPECT_NE(engine_->Violations()[0].what.find("outside the flash"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Host mistakes: each is recorded once, the engine goes silent (the host's
// next receive times out), and the engine then listens again.

enum class After { kBootCode, kDriverStarted, kDriver };

struct MistakeCase {
  // Only kDriver makes the test run LoadDriver before the mistake; kBootCode does nothing first.
  // step and expected identify the single violation, and listens names the exchange used to show
  // the engine is back.
  const char* name;
  After setup;  // where the host stands when it errs
  std::function<void(Host&)> mistake;
  EngineStep step;
  const char* expected;  // part of the violation text
  After listens;         // where the engine listens afterwards
};
void PrintTo(const MistakeCase& c, std::ostream* os) { *os << c.name; }

class SimEngineMistakeTest : public SimEngineTest, public ::testing::WithParamInterface<MistakeCase> {};

TEST_P(SimEngineMistakeTest, RecordsTheMistakeAndGoesSilent) {
  const MistakeCase& c = GetParam();
  sim::EngineConfig config;
  // A small 4096-byte flash gives WriteOutsideTheFlash a near boundary: 0xF80 + 256 = 4224, past
  // 4096.
  config.flash_size = 4096;
  StartEngine(config);
  if (c.setup == After::kDriver) {
    ASSERT_TRUE(host_.LoadDriver());
  }

  c.mistake(host_);
  // -1 means the engine sent nothing for a whole read timeout after the mistake.
  EXPECT_EQ(host_.Rx(), -1) << "the engine answered a host mistake";

  std::vector<sim::Violation> violations = engine_->Violations();
  // Exactly one violation: the mistake is recorded once, not once per byte that followed it.
  ASSERT_EQ(violations.size(), 1u) << ViolationText();
  EXPECT_EQ(violations[0].step, c.step) << ViolationText();
  EXPECT_NE(violations[0].what.find(c.expected), std::string::npos) << ViolationText();

  // The boot code is probed by autodetect, a started driver by the ack mode request, and a driver
  // in ack mode by a firmware version exchange.
  if (c.listens == After::kBootCode) {
    EXPECT_EQ(host_.Autodetect(), 0x72);
  } else if (c.listens == After::kDriverStarted) {
    EXPECT_TRUE(host_.AckMode());
  } else {
    uint16_t words[4];
    std::string text;
    EXPECT_TRUE(host_.FirmwareVersion(words, &text));
  }
  // The recovery exchange must not add a violation.
  EXPECT_EQ(engine_->Violations().size(), 1u) << ViolationText();
}

// In ReservedParameterByteSet, the params {0, 0, 0, 7} follow 0x00 and the opcode, so the 7 sits
// at frame byte 5, counting from 0. FrameNotStartingWithZero and IncompleteFrame send raw bytes
// instead of Frame, so no checksum follows.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, SimEngineMistakeTest,
    ::testing::Values(
        MistakeCase{"StrayByteToTheBootCode", After::kBootCode, [](Host& h) { h.Tx({0x55}); },
                    EngineStep::kAutodetect, "boot code: unexpected byte 0x55", After::kBootCode},
        MistakeCase{"BadDriverBlockChecksum", After::kBootCode,
                    [](Host& h) {
                      // Serves a one-block driver correctly up to its checksum, then flips the
                      // checksum's lowest bit with ^1.
                      std::vector<uint8_t> driver = Driver(1);
                      h.Tx({wire::kStartDwnld});
                      EXPECT_EQ(h.Rx(), wire::kDwnldRsp);
                      h.Tx({1});
                      EXPECT_EQ(h.Rx(), wire::kBlockReq);
                      EXPECT_EQ(h.Rx(), 1);
                      h.Tx(driver);
                      EXPECT_EQ(h.Rx(), wire::kChkReq);
                      h.TxLong(wire::BlockChecksum(driver.data(), driver.size()) ^ 1);
                    },
                    EngineStep::kChecksumRequest, "driver block 1: checksum", After::kBootCode},
        MistakeCase{"BlockCountZero", After::kBootCode,
                    [](Host& h) {
                      // A block count of 0 right after DWNLD_RSP.
                      h.Tx({wire::kStartDwnld});
                      EXPECT_EQ(h.Rx(), wire::kDwnldRsp);
                      h.Tx({0});
                    },
                    EngineStep::kDownloadStart, "block count 0", After::kBootCode},
        MistakeCase{"CommandBeforeAckMode", After::kBootCode,
                    [](Host& h) {
                      // A finished download starts the driver. A frame then arrives before the ack
                      // mode request, so afterwards the engine still expects ack mode, which is
                      // why listens is kDriverStarted.
                      ASSERT_TRUE(h.Download(Driver(1)).done);
                      h.Frame(wire::kCmdFlashInit);
                    },
                    EngineStep::kCommandAck, "command 0x11 before the ack mode request", After::kDriverStarted},
        MistakeCase{"BadFrameChecksum", After::kDriver,
                    [](Host& h) { h.Frame(wire::kCmdFirmwareVersion, {}, 1); }, EngineStep::kCommandAck,
                    "checksum 0x000000AC from the host, the frame gives 0x000000AB", After::kDriver},
        MistakeCase{"FrameNotStartingWithZero", After::kDriver, [](Host& h) { h.Tx({0x01, 0x13}); },
                    EngineStep::kCommandAck, "byte 0x01 where a command frame should begin", After::kDriver},
        MistakeCase{"UnknownOpcode", After::kDriver, [](Host& h) { h.Frame(0x15); }, EngineStep::kCommandAck,
                    "unknown opcode 0x15", After::kDriver},
        MistakeCase{"ReservedParameterByteSet", After::kDriver,
                    [](Host& h) { h.Frame(wire::kCmdEraseAll, {0, 0, 0, 7}); }, EngineStep::kCommandAck,
                    "parameter byte 5 is 0x07", After::kDriver},
        MistakeCase{"IncompleteFrame", After::kDriver, [](Host& h) { h.Tx({0x00, 0x13, 0x00}); },
                    EngineStep::kCommandAck, "2 of 13 bytes arrived", After::kDriver},
        MistakeCase{"NoAckAfterRspAck", After::kDriver,
                    [](Host& h) { EXPECT_EQ(h.Command(wire::kCmdEraseAll), wire::kRspAck); },
                    EngineStep::kCommandAck, "no ACK after RSP_ACK of erase", After::kDriver},
        MistakeCase{"MissingAckAfterAFlashSizeByte", After::kDriver,
                    [](Host& h) {
                      // 4096 goes out as 00 00 10 00, high byte first. The host acknowledges two
                      // bytes, then reads the third without acknowledging it, which the engine
                      // reports as byte 3 of 4.
                      EXPECT_EQ(h.Command(wire::kCmdFlashInit), wire::kRspAck);
                      h.Tx({ACK});
                      EXPECT_EQ(h.RxAcked(2).size(), 2u);
                      EXPECT_EQ(h.Rx(), 0x10);  // third byte of 4096, not acknowledged
                    },
                    EngineStep::kFlashSize, "no ACK after byte 3 of 4 of the flash size", After::kDriver},
        MistakeCase{"AckSentEarly", After::kDriver,
                    [](Host& h) {
                      // The second ACK arrives before the first of the 8 version-word bytes has
                      // been sent.
                      EXPECT_EQ(h.Command(wire::kCmdFirmwareVersion), wire::kRspAck);
                      h.Tx({ACK, ACK});
                    },
                    EngineStep::kVersionWords, "before byte 1 of 8 of the version words", After::kDriver},
        MistakeCase{"WrongByteInsteadOfAck", After::kDriver,
                    [](Host& h) {
                      // After ack mode's RSP_DONE the host sends 0x15 where the engine waits for
                      // ACK.
                      EXPECT_EQ(h.Command(wire::kCmdAckMode), wire::kRspAck);
                      EXPECT_EQ(h.Rx(), wire::kRspDone);
                      h.Tx({0x15});
                    },
                    EngineStep::kAckModeDone, "the host sent 0x15", After::kDriver},
        MistakeCase{"BadWriteChecksum", After::kDriver,
                    [](Host& h) {
                      // WriteBlock adds 5 to the data checksum; the engine records this at the
                      // write-done step.
                      ASSERT_TRUE(h.Erase());
                      h.WriteBlock(0, Pattern(256, 0), 5);
                    },
                    EngineStep::kWriteDone, "data checksum", After::kDriver},
        MistakeCase{"WriteOutsideTheFlash", After::kDriver,
                    [](Host& h) {
                      // 256 bytes at 4096 - 128 = 0xF80 end at 4224, past the 4096-byte flash.
                      ASSERT_TRUE(h.Erase());
                      h.WriteBlock(4096 - 128, Pattern(256, 0));
                    },
                    EngineStep::kWriteDone, "256 bytes at 0x00000F80 lies outside the flash (4096 bytes)",
                    After::kDriver},
        MistakeCase{"WriteWithoutErase", After::kDriver, [](Host& h) { h.WriteBlock(512, Pattern(256, 0)); },
                    EngineStep::kWriteDone, "byte 0x00000200 is not erased (never erased)", After::kDriver},
        MistakeCase{"WriteTwiceSinceTheErase", After::kDriver,
                    [](Host& h) {
                      // The first write fills 0 to 255. The second starts at 128, inside it, so
                      // byte 0x80 is the first one not erased.
                      ASSERT_TRUE(h.Erase());
                      EXPECT_EQ(h.WriteBlock(0, Pattern(256, 0)), wire::kRspDone);
                      h.WriteBlock(128, Pattern(256, 0));
                    },
                    EngineStep::kWriteDone, "byte 0x00000080 is not erased (already written since the erase)",
                    After::kDriver},
        MistakeCase{"WriteOfZeroBytes", After::kDriver,
                    [](Host& h) {
                      // A write frame with count 0, then the ACK; the recorded violation names the
                      // byte count.
                      EXPECT_EQ(h.Command(wire::kCmdWriteBlock, WriteParams(0, 0)), wire::kRspAck);
                      h.Tx({ACK});
                    },
                    EngineStep::kWriteDone, "byte count 0", After::kDriver},
        MistakeCase{"ByteDuringTheErase", After::kDriver,
                    [](Host& h) {
                      // 0x33 follows the ACK at once, while the engine is still erasing.
                      EXPECT_EQ(h.Command(wire::kCmdEraseAll), wire::kRspAck);
                      h.Tx({ACK, 0x33});
                    },
                    EngineStep::kEraseDone, "before the erase done", After::kDriver}),
    CaseName());

TEST_F(SimEngineTest, HostServingABlockBeyondTheDriverIsAViolation) {
  // A one-block driver with an extra request for block 2. Download refuses the request; the test
  // then serves the driver's bytes as block 2 anyway, and the engine goes silent with one
  // violation naming the announced count.
  sim::EngineConfig config;
  config.extra_block_requests = {2};
  StartEngine(config);
  std::vector<uint8_t> driver = Driver(1);
  Host::DownloadResult download = host_.Download(driver);
  ASSERT_EQ(download.requests, (std::vector<int>{1, 2}));
  host_.Tx(driver);  // serves block 2 although it announced 1 block
  EXPECT_EQ(host_.Rx(), -1);
  ASSERT_EQ(engine_->Violations().size(), 1u);
  EXPECT_EQ(engine_->Violations()[0].what, "driver download: the host served block 2, but its block count is 1");
}

TEST_F(SimEngineTest, RefusedWriteLeavesTheFlashAsItWas) {
  // No erase comes first, so the write at 0 gets no RSP_DONE. The sampled bytes must still be the
  // previous firmware, and no block is counted.
  StartEngine();
  ASSERT_TRUE(host_.LoadDriver());
  EXPECT_EQ(host_.WriteBlock(0, Pattern(256, 9)), -1);
  std::vector<uint8_t> flash = engine_->Flash();
  for (uint32_t a : {0u, 1u, 255u, 250u}) EXPECT_EQ(flash[a], sim::PreviousFirmwareByte(a)) << a;
  EXPECT_EQ(engine_->BlocksWritten(), 0);
}

// ---------------------------------------------------------------------------
// Faults: each changes its own step only, and what a correct host does about
// it is no violation.

struct AutodetectFaultCase {
  // The fault fields used here are step, kind, a byte value and the occurrence it hits, counted
  // from 1, with 0 meaning every occurrence (SilenceEvery).
  const char* name;
  sim::Fault fault;
  std::vector<int> answers;  // what the autodetect attempts receive, one by one
};
void PrintTo(const AutodetectFaultCase& c, std::ostream* os) { *os << c.name; }

class SimEngineAutodetectFaultTest : public SimEngineTest,
                                     public ::testing::WithParamInterface<AutodetectFaultCase> {};

// Each attempt sends one autodetect byte and reads one byte. The fault changes only the listed
// answers, and the engine records no violation for them.
TEST_P(SimEngineAutodetectFaultTest, ChangesOnlyTheChosenAnswer) {
  sim::EngineConfig config;
  config.faults = {GetParam().fault};
  StartEngine(config);
  std::vector<int> answers;
  for (size_t i = 0; i < GetParam().answers.size(); ++i) {
    host_.Tx({wire::kAutodetectByte});
    answers.push_back(host_.Rx());
  }
  EXPECT_EQ(answers, GetParam().answers);
  EXPECT_EQ(ViolationText(), "");
}

// WrongByteSecond replaces only the second answer with 0x70. SilenceFirst drops only the first.
// StrayFirst puts 0x55 in front, which the first read takes.
INSTANTIATE_TEST_SUITE_P(
    Faults, SimEngineAutodetectFaultTest,
    ::testing::Values(
        AutodetectFaultCase{"WrongByteSecond", {EngineStep::kAutodetect, FaultKind::kWrongByte, 0x70, 2}, {0x72, 0x70, 0x72}},
        AutodetectFaultCase{"SilenceFirst", {EngineStep::kAutodetect, FaultKind::kSilence, 0, 1}, {-1, 0x72, 0x72}},
        AutodetectFaultCase{"SilenceEvery", {EngineStep::kAutodetect, FaultKind::kSilence, 0, 0}, {-1, -1, -1}},
        AutodetectFaultCase{"StrayFirst", {EngineStep::kAutodetect, FaultKind::kStrayByte, 0x55, 1}, {0x55, 0x72}}),
    CaseName());

TEST_F(SimEngineTest, FirstMatchingFaultApplies) {
  // Both faults match the first autodetect, and the first one listed, the wrong byte, applies.
  // After its single occurrence the second autodetect meets the every-time silence, so
  // FaultsInjected counts two.
  sim::EngineConfig config;
  config.faults = {{EngineStep::kAutodetect, FaultKind::kWrongByte, 0x70, 1},
                   {EngineStep::kAutodetect, FaultKind::kSilence, 0, 0}};
  StartEngine(config);
  EXPECT_EQ(host_.Autodetect(), 0x70);
  EXPECT_EQ(host_.Autodetect(), -1);
  EXPECT_EQ(engine_->FaultsInjected(), 2);
}

TEST_F(SimEngineTest, SilencedCommandAckOfOneOpcodeLeavesTheOthers) {
  // The fifth field limits the silence to the RSP_ACK of the firmware version opcode. The silenced
  // command is missing from the log: 0x10 comes from LoadDriver, then 0x13 and 0x14 from the
  // repeated version request and the erase.
  sim::EngineConfig config;
  config.faults = {{EngineStep::kCommandAck, FaultKind::kSilence, 0, 1, wire::kCmdFirmwareVersion}};
  StartEngine(config);
  ASSERT_TRUE(host_.LoadDriver());
  EXPECT_EQ(host_.Command(wire::kCmdFirmwareVersion), -1);
  host_.Tx({ACK});  // a host that goes on regardless is excused
  // The engine takes that ACK without answering and without recording a violation.
  EXPECT_EQ(host_.Rx(), -1);
  uint16_t words[4];
  std::string text;
  EXPECT_TRUE(host_.FirmwareVersion(words, &text));
  EXPECT_TRUE(host_.Erase());
  EXPECT_EQ(engine_->CommandLog(), (std::vector<uint8_t>{0x10, 0x13, 0x14}));
  EXPECT_EQ(ViolationText(), "");
}

TEST_F(SimEngineTest, WrongFlashSizeByteChangesOnlyThatByte) {
  // 0x7E replaces the first size byte sent, so 0x00040000 arrives as 0x7E040000 while the text is
  // untouched. The second flash init comes after the fault's single occurrence and reads
  // correctly.
  sim::EngineConfig config;
  config.faults = {{EngineStep::kFlashSize, FaultKind::kWrongByte, 0x7E, 1}};
  StartEngine(config);
  ASSERT_TRUE(host_.LoadDriver());
  uint32_t size = 0;
  std::string version;
  ASSERT_TRUE(host_.FlashInit(&size, &version));
  EXPECT_EQ(size, 0x7E040000u);
  EXPECT_EQ(version, "SIMDRV 1.00");
  ASSERT_TRUE(host_.FlashInit(&size, &version));
  EXPECT_EQ(size, 0x00040000u);
  EXPECT_EQ(ViolationText(), "");
}

TEST_F(SimEngineTest, StrayByteBeforeAnAcknowledgedStepShiftsTheBytes) {
  // The stray 0x99 goes out before the version words. Since every byte is acknowledged, the host
  // simply reads one byte more: the stray, the 8 word bytes (00 01, 00 00, 0A 00, 04 00), then 11
  // characters and the NUL.
  sim::EngineConfig config;
  config.faults = {{EngineStep::kVersionWords, FaultKind::kStrayByte, 0x99, 1}};
  StartEngine(config);
  ASSERT_TRUE(host_.LoadDriver());
  ASSERT_EQ(host_.Command(wire::kCmdFirmwareVersion), wire::kRspAck);
  host_.Tx({ACK});
  std::vector<uint8_t> received = host_.RxAcked(1 + 8 + 12);
  EXPECT_EQ(received, (std::vector<uint8_t>{0x99, 0x00, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x04, 0x00, 'S', 'I', 'M', ' ',
                                            'F', 'W', ' ', '1', '.', '0', '0', 0x00}));
  EXPECT_EQ(ViolationText(), "");
}

TEST_F(SimEngineTest, StrayByteBeforeEraseDoneThenTheAnswer) {
  // The stray 0x55 comes before RSP_DONE. A host that reads past it is left with an erased flash
  // that the next write programs.
  sim::EngineConfig config;
  config.faults = {{EngineStep::kEraseDone, FaultKind::kStrayByte, 0x55, 1}};
  StartEngine(config);
  ASSERT_TRUE(host_.LoadDriver());
  ASSERT_EQ(host_.Command(wire::kCmdEraseAll), wire::kRspAck);
  host_.Tx({ACK});
  EXPECT_EQ(host_.Rx(), 0x55);
  EXPECT_EQ(host_.Rx(), wire::kRspDone);
  host_.Tx({ACK});
  EXPECT_EQ(host_.WriteBlock(0, Pattern(256, 0)), wire::kRspDone);
  EXPECT_EQ(ViolationText(), "");
}

TEST_F(SimEngineTest, BadChecksumAtWriteDoneLeavesTheBlockUnwritten) {
  // The faulted write gets no RSP_DONE and byte 1 stays erased. The block was never programmed, so
  // retrying it at address 0 is not a second write: it succeeds and one block is counted.
  sim::EngineConfig config;
  config.faults = {{EngineStep::kWriteDone, FaultKind::kBadChecksum, 0, 1}};
  StartEngine(config);
  ASSERT_TRUE(host_.LoadDriver());
  ASSERT_TRUE(host_.Erase());
  std::vector<uint8_t> block = Pattern(256, 3);
  EXPECT_EQ(host_.WriteBlock(0, block), -1);
  EXPECT_EQ(engine_->Flash()[1], 0xFF);
  EXPECT_EQ(host_.WriteBlock(0, block), wire::kRspDone);  // the retry programs it
  EXPECT_EQ(engine_->Flash()[1], block[1]);
  EXPECT_EQ(engine_->BlocksWritten(), 1);
  EXPECT_EQ(ViolationText(), "");
}

TEST_F(SimEngineTest, BadChecksumAtABlockEndsTheDownloadUntilTheNextOne) {
  // Occurrence 2 spoils the second block's checksum step, so the download ends after requests 1
  // and 2 with no driver start. The fault is then spent, so a second download finishes and the
  // engine holds the whole driver.
  sim::EngineConfig config;
  config.faults = {{EngineStep::kChecksumRequest, FaultKind::kBadChecksum, 0, 2}};
  StartEngine(config);
  std::vector<uint8_t> driver = Driver(3);
  Host::DownloadResult first = host_.Download(driver);
  EXPECT_FALSE(first.done);
  EXPECT_EQ(first.requests, (std::vector<int>{1, 2}));
  EXPECT_EQ(engine_->DriverStarts(), 0);
  Host::DownloadResult second = host_.Download(driver);
  EXPECT_TRUE(second.done);
  EXPECT_EQ(engine_->DriverReceived(), driver);
  EXPECT_EQ(ViolationText(), "");
}

// ---------------------------------------------------------------------------
// Timing, mode, transcript, pre-boot stage

class SimEngineEraseWaitTest : public SimEngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(SimEngineEraseWaitTest, EraseTakesThatManyHostReadTimeouts) {
  // erase_waits sets how long the erase takes, measured in host read timeouts.
  int waits = GetParam();
  sim::EngineConfig config;
  config.erase_waits = waits;
  StartEngine(config);
  ASSERT_TRUE(host_.LoadDriver());
  ASSERT_EQ(host_.Command(wire::kCmdEraseAll), wire::kRspAck);
  host_.Tx({ACK});
  uint64_t start = clock_.Now();
  // Each -1 costs one full read timeout of virtual time. The bound waits + 2 ends the loop if
  // RSP_DONE never comes.
  int timeouts = 0;
  int answer = -1;
  while ((answer = host_.Rx()) == -1 && timeouts < waits + 2) ++timeouts;
  uint64_t elapsed = clock_.Now() - start;
  EXPECT_EQ(answer, wire::kRspDone);
  EXPECT_EQ(timeouts, waits > 0 ? waits - 1 : 0);
  // With waits 3, the host sees two timeouts and the answer inside the third read, after 3
  // timeouts less kEraseMargin_ms. With waits 0, the answer is immediate and no time passes.
  uint64_t expected = waits > 0 ? uint64_t(waits) * kReadTimeout_ms - sim::kEraseMargin_ms : 0;
  EXPECT_GE(elapsed, expected);
  EXPECT_LT(elapsed, expected + 50);
  host_.Tx({ACK});
  EXPECT_EQ(ViolationText(), "");
}

// 150 waits make a long erase, the same count the concurrency test stops partway through.
INSTANTIATE_TEST_SUITE_P(Waits, SimEngineEraseWaitTest, ::testing::Values(0, 1, 3, 150));

TEST_F(SimEngineTest, PacingCostsTenBitsPerByte) {
  // At ten bits per byte, 1000 baud is 10 ms per byte. One byte each way makes 20 ms, and the
  // bound of 30 allows less than one more byte.
  sim::EngineConfig config;
  config.pace_baud = 1000;  // 10 ms per byte
  StartEngine(config);
  uint64_t start = clock_.Now();
  EXPECT_EQ(host_.Autodetect(), 0x72);  // one byte each way
  uint64_t elapsed = clock_.Now() - start;
  EXPECT_GE(elapsed, 20u);
  EXPECT_LT(elapsed, 30u);
}

// The boot code's line detects the host's rate from its autodetect byte and
// keeps it until the engine restarts; the rest of the line's settings it
// never detects.
struct HostLine {
  // The host-side line for one autodetect byte: its rate and whether CTS output flow control is
  // on.
  uint32_t baud;
  bool cts_flow = false;
};
struct AutobaudCase {
  const char* name;
  std::vector<uint32_t> rates;      // the rates the engine detects
  std::vector<HostLine> autodetects;  // the host's line for each autodetect byte, in turn
  bool restart_between = false;     // the engine restarts between the autodetect bytes
  std::vector<int> answers;         // the engine's answer to each (-1: none)
  const char* violation;            // "" none
};
void PrintTo(const AutobaudCase& c, std::ostream* os) { *os << c.name; }

// The seven rates used by most cases; ARateOutsideItsOwn narrows the engine's list to two.
const std::vector<uint32_t> kSevenRates = {38400, 57600, 115200, 230400, 256000, 260400, 460800};

class SimEngineAutobaudTest : public SimEngineTest, public ::testing::WithParamInterface<AutobaudCase> {};

TEST_P(SimEngineAutobaudTest, LocksOntoTheRateOfTheAutodetectByte) {
  // Before each autodetect byte, the host's serial settings are read, changed and written back on
  // the transport's handle. A restart is a switch out of download mode and back in.
  const AutobaudCase& c = GetParam();
  sim::EngineConfig config;
  config.line.baud = 115200;
  config.line.autobaud = c.rates;
  StartEngine(config);
  std::vector<int> answers;
  for (size_t i = 0; i < c.autodetects.size(); ++i) {
    if (i > 0 && c.restart_between) {
      engine_->SetDownloadMode(false);
      engine_->SetDownloadMode(true);
    }
    plat::SerialSettings settings;
    ASSERT_TRUE(plat::GetSerialSettings(transport_get_handle(), &settings));
    settings.baud = c.autodetects[i].baud;
    settings.cts_output_flow = c.autodetects[i].cts_flow;
    ASSERT_TRUE(plat::SetSerialSettings(transport_get_handle(), settings));
    answers.push_back(host_.Autodetect());
  }
  EXPECT_EQ(answers, c.answers);
  // A violation, when expected, is a single line under the step name "autodetect answer".
  EXPECT_EQ(ViolationText(), *c.violation == '\0' ? "" : std::string("autodetect answer: ") + c.violation + "\n");
}

std::vector<AutobaudCase> AutobaudCases() {
  // Each of the seven rates is tried twice at the same rate, and both bytes must be answered. The
  // cases after it cover rates and settings the engine refuses, and the lock.
  std::vector<AutobaudCase> cases;
  const char* names[] = {"At38400", "At57600", "At115200", "At230400", "At256000", "At260400", "At460800"};
  for (size_t i = 0; i < kSevenRates.size(); ++i) {
    cases.push_back({names[i], kSevenRates, {{kSevenRates[i]}, {kSevenRates[i]}}, false, {0x72, 0x72}, ""});
  }
  cases.push_back({"ARateItDoesNotDetect", kSevenRates, {{9600}}, false, {-1},
                   "host line at 9600 baud 8N1, a rate the engine does not detect (it detects 38400, 57600, 115200, "
                   "230400, 256000, 260400 or 460800 baud, 8N1)"});
  cases.push_back({"ARateOutsideItsOwn", {115200, 230400}, {{38400}}, false, {-1},
                   "host line at 38400 baud 8N1, a rate the engine does not detect (it detects 115200 or 230400 "
                   "baud, 8N1)"});
  // A pseudo-terminal takes 8N1 only; CTS flow control is the line setting
  // a port can get wrong.
  cases.push_back({"CtsFlowControlOn", kSevenRates, {{460800, true}}, false, {-1},
                   "host line at 460800 baud 8N1 with CTS flow control, engine listens at 460800 8N1 without flow "
                   "control"});
  // After locking onto 460800, a byte at 115200 gets no answer, since the lock lasts until a
  // restart.
  cases.push_back({"KeepsTheRateItLockedOnto", kSevenRates, {{460800}, {115200}}, false, {0x72, -1},
                   "host line at 115200 baud 8N1, engine listens at 460800 8N1"});
  // The mode switch between the bytes clears the lock, so 57600 is detected afresh.
  cases.push_back({"DetectsAfreshAfterARestart", kSevenRates, {{460800}, {57600}}, true, {0x72, 0x72}, ""});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, SimEngineAutobaudTest, ::testing::ValuesIn(AutobaudCases()), CaseName());

TEST_F(SimEngineTest, OperatingModeIgnoresEverythingAndLeavingItResetsTheEngine) {
  // In operating mode neither the autodetect byte nor a stray byte gets an answer or a violation.
  // Switching back restarts the boot code.
  StartEngine();
  engine_->SetDownloadMode(false);
  EXPECT_EQ(host_.Autodetect(), -1);
  host_.Tx({0x55});
  EXPECT_EQ(host_.Rx(), -1);
  engine_->SetDownloadMode(true);
  EXPECT_EQ(host_.Autodetect(), 0x72);

  // A running driver is gone after operating mode: 0x00 is an autodetect
  // byte again, not the start of a frame.
  ASSERT_TRUE(host_.LoadDriver());
  // Leaving download mode with the driver loaded drops the driver. AutodetectsReceived is 2, so
  // the byte sent in operating mode is not among those counted.
  engine_->SetDownloadMode(false);
  engine_->SetDownloadMode(true);
  EXPECT_EQ(host_.Autodetect(), 0x72);
  EXPECT_EQ(engine_->AutodetectsReceived(), 2);
  EXPECT_EQ(ViolationText(), "");
}

TEST_F(SimEngineTest, TranscriptHasOneLinePerDirectionAndTheViolations) {
  // A block count of 0 makes the engine go silent. The transcript is read after Stop.
  sim::EngineConfig config;
  config.transcript_path = root_.Host("line.txt");
  StartEngine(config);
  EXPECT_EQ(host_.Autodetect(), 0x72);
  host_.Tx({wire::kStartDwnld});
  EXPECT_EQ(host_.Rx(), wire::kDwnldRsp);
  host_.Tx({0});
  EXPECT_EQ(host_.Rx(), -1);
  engine_->Stop();
  std::string text = testsupport::ReadHostFile(config.transcript_path);
  // The first 24 characters are four 6-character lines: the autodetect byte and its answer, then
  // the download start and its response.
  EXPECT_EQ(text.substr(0, 24), "H> 00\nE> 72\nH> AA\nE> 88\n") << text;
  // The violation follows the host's line that caused it, marked "!! " and the step name.
  EXPECT_NE(text.find("H> 00\n!! download start: driver download: block count 0"), std::string::npos) << text;
}

// A loader handshake in front of the boot code: 0x40 answered with BF 12 34 00.
class HandshakeStage : public sim::PreBootStage {
 public:
  // Blocks until the byte 0x40, noting each other byte, and returns false if the line ends first.
  // It then sends the four answer bytes and returns whether the send succeeded.
  bool Run(sim::EngineLine& line) override {
    uint8_t byte = 0;
    for (;;) {
      sim::EngineLine::Rx rx = line.Receive(&byte, sim::EngineLine::kWaitForever);
      if (rx == sim::EngineLine::Rx::kEnded) return false;
      if (rx == sim::EngineLine::Rx::kByte && byte == 0x40) break;
      line.Note("handshake: ignored");
    }
    const uint8_t answer[4] = {0xBF, 0x12, 0x34, 0x00};
    return line.Send(answer, sizeof answer);
  }
};

TEST_F(SimEngineTest, PreBootStageRunsBeforeTheBootCodeAfterEverySwitchIntoDownloadMode) {
  // Before the handshake, the autodetect byte goes to the stage and is ignored, hence -1. After
  // the 0x40 exchange the boot code answers. The mode switch at the end of each round makes the
  // stage run again.
  sim::EngineConfig config;
  config.pre_boot = std::make_shared<HandshakeStage>();
  StartEngine(config);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(host_.Autodetect(), -1) << round;  // the boot code does not listen yet
    host_.Tx({0x40});
    std::vector<int> answer;
    for (int i = 0; i < 4; ++i) answer.push_back(host_.Rx());
    EXPECT_EQ(answer, (std::vector<int>{0xBF, 0x12, 0x34, 0x00}));
    EXPECT_EQ(host_.Autodetect(), 0x72) << round;
    engine_->SetDownloadMode(false);
    engine_->SetDownloadMode(true);
  }
  EXPECT_EQ(ViolationText(), "");
}

// ---------------------------------------------------------------------------

TEST_F(SimEngineTest, StartFailsOnAnUnusableConfiguration) {
  // A flash over kMaxFlashSize makes Start fail with the invalid-parameter error. The engine is
  // local, so TearDown finds no engine_ to stop.
  sim::EngineConfig config;
  config.flash_size = sim::kMaxFlashSize + 1;
  sim::SimEngine engine(config);
  EXPECT_FALSE(engine.Start());
  EXPECT_EQ(plat::LastError(), plat::kErrInvalidParameter);
}

using SimEngineConcurrencyTest = SimEngineTest;

// Stop ends the serving thread in the middle of a long erase, and the
// accessors may be read while the engine serves.
TEST_F(SimEngineConcurrencyTest, StopEndsAnEraseInProgress) {
  // 150 waits keep the engine inside the erase. Erases and the 0xFF byte are already visible after
  // the sleep, so the erase takes effect before RSP_DONE. Stop must return mid-erase, and the host
  // then hears nothing.
  sim::EngineConfig config;
  config.erase_waits = 150;
  StartEngine(config);
  ASSERT_TRUE(host_.LoadDriver());
  ASSERT_EQ(host_.Command(wire::kCmdEraseAll), wire::kRspAck);
  host_.Tx({ACK});
  plat::SleepMs(1000);  // the engine is in its erase now
  EXPECT_EQ(engine_->Erases(), 1);
  EXPECT_EQ(engine_->Flash()[0], 0xFF);
  engine_->Stop();
  EXPECT_EQ(host_.Rx(), -1);
  EXPECT_EQ(ViolationText(), "");
}

}  // namespace
