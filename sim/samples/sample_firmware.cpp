// Sample flash driver and firmware files for the simulated engine.
#include "sample_firmware.h"

#include <cstdio>

#include "firmware_file.h"
#include "sim_engine.h"

namespace sample {

std::vector<uint8_t> DriverBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0xD0 ^ (i * 13 + i / 251));
  return bytes;
}

std::vector<uint8_t> ImageBytes(size_t size, const std::string& version) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
  if (!version.empty()) {
    const sim::EngineConfig engine;
    (void)sim::PutVersionRecord(&bytes, engine.version_words[0], engine.version_words[1], version);
  }
  return bytes;
}

std::vector<uint8_t> BinFile(const std::vector<BoardEntry>& boards, const std::vector<uint8_t>& image) {
  std::vector<uint8_t> out = ComposeBinHeader(boards);
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

bool WriteBytes(const std::string& host_path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(host_path.c_str(), "wb");
  if (f == nullptr) return false;
  // An empty file is written by opening it alone: fwrite may not be handed
  // the null data of an empty vector.
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

}  // namespace sample
