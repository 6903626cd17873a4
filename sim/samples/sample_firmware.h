// Sample flash driver and firmware files for the simulated engine: fwsample
// writes them for the demonstration, the simulated handheld lays out its
// sample co-processor files with them, and the tests and the flashing
// benchmark flash them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine_protocol.h"
#include "sim_engine.h"

namespace sample {

// The board the simulated engine reports unless told otherwise: scanner
// type 0x0A00, board id 0x0400 (words w2 and w3 of its firmware version).
constexpr uint16_t kSimScannerType = 0x0A00;
constexpr uint16_t kSimBoardId = 0x0400;

// A flash driver file's bytes: a recognisable pattern of `size` bytes.
std::vector<uint8_t> DriverBytes(size_t size);
// The version text of the sample images unless told otherwise, the text the
// simulated engine is configured with by default.
constexpr char kSampleFirmwareVersion[] = "SIM FW 1.00";
// The longest version text an image holds, and the least image that holds one.
constexpr size_t kVersionTextMax = sim::kVersionRecordTextMax;
constexpr size_t kVersionRecordBytes = sim::kVersionRecordBytes;

// A firmware image's bytes (what ends up in flash): a recognisable pattern
// that differs from block to block, with the simulated firmware's version
// record at its start (sim::PutVersionRecord: the engine's default w0 and w1
// and `version`) when the image has room for it (kVersionRecordBytes); an
// empty `version` writes none. `version` may hold at most kVersionTextMax
// characters.
std::vector<uint8_t> ImageBytes(size_t size, const std::string& version = kSampleFirmwareVersion);
// A ".bin" file: the board header listing these boards (the protocol's
// writer of the layout), followed by the image.
std::vector<uint8_t> BinFile(const std::vector<BoardEntry>& boards, const std::vector<uint8_t>& image);

// Writes bytes to a host path, replacing the file. False on any failure.
bool WriteBytes(const std::string& host_path, const std::vector<uint8_t>& bytes);

}  // namespace sample
