// Sha256 on libcrypto's EVP digest.
#include <openssl/evp.h>

#include <cstdio>

#include "sha256.h"

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

// EVP_MD_CTX_new may give null. Every method then checks m_context and does nothing, and HexDigest
// returns an empty string.
Sha256::Sha256() : m_context(EVP_MD_CTX_new()) { Reset(); }

Sha256::~Sha256() = default;

// The copy takes over the other's running state, so both go on hashing apart from the same bytes
// already fed.
Sha256::Sha256(const Sha256& other) : m_context(EVP_MD_CTX_new()) {
  if (m_context != nullptr) EVP_MD_CTX_copy_ex(m_context.get(), other.m_context.get());
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other && m_context != nullptr) EVP_MD_CTX_copy_ex(m_context.get(), other.m_context.get());
  return *this;
}

void Sha256::Reset() {
  if (m_context != nullptr) EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr);
}

void Sha256::Update(const void* data, size_t size) {
  // An empty update is skipped, so data may be null when size is 0.
  if (m_context != nullptr && size != 0) EVP_DigestUpdate(m_context.get(), data, size);
}

std::string Sha256::HexDigest() const {
  // A copy is finished, so the running state goes on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed allocation, copy or finish still frees the copy, and the answer is an empty string.
  const bool done = copy != nullptr && m_context != nullptr && EVP_MD_CTX_copy_ex(copy, m_context.get()) == 1 &&
                    EVP_DigestFinal_ex(copy, digest, &length) == 1;
  EVP_MD_CTX_free(copy);
  if (!done) return std::string();
  std::string hex;
  hex.reserve(2 * length);
  // Each byte becomes two lower-case hex digits, so SHA-256's 32 bytes give 64 characters; pair
  // holds the two digits and the terminator.
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}
