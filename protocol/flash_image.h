// The firmware and driver files as the protocol reads them: opening, the
// header read with what it learned about the file, and the one read of their
// bytes. Private to protocol/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine_protocol.h"
#include "platform.h"

// Opens a firmware or image file read-only, others may read it too. The name
// is narrow: "/..." is a host path, "\\..." a device path. The handle is not
// valid when the file cannot be opened.
plat::UniqueHandle OpenImageFile(const char* name);

// Reads up to `size` bytes from the current position; returns how many
// arrived (fewer only at the end of the file or on a read error). Every byte
// the protocol reads from a firmware or driver file comes through here.
uint32_t ReadImageBytes(plat::Handle file, uint8_t* buffer, uint32_t size);

// What opening a file and asking its size found.
struct ImageFileFacts {
  bool opened = false;
  uint32_t open_error = 0;  // the platform's error when it could not be opened
  bool size_known = false;
  uint32_t size_error = 0;  // the platform's error when the size could not be read
  uint64_t size = 0;
};

// OpenImageFile that also asks the file's size; the facts say how far that got.
plat::UniqueHandle OpenImageFileMeasured(const char* name, ImageFileFacts* facts);

// What keeps a file from being read, in words ("does not exist", "is
// empty", "cannot be read"); "" when it can be opened and holds bytes.
const char* FileTrouble(const ImageFileFacts& facts);
// The same for a file opened for the question.
const char* FileTrouble(const char* file);

// GetBinFileInfo that also hands out what opening the file found (facts
// optional), so that the upgrade needs no second look at the file before it
// writes the image.
int ReadBinFileHeader(const char* file, BoardEntry* table, int* count, int32_t* offset, ImageFileFacts* facts);

// Room for the firmware version text the engine reports.
constexpr int kVersionTextSize = 256;

// ValidateBoardId that also hands out the engine's firmware version reply:
// the four words and the text (a buffer of kVersionTextSize bytes).
// raw_image: the file has no board header (its table is the capacity's
// zero rows), which the failure's reason says as fwinfo does.
int ValidateBoardIdReporting(const BoardEntry* table, int n, uint16_t* board_id, uint16_t words[4], char* text,
                             bool raw_image = false);

// write_block for a caller whose buffer holds `available` bytes: a byte count
// beyond that is refused with an error report before anything is sent.
int WriteBlockChecked(uint16_t n, uint32_t address, const uint8_t* data, size_t available);
