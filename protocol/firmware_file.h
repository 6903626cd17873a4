// The firmware file's layout, read and written in one place. A ".bin" file
// carries a board header in front of its image: the magic (BIN_FILE_MAGIC),
// N (2 bytes), N board entries (scanner type and board id, 2 bytes each),
// then 6 and 2 bytes not interpreted; the image follows. A file that does not
// begin with the magic is a raw image. Every number is big-endian. The
// upgrade (GetBinFileInfo), fwinfo and the sample files all go through this
// reader and this writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine_protocol.h"

constexpr size_t BIN_MAGIC_SIZE = sizeof(BIN_FILE_MAGIC);
constexpr size_t BIN_PREFIX_SIZE = BIN_MAGIC_SIZE + 2;  // the magic and N
constexpr size_t BIN_ENTRY_SIZE = 4;
constexpr size_t BIN_TRAILER_SIZE = 6 + 2;  // not interpreted

// The length of a header that lists `entries` boards: where the image starts.
constexpr size_t BinHeaderSize(size_t entries) { return BIN_PREFIX_SIZE + entries * BIN_ENTRY_SIZE + BIN_TRAILER_SIZE; }

enum class BinHeaderKind {
  kRaw,       // no magic: the whole file is the image
  kComplete,  // the magic and the whole header
  kCutShort,  // the magic, but the file ends inside the header
};

struct BinHeaderLayout {
  BinHeaderKind kind = BinHeaderKind::kRaw;
  size_t entries = 0;  // N; 0 when the file ends before it
  size_t size = 0;     // the header's length: 0 for a raw image, BIN_PREFIX_SIZE when the file ends before N
};

// The layout that the first `n` bytes of a file show. Hand it the file's
// first bytes, as many as the file holds up to the header's end (BIN_PREFIX_SIZE
// first, then BinHeaderSize(entries) once N is known); a file that ends
// sooner is cut short.
BinHeaderLayout ReadBinHeaderLayout(const uint8_t* bytes, size_t n);
// Board entry i (i < entries) of a complete header that begins at `bytes`.
BoardEntry BinHeaderBoard(const uint8_t* bytes, size_t i);

// The header listing these boards (at most 65535), the image to follow it.
std::vector<uint8_t> ComposeBinHeader(const std::vector<BoardEntry>& boards);
