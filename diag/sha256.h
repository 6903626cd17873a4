// SHA-256 of data fed in pieces, so a file is hashed while it is read for
// its real purpose (no second pass over it). libcrypto computes it (with the
// processor's SHA instructions where it has them): the history, the manifest
// and the manifest's check share this one digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct evp_md_ctx_st;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  void Reset();
  void Update(const void* data, size_t size);
  // The digest of everything fed since the last Reset, as 64 lower-case
  // hexadecimal digits. Leaves the state as it was.
  std::string HexDigest() const;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> m_context;
};
