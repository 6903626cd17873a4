// Firmware and driver files: opened read-only, measured, and read through
// one function. Every open and every read is counted, and told to the one
// listener (the run's facts), which hashes the files from the bytes read
// anyway and may serve bytes it kept instead of a read.

#include "image_file.h"

#include <map>
#include <mutex>

#include "sha256.h"

namespace {

// The counts by file name, and the name each open handle was opened by (a
// handle's number names its file until the next open that gets the number).
std::mutex g_count_lock;
std::map<std::string, ImageFileCounts> g_counts;
std::map<plat::Handle, std::string> g_names;

std::mutex g_listener_lock;
ImageFileListener* g_listener = nullptr;

ImageFileListener* Listener() {
  std::lock_guard<std::mutex> guard(g_listener_lock);
  return g_listener;
}

void CountOpen(plat::Handle file, const char* name) {
  std::lock_guard<std::mutex> guard(g_count_lock);
  g_names[file] = name;
  ++g_counts[name].opens;
}

void CountRead(plat::Handle file, uint32_t size) {
  std::lock_guard<std::mutex> guard(g_count_lock);
  const auto open = g_names.find(file);
  if (open != g_names.end()) g_counts[open->second].bytes_read += size;
}

}  // namespace

void SetImageFileListener(ImageFileListener* listener) {
  std::lock_guard<std::mutex> guard(g_listener_lock);
  g_listener = listener;
}

ImageFileCounts image_file_counts(const char* name) {
  std::lock_guard<std::mutex> guard(g_count_lock);
  const auto found = name != nullptr ? g_counts.find(name) : g_counts.end();
  return found == g_counts.end() ? ImageFileCounts{} : found->second;
}

void image_file_counts_reset() {
  std::lock_guard<std::mutex> guard(g_count_lock);
  g_counts.clear();
}

plat::UniqueHandle OpenImageFileMeasured(const char* name, ImageFileFacts* facts) {
  *facts = ImageFileFacts{};
  std::wstring wide = plat::Widen(name);
  plat::UniqueHandle file(
      plat::OpenFile(wide.c_str(), plat::kAccessRead, plat::kShareRead, plat::Disposition::kOpenExisting));
  if (!file.valid()) {
    facts->open_error = plat::LastError();
    return file;
  }
  facts->opened = true;
  facts->size_known = plat::FileSize(file.get(), &facts->size);
  if (!facts->size_known) facts->size_error = plat::LastError();
  CountOpen(file.get(), name);
  if (ImageFileListener* listener = Listener()) listener->Opened(file.get(), name, *facts);
  return file;
}

plat::UniqueHandle OpenImageFile(const char* name) {
  ImageFileFacts facts;
  return OpenImageFileMeasured(name, &facts);
}

uint32_t ReadImageBytes(plat::Handle file, uint8_t* buffer, uint32_t size) {
  uint64_t position = 0;
  const bool placed = plat::Seek(file, 0, plat::SeekFrom::kCurrent, &position);
  uint32_t total = 0;
  bool changed = false;
  ImageFileListener* listener = Listener();
  if (placed && listener != nullptr && listener->Serve(file, position, buffer, size, &total, &changed)) return total;
  if (changed) return 0;  // the listener noted and traced it
  while (total < size) {
    uint32_t done = 0;
    if (!plat::Read(file, buffer + total, size - total, &done) || done == 0) break;
    total += done;
  }
  CountRead(file, total);
  if (placed && listener != nullptr) listener->Read(file, position, buffer, total);
  return total;
}

ImageFile ImageFile::Open(const char* name) {
  ImageFile file;
  file.name_ = name != nullptr ? name : "";
  if (name != nullptr) file.handle_ = OpenImageFileMeasured(name, &file.facts_);
  return file;
}

bool ImageFile::ReadRest(std::vector<uint8_t>* bytes) {
  uint64_t position = 0;
  if (!valid() || !facts_.size_known || !plat::Seek(handle(), 0, plat::SeekFrom::kCurrent, &position) ||
      position > facts_.size) {
    return false;
  }
  const size_t start = bytes->size();
  bytes->resize(start + static_cast<size_t>(facts_.size - position));
  uint8_t* at = bytes->data() + start;
  uint64_t left = facts_.size - position;
  while (left > 0) {
    const uint32_t want = left > (1u << 20) ? (1u << 20) : static_cast<uint32_t>(left);
    const uint32_t got = Read(at, want);
    at += got;
    left -= got;
    if (got != want) break;
  }
  bytes->resize(static_cast<size_t>(at - bytes->data()));
  // One byte more than the measured size: the file grew since it was opened.
  uint8_t extra = 0;
  return left == 0 && ReadImageBytes(handle(), &extra, 1) == 0;
}

bool ReadImageWhole(const char* name, std::vector<uint8_t>* bytes, ImageFileFacts* facts) {
  ImageFile file = ImageFile::Open(name);
  if (facts != nullptr) *facts = file.facts();
  bytes->clear();
  return file.ReadRest(bytes);
}

std::string ImageSha256(const std::vector<uint8_t>& bytes) {
  Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.HexDigest();
}

const char* FileTrouble(const ImageFileFacts& facts) {
  if (!facts.opened) {
    switch (facts.open_error) {
      case plat::kErrNotFound:
        return "does not exist";
      case plat::kErrAccessDenied:
        return "cannot be read (access denied)";
      default:
        return "cannot be opened";
    }
  }
  if (!facts.size_known) return "cannot be read";
  return facts.size == 0 ? "is empty" : "";
}

const char* FileTrouble(const char* file) {
  ImageFileFacts facts;
  OpenImageFileMeasured(file, &facts);
  return FileTrouble(facts);
}
