// The run's check against the manifest: before the port, and as a gate.
#include "manifest_check.h"

#include <cstdio>

#include "trace_log.h"

namespace manifest {

namespace {

// Maps a role key to the words used in messages; any role other than the first three,
// "psoc_driver" included, reads as "co-processor driver".
const char* RoleWords(const std::string& role) {
  if (role == "image") return "image";
  if (role == "driver") return "driver";
  if (role == "psoc_image") return "co-processor image";
  return "co-processor driver";
}

// Takes the PreCheck by value, marks the copy refused with the reason, traces it, records it as
// the run's result string, and returns the copy so a caller can return it directly.
PreCheck Refuse(PreCheck checked, const std::string& reason) {
  checked.result = CheckResult::kRefused;
  checked.reason = reason;
  TraceMsg(true, ZONE_ERROR, "manifest - ERROR: %s\r\n", reason.c_str());
  LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "refused: %s; nothing was touched", reason.c_str());
  return checked;
}

// The signature beside the manifest, against the trusted keys.
bool CheckSignature(const CheckSettings& settings, const std::string& bytes, PreCheck* checked, std::string* error) {
  // With no keys configured the signature file is not looked for and checked->key stays empty,
  // which the pass trace reports as "signature not checked".
  if (settings.trusted_keys.empty()) return true;
  const std::string sig_path = SignaturePathFor(checked->path);
  std::string signature;
  if (!ReadSignature(sig_path, &signature, error)) return false;
  // On success VerifySignature writes the path of the key that verified into checked->key; on
  // failure its message is wrapped so the refusal names the manifest.
  if (!VerifySignature(bytes, signature, settings.trusted_keys, &checked->key, error)) {
    *error = "the manifest " + checked->path + " is not signed by a trusted key: " + *error;
    return false;
  }
  return true;
}

// Every file of the run listed, of its size; every file but the image of its
// SHA-256 (the image is hashed as the upgrade reads it, at the gate).
bool CheckFiles(const PackageFiles& files, PreCheck* checked, std::string* error) {
  // The keys are the names that the manifest's File lookup and RoleWords expect, each paired with
  // that role's path in the run.
  const std::pair<const char*, const std::string*> roles[] = {
      {"image", &files.image}, {"driver", &files.driver}, {"psoc_image", &files.psoc_image},
      {"psoc_driver", &files.psoc_driver}};
  for (const auto& [role, path] : roles) {
    // A role the run does not use (empty path) is neither required in the manifest nor checked.
    if (path->empty()) continue;
    const FileEntry* entry = checked->manifest.File(role);
    // A file the run uses but the manifest does not list refuses the run, for example a driver
    // given with no "driver" entry.
    if (entry == nullptr) {
      *error = std::string("the manifest ") + checked->path + " lists no " + RoleWords(role) + ": " + *path +
               " is not approved";
      return false;
    }
    uint64_t size = 0;
    std::string sha;
    const bool image = std::string(role) == "image";
    if (image) {
      if (!FileSizeOf(*path, "image", &size, error)) return false;
    } else if (!HashFile(*path, &size, &sha, error)) {
      return false;
    }
    // The size is compared first for every role, so a file of the wrong length is reported by its
    // length rather than by its hash.
    if (size != entry->size) {
      *error = std::string("the ") + RoleWords(role) + " " + *path + " is " + std::to_string(size) +
               " bytes long; the manifest " + checked->path + " says " + std::to_string(entry->size);
      return false;
    }
    // The image's sha was never filled, so this guard is what keeps the image from failing here.
    if (!image && sha != entry->sha256) {
      *error = MismatchText(role, *path, checked->path, sha, entry->sha256);
      return false;
    }
  }
  return true;
}

}  // namespace

// Shared by the pre-check and the gate, so both word a mismatch the same way; both digests pass
// through ShortHash.
std::string MismatchText(const char* role, const std::string& file, const std::string& manifest_path,
                         const std::string& sha256, const std::string& expected) {
  return std::string("the ") + RoleWords(role) + " " + file + " does not match the manifest " + manifest_path +
         ": SHA-256 " + ShortHash(sha256) + ", the manifest says " + ShortHash(expected);
}

PreCheck CheckBeforeUpgrade(const CheckSettings& settings, const PackageFiles& files) {
  PreCheck checked;
  // A manifest given in the settings wins; otherwise the path is derived from the image's path.
  checked.path = settings.manifest.empty() ? ManifestPathFor(files.image) : settings.manifest;
  if (settings.manifest.empty()) {
    uint64_t size = 0;
    std::string error;
    bool missing = false;
    // Only a derived manifest may be absent: a missing file returns kNone, path set, unless one is
    // required. Any other FileSizeOf failure, and a given manifest that is missing, falls through
    // to ReadManifest and is refused there whatever `required` says.
    if (!FileSizeOf(checked.path, "manifest", &size, &error, &missing) && missing) {
      if (!settings.required) return checked;
      return Refuse(checked, "the image " + files.image + " has no manifest (" + checked.path +
                                 " does not exist) and one is required");
    }
  }
  std::string bytes;
  std::string error;
  // Short-circuits in order (read, signature, files), so the first failure's message becomes the
  // reason and later steps are skipped; the signature is checked over the raw bytes ReadManifest
  // returned.
  if (!ReadManifest(checked.path, &checked.manifest, &bytes, &error) ||
      !CheckSignature(settings, bytes, &checked, &error) || !CheckFiles(files, &checked, &error)) {
    return Refuse(checked, error);
  }
  // Passed means only what is checked here; the board and the image's hash are left to
  // ManifestGate.
  checked.result = CheckResult::kPassed;
  TraceMsg(true, ZONE_INFO, "manifest - %s: the files match (version %s)%s%s\r\n", checked.path.c_str(),
           checked.manifest.version.c_str(), checked.key.empty() ? ", signature not checked" : ", signed by ",
           checked.key.c_str());
  return checked;
}

// Keeps its own copies of the path, manifest and files, then registers Decide with this object as
// context; copying is deleted so the pointer registered is the one the destructor removes.
ManifestGate::ManifestGate(const PreCheck& checked, const PackageFiles& files)
    : m_path(checked.path), m_manifest(checked.manifest), m_files(files) {
  upgrade_add_gate(&ManifestGate::Decide, this);
}

ManifestGate::~ManifestGate() { upgrade_remove_gate(&ManifestGate::Decide, this); }

// Called with the engine's report and the image path the upgrade reads; clearing m_reason first
// makes Refused describe only this call.
GateVerdict ManifestGate::Decide(const EngineReport& engine, const char* image, void* context) {
  auto* self = static_cast<ManifestGate*>(context);
  self->m_reason.clear();
  std::string reason;
  // Words 2 and 3 of the report are read as scanner type and board id, the pair the manifest's
  // board list is looked up by.
  const uint16_t type = engine.words[2];
  const uint16_t board = engine.words[3];
  if (!self->m_manifest.ListsBoard(type, board)) {
    char ids[64];
    std::snprintf(ids, sizeof(ids), "scanner type 0x%x, board id 0x%x", type, board);
    reason = "the engine's board (" + std::string(ids) + ") is not among the boards of the manifest " + self->m_path;
  }
  // Only the image and the driver are hashed again here; the co-processor files were checked only
  // in CheckFiles.
  const std::pair<const char*, const char*> read[] = {{"image", image}, {"driver", self->m_files.driver.c_str()}};
  for (const auto& [role, file] : read) {
    const FileEntry* entry = self->m_manifest.File(role);
    // Once a reason is set the rest is skipped, so the board, checked first, wins over a hash; a
    // role the manifest does not list, or with no file, is passed over.
    if (!reason.empty() || entry == nullptr || file == nullptr || *file == '\0') continue;
    char sha[65] = {};
    uint64_t size = 0;
    // The 65-byte buffer holds a 64-character SHA-256 digest and its terminating NUL.
    if (!upgrade_file_digest(file, &size, sha)) {
      // Only the image's failed digest refuses; a driver whose digest fails is passed over.
      if (std::string(role) == "image") reason = std::string("the image ") + file + " changed while it was read";
      continue;
    }
    if (sha != entry->sha256) reason = MismatchText(role, file, self->m_path, sha, entry->sha256);
  }
  if (reason.empty()) return GateVerdict::kGoOn;
  // The reason goes out three ways: the upgrade's failure note, the trace, and the run's result
  // string.
  self->m_reason = reason + "; nothing was erased";
  upgrade_failure_note("%s", self->m_reason.c_str());
  TraceMsg(true, ZONE_ERROR, "manifest - ERROR: %s\r\n", self->m_reason.c_str());
  LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "refused: %s", self->m_reason.c_str());
  return GateVerdict::kRefuse;
}

// A readable manifest, a valid signature only when one was checked, and every listed file
// matching; a readable manifest listing no files is approved.
bool PackageVerdict::Approved() const {
  if (!readable || (signature_checked && !signature_valid)) return false;
  for (const FileVerdict& f : files) {
    if (!f.matches) return false;
  }
  return true;
}

// Unlike CheckBeforeUpgrade it does not stop at the first failure: it records a verdict for every
// listed file so all can be reported; v.trouble keeps the last message written to it.
PackageVerdict VerifyPackage(const std::string& manifest_path, const std::vector<std::string>& trusted_keys) {
  PackageVerdict v;
  v.path = manifest_path;
  std::string bytes;
  if (!ReadManifest(manifest_path, &v.manifest, &bytes, &v.trouble)) return v;
  v.readable = true;
  if (!trusted_keys.empty()) {
    v.signature_checked = true;
    std::string signature;
    const std::string sig_path = SignaturePathFor(manifest_path);
    // False when the signature file is missing or of the wrong size, or when no key verifies it.
    v.signature_valid = ReadSignature(sig_path, &signature, &v.trouble) &&
                        VerifySignature(bytes, signature, trusted_keys, &v.key, &v.trouble);
  }
  // The folder keeps the last separator: "pkg/m.json" gives "pkg/", while "m.json" gives "", so
  // names resolve against the current directory.
  const size_t slash = manifest_path.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? std::string() : manifest_path.substr(0, slash + 1);
  for (const FileEntry& entry : v.manifest.files) {
    FileVerdict f;
    f.entry = entry;
    f.path = folder + entry.name;
    f.readable = HashFile(f.path, &f.size, &f.sha256, &f.trouble);
    // Every entry, the image included, is hashed here, and must be readable, of the listed size
    // and of the listed SHA-256.
    f.matches = f.readable && f.size == entry.size && f.sha256 == entry.sha256;
    v.files.push_back(std::move(f));
  }
  return v;
}

}  // namespace manifest
