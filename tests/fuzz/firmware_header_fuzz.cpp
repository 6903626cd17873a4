// The firmware file's header, as the upgrade reads it (GetBinFileInfo, over
// the one reader of the layout) and as fwinfo and fwflash --info show it
// (fwinfo::ReadFileInfo), against a plain reading of the layout; and the one
// writer (ComposeBinHeader, through the samples' sample::BinFile) read back
// by that plain reading.
#include <cstring>
#include <utility>
#include <vector>

#include "engine_protocol.h"
#include "firmware_info.h"
#include "fuzz_support.h"
#include "sample_firmware.h"

namespace {

using Boards = std::vector<std::pair<uint16_t, uint16_t>>;  // scanner type, board id

// The layout: 33 05 61 39 98 58, N (16 bits, big-endian), N boards (scanner
// type, board id: 16 bits each, big-endian), 8 bytes nobody reads, the image.
struct Header {
  bool magic = false;     // the file starts with the magic bytes
  bool complete = false;  // a file without the magic has nothing to be short of
  Boards boards;
  size_t offset = 0;      // where the image starts
};

Header PlainReading(const uint8_t* data, size_t size) {
  static const uint8_t kMagic[] = {0x33, 0x05, 0x61, 0x39, 0x98, 0x58};
  auto word = [data](size_t at) { return static_cast<uint16_t>(data[at] << 8 | data[at + 1]); };
  Header h;
  h.magic = size >= 6 && std::memcmp(data, kMagic, 6) == 0;
  h.complete = !h.magic;
  if (!h.magic || size < 8) return h;
  const size_t n = word(6);
  if (size < 8 + 4 * n + 8) return h;
  for (size_t i = 0; i < n; ++i) h.boards.emplace_back(word(8 + 4 * i), word(8 + 4 * i + 2));
  h.complete = true;
  h.offset = 8 + 4 * n + 8;
  return h;
}

constexpr uint16_t kUntouched = 0xA5A5;
constexpr int32_t kOffsetUntouched = -7;

void CheckUpgradeReader(const std::string& path, const Header& model) {
  // The table as the upgrade hands it over, each row marked.
  std::vector<BoardEntry> table(BOARD_TABLE_CAPACITY, BoardEntry{kUntouched, kUntouched});
  int count = BOARD_TABLE_CAPACITY;
  int32_t offset = kOffsetUntouched;
  const int result = GetBinFileInfo(path.c_str(), table.data(), &count, &offset);

  const bool fits = model.boards.size() <= static_cast<size_t>(BOARD_TABLE_CAPACITY);
  if (!model.magic) {
    FUZZ_EXPECT(result == PROTO_SUCCESS && offset == 0, "a raw image: result %d, offset %d", result, offset);
  } else if (!model.complete || !fits) {
    FUZZ_EXPECT(result == PROTO_FAILURE, "a header cut short or too long a table: result %d", result);
    FUZZ_EXPECT(offset == kOffsetUntouched, "a refused header set the offset to %d", offset);
  } else {
    FUZZ_EXPECT(result == PROTO_SUCCESS, "a whole header of %zu boards: result %d", model.boards.size(), result);
    FUZZ_EXPECT(offset == static_cast<int32_t>(model.offset), "offset %d, expected %zu", offset, model.offset);
    FUZZ_EXPECT(count == static_cast<int>(model.boards.size()), "count %d, expected %zu", count,
                model.boards.size());
  }
  const bool table_read = model.magic && model.complete && fits;
  const size_t filled = table_read ? model.boards.size() : 0;
  if (!table_read) {
    FUZZ_EXPECT(count == BOARD_TABLE_CAPACITY, "count %d changed although no table was read", count);
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const BoardEntry& row = table[i];
    if (i < filled) {
      FUZZ_EXPECT(row.scanner_type == model.boards[i].first && row.board_id == model.boards[i].second,
                  "row %zu: %04X:%04X, expected %04X:%04X", i, row.scanner_type, row.board_id,
                  model.boards[i].first, model.boards[i].second);
    } else {
      FUZZ_EXPECT(row.scanner_type == kUntouched && row.board_id == kUntouched, "row %zu written past the table read",
                  i);
    }
  }
}

void CheckInfoReader(const std::string& path, size_t size, const Header& model) {
  fwinfo::FileInfo info;
  std::string error;
  FUZZ_EXPECT(fwinfo::ReadFileInfo(path, &info, &error), "ReadFileInfo: %s", error.c_str());
  FUZZ_EXPECT(info.file_size == size, "file size %llu", static_cast<unsigned long long>(info.file_size));
  FUZZ_EXPECT(info.has_header == model.magic, "has_header %d", info.has_header);
  FUZZ_EXPECT(info.header_complete == model.complete, "header_complete %d", info.header_complete);
  const size_t offset = !model.magic ? 0 : model.complete ? model.offset : size;
  FUZZ_EXPECT(info.image_offset == offset && info.image_size == size - offset, "image at %llu, %llu bytes",
              static_cast<unsigned long long>(info.image_offset), static_cast<unsigned long long>(info.image_size));
  Boards boards;
  for (const BoardEntry& b : info.boards) boards.emplace_back(b.scanner_type, b.board_id);
  FUZZ_EXPECT(boards == model.boards, "%zu boards, expected %zu", boards.size(), model.boards.size());
  fwinfo::FormatText(info, size);
  fwinfo::FormatJson(info, size);
}

// The sample writer's file for the same boards and image reads back to
// them, and differs from this file at most in the 8 bytes nobody reads.
void CheckWriter(const uint8_t* data, size_t size, const Header& model) {
  if (!model.magic || !model.complete) return;
  std::vector<BoardEntry> boards;
  for (const auto& [type, id] : model.boards) boards.push_back({type, id});
  const std::vector<uint8_t> image(data + model.offset, data + size);
  const std::vector<uint8_t> written = sample::BinFile(boards, image);
  const Header back = PlainReading(written.data(), written.size());
  FUZZ_EXPECT(back.magic && back.complete && back.boards == model.boards && back.offset == model.offset,
              "the written header reads back as %zu boards, image at %zu", back.boards.size(), back.offset);
  FUZZ_EXPECT(written.size() == size && std::memcmp(written.data(), data, model.offset - 8) == 0 &&
                  std::memcmp(written.data() + model.offset, data + model.offset, size - model.offset) == 0,
              "the written file differs from the one read outside the 8 bytes nobody reads");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::WriteScratchFile("firmware.bin", data, size);
  const Header model = PlainReading(data, size);
  CheckUpgradeReader(path, model);
  CheckInfoReader(path, size, model);
  CheckWriter(data, size, model);
  return 0;
}
