// Flash erase and image write: erase_all, write_block, write_flash_ex and
// dwnld_image_ex.

#include <atomic>
#include <cstring>

#include "flash_image.h"
#include "protocol_internal.h"
#include "trace_log.h"
#include "transport.h"

namespace {

constexpr uint8_t kErasedByte = 0xFF;  // flash bytes beyond the image end

// The frame of a write_block command: byte count and flash address.
void BuildWriteFrame(uint8_t (&frame)[CMD_FRAME_SIZE], uint16_t n, uint32_t address) {
  const uint8_t bytes[CMD_FRAME_SIZE] = {
      0x00,
      CMD_WRITE_BLOCK,
      static_cast<uint8_t>(n >> 8),
      static_cast<uint8_t>(n),
      static_cast<uint8_t>(address >> 24),
      static_cast<uint8_t>(address >> 16),
      static_cast<uint8_t>(address >> 8),
      static_cast<uint8_t>(address),
      0x00,
      0x00,
  };
  memcpy(frame, bytes, sizeof(frame));
}

std::atomic<uint64_t> g_erase_limit_ms{0};  // 0: the default
bool g_erase_abandoned = false;              // the last erase_all gave the engine up mid-erase

}  // namespace

// ---------------------------------------------------------------------------
// Erase

void erase_wait_set_limit_ms(uint64_t ms) { g_erase_limit_ms.store(ms); }

bool EraseAbandoned() { return g_erase_abandoned; }

uint64_t erase_wait_limit_ms() {
  const uint64_t ms = g_erase_limit_ms.load();
  return ms != 0 ? ms : static_cast<uint64_t>(ERASE_MAX_WAITS) * TRANSPORT_READ_TIMEOUT_MS;
}

int erase_all(StatusCallback callback) {
  uint8_t frame[CMD_FRAME_SIZE] = {0x00, CMD_ERASE_ALL};
  g_erase_abandoned = false;
  TraceMsg(true, ZONE_INFO, "cmd{0x%x,0x%x}\r\n", frame[0], frame[1]);
  if (transmit_cmd(frame, CMD_FRAME_SIZE) != PROTO_SUCCESS) {
    ReportProtocolError("", "ERROR: erase_all, Error rx'ing cmd ack");
    PauseAfterFailedReply();
    return PROTO_FAILURE;
  }
  transport_tx_byte(ACK);
  PostComposedStatus(callback, "Erasing flash for upgrade.\r\nPlease wait...");

  // Each wait is one read of TRANSPORT_READ_TIMEOUT_MS (a stray byte ends
  // one early and still counts); a bench's shorter limit shortens the last.
  const uint64_t limit_ms = erase_wait_limit_ms();
  const int waits = static_cast<int>((limit_ms + TRANSPORT_READ_TIMEOUT_MS - 1) / TRANSPORT_READ_TIMEOUT_MS);
  bool done = false;
  int wait = 0;
  for (; wait < waits; ++wait) {
    const uint64_t left_ms = limit_ms - static_cast<uint64_t>(wait) * TRANSPORT_READ_TIMEOUT_MS;
    const bool short_wait = left_ms < TRANSPORT_READ_TIMEOUT_MS;
    if (short_wait) transport_set_read_timeout(static_cast<uint32_t>(left_ms));
    uint8_t received = 0;
    const int got = transport_rx_expect(RSP_DONE, &received);
    if (short_wait) transport_set_read_timeout(TRANSPORT_READ_TIMEOUT_MS);
    if (got == 1) {
      TraceMsg(true, ZONE_INFO, "\t<- done: 0x%x\r\n", received);
      static const char kComplete[] = "Erase flash complete";
      post_status(callback, kComplete, sizeof(kComplete));
      done = true;
      break;
    }
    if (transport_port_gone()) break;  // no erase ends on a port that went away
    TraceMsg(true, ZONE_INFO, "Waiting for erase to complete... cnt: %d\r\n", wait);
    PostComposedStatus(callback, "Waiting erase complete rsp. cnt: %d", wait);
    // A stop request is taken between two waits: the erase goes on inside
    // the engine, which is left partly erased.
    if (upgrade_cancel_reason() != 0) {
      TraceMsg(true, ZONE_ERROR, "erase_all - interrupted while waiting for the erase to complete\r\n");
      upgrade_failure_note("the upgrade was interrupted while the engine was erasing its flash: the flash may be "
                           "partly erased, and the engine must be flashed again before use");
      g_erase_abandoned = true;
      return PROTO_FAILURE;
    }
  }
  if (done) return transport_tx_byte(ACK);
  if (!transport_port_gone() && limit_ms != static_cast<uint64_t>(ERASE_MAX_WAITS) * TRANSPORT_READ_TIMEOUT_MS) {
    // A bench gave the engine up: nothing more goes to it while it may still
    // be erasing (no pause for its watchdog, no driver removal).
    g_erase_abandoned = true;
    ReportProtocolError("", "ERROR: erase_all, the erase did not end within the erase timeout");
    upgrade_failure_note("the engine did not end its erase within the erase timeout of %llu s and was given up: the "
                         "flash may be partly erased, and the engine must be flashed again before use",
                         static_cast<unsigned long long>((limit_ms + 999) / 1000));
    return PROTO_FAILURE;
  }

  ReportProtocolError("", "ERROR: erase_all, rx'ing cmd done");
  PauseAfterFailedReply();
  return PROTO_FAILURE;
}

// ---------------------------------------------------------------------------
// Block write

int write_block(uint16_t n, uint32_t address, const uint8_t* data) {
  if (data == nullptr) return PROTO_ARGUMENT_MISSING;

  uint8_t frame[CMD_FRAME_SIZE];
  BuildWriteFrame(frame, n, address);
  if (transmit_cmd(frame, CMD_FRAME_SIZE) != PROTO_SUCCESS) return PROTO_FAILURE;

  transport_tx_byte(ACK);
  if (transport_tx_bytes(data, n) != 1) {
    ReportProtocolError("", "ERROR: transmitting block");
    return PROTO_FAILURE;
  }
  uint32_t checksum = block_checksum(data, n);
  if (transport_tx_long(checksum) != 1) {
    ReportProtocolError("", "ERROR: transmitting checksum.  checksum: 0x%x", checksum);
    PauseAfterFailedReply();
    return PROTO_FAILURE;
  }
  uint8_t received = 0;
  if (transport_rx_expect(RSP_DONE, &received) != 1) {
    ReportProtocolError("", "ERROR: rxing cmd complete byte. expected: 0x%x rsp: 0x%x", RSP_DONE, received);
    PauseAfterFailedReply();
    return PROTO_FAILURE;
  }
  return transport_tx_byte(ACK);
}

int WriteBlockChecked(uint16_t n, uint32_t address, const uint8_t* data, size_t available) {
  if (data != nullptr && n > available) {
    ReportProtocolError("", "ERROR: write_block, byte count: %d exceeds the %d bytes given", static_cast<int>(n),
                       static_cast<int>(available));
    return PROTO_FAILURE;
  }
  return write_block(n, address, data);
}

// ---------------------------------------------------------------------------
// Image write

namespace {

// Records text in "ErrStr" and traces it with a line end of its own.
void RecordAndTraceError(const char* text) {
  LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "%s", text);
  TraceMsg(true, ZONE_ERROR, "%s\r\n", text);
}

void PutLong(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// One full block of the image, the same bytes on the line as write_block but
// with the host's sends joined, so the line does not idle between them: the
// ACK that ends the previous block (ack_before) goes out in one write with
// this block's frame and checksum, and the ACK of RSP_ACK in one write with
// the data and their checksum. The ACK that ends this block is left to the
// caller. `prefetch` runs while the engine programs the block (it reads the
// next block from the file), so that no file access lies between the engine's
// RSP_DONE and the next send.
template <typename Prefetch>
int WriteFullBlockJoined(uint32_t address, const uint8_t* data, bool ack_before, Prefetch prefetch) {
  uint8_t frame[CMD_FRAME_SIZE];
  BuildWriteFrame(frame, FLASH_BLOCK_SIZE, address);
  uint8_t head[1 + CMD_FRAME_SIZE + 4];
  size_t head_len = 0;
  if (ack_before) head[head_len++] = ACK;
  memcpy(head + head_len, frame, sizeof(frame));
  head_len += sizeof(frame);
  PutLong(head + head_len, block_checksum(frame, CMD_FRAME_SIZE));
  head_len += 4;
  if (transport_tx_bytes(head, static_cast<uint32_t>(head_len)) != 1) {
    ReportProtocolError("-> ", "ERROR transmit_cmd");
    return PROTO_FAILURE;
  }
  uint8_t reply = 0;
  if (transport_rx_expect(RSP_ACK, &reply) != 1) {
    ReportProtocolError("<- ", "ERROR cmd chk rsp_ack: 0x%x", static_cast<unsigned>(reply));
    return PROTO_FAILURE;
  }

  uint8_t body[1 + FLASH_BLOCK_SIZE + 4];
  body[0] = ACK;
  memcpy(body + 1, data, FLASH_BLOCK_SIZE);
  PutLong(body + 1 + FLASH_BLOCK_SIZE, block_checksum(data, FLASH_BLOCK_SIZE));
  if (transport_tx_bytes(body, sizeof(body)) != 1) {
    ReportProtocolError("", "ERROR: transmitting block");
    return PROTO_FAILURE;
  }
  prefetch();
  uint8_t received = 0;
  if (transport_rx_expect(RSP_DONE, &received) != 1) {
    ReportProtocolError("", "ERROR: rxing cmd complete byte. expected: 0x%x rsp: 0x%x", RSP_DONE, received);
    PauseAfterFailedReply();
    return PROTO_FAILURE;
  }
  return PROTO_SUCCESS;
}

// Records that the image write stopped on a request, and what that leaves
// in the engine.
void ReportWriteInterrupted(int64_t written_blocks, int64_t total_blocks) {
  upgrade_failure_note("the upgrade was interrupted at block %lld of %lld: the engine's flash is erased and partly "
                       "written, and the engine must be flashed again",
                       static_cast<long long>(written_blocks), static_cast<long long>(total_blocks));
  ReportProtocolError("",
                     "write_flash_ex - ERROR interrupted at block %lld of %lld: the engine's flash is erased and "
                     "partly written; it must be flashed again before use",
                     static_cast<long long>(written_blocks), static_cast<long long>(total_blocks));
}

// Notes that writing block `block` failed: the engine is erased and partly
// written.
void NoteWriteFailed(int64_t block, int64_t total_blocks) {
  char where[64];
  ComposeText(where, sizeof(where), "at block %lld of %lld", static_cast<long long>(block),
              static_cast<long long>(total_blocks));
  if (NotePortGone(where, block > 0 ? "the engine's flash is erased and partly written: flash it again"
                                    : "the engine's flash is erased: flash it again")) {
    return;
  }
  upgrade_failure_note("writing the engine's flash failed at block %lld of %lld: the engine's flash is erased and "
                       "partly written, and the engine must be flashed again",
                       static_cast<long long>(block), static_cast<long long>(total_blocks));
}

// Writes the full blocks and the padded last block of the image that starts
// at the file's current position. Returns the result of the failing step, or
// PROTO_SUCCESS.
int WriteImageBlocks(plat::Handle file, int64_t full_blocks, int64_t remainder, StatusCallback callback) {
  // Two buffers: the block on the line, and the next one read meanwhile.
  uint8_t buffers[2][FLASH_BLOCK_SIZE];
  const int64_t total_blocks = full_blocks + (remainder != 0 ? 1 : 0);
  uint32_t got = full_blocks > 0 ? ReadImageBytes(file, buffers[0], FLASH_BLOCK_SIZE) : 0;
  bool ack_pending = false;  // the last block's closing ACK, sent with the next frame

  for (int64_t i = 0; i < full_blocks; ++i) {
    const int index = static_cast<int>(i);
    const uint32_t address = static_cast<uint32_t>(i * FLASH_BLOCK_SIZE);
    uint8_t* block = buffers[i % 2];
    uint8_t* next = buffers[(i + 1) % 2];
    KpxSetCurrentBlock(index);
    if (upgrade_cancel_reason() != 0) {
      if (ack_pending) transport_tx_byte(ACK);
      ReportWriteInterrupted(i, total_blocks);
      return PROTO_FAILURE;
    }
    if (got < FLASH_BLOCK_SIZE) {
      if (ack_pending) transport_tx_byte(ACK);
      NoteWriteFailed(i, total_blocks);
      ReportProtocolError("", "ERROR fread bytes_read: %d block: %d addr: 0x%x stream: 0x%x", static_cast<int>(got),
                         index, address, file);
      return PROTO_FAILURE;
    }
    bool status_due = index % 10 == 0;
    auto prefetch = [&] {
      // Status texts and the next read happen while the engine programs.
      if (status_due) {
        PostComposedStatus(callback, "Writing block %d of %d", index, static_cast<int>(full_blocks));
        status_due = false;
      }
      if (i + 1 < full_blocks) got = ReadImageBytes(file, next, FLASH_BLOCK_SIZE);
    };
    int result = WriteFullBlockJoined(address, block, ack_pending, prefetch);
    if (status_due) {
      // The block failed before the engine took it; its status still shows.
      PostComposedStatus(callback, "Writing block %d of %d", index, static_cast<int>(full_blocks));
    }
    if (result != PROTO_SUCCESS) {
      NoteWriteFailed(i, total_blocks);
      char text[64];
      ComposeText(text, sizeof(text), "ERROR -> block: %d\r\n", index);
      RecordAndTraceError(text);
      return result;
    }
    ack_pending = true;
  }
  if (ack_pending && transport_tx_byte(ACK) != 1) {
    NoteWriteFailed(full_blocks - 1, total_blocks);
    char text[64];
    ComposeText(text, sizeof(text), "ERROR -> block: %d\r\n", static_cast<int>(full_blocks - 1));
    RecordAndTraceError(text);
    return PROTO_FAILURE;
  }

  if (remainder == 0) return PROTO_SUCCESS;
  if (upgrade_cancel_reason() != 0) {
    ReportWriteInterrupted(full_blocks, total_blocks);
    return PROTO_FAILURE;
  }

  uint8_t* block = buffers[0];
  const uint32_t address = static_cast<uint32_t>(full_blocks * FLASH_BLOCK_SIZE);
  TraceMsg(true, ZONE_INFO, "Reading last block. blocksize: %d file_addr: %d\r\n", static_cast<int>(remainder),
           static_cast<int>(address));
  memset(block, kErasedByte, FLASH_BLOCK_SIZE);
  got = ReadImageBytes(file, block, FLASH_BLOCK_SIZE);
  if (got != remainder) {
    NoteWriteFailed(full_blocks, total_blocks);
    char text[96];
    ComposeText(text, sizeof(text), "ERROR reading last block. block: %d addr: 0x%x", static_cast<int>(full_blocks),
                address);
    RecordAndTraceError(text);
    return PROTO_FAILURE;
  }
  const int result = WriteBlockChecked(FLASH_BLOCK_SIZE, address, block, FLASH_BLOCK_SIZE);
  if (result != PROTO_SUCCESS) NoteWriteFailed(full_blocks, total_blocks);
  return result;
}

}  // namespace

int write_flash_ex(int32_t flash_size, int32_t offset, const char* file, StatusCallback callback) {
  if (file == nullptr) return PROTO_ARGUMENT_MISSING;

  TraceMsg(true, ZONE_INFO, "write_flash_ex - Opening %s\r\n", file);
  plat::UniqueHandle image = OpenImageFile(file);
  if (!image.valid()) {
    ReportProtocolError("", "Error opening %s", file);
    return PROTO_FAILURE;
  }

  // Sizes are 64-bit so that a file beyond 2 GiB is measured, not wrapped.
  uint64_t file_size = 0;
  if (!plat::FileSize(image.get(), &file_size)) {
    ReportProtocolError("", "write_flash_ex - ERROR reading the size of %s. win32err: 0x%x", file, plat::LastError());
    return PROTO_FAILURE;
  }
  const int64_t size = static_cast<int64_t>(file_size);
  if (offset < 0 || offset > size) {
    ReportProtocolError("", "write_flash_ex - ERROR image offset: %d outside the file. filesize: %lld", offset,
                       static_cast<long long>(size));
    return PROTO_FAILURE;
  }

  const int64_t image_length = size - offset;
  const int64_t full_blocks = image_length / FLASH_BLOCK_SIZE;
  const int64_t remainder = image_length % FLASH_BLOCK_SIZE;
  TraceMsg(true, ZONE_INFO, "filesize: %lld, numblocks: %lld, remainder: %lld\r\n", static_cast<long long>(size),
           static_cast<long long>(full_blocks), static_cast<long long>(remainder));
  const int64_t total = full_blocks + 1;
  KpxSetTotalBlocks(total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total));

  if (image_length > flash_size) {
    ReportProtocolError("", "ERROR file size numbytes: %lld, numblocks: %lld, flashsize: %d",
                       static_cast<long long>(image_length), static_cast<long long>(full_blocks), flash_size);
    return PROTO_FAILURE;
  }
  if (image_length == 0) {
    // An empty image would leave the freshly erased engine without firmware.
    ReportProtocolError("", "write_flash_ex - ERROR no image bytes. filesize: %lld, offset: %d",
                       static_cast<long long>(size), offset);
    return PROTO_FAILURE;
  }

  TraceMsg(true, ZONE_INFO, "Start writing %d blocks. Please wait...", static_cast<int>(full_blocks));
  int result = PROTO_FAILURE;
  if (!plat::Seek(image.get(), offset, plat::SeekFrom::kBegin)) {
    ReportProtocolError("", "write_flash_ex - ERROR seeking offset: %d. win32err: 0x%x", offset, plat::LastError());
  } else {
    result = WriteImageBlocks(image.get(), full_blocks, remainder, callback);
  }
  PostComposedStatus(callback, "Writing blocks complete.  Please wait.");
  return result;
}

int dwnld_image_ex(int32_t flash_size, int32_t offset, const char* file, StatusCallback callback) {
  TraceMsg(true, ZONE_SUCCESS, "dwnld_image_ex - file: %s, flash_size: %d, offset: %d\r\n", file ? file : "(null)",
           flash_size, offset);
  return write_flash_ex(flash_size, offset, file, callback);
}
