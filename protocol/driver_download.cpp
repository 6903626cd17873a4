// Flash driver download and the driver's own commands: the boot code takes
// the driver in 256-byte blocks it requests one by one; once started, the
// driver answers command frames.
#include <cstring>
#include <string>

#include "engine_protocol.h"
#include "flash_image.h"
#include "protocol_internal.h"
#include "trace_log.h"
#include "transport.h"

namespace {

// The block count goes to the boot code as one byte (static_cast<uint8_t> in DownloadFrom), so 255
// is the largest count it can carry. A 65280-byte file gives 255 blocks; a 65536-byte file would
// give 256, which DownloadFrom refuses.
constexpr int DRIVER_BLOCKS_MAX = 255;  // the block count travels as one byte

// A command frame of an opcode without parameters.
void BuildFrame(uint8_t opcode, uint8_t frame[CMD_FRAME_SIZE]) {
  // Zero-filling leaves byte 1 as the only non-zero byte, so remove_driver's trace of frame[0]
  // always shows 0.
  memset(frame, 0, CMD_FRAME_SIZE);
  frame[1] = opcode;
}

// Sends the frame of a parameterless command, traced with its opcode.
int SendCommand(uint8_t opcode) {
  uint8_t frame[CMD_FRAME_SIZE];
  BuildFrame(opcode, frame);
  TraceMsg(true, ZONE_INFO, "cmd{0x%x}\r\n", opcode);
  return transmit_cmd(frame, CMD_FRAME_SIZE);
}

// Receives one byte into *last, which keeps the previous byte when nothing
// arrives.
bool ReceiveByte(uint8_t* last) {
  uint8_t byte = 0;
  // Only a return of exactly 1 counts as a byte; on anything else *last keeps its previous value,
  // which the callers' traces then show.
  if (transport_rx_byte(&byte) != 1) return false;
  *last = byte;
  return true;
}

// Serves the boot code's block requests until it reports the whole driver
// received. *current is the number of the last block request accepted.
// last_received: the byte received before the first request (DWNLD_RSP).
bool ServeBlockRequests(plat::Handle file, int block_count, int* current, uint8_t last_received) {
  // The last byte received on the line, traced when nothing more arrives.
  uint8_t reply = last_received;
  // The loop ends only through a return: DWNLD_DONE gives true, silence or any protocol error
  // gives false.
  for (;;) {
    const bool arrived = ReceiveByte(&reply);
    // Silence and DWNLD_DONE share this exit, and `arrived` tells them apart. After a timeout the
    // trace shows the previous byte: DWNLD_RSP before the first request, or the CHK_REQ of the
    // last block served.
    if (!arrived || reply == DWNLD_DONE) {
      TraceMsg(false, ZONE_SUCCESS, "\t<- rsp: 0x%x\r\n", reply);
      return arrived;
    }
    if (reply != BLOCK_REQ) {
      ReportProtocolError("<- ", "bad block req: 0x%x", reply);
      return false;
    }
    // If the block number does not arrive, reply still holds BLOCK_REQ (0x80), and that is the
    // value the trace and the error report print.
    const bool number_arrived = ReceiveByte(&reply);
    TraceMsg(true, ZONE_INFO, "\t<- block req: 0x%x\r\n", reply);
    if (!number_arrived) {
      ReportProtocolError("", "Error block request %d", reply);
      return false;
    }
    const int block = reply;
    // Valid numbers run from 1 to block_count. With 3 blocks, a request for block 4 is refused
    // here.
    if (block > block_count) {
      LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "Num blocks requested exceeds actual number if blocks");
      TraceMsg(true, ZONE_ERROR,
               "ERROR: num blocks requested > actual number blocks. bReply=%d, numblocks=%d\r\n", block,
               block_count);
      return false;
    }
    if (block == 0) {
      // Blocks are numbered from 1; there is nothing to send for block 0.
      ReportProtocolError("<- ", "dwnld_flash_driver - ERROR block 0 requested, blocks count from 1");
      return false;
    }
    *current = block;

    uint8_t buffer[FLASH_BLOCK_SIZE] = {};
    uint32_t got = 0;
    // Block n starts at byte (n-1)*256, so block 3 starts at offset 512. If the seek fails, got
    // stays 0 and the report shows a read length of 0. Every accepted number lies inside the whole
    // blocks DownloadFrom counted, so only an unreadable file ends up here.
    if (!plat::Seek(file, static_cast<int64_t>(block - 1) * FLASH_BLOCK_SIZE, plat::SeekFrom::kBegin) ||
        (got = ReadImageBytes(file, buffer, FLASH_BLOCK_SIZE)) != FLASH_BLOCK_SIZE) {
      ReportProtocolError("", "ERROR file read len: %d did not match block num: %d size: %d",
                         static_cast<int>(got), block, FLASH_BLOCK_SIZE);
      return false;
    }
    // transport_tx_bytes reports success as 1.
    if (transport_tx_bytes(buffer, FLASH_BLOCK_SIZE) != 1) {
      ReportProtocolError("", "Error tx'ing block %d", block);
      return false;
    }
    uint8_t chk_req = 0;
    // The boot code must ask for a checksum after each block. Storing CHK_REQ in reply makes a
    // later timeout trace show it.
    if (transport_rx_expect(CHK_REQ, &chk_req) != 1) {
      LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "Checksum request error for block number %d", block);
      TraceMsg(true, ZONE_ERROR, "ERROR chk req, err: 0x%x, block:0x%x\r\n", 0, block);
      return false;
    }
    reply = chk_req;
    // The checksum is computed over the same bytes that were just sent, and it goes out as a long.
    const uint32_t checksum = block_checksum(buffer, FLASH_BLOCK_SIZE);
    if (transport_tx_long(checksum) != 1) {
      TraceMsg(false, ZONE_ERROR, "ERROR tx chk: 0x%x for block num: %d\r\n", checksum, block);
      return false;
    }
  }
}

// Everything of the download between opening and closing the driver file.
bool DownloadFrom(plat::Handle file, const char* name, int* current) {
  TraceMsg(true, ZONE_INFO, "Opened %s. Checking file size\r\n", name);
  uint64_t size = 0;
  // A size that cannot be read counts as 0, which the block-count check below refuses.
  if (!plat::FileSize(file, &size)) size = 0;
  // The division rounds down. A 1000-byte file gives 3 blocks and its last 232 bytes are never
  // sent; a file under 256 bytes gives 0 blocks and is refused.
  const uint64_t block_count = size / FLASH_BLOCK_SIZE;
  TraceMsg(true, ZONE_INFO, "\tNum blocks: %llu=filesize: %llu/256\r\n",
           static_cast<unsigned long long>(block_count), static_cast<unsigned long long>(size));
  if (block_count < 1 || block_count > DRIVER_BLOCKS_MAX) {
    ReportProtocolError("", "Flash size error. filesize: %llu", static_cast<unsigned long long>(size));
    return false;
  }

  TraceMsg(true, ZONE_INFO, "-> start dwnld: 0x%x\r\n", START_DWNLD);
  // The send result is not checked; a dead line shows up as a failed wait for DWNLD_RSP.
  transport_tx_byte(START_DWNLD);
  uint8_t reply = 0;
  // Whatever byte this wait stored is passed to ServeBlockRequests as the first byte to trace.
  if (transport_rx_expect(DWNLD_RSP, &reply) != 1) {
    LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "Download request response failure.  <-rsp: 0x%x", reply);
    TraceMsg(true, ZONE_ERROR, "<-rsp: 0x%x%s", reply, "\r\n");
    return false;
  }
  // The count fits one byte because the check above allows 1 to 255.
  transport_tx_byte(static_cast<uint8_t>(block_count));
  TraceMsg(true, ZONE_INFO, "-> num blks: %d\r\n", static_cast<int>(block_count));

  const bool served = ServeBlockRequests(file, static_cast<int>(block_count), current, reply);
  TraceMsg(true, ZONE_INFO, "Closing flash driver file\r\n");
  return served;
}

}  // namespace

// The order is: open the file, run the exchange, close the handle, then report. current starts at
// 0, so a failure before any block request, including an open failure, is traced as block 0.
int dwnld_flash_driver(const char* file) {
  if (file == nullptr) return PROTO_ARGUMENT_MISSING;
  int current = 0;
  bool ok = false;
  plat::UniqueHandle handle = OpenImageFile(file);
  if (!handle.valid()) {
    LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "Cannot open %s", file);
  } else {
    ok = DownloadFrom(handle.get(), file, &current);
    handle.reset();
  }
  if (!ok) {
    TraceMsg(true, ZONE_ERROR, "ERROR: error transmitting block:%d\r\n", current);
    return PROTO_FAILURE;
  }
  return PROTO_SUCCESS;
}

int ack_mode_request() {
  // The exchange is the ack-mode frame, the engine's RSP_DONE, then the host's ACK.
  if (SendCommand(CMD_ACK_MODE) != PROTO_SUCCESS) {
    ReportProtocolError("", "ERROR: rx'ing cmd ack");
    PauseAfterFailedReply();
    return PROTO_FAILURE;
  }
  uint8_t reply = 0;
  const int done = transport_rx_expect(RSP_DONE, &reply);
  // The received byte is traced before the check, so a wrong answer is logged too.
  TraceMsg(true, ZONE_INFO, "\t<- done: 0x%x\r\n", reply);
  if (done != 1) {
    ReportProtocolError("", "ERROR: scanner did not respond to ack mode request");
    PauseAfterFailedReply();
    return PROTO_FAILURE;
  }
  TraceMsg(true, ZONE_INFO, "\t-> ack: 0x%x\r\n", ACK);
  // transport_tx_byte reports success as 1, the same value as PROTO_SUCCESS, so callers can
  // compare this result to PROTO_SUCCESS.
  return transport_tx_byte(ACK);
}

namespace {

// The exchange of flash_init after the frame went through; false at the
// first failure, with its report made.
bool ReceiveFlashInfo(uint32_t* size) {
  // The ACK confirms the frame, and its send result is not checked. The flash size and the version
  // text then follow in that order.
  transport_tx_byte(ACK);
  TraceMsg(true, ZONE_INFO, "\t-> ack: 0x%x\r\n", ACK);
  if (transport_rx_long_ack(size) != 1) {
    ReportProtocolError("", "ERROR flash size: %d", static_cast<int>(*size));
    PauseAfterFailedReply();
    return false;
  }
  TraceMsg(true, ZONE_INFO, "\t<- flash size: %d\r\n", static_cast<int>(*size));
  // The zero-filled buffer holds the version text with its NUL.
  char version[FLASH_VERSION_MAX] = {};
  if (transport_rx_string(version, FLASH_VERSION_MAX) != 1) {
    ReportProtocolError("", "ERROR: rx'ing version");
    return false;
  }
  TraceMsg(true, ZONE_INFO, "\t<- flash ver: %s max_len: 0x%x\r\n", version, FLASH_VERSION_MAX);
  LogResult(true, RESULT_FLASH_VER, ZONE_INFO, "%s", version);
  NoteDriverVersion(version);
  return true;
}

}  // namespace

int flash_init(int32_t* flash_size) {
  // *flash_size is written even on failure, so the caller sees 0 or whatever size arrived.
  uint32_t size = 0;  // reported as 0 when the size never arrived
  bool ok = false;
  if (SendCommand(CMD_FLASH_INIT) != PROTO_SUCCESS) {
    ReportProtocolError("", "ERROR rsp: 0x%x", 0);
    PauseAfterFailedReply();
  } else {
    ok = ReceiveFlashInfo(&size);
  }
  if (flash_size != nullptr) *flash_size = static_cast<int32_t>(size);
  if (!ok) {
    ReportProtocolError("", "ERROR: flash init failed");
    return PROTO_FAILURE;
  }
  // A size of 0 fails the call even though every exchange succeeded.
  if (size == 0) {
    ReportProtocolError("", "ERROR: flash size returned from scanner is zero");
    return PROTO_FAILURE;
  }
  return PROTO_SUCCESS;
}

// driver_number is only traced. Each step runs only when the previous one returned PROTO_SUCCESS,
// and the first other code is returned: for example, a failed download means the ack-mode frame is
// never sent.
int dwnld_driver_and_init(const char* file, int driver_number, int32_t* flash_size) {
  if (file == nullptr) return PROTO_ARGUMENT_MISSING;
  TraceMsg(true, ZONE_INFO, "dwnld_driver_and_init - entry. drvname=%s, drivernum=%d, entry\r\n", file,
           driver_number);
  int result = dwnld_flash_driver(file);
  if (result == PROTO_SUCCESS) result = ack_mode_request();
  if (result == PROTO_SUCCESS) result = flash_init(flash_size);
  return result;
}

int remove_driver() {
  uint8_t frame[CMD_FRAME_SIZE];
  BuildFrame(CMD_REMOVE_DRIVER, frame);
  TraceMsg(true, ZONE_INFO, "cmd{0x%x,0x%x}\r\n", frame[0], frame[1]);
  if (transmit_cmd(frame, CMD_FRAME_SIZE) != PROTO_SUCCESS) {
    ReportProtocolError("<- ", "ERROR remove_driver rsp: 0x%x", 0);
    PauseAfterFailedReply();
    return PROTO_FAILURE;
  }
  // The first timing covers only the send of the ACK.
  uint32_t start_ms = plat::TickCount();
  transport_tx_byte(ACK);
  TraceMsg(true, ZONE_INFO, " \t-> ack: 0x%x(%d)\r\n", ACK, static_cast<int>(plat::TickCount() - start_ms));

  uint8_t reply = 0;
  // The clock restarts so that wait_ms measures the wait for RSP_DONE. The last ACK's trace reuses
  // that figure.
  start_ms = plat::TickCount();
  const int done = transport_rx_expect(RSP_DONE, &reply);
  const int wait_ms = static_cast<int>(plat::TickCount() - start_ms);
  if (done != 1) {
    ReportProtocolError("<- ", "ERROR remove_driver rsp: 0x%x", reply);
    PauseAfterFailedReply();
    return PROTO_FAILURE;
  }
  TraceMsg(true, ZONE_INFO, "\t<- rsp: 0x%x(%d)\r\n", reply, wait_ms);
  // The closing ACK's send result is not checked; success is returned either way.
  transport_tx_byte(ACK);
  TraceMsg(true, ZONE_INFO, "\t-> ack: 0x%x(%d)\r\n", ACK, wait_ms);
  return PROTO_SUCCESS;
}

int firmware_version(uint16_t words[4], char* text, int size) {
  if (text == nullptr || words == nullptr) return PROTO_ARGUMENT_MISSING;
  if (SendCommand(CMD_FIRMWARE_VERSION) != PROTO_SUCCESS) return PROTO_FAILURE;

  const uint32_t start_ms = plat::TickCount();
  const int acked = transport_tx_byte(ACK);
  TraceMsg(true, ZONE_INFO, "\t-> ack: 0x%x(%d)\r\n", ACK, static_cast<int>(plat::TickCount() - start_ms));
  if (acked != 1) return PROTO_FAILURE;

  // Words are filled in order, so a failure leaves the earlier words written. words[2] and
  // words[3] are later read as the scanner type and board id.
  for (int i = 0; i < 4; ++i) {
    if (transport_rx_word_ack(&words[i]) != 1) {
      TraceMsg(true, ZONE_ERROR, "ERROR firmware_version, <- resp\r\n");
      return PROTO_FAILURE;
    }
  }
  // The text buffer receives at most `size` bytes.
  const int received = transport_rx_string(text, size);
  // The buffer is left as it was when the text did not arrive: never read
  // beyond its size.
  TraceMsg(true, ZONE_INFO, "\t<- firmware ver: %.*s\r\n", size > 0 ? size : 0, text);
  if (received != 1) {
    ReportProtocolError("", "ERROR: firmware_version, rxing version");
    return PROTO_FAILURE;
  }
  return PROTO_SUCCESS;
}
