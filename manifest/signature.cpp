// The manifest's detached Ed25519 signature, made and checked by libcrypto:
// keys in PEM as `openssl genpkey -algorithm ed25519` writes them.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "manifest.h"
#include "trace_log.h"

namespace manifest {

namespace {

// A key file is a few hundred bytes.
constexpr uint64_t kKeyMaxBytes = 64 * 1024;

// Deleters so that keys and digest contexts are freed on every return path.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// Reads a PEM key file: a private key (signing) or a public key (checking),
// Ed25519 only.
bool LoadKey(const std::string& path, bool private_key, Key* key, std::string* error) {
  const char* what = private_key ? "private key" : "public key";
  std::string pem;
  if (!ReadWholeFile(path, what, kKeyMaxBytes, &pem, error)) return false;
  // The BIO reads from pem's own buffer, which outlives it within this function; the cast to int
  // cannot overflow since pem is at most kKeyMaxBytes.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (bio != nullptr) {
    // No password callback is given.
    key->reset(private_key ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                           : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  }
  // Covers both a BIO that could not be made and text that is not a key of the asked kind.
  if (*key == nullptr) {
    *error = std::string("the ") + what + " " + path + " is not a " + what + " in PEM";
    TraceMsg(true, ZONE_ERROR, "manifest - ERROR: %s\r\n", error->c_str());
    return false;
  }
  // A well-formed PEM key of any other algorithm is refused.
  if (EVP_PKEY_id(key->get()) != EVP_PKEY_ED25519) {
    *error = std::string("the ") + what + " " + path + " is not an Ed25519 key";
    TraceMsg(true, ZONE_ERROR, "manifest - ERROR: %s\r\n", error->c_str());
    return false;
  }
  return true;
}

}  // namespace

bool ReadSignature(const std::string& path, std::string* signature, std::string* error) {
  // A longer file is read up to the manifest's bound, and refused for its length.
  if (!ReadWholeFile(path, "signature", kManifestMaxBytes, signature, error)) return false;
  // Only a file of exactly kSignatureBytes is accepted.
  if (signature->size() != kSignatureBytes) {
    *error = "the signature " + path + " is " + std::to_string(signature->size()) + " bytes long, not " +
             std::to_string(kSignatureBytes) + ": it is no Ed25519 signature";
    return false;
  }
  return true;
}

// Signs exactly the bytes ReadManifest returns, the same bytes the checks pass to VerifySignature,
// and only a manifest that reads without error.
bool SignManifest(const std::string& manifest_path, const std::string& key_path, std::string* sig_path,
                  std::string* error) {
  Manifest m;
  std::string bytes;
  if (!ReadManifest(manifest_path, &m, &bytes, error)) return false;
  Key key;
  if (!LoadKey(key_path, true, &key, error)) return false;
  Context context(EVP_MD_CTX_new());
  unsigned char signature[kSignatureBytes];
  size_t length = sizeof(signature);
  // Ed25519 is signed in one shot with no digest named; a signature of any other length than
  // kSignatureBytes is treated as failure.
  if (context == nullptr || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1 ||
      length != kSignatureBytes) {
    *error = "the manifest " + manifest_path + " could not be signed with " + key_path;
    return false;
  }
  *sig_path = SignaturePathFor(manifest_path);
  // Written to the path SignaturePathFor gives, the one the checks read from.
  return WriteWholeFile(*sig_path, "signature", std::string_view(reinterpret_cast<char*>(signature), length), error);
}

bool VerifySignature(std::string_view data, std::string_view signature, const std::vector<std::string>& key_paths,
                     std::string* key_used, std::string* error) {
  // The length is checked before any key file is loaded.
  if (signature.size() != kSignatureBytes) {
    *error = "the signature is " + std::to_string(signature.size()) + " bytes long, not " +
             std::to_string(kSignatureBytes);
    return false;
  }
  // Keys are tried in order, and the first that verifies is the one reported in key_used.
  for (const std::string& path : key_paths) {
    Key key;
    // A key file that cannot be loaded ends the whole check with its own error, even if a later
    // key would verify.
    if (!LoadKey(path, false, &key, error)) return false;
    Context context(EVP_MD_CTX_new());
    if (context != nullptr && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      if (key_used != nullptr) *key_used = path;
      return true;
    }
  }
  *error = "the signature verifies against none of the trusted keys (" + std::to_string(key_paths.size()) + ")";
  return false;
}

}  // namespace manifest
