// Upgrade packages for the tests: Ed25519 key pairs in PEM, made with
// libcrypto as `openssl genpkey -algorithm ed25519` makes them, a package's
// manifest written (and signed) beside its image, and the history the runs
// leave.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include <vector>

#include "history.h"
#include "manifest.h"

namespace packagetest {

// Writes a new key pair: the private key to `private_path`, its public key
// to `public_path`. False if either cannot be written.
inline bool WriteKeyPair(const std::string& private_path, const std::string& public_path) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return false;
  bool ok = false;
  if (FILE* f = std::fopen(private_path.c_str(), "w")) {
    ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
  }
  if (FILE* f = std::fopen(public_path.c_str(), "w")) {
    ok = ok && PEM_write_PUBKEY(f, key) == 1;
    std::fclose(f);
  }
  EVP_PKEY_free(key);
  return ok;
}

// Writes the manifest of these files to `path` (the version as given; the
// boards of the image's header, or `boards` when given) and, with a private
// key, its signature beside it. "" on success, else the reason.
inline std::string WritePackageManifest(const std::string& path, const manifest::PackageFiles& files,
                                        const std::string& version, const std::string& private_key = "",
                                        const std::vector<manifest::Board>& boards = {}) {
  manifest::Manifest m;
  std::string error;
  if (!manifest::ComposeManifest(files, version, "test package", &m, &error)) return error;
  if (!boards.empty()) m.boards = boards;
  if (
      !manifest::WriteWholeFile(path, "manifest", manifest::FormatManifest(m), &error)) {
    return error;
  }
  std::string sig;
  if (!private_key.empty() && !manifest::SignManifest(path, private_key, &sig, &error)) return error;
  return "";
}

// The records of a history file, in order (none when it cannot be read).
inline std::vector<HistoryRecord> HistoryOf(const std::string& path) {
  std::vector<HistoryRecord> records;
  ReadHistory(
      path,
      [&](const HistoryRecord& r, size_t) {
        records.push_back(r);
        return true;
      },
      {});
  return records;
}

}  // namespace packagetest
