// Reads a firmware or driver file and reports what it holds.
#include "firmware_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "firmware_file.h"
#include "image_file.h"
#include "trace_log.h"

namespace fwinfo {

namespace {

// Per command, the bytes that cross the line before the block's own data: the command frame, its
// 4-byte checksum and the engine's one-byte RSP_ACK.
constexpr uint64_t kCommandBytes = CMD_FRAME_SIZE + 4 + 1;  // frame, its checksum, RSP_ACK
// A driver is counted in whole 256-byte blocks, and at most 255 of them are accepted, so a usable
// driver has from 256 up to 65535 bytes.
constexpr uint64_t kMaxDriverBlocks = 255;

// Sixteen characters hold the longest result, "0xffffffff", and its terminating nul.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", value);
  return text;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", s);
  return text;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The fit of the image to a flash: "fits", "too large", or "" without one.
const char* Fit(const FileInfo& info, uint64_t flash_size) {
  // An empty image never fits: a header-only or cut-short file, whose image_size is 0, is reported
  // as "does not fit" against any flash.
  if (flash_size == 0) return "";
  return info.image_size > 0 && info.image_size <= flash_size ? "fits" : "does not fit";
}

// Why a file did not open, in the C library's words.
std::string OpenErrorText(const ImageFileFacts& facts) {
  // The two common failures are worded with strerror so the message reads as the C library's own;
  // any other platform code is put into words by ErrorInWords.
  switch (facts.open_error) {
    case plat::kErrNotFound:
      return std::strerror(ENOENT);
    case plat::kErrAccessDenied:
      return std::strerror(EACCES);
    default:
      return ErrorInWords(facts.open_error);
  }
}

}  // namespace

bool ReadFileInfo(const std::string& path, FileInfo* info, std::string* error) {
  // A host file, even when its name is relative or begins with a backslash.
  std::error_code ec;
  // Paths that do not start with '/' are made absolute before opening, so the platform reader gets
  // a host path. The message below still names the path as the user gave it.
  const std::string host = path.empty() || path[0] == '/' ? path : std::filesystem::absolute(path, ec).string();
  std::vector<uint8_t> bytes;
  ImageFileFacts facts;
  // On failure the message tells apart a file that opened but could not be read, a folder, and a
  // file that would not open. *info is left untouched in every failure case.
  if (!ReadImageWhole(host.c_str(), &bytes, &facts)) {
    *error = "cannot read '" + path + "': " +
             (facts.opened                                     ? std::string("read error")
              : std::filesystem::is_directory(host, ec)        ? std::string("it is a folder")
                                                               : OpenErrorText(facts));
    return false;
  }
  *info = FileInfo{};
  info->path = path;
  info->file_size = bytes.size();
  const uint8_t* data = bytes.data();
  // For a raw file image_offset stays 0, so the whole file is the image.
  const BinHeaderLayout layout = ReadBinHeaderLayout(data, bytes.size());
  info->has_header = layout.kind != BinHeaderKind::kRaw;
  info->header_complete = layout.kind != BinHeaderKind::kCutShort;
  if (layout.kind == BinHeaderKind::kComplete) {
    for (size_t i = 0; i < layout.entries; ++i) info->boards.push_back(BinHeaderBoard(data, i));
    info->image_offset = layout.size;
  } else if (layout.kind == BinHeaderKind::kCutShort) {
    // A file that ends inside its header has no image: the offset is the file's end, so image_size
    // and image_blocks come out as 0.
    info->image_offset = bytes.size();
  }
  info->image_size = info->file_size - info->image_offset;
  // Image blocks round up and driver blocks round down. A 700-byte raw file gives image_blocks
  // (700 + 255) / 256 = 3, with the last block padded, but driver_blocks 700 / 256 = 2, leaving
  // 188 bytes that a driver download never sends.
  info->image_blocks = (info->image_size + FLASH_BLOCK_SIZE - 1) / FLASH_BLOCK_SIZE;
  info->driver_blocks = info->file_size / FLASH_BLOCK_SIZE;
  info->usable_as_driver = info->driver_blocks >= 1 && info->driver_blocks <= kMaxDriverBlocks;
  return true;
}

uint64_t ImageWriteWireBytes(uint64_t image_bytes) {
  // Per block: command bytes, the ACK, the 256 data bytes, the 4-byte data checksum, RSP_DONE and
  // the final ACK. A 300-byte image is (300 + 255) / 256 = 2 blocks, so twice that sum.
  const uint64_t blocks = (image_bytes + FLASH_BLOCK_SIZE - 1) / FLASH_BLOCK_SIZE;
  return blocks * (kCommandBytes + 1 + FLASH_BLOCK_SIZE + 4 + 1 + 1);
}

uint64_t DriverDownloadWireBytes(uint64_t driver_bytes) {
  // Truncating division matches driver_blocks: a tail shorter than a block is not sent. A
  // 1000-byte driver is 3 blocks, giving 3 + 3 × (2 + 256 + 1 + 4) + 1 = 793 bytes.
  const uint64_t blocks = driver_bytes / FLASH_BLOCK_SIZE;
  return 3 + blocks * (2 + FLASH_BLOCK_SIZE + 1 + 4) + 1;
}

double WireSeconds(uint64_t bytes, uint32_t baud) {
  // With 10 bits per byte, 11520 bytes at 115200 baud take 1.0 s. A baud of 0 yields 0 rather than
  // dividing by zero.
  return baud == 0 ? 0.0 : static_cast<double>(bytes) * 10.0 / static_cast<double>(baud);
}

std::string FormatText(const FileInfo& info, uint64_t flash_size) {
  std::string out = "File:          " + info.path + " (" + std::to_string(info.file_size) + " bytes)\n";
  if (!info.has_header) {
    out += "Kind:          raw image (no board header): only an engine reporting scanner type 0x0 and\n"
           "               board id 0x0 takes it\n";
  } else if (!info.header_complete) {
    out += "Kind:          firmware with a board header, CUT SHORT: the file ends inside its header,\n"
           "               so an upgrade refuses it before the port is opened\n";
  } else {
    out += "Kind:          firmware with a board header\n";
    out += "Boards:        " + std::to_string(info.boards.size()) + " (scanner type, board id)\n";
    for (const BoardEntry& b : info.boards) out += "               " + Hex(b.scanner_type) + ", " + Hex(b.board_id) + "\n";
  }
  // The padding note appears only when the image size is not a whole number of blocks.
  out += "Image:         offset " + std::to_string(info.image_offset) + ", " + std::to_string(info.image_size) +
         " bytes, " + std::to_string(info.image_blocks) + " blocks of " + std::to_string(FLASH_BLOCK_SIZE) +
         (info.image_size % FLASH_BLOCK_SIZE != 0 ? " (the last padded with 0xFF)" : "") + "\n";
  if (flash_size != 0) {
    out += std::string("Flash fit:     ") + Fit(info, flash_size) + " a flash of " + std::to_string(flash_size) +
           " bytes\n";
  } else {
    out += "Flash fit:     the engine catalogue records no flash sizes; the flash driver reports the\n"
           "               engine's (fwflash --check), or give one with --flash-size\n";
  }
  // For a usable driver, any bytes past the last whole block are named as never sent; an unusable
  // one gets the size range instead of a block count.
  out += "As a driver:   " +
         (info.usable_as_driver ? std::to_string(info.driver_blocks) + " blocks" +
                                      (info.file_size % FLASH_BLOCK_SIZE != 0
                                           ? " (the last " + std::to_string(info.file_size % FLASH_BLOCK_SIZE) +
                                                 " bytes are never sent)"
                                           : "")
                                : std::string("not usable (a flash driver has 256 to 65535 bytes)")) +
         "\n";
  const uint64_t write_bytes = ImageWriteWireBytes(info.image_size);
  out += "Wire time:     writing the image puts " + std::to_string(write_bytes) +
         " bytes on the line (driver download and erase not counted)\n";
  // One row per supported rate, with seconds at one decimal. The time covers the image write only,
  // as the preceding line says.
  for (uint32_t rate : kSupportedRates) {
    char line[64];
    std::snprintf(line, sizeof(line), "  %7u baud  %8s s\n", rate, Seconds(WireSeconds(write_bytes, rate)).c_str());
    out += line;
  }
  return out;
}

std::string FormatJson(const FileInfo& info, uint64_t flash_size) {
  std::string out = "{\n";
  out += "  \"file\": " + JsonString(info.path) + ",\n";
  out += "  \"file_size\": " + std::to_string(info.file_size) + ",\n";
  // The three kinds map to "raw", "header" and "header_cut_short", following the same has_header
  // and header_complete tests as the text report.
  out += std::string("  \"kind\": \"") +
         (!info.has_header ? "raw" : info.header_complete ? "header" : "header_cut_short") + "\",\n";
  out += "  \"boards\": [";
  for (size_t i = 0; i < info.boards.size(); ++i) {
    out += std::string(i == 0 ? "" : ", ") + "{\"scanner_type\": \"" + Hex(info.boards[i].scanner_type) +
           "\", \"board_id\": \"" + Hex(info.boards[i].board_id) + "\"}";
  }
  out += "],\n";
  out += "  \"image_offset\": " + std::to_string(info.image_offset) + ",\n";
  out += "  \"image_size\": " + std::to_string(info.image_size) + ",\n";
  out += "  \"image_blocks\": " + std::to_string(info.image_blocks) + ",\n";
  out += "  \"flash_size\": " + (flash_size != 0 ? std::to_string(flash_size) : "null") + ",\n";
  // null when no flash size was given; otherwise a boolean derived from Fit's words.
  out += "  \"fits_flash\": " +
         std::string(flash_size == 0 ? "null" : (std::string(Fit(info, flash_size)) == "fits" ? "true" : "false")) +
         ",\n";
  // Reported as 0 when the file is not usable as a driver, even though driver_blocks may hold a
  // larger count.
  out += "  \"driver_blocks\": " + std::to_string(info.usable_as_driver ? info.driver_blocks : 0) + ",\n";
  out += std::string("  \"usable_as_driver\": ") + (info.usable_as_driver ? "true" : "false") + ",\n";
  const uint64_t write_bytes = ImageWriteWireBytes(info.image_size);
  out += "  \"image_write_wire_bytes\": " + std::to_string(write_bytes) + ",\n";
  out += "  \"image_write_seconds\": {";
  bool first = true;
  // Rates become string keys, since JSON object keys must be strings; the values are numbers with
  // one decimal.
  for (uint32_t rate : kSupportedRates) {
    out += std::string(first ? "" : ", ") + "\"" + std::to_string(rate) + "\": " +
           Seconds(WireSeconds(write_bytes, rate));
    first = false;
  }
  out += "}\n}\n";
  return out;
}

}  // namespace fwinfo
