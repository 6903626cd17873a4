// A firmware or driver file, as everything that reads one reads it: opened
// read-only once (others may read it too), measured, read through one call,
// its board header and its SHA-256 taken from the bytes already read. The
// upgrade, the history, the gates, fwflash, fwinfo, the manifest and the
// terminal adapters open image files through here and nowhere else.
//
// Who listens: the room tells one listener (the run's facts, which install
// it) of every open and every read, so that the listener hashes the file
// from bytes read anyway and can hand back bytes it kept instead of a read.
// The room calls nothing above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware_file.h"
#include "platform.h"

// What opening a file and asking its size found.
struct ImageFileFacts {
  bool opened = false;
  uint32_t open_error = 0;  // the platform's error when it could not be opened
  bool size_known = false;
  uint32_t size_error = 0;  // the platform's error when the size could not be read
  uint64_t size = 0;
};

// What keeps a file from being read, in words ("does not exist", "is
// empty", "cannot be read"); "" when it can be opened and holds bytes.
const char* FileTrouble(const ImageFileFacts& facts);
// The same for a file opened for the question.
const char* FileTrouble(const char* file);

// Opens a firmware or image file read-only, others may read it too. The name
// is narrow: "/..." is a host path, "\\..." a device path. The handle is not
// valid when the file cannot be opened.
plat::UniqueHandle OpenImageFile(const char* name);
// OpenImageFile that also asks the file's size; the facts say how far that got.
plat::UniqueHandle OpenImageFileMeasured(const char* name, ImageFileFacts* facts);

// Reads up to `size` bytes from the current position; returns how many
// arrived (fewer only at the end of the file or on a read error). Every byte
// read from a firmware or driver file comes through here.
uint32_t ReadImageBytes(plat::Handle file, uint8_t* buffer, uint32_t size);

// One image file held open: its name, what opening it found, and its handle
// for the reads (ReadImageBytes).
class ImageFile {
 public:
  ImageFile() = default;
  // Opens and measures the file; facts() says how far that got.
  static ImageFile Open(const char* name);

  bool valid() const { return handle_.valid(); }
  const std::string& name() const { return name_; }
  const ImageFileFacts& facts() const { return facts_; }
  // "" when the file opened and holds bytes (FileTrouble).
  const char* Trouble() const { return FileTrouble(facts_); }
  plat::Handle handle() const { return handle_.get(); }

  // Reads from the current position, as ReadImageBytes.
  uint32_t Read(uint8_t* buffer, uint32_t size) { return ReadImageBytes(handle_.get(), buffer, size); }
  // Reads from the current position to the end of the file into *bytes
  // (appended). False on a read error, or when the file is no longer the
  // size it had when it was opened.
  bool ReadRest(std::vector<uint8_t>* bytes);

 private:
  std::string name_;
  ImageFileFacts facts_;
  plat::UniqueHandle handle_;
};

// A whole file read once: its bytes and their SHA-256 (64 lower-case hex
// digits). False when it cannot be opened or read whole; facts (optional)
// says what opening it found.
bool ReadImageWhole(const char* name, std::vector<uint8_t>* bytes, ImageFileFacts* facts = nullptr);
std::string ImageSha256(const std::vector<uint8_t>& bytes);

// How often each file was opened through the room and how many of its bytes
// were read from the file itself (bytes a listener served are not counted),
// since the last reset; by the name the file was opened by.
struct ImageFileCounts {
  uint32_t opens = 0;
  uint64_t bytes_read = 0;
};
ImageFileCounts image_file_counts(const char* name);
void image_file_counts_reset();

// The one listener of the room's opens and reads (nullptr: none).
class ImageFileListener {
 public:
  virtual ~ImageFileListener() = default;
  // A file opened and measured.
  virtual void Opened(plat::Handle file, const char* name, const ImageFileFacts& facts) = 0;
  // `size` bytes read from the file itself, starting at `position`.
  virtual void Read(plat::Handle file, uint64_t position, const uint8_t* data, uint32_t size) = 0;
  // Asked before a read from `position`: true when the listener serves it
  // from bytes it kept (*got copied, the handle moved past them). *changed
  // set: the file is no longer what was kept, the read gives nothing.
  virtual bool Serve(plat::Handle file, uint64_t position, uint8_t* buffer, uint32_t size, uint32_t* got,
                     bool* changed) = 0;
};
void SetImageFileListener(ImageFileListener* listener);

// GetBinFileInfo over a file opened for it and handed back in *opened
// (optional), so that the caller reads the rest of the file through the
// same open: the file's position is at the end of the header.
int ReadBinFileHeader(const char* file, BoardEntry* table, int* count, int32_t* offset, ImageFile* opened);
