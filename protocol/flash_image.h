// The board check with the engine's reply handed out, and block writing for
// a caller's buffer. Private to protocol/. (The firmware and driver files
// themselves are image_file.h's.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine_protocol.h"
#include "image_file.h"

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
