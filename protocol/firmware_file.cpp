// The firmware file: its layout (the board header in front of a ".bin"
// image), GetBinFileInfo, which reads the board table, and ValidateBoardId,
// which matches the engine's own scanner type and board id against it.

#include "firmware_file.h"

#include <cstring>
#include <vector>

#include "flash_image.h"
#include "image_file.h"
#include "protocol_internal.h"
#include "trace_log.h"

namespace {

// This value is stored as the board id when the firmware version request fails.
constexpr uint16_t kBoardIdUnknown = 0xFFFF;

// Bytes {0x01, 0x02} give 0x0102.
uint16_t BigEndian16(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

void PutBigEndian16(std::vector<uint8_t>* out, uint16_t word) {
  out->push_back(static_cast<uint8_t>(word >> 8));
  out->push_back(static_cast<uint8_t>(word & 0xFF));
}

void ReportShortHeader(size_t bytes_read, size_t header_size) {
  ReportProtocolError("", "GetBinFileInfo - ERROR: Input file header too short. bytes read: %d, header size: %d",
                     static_cast<int>(bytes_read), static_cast<int>(header_size));
}

}  // namespace

// ---------------------------------------------------------------------------
// The layout

BinHeaderLayout ReadBinHeaderLayout(const uint8_t* bytes, size_t n) {
  BinHeaderLayout layout;
  // Without the magic bytes the layout is returned as constructed, which ReadBinFileHeader treats
  // as kRaw.
  if (bytes == nullptr || n < BIN_MAGIC_SIZE || memcmp(bytes, BIN_FILE_MAGIC, BIN_MAGIC_SIZE) != 0) return layout;
  // With the magic present but the prefix cut off, size still says how many bytes are needed to
  // read the entry count.
  layout.kind = BinHeaderKind::kCutShort;
  layout.size = BIN_PREFIX_SIZE;
  if (n < BIN_PREFIX_SIZE) return layout;
  layout.entries = BigEndian16(bytes + BIN_MAGIC_SIZE);
  // The full header size depends on the entry count, and kComplete is set only when n covers all
  // of it.
  layout.size = BinHeaderSize(layout.entries);
  if (n >= layout.size) layout.kind = BinHeaderKind::kComplete;
  return layout;
}

BoardEntry BinHeaderBoard(const uint8_t* bytes, size_t i) {
  // Entries follow the prefix, BIN_ENTRY_SIZE bytes each: the scanner type first, then the board
  // id.
  const uint8_t* entry = bytes + BIN_PREFIX_SIZE + i * BIN_ENTRY_SIZE;
  return BoardEntry{BigEndian16(entry), BigEndian16(entry + 2)};
}

// This builds the layout that ReadBinHeaderLayout parses: magic, a 16-bit count, the pairs, then a
// zeroed trailer. The count is truncated to 16 bits.
std::vector<uint8_t> ComposeBinHeader(const std::vector<BoardEntry>& boards) {
  std::vector<uint8_t> out(BIN_FILE_MAGIC, BIN_FILE_MAGIC + BIN_MAGIC_SIZE);
  PutBigEndian16(&out, static_cast<uint16_t>(boards.size()));
  for (const BoardEntry& b : boards) {
    PutBigEndian16(&out, b.scanner_type);
    PutBigEndian16(&out, b.board_id);
  }
  out.insert(out.end(), BIN_TRAILER_SIZE, 0x00);
  return out;
}

// ---------------------------------------------------------------------------
// The header read and the board check

int GetBinFileInfo(const char* file, BoardEntry* table, int* count, int32_t* offset) {
  return ReadBinFileHeader(file, table, count, offset, nullptr);
}

int ReadBinFileHeader(const char* file, BoardEntry* table, int* count, int32_t* offset, ImageFile* opened) {
  if (file == nullptr || table == nullptr || count == nullptr || offset == nullptr) return PROTO_ARGUMENT_MISSING;

  ImageFile local;
  // When `opened` is given, the caller's ImageFile keeps the file after return, positioned just
  // past the bytes read here.
  ImageFile& bin = opened != nullptr ? *opened : local;
  bin = ImageFile::Open(file);
  if (!bin.valid()) {
    ReportProtocolError("", "ERROR: Input file invalid");
    return PROTO_FAILURE;
  }

  std::vector<uint8_t> header(BIN_PREFIX_SIZE);
  size_t got = bin.Read(header.data(), BIN_PREFIX_SIZE);
  BinHeaderLayout layout = ReadBinHeaderLayout(header.data(), got);
  // For a file without magic, the table and *count are left as they were and the image starts at
  // offset 0.
  if (layout.kind == BinHeaderKind::kRaw) {
    TraceMsg(true, ZONE_WARNING, "WARNING: Not a bin file");
    *offset = 0;
    return PROTO_SUCCESS;
  }
  if (got < BIN_PREFIX_SIZE) {
    ReportShortHeader(got, BIN_PREFIX_SIZE);
    return PROTO_FAILURE;
  }
  // On entry *count is the table's capacity; on success it becomes the number of rows. A capacity
  // of 100 and a header claiming 120 fails here.
  if (layout.entries > static_cast<size_t>(*count)) {
    ReportProtocolError("", "ERROR: Input scanner table too short. InNumScanners: %d, BinFileNumScanners: %d", *count,
                       static_cast<int>(layout.entries));
    return PROTO_FAILURE;
  }

  // The rest of the header is read whole before the table is touched, so a
  // file that ends inside it leaves the caller's table as it was.
  header.resize(layout.size);
  got += bin.Read(header.data() + BIN_PREFIX_SIZE, static_cast<uint32_t>(layout.size - BIN_PREFIX_SIZE));
  // The layout is parsed again over the total bytes read, so a file that ends inside the table is
  // reported as short.
  layout = ReadBinHeaderLayout(header.data(), got);
  if (layout.kind != BinHeaderKind::kComplete) {
    ReportShortHeader(got, layout.size);
    return PROTO_FAILURE;
  }
  for (size_t i = 0; i < layout.entries; ++i) table[i] = BinHeaderBoard(header.data(), i);
  *offset = static_cast<int32_t>(layout.size);
  *count = static_cast<int>(layout.entries);
  return PROTO_SUCCESS;
}

// The version words and text are read and then discarded.
int ValidateBoardId(const BoardEntry* table, int n, uint16_t* board_id) {
  char text[kVersionTextSize] = {};
  uint16_t words[4] = {};
  return ValidateBoardIdReporting(table, n, board_id, words, text);
}

int ValidateBoardIdReporting(const BoardEntry* table, int n, uint16_t* board_id, uint16_t words[4], char* text,
                             bool raw_image) {
  if (firmware_version(words, text, kVersionTextSize) != PROTO_SUCCESS) {
    ReportProtocolError("", "ValidateBoardId - ERROR requesting firmare");
    // A failed version request leaves the board id as 0xFFFF.
    if (board_id != nullptr) *board_id = kBoardIdUnknown;
    return PROTO_FAILURE;
  }
  TraceMsg(true, ZONE_INFO, "ValidateBoardId - reserved: 0x%x,0x%x,0x%x,0x%x ver: %s\r\n", words[0], words[1], words[2],
           words[3], text);

  const uint16_t scanner_type = words[2];
  const uint16_t engine_board = words[3];
  // A row must match both the scanner type and the board id, and the first such row wins. A null
  // table or n <= 0 never matches.
  for (int i = 0; table != nullptr && i < n; ++i) {
    if (table[i].board_id == engine_board && table[i].scanner_type == scanner_type) {
      if (board_id != nullptr) *board_id = engine_board;
      TraceMsg(true, ZONE_SUCCESS, "ValidateBoardId- Found match. boardid: 0x%x\r\n", engine_board);
      return PROTO_SUCCESS;
    }
  }
  if (raw_image) {
    upgrade_failure_note("the firmware file is a raw image (no board header): only an engine reporting scanner type "
                         "0x0000 and board id 0x0000 takes it, and this engine reports scanner type 0x%04X, board id "
                         "0x%04X; choose the firmware file made for this engine; the engine's flash was not touched",
                         scanner_type, engine_board);
    return PROTO_BOARD_NOT_SUPPORTED;
  }
  // The table's first rows as type:board pairs.
  constexpr int kRowsNamed = 6;
  char listed[128] = {};
  size_t used = 0;
  // At most six pairs are listed, and `used` advances by what ComposeText reports.
  for (int i = 0; table != nullptr && i < n && i < kRowsNamed; ++i) {
    used += ComposeText(listed + used, sizeof(listed) - used, "%s0x%04X:0x%04X", i == 0 ? "" : ", ",
                        table[i].scanner_type, table[i].board_id);
  }
  // For 9 rows, the note shows the first six pairs followed by ", ... (9 rows)".
  if (n > kRowsNamed) ComposeText(listed + used, sizeof(listed) - used, ", ... (%d rows)", n);
  upgrade_failure_note("the firmware file's board table (scanner type:board id %s) does not list this engine "
                       "(scanner type 0x%04X, board id 0x%04X); choose the firmware file made for this engine; the "
                       "engine's flash was not touched",
                       table != nullptr && n > 0 ? listed : "none", scanner_type, engine_board);
  return PROTO_BOARD_NOT_SUPPORTED;
}
