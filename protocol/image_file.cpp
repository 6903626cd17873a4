// Firmware and driver files as the protocol reads them: opened read-only,
// measured, and read through one function. Every open and every read is
// told to the run's facts, which hash the files from the bytes read anyway.

#include "flash_image.h"
#include "protocol_internal.h"

plat::UniqueHandle OpenImageFile(const char* name) {
  std::wstring wide = plat::Widen(name);
  plat::UniqueHandle file(
      plat::OpenFile(wide.c_str(), plat::kAccessRead, plat::kShareRead, plat::Disposition::kOpenExisting));
  if (file.valid()) NoteImageOpened(file.get(), name);
  return file;
}

plat::UniqueHandle OpenImageFileMeasured(const char* file, ImageFileFacts* facts) {
  *facts = ImageFileFacts{};
  plat::UniqueHandle handle = OpenImageFile(file);
  if (!handle.valid()) {
    facts->open_error = plat::LastError();
    return handle;
  }
  facts->opened = true;
  facts->size_known = plat::FileSize(handle.get(), &facts->size);
  if (!facts->size_known) facts->size_error = plat::LastError();
  return handle;
}

uint32_t ReadImageBytes(plat::Handle file, uint8_t* buffer, uint32_t size) {
  uint64_t position = 0;
  const bool placed = plat::Seek(file, 0, plat::SeekFrom::kCurrent, &position);
  uint32_t total = 0;
  bool changed = false;
  if (placed && ServeCheckedBytes(file, position, buffer, size, &total, &changed)) return total;
  if (changed) return 0;  // noted and traced
  while (total < size) {
    uint32_t done = 0;
    if (!plat::Read(file, buffer + total, size - total, &done) || done == 0) break;
    total += done;
  }
  if (placed) NoteImageBytes(file, position, buffer, total);
  return total;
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
