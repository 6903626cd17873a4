// What a firmware or flash driver file holds, as fwinfo and fwflash --info
// show it: header or raw, the board table, the image's offset, size and
// blocks, its fit to a flash, and the time its bytes spend on the line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine_protocol.h"

namespace fwinfo {

// Line rates the bench tools accept: the common serial rates up to 921600,
// and the non-standard rates some engines' boot code runs at.
constexpr uint32_t kSupportedRates[] = {1200,   2400,   4800,   9600,   19200,  38400,  57600,
                                        115200, 230400, 256000, 260400, 460800, 921600};

struct FileInfo {
  std::string path;
  uint64_t file_size = 0;
  bool has_header = false;       // starts with the board header's magic
  bool header_complete = true;   // false: the file ends inside its header
  std::vector<BoardEntry> boards;
  uint64_t image_offset = 0;     // where the image starts (the header's length)
  uint64_t image_size = 0;
  uint64_t image_blocks = 0;     // 256-byte blocks written, the last one padded with 0xFF
  uint64_t driver_blocks = 0;    // as a flash driver: whole 256-byte blocks sent
  bool usable_as_driver = false; // 1 to 255 blocks (256 to 65535 bytes)
};

// Reads a host file. False with a message naming the file in *error.
bool ReadFileInfo(const std::string& path, FileInfo* info, std::string* error);

// Bytes that cross the line, both ways, to write an image of this size
// (per block: command frame, checksum, RSP_ACK, ACK, data, data checksum,
// RSP_DONE, ACK).
uint64_t ImageWriteWireBytes(uint64_t image_bytes);
// Bytes that cross the line to download a flash driver of this size
// (START_DWNLD, DWNLD_RSP, block count; per block the request, data,
// CHK_REQ and checksum; DWNLD_DONE).
uint64_t DriverDownloadWireBytes(uint64_t driver_bytes);
// Seconds the line needs for that many bytes at 10 bits per byte.
double WireSeconds(uint64_t bytes, uint32_t baud);

// The report as text (one fact per line) and as a JSON object. flash_size:
// a flash size to check the image against, 0 for none.
std::string FormatText(const FileInfo& info, uint64_t flash_size);
std::string FormatJson(const FileInfo& info, uint64_t flash_size);

}  // namespace fwinfo
