// The upgrade package's manifest: one JSON file that names each of its files
// (image, driver, co-processor image and driver) by name, size and SHA-256,
// the boards (scanner type and board id) the image is for, the firmware
// version it produces and a free text; its schema is named in the file. A
// detached Ed25519 signature of the manifest's bytes lies beside it
// ("<manifest>.sig", 64 raw bytes). Before anything is erased the run checks
// the files against the manifest and the signature against the trusted keys
// (manifest_check.h).
//
// Every reader here is strict and names the file in its reason: a manifest
// that is not JSON, of another schema, with a field missing or of the wrong
// form, longer than kManifestMaxBytes; a signature that is not 64 bytes; a
// key file that is not an Ed25519 key in PEM. Files are read through the
// platform layer, by device or host path as the protocol reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace manifest {

constexpr char kSchema[] = "flashwright.manifest/1";
// A manifest is a few hundred bytes; anything past this is not one.
constexpr uint64_t kManifestMaxBytes = 1 << 20;
constexpr size_t kSignatureBytes = 64;
// The manifest that goes with an image, when none is named: beside it.
constexpr char kManifestSuffix[] = ".manifest.json";
constexpr char kSignatureSuffix[] = ".sig";

// The roles of the package's files, as the manifest names them.
constexpr const char* kRoles[] = {"image", "driver", "psoc_image", "psoc_driver"};

struct FileEntry {
  std::string role;    // one of kRoles
  std::string name;    // the file's name, without its folder
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

struct Board {
  uint16_t scanner_type = 0;
  uint16_t board_id = 0;
};

struct Manifest {
  std::vector<FileEntry> files;
  std::vector<Board> boards;
  std::string version;  // the firmware version the image produces ("" unknown)
  std::string text;

  const FileEntry* File(std::string_view role) const;
  bool ListsBoard(uint16_t scanner_type, uint16_t board_id) const;
};

// "<image>.manifest.json"; "<manifest>.sig".
std::string ManifestPathFor(const std::string& image);
std::string SignaturePathFor(const std::string& manifest);
// The part of a path after its last '/' or '\'.
std::string BaseName(const std::string& path);
// The first 12 hex digits of a digest, as reasons show it.
std::string ShortHash(const std::string& sha256);

// The manifest as JSON text on one line, ending in a newline.
std::string FormatManifest(const Manifest& m);
// Reads manifest text; `path` names it in the reason.
bool ParseManifest(std::string_view text, const std::string& path, Manifest* m, std::string* error);

// Reads a whole file of at most `limit` bytes. False with a reason naming the
// file ("the manifest m.json does not exist") in *error; `what` is the
// file's kind in that reason.
bool ReadWholeFile(const std::string& path, const char* what, uint64_t limit, std::string* bytes,
                   std::string* error);
// A file's size, without reading it. *missing (optional): it does not exist.
bool FileSizeOf(const std::string& path, const char* what, uint64_t* size, std::string* error,
                bool* missing = nullptr);
// A file's size and SHA-256, read once. False with a reason naming it.
bool HashFile(const std::string& path, uint64_t* size, std::string* sha256, std::string* error);

// Reads and parses a manifest file: *bytes (optional) receives its bytes,
// which its signature covers.
bool ReadManifest(const std::string& path, Manifest* m, std::string* bytes, std::string* error);

// The package's files for a new manifest (empty: not in the package).
struct PackageFiles {
  std::string image;
  std::string driver;
  std::string psoc_image;
  std::string psoc_driver;
};
// Hashes the files and takes the boards from the image's header. False with a
// reason naming the file (one missing, an image without a board header).
bool ComposeManifest(const PackageFiles& files, const std::string& version, const std::string& text, Manifest* m,
                     std::string* error);
// Writes text to a file, replacing it. False with a reason naming it.
bool WriteWholeFile(const std::string& path, const char* what, std::string_view bytes, std::string* error);

// --- Signatures (libcrypto's Ed25519) ----------------------------------------

// Signs the manifest's bytes with the PEM private key at key_path and writes
// the signature beside it. *sig_path receives where.
bool SignManifest(const std::string& manifest_path, const std::string& key_path, std::string* sig_path,
                  std::string* error);
// Whether the 64-byte signature of `data` verifies against one of the PEM
// public keys at key_paths; *key (optional) receives the path of the key that
// did. False with the reason: a key file that cannot be read or is not an
// Ed25519 public key, a signature that verifies against none.
bool VerifySignature(std::string_view data, std::string_view signature, const std::vector<std::string>& key_paths,
                     std::string* key, std::string* error);
// Reads a signature file: exactly kSignatureBytes bytes.
bool ReadSignature(const std::string& path, std::string* signature, std::string* error);

}  // namespace manifest
