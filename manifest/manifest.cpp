// The manifest's writer, reader and the whole-file reads they rest on.
#include "manifest.h"

#include <cstdio>
#include <vector>

#include "firmware_file.h"
#include "image_file.h"
#include "json.h"
#include "platform.h"
#include "trace_log.h"

namespace manifest {

namespace {

// Accepts only '0'-'9' and 'a'-'f', so an upper-case digest fails; empty text passes, and
// ParseFile pairs this with its 64-character check.
bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Why a file cannot be opened, in words.
std::string OpenTrouble(uint32_t code) {
  // Not-found and access-denied get their own wording; any other code goes through ErrorInWords,
  // e.g. a sharing violation gives "cannot be opened (held by another program)".
  if (code == plat::kErrNotFound) return "does not exist";
  if (code == plat::kErrAccessDenied) return "cannot be read (access denied)";
  return "cannot be opened (" + ErrorInWords(code) + ")";
}

// The size that opening the file found, or a reason naming the file.
bool FileSizeOf(const ImageFile& file, const std::string& path, const char* what, uint64_t* size,
                std::string* error) {
  // Uses only the facts recorded when the file was opened, so nothing is read; a failed open and
  // an unknown size give different reasons.
  const ImageFileFacts& facts = file.facts();
  if (!facts.opened) {
    *error = std::string("the ") + what + " " + path + " " + OpenTrouble(facts.open_error);
    return false;
  }
  if (!facts.size_known) {
    *error = std::string("the ") + what + " " + path + " cannot be read (" + ErrorInWords(facts.size_error) + ")";
    return false;
  }
  *size = facts.size;
  return true;
}

// A file read whole through the image room, once: its bytes, size and SHA-256.
bool ReadAndHash(const std::string& path, uint64_t* size, std::string* sha256, std::vector<uint8_t>* bytes,
                 std::string* error) {
  // The size is the count of bytes read rather than the size the open found, so size and digest
  // always describe the same bytes.
  ImageFile file = ImageFile::Open(path.c_str());
  if (!file.valid()) {
    *error = "the file " + path + " " + OpenTrouble(file.facts().open_error);
    return false;
  }
  bytes->clear();
  if (!file.ReadRest(bytes)) {
    *error = "the file " + path + " cannot be read (" + ErrorInWords(plat::LastError()) + ")";
    return false;
  }
  *size = bytes->size();
  *sha256 = ImageSha256(*bytes);
  return true;
}

// Reads one member of the manifest's object; a missing or mistyped member is
// named in the reason.
class Fields {
 public:
  // Keeps a reference to the object, which must outlive it, and writes into the caller's error
  // string, shared by every Fields on that string.
  Fields(const JsonValue& object, std::string where, std::string* error)
      : m_object(object), m_where(std::move(where)), m_error(error) {}

  const JsonValue* Get(const char* key, JsonValue::Kind kind, const char* kind_words) {
    const JsonValue* value = m_object.Find(key);
    if (value == nullptr) return Fail(std::string("has no \"") + key + "\"");
    if (value->kind != kind) return Fail(std::string("\"") + key + "\" is not " + kind_words);
    return value;
  }
  bool Text(const char* key, std::string* out) {
    const JsonValue* value = Get(key, JsonValue::Kind::kString, "a string");
    if (value != nullptr) *out = value->string;
    return value != nullptr;
  }
  // The value must be an integer from 0 to max; negatives are rejected before the cast. For
  // example, a board_id of 70000 against 0xFFFF fails as "is not a whole number from 0 to 65535".
  bool Number(const char* key, uint64_t max, uint64_t* out) {
    const JsonValue* value = Get(key, JsonValue::Kind::kNumber, "a number");
    if (value == nullptr) return false;
    if (!value->isInteger || value->integer < 0 || static_cast<uint64_t>(value->integer) > max) {
      Fail(std::string("\"") + key + "\" is not a whole number from 0 to " + std::to_string(max));
      return false;
    }
    *out = static_cast<uint64_t>(value->integer);
    return true;
  }
  // The first reason wins, because a later one is dropped while the error is non-empty. It returns
  // nullptr, so `Fail(...) != nullptr` is a way of returning false.
  const JsonValue* Fail(const std::string& reason) {
    if (m_error->empty()) *m_error = m_where + " " + reason;
    return nullptr;
  }

 private:
  const JsonValue& m_object;
  std::string m_where;
  std::string* m_error;
};

// Checks run in order: the four fields, a known role, no earlier entry with the same role, a
// non-empty name, then the digest's form. The entry is added only when every check passes.
bool ParseFile(const JsonValue& item, const std::string& where, Manifest* m, std::string* error) {
  if (item.kind != JsonValue::Kind::kObject) {
    *error = where + " is not an object";
    return false;
  }
  Fields f(item, where, error);
  FileEntry file;
  // Short-circuit evaluation stops at the first missing or mistyped field, so only that field is
  // named.
  if (!f.Text("role", &file.role) || !f.Text("name", &file.name) || !f.Number("size", UINT64_MAX >> 1, &file.size) ||
      !f.Text("sha256", &file.sha256)) {
    return false;
  }
  bool known = false;
  for (const char* role : kRoles) known = known || file.role == role;
  if (!known) return f.Fail("has the unknown role \"" + file.role + "\"") != nullptr;
  // Looks only at entries already added, so a second "image" fails and is named by its own
  // position.
  if (m->File(file.role) != nullptr) return f.Fail("repeats the role \"" + file.role + "\"") != nullptr;
  if (file.name.empty()) return f.Fail("has an empty \"name\"") != nullptr;
  if (file.sha256.size() != 64 || !IsLowerHex(file.sha256)) {
    return f.Fail("\"sha256\" is not 64 lower-case hexadecimal digits") != nullptr;
  }
  m->files.push_back(std::move(file));
  return true;
}

// Both values are limited to 0xFFFF, so the casts to uint16_t lose nothing.
bool ParseBoard(const JsonValue& item, const std::string& where, Manifest* m, std::string* error) {
  if (item.kind != JsonValue::Kind::kObject) {
    *error = where + " is not an object";
    return false;
  }
  Fields f(item, where, error);
  uint64_t type = 0;
  uint64_t id = 0;
  if (!f.Number("scanner_type", 0xFFFF, &type) || !f.Number("board_id", 0xFFFF, &id)) return false;
  m->boards.push_back({static_cast<uint16_t>(type), static_cast<uint16_t>(id)});
  return true;
}

}  // namespace

// A linear scan that returns the first match, or null. ParseFile rejects repeated roles, so a
// parsed manifest has at most one match.
const FileEntry* Manifest::File(std::string_view role) const {
  for (const FileEntry& f : files) {
    if (f.role == role) return &f;
  }
  return nullptr;
}

bool Manifest::ListsBoard(uint16_t scanner_type, uint16_t board_id) const {
  for (const Board& b : boards) {
    if (b.scanner_type == scanner_type && b.board_id == board_id) return true;
  }
  return false;
}

// Plain concatenation: "fw.bin" gives "fw.bin.manifest.json", whose signature is
// "fw.bin.manifest.json.sig".
std::string ManifestPathFor(const std::string& image) { return image + kManifestSuffix; }
std::string SignaturePathFor(const std::string& manifest) { return manifest + kSignatureSuffix; }

// "C:\\pkg\\fw.bin" gives "fw.bin". A path ending in a separator gives "", and a path with no
// separator comes back whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A digest shorter than 12 characters comes back whole, since substr stops at the end.
std::string ShortHash(const std::string& sha256) { return sha256.substr(0, 12); }

// Members are written in a fixed order. The parser finds members by key, but the signature covers
// these exact bytes, so changing the order or the trailing newline changes what is signed.
std::string FormatManifest(const Manifest& m) {
  JsonWriter w;
  w.BeginObject().Key("schema").String(kSchema).Key("version").String(m.version).Key("text").String(m.text);
  w.Key("boards").BeginArray();
  for (const Board& b : m.boards) {
    w.BeginObject().Key("scanner_type").UInt(b.scanner_type).Key("board_id").UInt(b.board_id).EndObject();
  }
  w.EndArray().Key("files").BeginArray();
  for (const FileEntry& f : m.files) {
    w.BeginObject().Key("role").String(f.role).Key("name").String(f.name).Key("size").UInt(f.size);
    w.Key("sha256").String(f.sha256).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take() + "\n";
}

// Clearing *error first matters because Fields::Fail writes only into an empty string; *m is reset
// so that nothing from an earlier parse remains.
bool ParseManifest(std::string_view text, const std::string& path, Manifest* m, std::string* error) {
  *m = Manifest{};
  error->clear();
  const std::string where = "the manifest " + path;
  JsonValue root;
  std::string why;
  if (!ParseJson(text, &root, &why)) {
    *error = where + " is not JSON (" + why + ")";
    return false;
  }
  if (root.kind != JsonValue::Kind::kObject) {
    *error = where + " is not a JSON object";
    return false;
  }
  Fields f(root, where, error);
  std::string schema;
  if (!f.Text("schema", &schema)) return false;
  if (schema != kSchema) return f.Fail("is of another schema (\"" + schema + "\", not \"" + kSchema + "\")") != nullptr;
  if (!f.Text("version", &m->version) || !f.Text("text", &m->text)) return false;
  // Both lookups run before the null test; when both arrays are missing, the reason names
  // "boards", since the first failure wins.
  const JsonValue* boards = f.Get("boards", JsonValue::Kind::kArray, "an array");
  const JsonValue* files = f.Get("files", JsonValue::Kind::kArray, "an array");
  if (boards == nullptr || files == nullptr) return false;
  // Items are numbered from 1 in reasons, e.g. "the manifest m.json board 2 is not an object".
  for (size_t i = 0; i < boards->items.size(); ++i) {
    if (!ParseBoard(boards->items[i], where + " board " + std::to_string(i + 1), m, error)) return false;
  }
  for (size_t i = 0; i < files->items.size(); ++i) {
    if (!ParseFile(files->items[i], where + " file " + std::to_string(i + 1), m, error)) return false;
  }
  // These checks come after every item has parsed, so a malformed item is reported before a
  // missing board or image.
  if (m->boards.empty()) return f.Fail("lists no board") != nullptr;
  if (m->File("image") == nullptr) return f.Fail("lists no image") != nullptr;
  return true;
}

// The limit is checked against the size found at open, before anything is allocated. An empty file
// yields "" without a read, and a short read is a failure.
bool ReadWholeFile(const std::string& path, const char* what, uint64_t limit, std::string* bytes,
                   std::string* error) {
  uint64_t size = 0;
  ImageFile file = ImageFile::Open(path.c_str());
  if (!FileSizeOf(file, path, what, &size, error)) return false;
  if (size > limit) {
    *error = std::string("the ") + what + " " + path + " is too long (" + std::to_string(size) + " bytes; at most " +
             std::to_string(limit) + ")";
    return false;
  }
  bytes->assign(static_cast<size_t>(size), '\0');
  if (size != 0 && file.Read(reinterpret_cast<uint8_t*>(bytes->data()), static_cast<uint32_t>(size)) != size) {
    *error = std::string("the ") + what + " " + path + " cannot be read whole";
    return false;
  }
  return true;
}

// Only a failed open with kErrNotFound sets *missing; an access-denied failure leaves it false.
bool FileSizeOf(const std::string& path, const char* what, uint64_t* size, std::string* error, bool* missing) {
  const ImageFile file = ImageFile::Open(path.c_str());
  if (missing != nullptr) *missing = !file.facts().opened && file.facts().open_error == plat::kErrNotFound;
  return FileSizeOf(file, path, what, size, error);
}

// The bytes are read only for hashing and are discarded on return.
bool HashFile(const std::string& path, uint64_t* size, std::string* sha256, std::string* error) {
  std::vector<uint8_t> bytes;
  return ReadAndHash(path, size, sha256, &bytes, error);
}

// *bytes is filled only after the parse succeeds, so a failure leaves it as it was.
bool ReadManifest(const std::string& path, Manifest* m, std::string* bytes, std::string* error) {
  std::string text;
  if (!ReadWholeFile(path, "manifest", kManifestMaxBytes, &text, error)) return false;
  if (!ParseManifest(text, path, m, error)) return false;
  if (bytes != nullptr) *bytes = std::move(text);
  return true;
}

// Roles are handled in a fixed order, and an empty path is skipped. Only the image's bytes are
// kept, to be used for the board table.
bool ComposeManifest(const PackageFiles& files, const std::string& version, const std::string& text, Manifest* m,
                     std::string* error) {
  *m = Manifest{};
  m->version = version;
  m->text = text;
  const std::pair<const char*, const std::string*> roles[] = {
      {"image", &files.image}, {"driver", &files.driver}, {"psoc_image", &files.psoc_image},
      {"psoc_driver", &files.psoc_driver}};
  std::vector<uint8_t> image;
  for (const auto& [role, path] : roles) {
    if (path->empty()) continue;
    FileEntry entry;
    entry.role = role;
    entry.name = BaseName(*path);
    std::vector<uint8_t> bytes;
    if (!ReadAndHash(*path, &entry.size, &entry.sha256, &bytes, error)) return false;
    // Comparing addresses picks out the image entry even when two roles name the same path.
    if (path == &files.image) image = std::move(bytes);
    m->files.push_back(std::move(entry));
  }
  // The image's board table, from the bytes its digest was taken from.
  const uint8_t* bytes = image.data();
  // The header must be complete and list at least one entry; the boards are added in the header's
  // order.
  const BinHeaderLayout layout = ReadBinHeaderLayout(bytes, image.size());
  if (layout.kind != BinHeaderKind::kComplete || layout.entries == 0) {
    *error = "the image " + files.image + " has no board table in its header: the manifest could not name its boards";
    return false;
  }
  for (size_t i = 0; i < layout.entries; ++i) {
    const BoardEntry entry = BinHeaderBoard(bytes, i);
    m->boards.push_back({entry.scanner_type, entry.board_id});
  }
  return true;
}

// Create-always replaces any existing content. The write is a single call, and a short write
// counts as a failure; the handle is closed when it goes out of scope.
bool WriteWholeFile(const std::string& path, const char* what, std::string_view bytes, std::string* error) {
  const std::wstring wide = plat::Widen(path);
  plat::UniqueHandle file(
      plat::OpenFile(wide.c_str(), plat::kAccessWrite, plat::kShareNone, plat::Disposition::kCreateAlways));
  uint32_t done = 0;
  if (!file.valid() || !plat::Write(file.get(), bytes.data(), static_cast<uint32_t>(bytes.size()), &done) ||
      done != bytes.size()) {
    *error = std::string("the ") + what + " " + path + " cannot be written (" + ErrorInWords(plat::LastError()) + ")";
    return false;
  }
  return true;
}

}  // namespace manifest
