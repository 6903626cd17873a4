// The simulated firmware's version record: written into sample images, read
// back from the flash when the host asks for the firmware version.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine_session.h"
#include "engine_wire.h"

namespace sim {
namespace {

// Writes and reads the simulated firmware's 80-byte version record at flash address 0.
// PutVersionRecord stamps it onto a sample image. ReadInstalledVersion then checks the flash bytes
// and their write states, under the record's mutex, to decide which version the engine reports.
constexpr char kRecordMagic[] = "SIMFWVER";
constexpr size_t kMagicBytes = 8;
constexpr size_t kLengthAt = 8;
constexpr size_t kWordsAt = 12;
constexpr size_t kTextAt = 16;

// Writes the low `bytes` bytes of value, most significant first: value 0x0102 with bytes 2 gives
// 01 02.
void PutBigEndian(uint8_t* at, uint32_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

uint16_t Word16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

InstalledVersion Configured(const EngineConfig& config) {
  InstalledVersion version;
  version.w0 = config.version_words[0];
  version.w1 = config.version_words[1];
  version.text = config.firmware_version;
  version.present = true;
  return version;
}

}  // namespace

bool PutVersionRecord(std::vector<uint8_t>* image, uint16_t w0, uint16_t w1, const std::string& text) {
  // The length field is 4 bytes, so an image larger than UINT32_MAX is refused rather than stored
  // truncated.
  if (image->size() < kVersionRecordBytes || image->size() > UINT32_MAX || text.size() > kVersionRecordTextMax) {
    return false;
  }
  uint8_t* record = image->data();
  // Zeroing first leaves the text NUL-terminated, since at most 63 characters go into the 64 bytes
  // from offset 16.
  std::memset(record, 0, kVersionRecordBytes);
  std::memcpy(record, kRecordMagic, kMagicBytes);
  PutBigEndian(record + kLengthAt, static_cast<uint32_t>(image->size()), 4);
  PutBigEndian(record + kWordsAt, w0, 2);
  PutBigEndian(record + kWordsAt + 2, w1, 2);
  std::memcpy(record + kTextAt, text.data(), text.size());
  return true;
}

InstalledVersion ReadInstalledVersion(const EngineConfig& config, const EngineRecord& record) {
  std::lock_guard<std::mutex> lock(record.mutex);
  const std::vector<uint8_t>& flash = record.flash;
  const std::vector<FlashByteState>& state = record.flash_state;
  // If address 0 still holds the previous firmware, no erase has happened, so the configured
  // version stands.
  if (flash.empty() || state[0] == FlashByteState::kPrevious) return Configured(config);
  const bool has_record = flash.size() >= kVersionRecordBytes && state[0] == FlashByteState::kProgrammed &&
                          std::memcmp(flash.data(), kRecordMagic, kMagicBytes) == 0;
  if (has_record) {
    const uint32_t length = wire::BigEndian32(flash.data() + kLengthAt);
    // A record claiming 1000 bytes needs bytes 0 to 999 all programmed. A download that stopped
    // after 768 bytes falls through to the no-firmware answer.
    const bool whole = length >= kVersionRecordBytes && length <= flash.size() &&
                       std::all_of(state.begin(), state.begin() + length,
                                   [](FlashByteState s) { return s == FlashByteState::kProgrammed; });
    if (whole) {
      InstalledVersion version;
      version.w0 = Word16(flash.data() + kWordsAt);
      version.w1 = Word16(flash.data() + kWordsAt + 2);
      const auto* text = reinterpret_cast<const char*>(flash.data() + kTextAt);
      // strnlen keeps the read inside the record when the text holds no NUL.
      version.text.assign(text, strnlen(text, kVersionRecordBytes - kTextAt));
      version.present = true;
      return version;
    }
  } else if (state[0] == FlashByteState::kProgrammed) {
    return Configured(config);  // an image without a record
  }
  InstalledVersion none;
  none.w0 = kErasedWord;
  none.w1 = kErasedWord;
  return none;
}

}  // namespace sim
