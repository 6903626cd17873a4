// SHA-256 of data fed in pieces, so a file is hashed while it is read for
// its real purpose (no second pass over it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
 public:
  Sha256() { Reset(); }
  void Reset();
  void Update(const void* data, size_t size);
  // The digest of everything fed since the last Reset, as 64 lower-case
  // hexadecimal digits. Leaves the state as it was.
  std::string HexDigest() const;

 private:
  void Block(const uint8_t* block);

  uint32_t m_state[8];
  uint64_t m_length;  // bytes fed
  uint8_t m_buffer[64];
  size_t m_buffered;
};
