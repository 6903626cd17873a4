// The simulated engine's protocol session: boot modes, frames and flash operations.
#include "engine_session.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "engine_line.h"
#include "engine_wire.h"

namespace sim {
namespace {

// How often an engine in operating mode looks for a switch into download mode.
constexpr uint32_t kModeCheckMs = 20;


using Rx = EngineLine::Rx;

// How an exchange ended.
enum class Outcome {
  kDone,     // carried out; the engine listens for the next exchange
  kAbandon,  // the engine went silent (violation or fault): drain, then listen
  kEnded,    // the engine stopped or left download mode
};

// kBootCode serves the autodetect and driver download exchanges; kDriverStarted accepts only the
// ack mode command frame; kDriverAckMode accepts every known command. Remove driver sends the
// session back to kBootCode.
enum class State { kBootCode, kDriverStarted, kDriverAckMode };

// How the host answers the bytes of a step.
enum class AckKind {
  kNone,      // not at all
  kEachByte,  // ACK after every byte (data bytes of flash init and firmware version)
  kAfter,     // one ACK after the step (RSP_DONE)
};

// Sizes step_counts_ so that every step up to kPreBoot has its own counter; TakeFault indexes it
// by the step's numeric value.
constexpr int kStepCount = static_cast<int>(EngineStep::kPreBoot) + 1;
constexpr size_t kDriverVersionMax = 127;    // characters the host takes, NUL excluded
constexpr size_t kFirmwareVersionMax = 255;

std::string Format(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// Text longer than 511 characters is cut off, since vsnprintf always leaves room for the
// terminating NUL in the 512-byte buffer.
std::string Format(const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  return text;
}

// Upper-case hex bytes separated by single spaces, e.g. {0x00, 0x05, 0xAA} gives "00 05 AA"; four
// chars hold " XX" plus its NUL.
std::string Hex(const uint8_t* data, size_t n) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", data[i]);
    out += byte;
  }
  return out;
}

const char* FaultName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kNone: return "none";
    case FaultKind::kSilence: return "silence";
    case FaultKind::kWrongByte: return "wrong byte";
    case FaultKind::kBadChecksum: return "bad checksum";
    case FaultKind::kStrayByte: return "stray byte";
  }
  return "?";
}

// Faults after which the engine says nothing at a step handled generically: a bad checksum there
// looks to the host like a damaged frame the engine ignored. ServeBlock and WriteBlock check
// kBadChecksum themselves.
bool IsSilent(const Fault* fault) {
  return fault != nullptr && (fault->kind == FaultKind::kSilence || fault->kind == FaultKind::kBadChecksum);
}

// One session serves one ServeEngine call: it owns the line, tracks the boot code or driver state,
// and writes results into the shared EngineRecord under its mutex.
class EngineSession {
 public:
  // The line's violation callback records under whatever step_ holds when it fires. seen_epoch_
  // starts at the current epoch, so Run applies no mode change on its first pass.
  EngineSession(const EngineConfig& config, EngineRecord& record, const EngineControl& control,
                plat::Handle master, Transcript& transcript)
      : config_(config),
        record_(record),
        control_(control),
        transcript_(transcript),
        line_(master, config.pace_baud, config.line, &transcript, {&control.stopping, &control.mode_epoch},
              [this](const std::string& what) { Record(step_, what); }),
        seen_epoch_(control.mode_epoch.load()) {}

  void Run();

 private:
  // Exchanges.
  Outcome ServeBootCode();
  Outcome Autodetect();
  Outcome Download();
  Outcome ServeBlock(int block, int count);
  Outcome ServeDriver();
  Outcome AckMode();
  Outcome FlashInit();
  Outcome RemoveDriver();
  Outcome FirmwareVersion();
  Outcome Erase();
  Outcome WriteBlock(const uint8_t* frame);

  // Line primitives. Each returns kDone when the host did as expected.
  Outcome ReadBytes(uint8_t* data, size_t n, const char* what);
  Outcome Expect(uint8_t expected, const char* what);
  Outcome ExpectNothing(const char* before);
  Outcome Send(const uint8_t* data, size_t n, const char* what);
  // Sends the bytes of a step, with the step's fault and the host's ACKs.
  Outcome Answer(EngineStep step, const Fault* fault, const uint8_t* data, size_t n, AckKind ack);
  // Enters a step whose only work is its answer: takes the step's fault and
  // answers (nothing on silence).
  Outcome Step(EngineStep step, const uint8_t* data, size_t n, AckKind ack);
  Outcome SendText(EngineStep step, const std::string& text, size_t max_length);
  void Drain();

  // Faults, violations and notes.
  const Fault* TakeFault(EngineStep step, uint8_t opcode = 0);
  Outcome Violate(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Excuse(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Record(EngineStep step, const std::string& what);
  void Note(const std::string& text) { transcript_.Line("-- " + text); }
  void ApplyModeChange(bool download_mode);
  std::vector<int> BlockRequests(int count) const;
  // Tells the surroundings that the flash is about to change: before every
  // erase and every block write.
  void BeforeFlash() {
    if (config_.before_flash) config_.before_flash();
  }

  const EngineConfig& config_;
  EngineRecord& record_;
  const EngineControl& control_;
  Transcript& transcript_;
  PtyLine line_;

  uint32_t seen_epoch_;
  State state_ = State::kBootCode;
  bool pre_boot_done_ = false;
  bool operating_byte_seen_ = false;  // a byte reached the engine in operating mode
  // Outside the protocol since a fault or an out-of-spec value: host mistakes
  // are excused until the next well-formed start of an exchange.
  bool excused_ = false;
  EngineStep step_ = EngineStep::kAutodetect;
  std::array<int, kStepCount> step_counts_{};
  std::array<int, 256> command_counts_{};
};

// Each pass rereads the mode and serves at most one exchange, so a mode change or Stop is seen
// between exchanges as well as inside them through the armed line.
void EngineSession::Run() {
  while (!line_.Stopped()) {
    uint32_t epoch = control_.mode_epoch.load();
    bool download_mode = control_.download_mode.load();
    if (epoch != seen_epoch_) {
      seen_epoch_ = epoch;
      ApplyModeChange(download_mode);
    }
    // Arming with the epoch just loaded makes any later mode change end the line's waits with
    // kEnded, so the exchange cannot run on in a stale mode.
    line_.Arm(epoch);
    if (!download_mode) {
      uint8_t ignored;
      // Short waits: a switch into download mode (nothing on the line yet)
      // must be noticed before the host's first byte arrives.
      if (line_.Receive(&ignored, kModeCheckMs) == Rx::kByte) {
        // Only the first byte in operating mode is a violation, and only when the config asks for
        // it; later bytes just get a note.
        if (config_.operating_bytes_violate && !operating_byte_seen_) {
          operating_byte_seen_ = true;
          if (config_.download_requested && config_.download_requested()) {
            Record(EngineStep::kPreBoot, "byte sent before the boot code listens (the switch into download mode "
                                         "has not been carried out yet)");
          } else {
            Record(EngineStep::kAutodetect, "byte sent while the engine runs its firmware (not in download mode)");
          }
        } else {
          Note("ignored: the engine is in operating mode");
        }
      }
      continue;
    }
    // The pre-boot stage is retried on every pass until it succeeds, so the mode is checked again
    // between attempts.
    if (config_.pre_boot && !pre_boot_done_) {
      step_ = EngineStep::kPreBoot;
      if (config_.pre_boot->Run(line_)) {
        pre_boot_done_ = true;
        Note("pre-boot stage done: the boot code listens");
      }
      continue;
    }
    Outcome outcome = state_ == State::kBootCode ? ServeBootCode() : ServeDriver();
    // After an abandoned exchange, the host's remaining bytes are thrown away, so the next
    // exchange starts on a quiet line.
    if (outcome == Outcome::kAbandon) Drain();
  }
}

// Any mode change restarts the engine: the boot code state, the pre-boot stage, the excuse flag
// and the listening framing all return to their start.
void EngineSession::ApplyModeChange(bool download_mode) {
  state_ = State::kBootCode;
  pre_boot_done_ = false;
  operating_byte_seen_ = false;
  line_.ListenAt(nullptr);
  excused_ = false;
  Note(download_mode ? "download mode: the engine restarts" : "operating mode: the engine ignores the line");
  // A byte the engine was reading while the mode changed may be the host's
  // last byte before the change (lost in the restart) or its first byte
  // after it. It is kept only if it can start an exchange in the new mode.
  uint8_t byte = 0;
  if (!line_.HasPending(&byte)) return;
  // With a pre-boot stage any byte may begin it; otherwise only the autodetect byte or START_DWNLD
  // can begin an exchange in download mode.
  bool starts_exchange = config_.pre_boot != nullptr || byte == wire::kAutodetectByte || byte == wire::kStartDwnld;
  if (!download_mode || !starts_exchange) {
    line_.DropPending();
    char text[64];
    std::snprintf(text, sizeof text, "0x%02X lost in the mode change", byte);
    Note(text);
  }
}

// ---------------------------------------------------------------------------
// Boot code

Outcome EngineSession::ServeBootCode() {
  step_ = EngineStep::kAutodetect;
  uint8_t byte;
  // The boot code waits without a limit, so only a stop or a mode change (kEnded) ends this wait.
  if (line_.Receive(&byte, EngineLine::kWaitForever) != Rx::kByte) return Outcome::kEnded;
  if (byte == wire::kAutodetectByte) {
    excused_ = false;
    // The rate is locked before the answer goes out, so every later byte is read at the rate
    // detected on this autodetect byte.
    line_.LockDetectedRate();
    return Autodetect();
  }
  // Checked before START_DWNLD, so on an autobauding line even START_DWNLD is a violation until
  // the autodetect byte has locked the rate.
  if (line_.AwaitsLock()) {
    // The autobaud measures the host's rate on the autodetect byte's long
    // low stretch: no other byte can come first.
    return Violate("boot code: 0x%02X before the autobaud lock (it locks onto the host's rate on AUTODETECT_BYTE "
                   "0x00 only)",
                   byte);
  }
  if (byte == wire::kStartDwnld) {
    excused_ = false;
    return Download();
  }
  return Violate("boot code: unexpected byte 0x%02X (it takes AUTODETECT_BYTE 0x00 or START_DWNLD 0xAA)", byte);
}

Outcome EngineSession::Autodetect() {
  {
    std::lock_guard<std::mutex> lock(record_.mutex);
    ++record_.autodetects;
  }
  const Fault* fault = TakeFault(EngineStep::kAutodetect);
  // A silenced autodetect counts as carried out, not abandoned: nothing is drained and the boot
  // code waits for the host's retry.
  if (IsSilent(fault)) return Outcome::kDone;  // the boot code listens for the next byte
  return Answer(EngineStep::kAutodetect, fault, &config_.autodetect_rsp, 1, AckKind::kNone);
}

// Example: count 3 with kRepeatEach and repeat_count 2 gives 1, 1, 2, 2, 3, 3; a repeat_count of 0
// or below counts as 1. Extra requests are appended as they stand and may lie outside 1..count,
// which ServeBlock treats as blocks the host must refuse.
std::vector<int> EngineSession::BlockRequests(int count) const {
  std::vector<int> blocks;
  int repeat = std::max(1, config_.repeat_count);
  switch (config_.block_order) {
    case BlockOrder::kInOrder:
      for (int k = 1; k <= count; ++k) blocks.push_back(k);
      break;
    case BlockOrder::kRepeatEach:
      for (int k = 1; k <= count; ++k) blocks.insert(blocks.end(), repeat, k);
      break;
    case BlockOrder::kReverse:
      for (int k = count; k >= 1; --k) blocks.push_back(k);
      break;
    case BlockOrder::kNone:
      break;
  }
  for (uint8_t k : config_.extra_block_requests) blocks.push_back(k);
  return blocks;
}

Outcome EngineSession::Download() {
  {
    std::lock_guard<std::mutex> lock(record_.mutex);
    // The earlier driver image is cleared before the first answer, so a download that fails leaves
    // an empty image with a block count of 0.
    record_.driver.clear();
    record_.driver_block_count = 0;
  }
  Outcome outcome = Step(EngineStep::kDownloadStart, &wire::kDwnldRsp, 1, AckKind::kNone);
  if (outcome != Outcome::kDone) return outcome;

  uint8_t count = 0;
  outcome = ReadBytes(&count, 1, "the driver's block count");
  if (outcome != Outcome::kDone) return outcome;
  if (count == 0) return Violate("driver download: block count 0 (a driver has 1 to 255 blocks)");
  {
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.driver_block_count = count;
    // The image is zero-filled to count blocks; each checked block is copied to offset (block - 1)
    // * kBlockSize, so a block never requested stays zero.
    record_.driver.assign(size_t{count} * wire::kBlockSize, 0);
  }
  for (int block : BlockRequests(count)) {
    outcome = ServeBlock(block, count);
    if (outcome != Outcome::kDone) return outcome;
  }

  {
    std::lock_guard<std::mutex> lock(record_.mutex);
    ++record_.driver_starts;
    record_.driver_removed = false;
  }
  // The state moves on before DOWNLOAD_DONE goes out, so a silenced or failed final answer still
  // leaves the driver started and the next byte is read as a command frame.
  state_ = State::kDriverStarted;
  Note("the flash driver starts");
  return Step(EngineStep::kDownloadDone, &wire::kDwnldDone, 1, AckKind::kNone);
}

Outcome EngineSession::ServeBlock(int block, int count) {
  bool beyond = block < 1 || block > count;
  if (beyond) Note("requesting block " + std::to_string(block) + " of " + std::to_string(count) + ": outside the driver");
  const uint8_t request[2] = {wire::kBlockReq, static_cast<uint8_t>(block)};
  Outcome outcome = Step(EngineStep::kBlockRequest, request, 2, AckKind::kNone);
  if (outcome != Outcome::kDone) return outcome;

  uint8_t data[wire::kBlockSize];
  if (beyond) {
    // A correct host refuses a block it does not have and says nothing.
    Rx rx = line_.Receive(&data[0], config_.watchdog_ms);
    if (rx == Rx::kEnded) return Outcome::kEnded;
    if (rx == Rx::kTimeout) {
      Note("the host refused block " + std::to_string(block));
      return Outcome::kAbandon;
    }
    return Violate("driver download: the host served block %d, but its block count is %d", block, count);
  }
  char what[64];
  std::snprintf(what, sizeof what, "driver block %d", block);
  outcome = ReadBytes(data, sizeof data, what);
  if (outcome != Outcome::kDone) return outcome;

  step_ = EngineStep::kChecksumRequest;
  const Fault* fault = TakeFault(step_);
  // A bad checksum fault still sends CHK_REQ and reads the host's checksum, then drops the block
  // without checking or storing it.
  bool bad_checksum = fault != nullptr && fault->kind == FaultKind::kBadChecksum;
  if (fault != nullptr && fault->kind == FaultKind::kSilence) return Outcome::kAbandon;
  outcome = Answer(step_, bad_checksum ? nullptr : fault, &wire::kChkReq, 1, AckKind::kNone);
  if (outcome != Outcome::kDone) return outcome;
  uint8_t sum[wire::kChecksumSize];
  std::snprintf(what, sizeof what, "checksum of driver block %d", block);
  outcome = ReadBytes(sum, sizeof sum, what);
  if (outcome != Outcome::kDone) return outcome;
  if (bad_checksum) return Outcome::kAbandon;
  uint32_t sent = wire::BigEndian32(sum);
  uint32_t want = wire::BlockChecksum(data, sizeof data);
  if (sent != want) {
    return Violate("driver block %d: checksum 0x%08X from the host, the block gives 0x%08X", block, sent, want);
  }
  std::lock_guard<std::mutex> lock(record_.mutex);
  // Example: block 2 lands at offset kBlockSize. The lock_guard holds the record mutex until the
  // function returns.
  std::copy(data, data + sizeof data, record_.driver.begin() + static_cast<ptrdiff_t>((block - 1) * wire::kBlockSize));
  return Outcome::kDone;
}

// ---------------------------------------------------------------------------
// Flash driver

Outcome EngineSession::ServeDriver() {
  step_ = EngineStep::kCommandAck;
  // Room for the whole command frame followed by its 4-byte big-endian checksum, read byte by byte
  // from the first 0x00.
  uint8_t frame[wire::kFrameSize + wire::kChecksumSize];
  if (line_.Receive(&frame[0], EngineLine::kWaitForever) != Rx::kByte) return Outcome::kEnded;
  if (frame[0] != 0x00) {
    return Violate("driver: byte 0x%02X where a command frame should begin (frames start with 0x00)", frame[0]);
  }
  Outcome outcome = ReadBytes(frame + 1, sizeof frame - 1, "the rest of a command frame and its checksum");
  if (outcome != Outcome::kDone) return outcome;
  std::string shown = Hex(frame, wire::kFrameSize);
  uint32_t sent = wire::BigEndian32(frame + wire::kFrameSize);
  uint32_t want = wire::BlockChecksum(frame, wire::kFrameSize);
  if (sent != want) {
    return Violate("command frame %s: checksum 0x%08X from the host, the frame gives 0x%08X", shown.c_str(), sent,
                   want);
  }
  // Mistakes excused after a fault end here: the host has shown it is back in step.
  excused_ = false;  // a well-formed frame starts a fresh exchange

  uint8_t opcode = frame[1];
  // Write block carries its byte count in bytes 2..3 and its address in bytes 4..7, so its
  // reserved bytes start at 8; every other command uses only the opcode in byte 1.
  size_t first_reserved = opcode == wire::kCmdWriteBlock ? 8 : 2;
  switch (opcode) {
    case wire::kCmdAckMode:
    case wire::kCmdFlashInit:
    case wire::kCmdRemoveDriver:
    case wire::kCmdFirmwareVersion:
    case wire::kCmdEraseAll:
    case wire::kCmdWriteBlock:
      break;
    default:
      return Violate("command frame %s: unknown opcode 0x%02X", shown.c_str(), opcode);
  }
  for (size_t i = first_reserved; i < wire::kFrameSize; ++i) {
    if (frame[i] != 0) {
      return Violate("command frame %s: parameter byte %zu is 0x%02X, must be 0x00 for opcode 0x%02X", shown.c_str(), i,
                     frame[i], opcode);
    }
  }
  if (state_ == State::kDriverStarted && opcode != wire::kCmdAckMode) {
    return Violate("command 0x%02X before the ack mode request (frame %s)", opcode, shown.c_str());
  }

  // The opcode is passed so that a fault can target one command and count only its occurrences.
  const Fault* fault = TakeFault(step_, opcode);
  if (IsSilent(fault)) return Outcome::kAbandon;  // as if the frame were damaged
  outcome = Answer(step_, fault, &wire::kRspAck, 1, AckKind::kNone);
  if (outcome != Outcome::kDone) return outcome;
  {
    std::lock_guard<std::mutex> lock(record_.mutex);
    // A command enters the log only once its RSP_ACK went out in full, so silenced or failed
    // frames do not show there.
    record_.command_log.push_back(opcode);
  }
  switch (opcode) {
    case wire::kCmdAckMode: return AckMode();
    case wire::kCmdFlashInit: return FlashInit();
    case wire::kCmdRemoveDriver: return RemoveDriver();
    case wire::kCmdFirmwareVersion: return FirmwareVersion();
    case wire::kCmdEraseAll: return Erase();
    // Only write block reaches the default, since the first switch already refused every other
    // opcode.
    default: return WriteBlock(frame);
  }
}

Outcome EngineSession::AckMode() {
  // The state changes before RSP_DONE, so other commands are accepted next even if this answer is
  // silenced.
  state_ = State::kDriverAckMode;
  return Step(EngineStep::kAckModeDone, &wire::kRspDone, 1, AckKind::kAfter);
}

Outcome EngineSession::FlashInit() {
  Outcome outcome = Expect(wire::kAck, "ACK after RSP_ACK of flash init");
  if (outcome != Outcome::kDone) return outcome;
  uint32_t size = config_.flash_size;
  // The flash size is sent big-endian, e.g. 0x00100000 goes out as 00 10 00 00, each byte
  // acknowledged by the host.
  const uint8_t bytes[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                            static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  outcome = Step(EngineStep::kFlashSize, bytes, sizeof bytes, AckKind::kEachByte);
  if (outcome != Outcome::kDone) return outcome;
  return SendText(EngineStep::kFlashVersion, config_.driver_version, kDriverVersionMax);
}

Outcome EngineSession::RemoveDriver() {
  Outcome outcome = Expect(wire::kAck, "ACK after RSP_ACK of remove driver");
  if (outcome != Outcome::kDone) return outcome;
  state_ = State::kBootCode;
  {
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.driver_removed = true;
  }
  Note("the flash driver ends: back to the boot code");
  return Step(EngineStep::kRemoveDone, &wire::kRspDone, 1, AckKind::kAfter);
}

Outcome EngineSession::FirmwareVersion() {
  Outcome outcome = Expect(wire::kAck, "ACK after RSP_ACK of firmware version");
  if (outcome != Outcome::kDone) return outcome;
  // The firmware's own words and text come from the flash; the scanner type
  // and board id are the engine's.
  const InstalledVersion installed = ReadInstalledVersion(config_, record_);
  // Each word is sent high byte first, e.g. 0x0102 as 01 02, eight bytes in all, each
  // acknowledged.
  const uint16_t values[4] = {installed.w0, installed.w1, config_.version_words[2], config_.version_words[3]};
  uint8_t words[8];
  for (int i = 0; i < 4; ++i) {
    words[2 * i] = static_cast<uint8_t>(values[i] >> 8);
    words[2 * i + 1] = static_cast<uint8_t>(values[i]);
  }
  outcome = Step(EngineStep::kVersionWords, words, sizeof words, AckKind::kEachByte);
  if (outcome != Outcome::kDone) return outcome;
  return SendText(EngineStep::kVersionText, installed.text, kFirmwareVersionMax);
}

Outcome EngineSession::Erase() {
  Outcome outcome = Expect(wire::kAck, "ACK after RSP_ACK of erase");
  if (outcome != Outcome::kDone) return outcome;
  // The callback runs before the record changes, so the surroundings see the flash as it stood
  // before the erase.
  BeforeFlash();
  {
    std::lock_guard<std::mutex> lock(record_.mutex);
    std::fill(record_.flash.begin(), record_.flash.end(), uint8_t{0xFF});
    std::fill(record_.flash_state.begin(), record_.flash_state.end(), FlashByteState::kErased);
    ++record_.erases;
  }
  step_ = EngineStep::kEraseDone;
  // Negative erase_waits counts as 0. The engine stays silent for erase_waits host read timeouts
  // minus kEraseMargin_ms, capped one below kWaitForever so that the wait is never taken as
  // endless. With values such as 3 waits of 1000 ms and a 200 ms margin, the silence would last
  // 2800 ms. Any byte the host sends meanwhile is a violation.
  uint64_t silent_ms = uint64_t{static_cast<uint32_t>(std::max(0, config_.erase_waits))} * wire::kHostReadTimeout_ms;
  if (silent_ms > kEraseMargin_ms) {
    silent_ms = std::min<uint64_t>(silent_ms - kEraseMargin_ms, EngineLine::kWaitForever - 1);
    uint8_t byte;
    Rx rx = line_.Receive(&byte, static_cast<uint32_t>(silent_ms));
    if (rx == Rx::kEnded) return Outcome::kEnded;
    if (rx == Rx::kByte) return Violate("the host sent 0x%02X during the erase", byte);
  }
  return Step(step_, &wire::kRspDone, 1, AckKind::kAfter);
}

Outcome EngineSession::WriteBlock(const uint8_t* frame) {
  // The byte count is bytes 2..3 big-endian, so at most 65535 bytes; the address is bytes 4..7.
  uint32_t count = (uint32_t{frame[2]} << 8) | frame[3];
  uint32_t address = wire::BigEndian32(frame + 4);
  Outcome outcome = Expect(wire::kAck, "ACK after RSP_ACK of write block");
  if (outcome != Outcome::kDone) return outcome;
  step_ = EngineStep::kWriteDone;
  if (count == 0) return Violate("write block at 0x%08X with byte count 0", address);
  std::vector<uint8_t> data(count);
  outcome = ReadBytes(data.data(), count, "write block data");
  if (outcome != Outcome::kDone) return outcome;
  uint8_t sum[wire::kChecksumSize];
  outcome = ReadBytes(sum, sizeof sum, "write block checksum");
  if (outcome != Outcome::kDone) return outcome;

  const Fault* fault = TakeFault(step_);
  // A bad checksum fault drops the block after reading all its bytes, before any check, so the
  // flash is left unchanged.
  if (fault != nullptr && fault->kind == FaultKind::kBadChecksum) return Outcome::kAbandon;
  uint32_t sent = wire::BigEndian32(sum);
  uint32_t want = wire::BlockChecksum(data.data(), count);
  if (sent != want) {
    return Violate("write block at 0x%08X: data checksum 0x%08X from the host, the data give 0x%08X", address, sent,
                   want);
  }
  // The sum is taken in 64 bits so that an address near 0xFFFFFFFF plus the count cannot wrap and
  // pass the check.
  if (uint64_t{address} + count > config_.flash_size) {
    return Violate("write block of %u bytes at 0x%08X lies outside the flash (%u bytes)", count, address,
                   config_.flash_size);
  }
  BeforeFlash();
  bool busy = false;
  bool never_erased = false;
  {
    std::lock_guard<std::mutex> lock(record_.mutex);
    // Every byte in the range must still be erased; the first one that is not decides the message.
    auto first = record_.flash_state.begin() + address;
    auto found = std::find_if(first, first + count, [](FlashByteState s) { return s != FlashByteState::kErased; });
    if (found != first + count) {
      busy = true;
      never_erased = *found == FlashByteState::kPrevious;
      // From here address names the offending byte, so the write's start is read again from the
      // frame below.
      address += static_cast<uint32_t>(found - first);  // the first byte that is not erased
    } else {
      // Data are copied only when the whole range is erased, so a refused write changes no byte of
      // the flash.
      std::copy(data.begin(), data.end(), record_.flash.begin() + address);
      std::fill(first, first + count, FlashByteState::kProgrammed);
      ++record_.blocks_written;
    }
  }
  if (busy) {
    uint32_t start = wire::BigEndian32(frame + 4);
    return Violate("write block of %u bytes at 0x%08X: byte 0x%08X is not erased (%s)", count, start, address,
                   never_erased ? "never erased" : "already written since the erase");
  }
  // A silence fault is applied only after the block is written: the flash changes even though
  // RSP_DONE is withheld.
  if (IsSilent(fault)) return Outcome::kAbandon;
  return Answer(step_, fault, &wire::kRspDone, 1, AckKind::kAfter);
}

// ---------------------------------------------------------------------------
// Line primitives

Outcome EngineSession::ReadBytes(uint8_t* data, size_t n, const char* what) {
  // Each byte gets its own watchdog_ms, so a slow but steady host can take up to n times that in
  // all.
  for (size_t i = 0; i < n; ++i) {
    Rx rx = line_.Receive(&data[i], config_.watchdog_ms);
    if (rx == Rx::kEnded) return Outcome::kEnded;
    if (rx == Rx::kTimeout) {
      return Violate("%s: %zu of %zu bytes arrived, then nothing for %u ms", what, i, n, config_.watchdog_ms);
    }
  }
  return Outcome::kDone;
}

Outcome EngineSession::Expect(uint8_t expected, const char* what) {
  uint8_t byte;
  Rx rx = line_.Receive(&byte, config_.watchdog_ms);
  if (rx == Rx::kEnded) return Outcome::kEnded;
  if (rx == Rx::kTimeout) return Violate("no %s (0x%02X) within %u ms", what, expected, config_.watchdog_ms);
  if (byte != expected) return Violate("expected %s (0x%02X), the host sent 0x%02X", what, expected, byte);
  return Outcome::kDone;
}

// Polls with no wait: the host must not have sent anything while the engine was about to speak.
Outcome EngineSession::ExpectNothing(const char* before) {
  uint8_t byte;
  Rx rx = line_.Poll(&byte);
  if (rx == Rx::kEnded) return Outcome::kEnded;
  if (rx == Rx::kByte) return Violate("the host sent 0x%02X before %s, when no byte was expected", byte, before);
  return Outcome::kDone;
}

Outcome EngineSession::Send(const uint8_t* data, size_t n, const char* what) {
  Outcome outcome = ExpectNothing(what);
  if (outcome != Outcome::kDone) return outcome;
  // A write that fails is taken as the line ending, not as a host mistake.
  return line_.Send(data, n) ? Outcome::kDone : Outcome::kEnded;
}

Outcome EngineSession::Answer(EngineStep step, const Fault* fault, const uint8_t* data, size_t n, AckKind ack) {
  const char* name = EngineStepName(step);
  char what[96];
  std::vector<uint8_t> bytes(data, data + n);
  // A wrong byte fault replaces only the first byte of the answer.
  if (fault != nullptr && fault->kind == FaultKind::kWrongByte) bytes[0] = fault->fault_byte;
  if (fault != nullptr && fault->kind == FaultKind::kStrayByte) {
    // In per-byte mode the stray byte goes out alone, and the host must ACK it like any data byte
    // before the real answer starts.
    if (ack == AckKind::kEachByte) {
      std::snprintf(what, sizeof what, "the stray byte before the %s", name);
      Outcome outcome = Send(&fault->fault_byte, 1, what);
      if (outcome == Outcome::kDone) outcome = Expect(wire::kAck, "ACK of the stray byte");
      if (outcome != Outcome::kDone) return outcome;
    } else {
      // Back to back with the answer, as a line glitch would put it: a host
      // that reacts to the stray byte at once must not find the answer missing.
      bytes.insert(bytes.begin(), fault->fault_byte);
    }
  }
  if (ack != AckKind::kEachByte) {
    std::snprintf(what, sizeof what, "the %s", name);
    Outcome outcome = Send(bytes.data(), bytes.size(), what);
    if (outcome != Outcome::kDone || ack == AckKind::kNone) return outcome;
    std::snprintf(what, sizeof what, "ACK after the %s", name);
    return Expect(wire::kAck, what);
  }
  // Loops over n, not bytes.size(): in per-byte mode the stray byte was sent separately above and
  // never inserted.
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(what, sizeof what, "byte %zu of %zu of the %s", i + 1, n, name);
    Outcome outcome = Send(&bytes[i], 1, what);
    if (outcome != Outcome::kDone) return outcome;
    std::snprintf(what, sizeof what, "ACK after byte %zu of %zu of the %s", i + 1, n, name);
    outcome = Expect(wire::kAck, what);
    if (outcome != Outcome::kDone) return outcome;
  }
  return Outcome::kDone;
}

// Sets step_ first, so violations raised while answering are recorded under this step.
Outcome EngineSession::Step(EngineStep step, const uint8_t* data, size_t n, AckKind ack) {
  step_ = step;
  const Fault* fault = TakeFault(step);
  if (IsSilent(fault)) return Outcome::kAbandon;
  return Answer(step, fault, data, n, ack);
}

Outcome EngineSession::SendText(EngineStep step, const std::string& text, size_t max_length) {
  step_ = step;
  // An overlong or NUL-holding text is still sent in full; the excuse only keeps the host's
  // reaction to it from being recorded as a violation.
  if (text.size() > max_length) {
    Excuse("the %s has %zu characters, more than the host takes (%zu)", EngineStepName(step), text.size(), max_length);
  }
  if (text.find('\0') != std::string::npos) Excuse("the %s holds a NUL", EngineStepName(step));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.c_str());
  // text.size() + 1 includes the terminating NUL from c_str, which the host acknowledges like
  // every other byte.
  return Step(step, bytes, text.size() + 1, AckKind::kEachByte);
}

void EngineSession::Drain() {
  uint8_t byte;
  int dropped = 0;
  while (line_.Receive(&byte, config_.watchdog_ms) == Rx::kByte) ++dropped;
  if (dropped > 0) Note("dropped " + std::to_string(dropped) + " bytes until the line was quiet");
}

// ---------------------------------------------------------------------------
// Faults, violations and notes

const Fault* EngineSession::TakeFault(EngineStep step, uint8_t opcode) {
  // Each call counts one occurrence of the step (and of the opcode for command frames), whether or
  // not a fault matches. Occurrences start at 1.
  int occurrence = ++step_counts_[static_cast<int>(step)];
  int opcode_occurrence = step == EngineStep::kCommandAck ? ++command_counts_[opcode] : 0;
  // The first matching fault in config order wins. An occurrence of 0 matches every occurrence. A
  // command fault with opcode 0 matches any command and counts by the step, e.g. with opcode set
  // and occurrence 2, it fires on the second frame of that opcode whatever other commands came
  // between.
  for (const Fault& fault : config_.faults) {
    if (fault.kind == FaultKind::kNone || fault.step != step) continue;
    int n = occurrence;
    if (step == EngineStep::kCommandAck && fault.opcode != 0) {
      if (fault.opcode != opcode) continue;
      n = opcode_occurrence;
    }
    if (fault.occurrence != 0 && fault.occurrence != n) continue;
    {
      std::lock_guard<std::mutex> lock(record_.mutex);
      ++record_.faults_injected;
    }
    // After an injected fault the host may fairly go astray, so its mistakes are excused until the
    // next well-formed start of an exchange.
    excused_ = true;
    char text[128];
    std::snprintf(text, sizeof text, "fault: %s at the %s (occurrence %d), byte 0x%02X", FaultName(fault.kind),
                  EngineStepName(step), n, fault.fault_byte);
    Note(text);
    return &fault;
  }
  return nullptr;
}

Outcome EngineSession::Violate(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string what = Format(format, args);
  va_end(args);
  // Every violation abandons the exchange; only whether it is recorded or merely noted depends on
  // the excuse flag.
  if (excused_) {
    Note("excused: " + what);
  } else {
    Record(step_, what);
  }
  return Outcome::kAbandon;
}

void EngineSession::Excuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string what = Format(format, args);
  va_end(args);
  excused_ = true;
  Note("outside the protocol: " + what);
}

// The callback runs after the record mutex is released.
void EngineSession::Record(EngineStep step, const std::string& what) {
  transcript_.Line(std::string("!! ") + EngineStepName(step) + ": " + what);
  {
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.violations.push_back({step, what});
  }
  if (config_.on_violation) config_.on_violation(step, what);
}

}  // namespace

// Every flash byte starts as the previous firmware's byte in state kPrevious, so a write block
// that reaches it before an erase is refused as never erased.
EngineRecord::EngineRecord(uint32_t flash_size)
    : flash(flash_size), flash_state(flash_size, FlashByteState::kPrevious) {
  for (uint32_t a = 0; a < flash_size; ++a) flash[a] = PreviousFirmwareByte(a);
}

// Blocks the calling thread until the engine is stopped or the line is closed.
void ServeEngine(const EngineConfig& config, EngineRecord& record, const EngineControl& control,
                 plat::Handle master, Transcript& transcript) {
  EngineSession session(config, record, control, master, transcript);
  session.Run();
}

}  // namespace sim
