// The image room: what opening a file finds, a whole read and its digest,
// the counts, and the listener that hears every open and read and may serve
// bytes it kept.

#include <algorithm>
#include <cstring>

#include "image_file.h"
#include "sha256.h"
#include "upgrade_support.h"

namespace {

// Each test starts with zeroed open and byte counts, and TearDown unsets the listener so a
// TestListener living on a test's stack is not left registered after that test ends.
class ImageFileTest : public FlashEngineFixture {
 protected:
  void SetUp() override {
    FlashEngineFixture::SetUp();
    image_file_counts_reset();
  }
  void TearDown() override {
    SetImageFileListener(nullptr);
    FlashEngineFixture::TearDown();
  }
};

TEST_F(ImageFileTest, ReadsAFileWholeOnceAndSaysWhatKeepsOneFromBeingRead) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // empty with `missing`: no file at all
    bool missing;
    bool read;
    const char* trouble;
  };
  // The empty file still counts as read (read is true) yet reports a trouble text, so a successful
  // read and an empty trouble text are separate facts.
  const Case cases[] = {
      {"a firmware file", Pattern(3000), false, true, ""},
      {"an empty file", {}, false, true, "is empty"},
      {"no file", {}, true, false, "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing case names a host path that is never written; every other case writes fw.bin
    // afresh.
    const std::string path = c.missing ? root_.Host("My Documents/none.bin") : WriteFile("fw.bin", c.bytes);
    // Counts are reset for each case because every written case reuses the same path, fw.bin.
    image_file_counts_reset();
    // The seeded byte shows that the read replaces the vector: for the empty file the result must
    // be empty, not {0xAA}.
    std::vector<uint8_t> bytes = {0xAA};  // replaced, not appended to
    ImageFileFacts facts;
    EXPECT_EQ(ReadImageWhole(path.c_str(), &bytes, &facts), c.read);
    EXPECT_STREQ(FileTrouble(facts), c.trouble);
    if (!c.read) continue;
    EXPECT_EQ(bytes, c.bytes);
    Sha256 hash;
    hash.Update(c.bytes.data(), c.bytes.size());
    // ImageSha256 of what was read must equal a separate Sha256 taken over the source bytes.
    EXPECT_EQ(ImageSha256(bytes), hash.HexDigest());
    // One whole read costs one open and reads each byte once: 3000 bytes_read for the firmware
    // file, 0 for the empty one.
    EXPECT_EQ(image_file_counts(path.c_str()).opens, 1u);
    EXPECT_EQ(image_file_counts(path.c_str()).bytes_read, c.bytes.size());
  }
}

// Hears the room, and serves from `kept` (from byte `from`) when it holds any.
class TestListener : public ImageFileListener {
 public:
  // Records each open as "path:size"; the 600-byte file below gives path + ":600".
  void Opened(plat::Handle, const char* name, const ImageFileFacts& facts) override {
    opened.push_back(std::string(name) + ":" + std::to_string(facts.size));
  }
  // Records each read that reaches the disk as "position+size"; bytes the listener serves never
  // arrive here.
  void Read(plat::Handle, uint64_t position, const uint8_t*, uint32_t size) override {
    reads.push_back(std::to_string(position) + "+" + std::to_string(size));
  }
  bool Serve(plat::Handle file, uint64_t position, uint8_t* buffer, uint32_t size, uint32_t* got,
             bool* changed) override {
    *changed = changed_;
    // Declines, so the file is read from disk, when nothing is kept, when the file is said to have
    // changed, or when the request starts before the kept range.
    if (kept.empty() || changed_ || position < from) return false;
    *got = static_cast<uint32_t>(std::min<uint64_t>(size, from + kept.size() - position));
    std::memcpy(buffer, kept.data() + (position - from), *got);
    // Moves the file position past the served bytes so a later disk read carries on where the
    // served bytes end; the seek's result becomes Serve's result.
    return plat::Seek(file, *got, plat::SeekFrom::kCurrent);
  }
  std::vector<std::string> opened;
  std::vector<std::string> reads;
  std::vector<uint8_t> kept;
  uint64_t from = 0;
  bool changed_ = false;
};

TEST_F(ImageFileTest, TheListenerHearsEachOpenAndReadAndServesWhatItKept) {
  const std::vector<uint8_t> bytes = Pattern(600);
  const std::string path = WriteFile("fw.bin", bytes);
  TestListener listener;
  SetImageFileListener(&listener);

  ImageFile file = ImageFile::Open(path.c_str());
  uint8_t head[100];
  // These first 100 bytes come from disk before anything is kept, which gives the single "0+100"
  // read.
  ASSERT_EQ(file.Read(head, sizeof(head)), 100u);
  // From here on the listener holds bytes 100 to 599, so ReadRest is served entirely from memory.
  listener.kept.assign(bytes.begin() + 100, bytes.end());
  listener.from = 100;
  std::vector<uint8_t> rest;
  EXPECT_TRUE(file.ReadRest(&rest));
  EXPECT_EQ(rest, std::vector<uint8_t>(bytes.begin() + 100, bytes.end()));
  EXPECT_EQ(listener.opened, std::vector<std::string>{path + ":600"});
  EXPECT_EQ(listener.reads, std::vector<std::string>{"0+100"}) << "the kept bytes are not read again";
  // bytes_read counts only what was read from disk: 100, not 600.
  EXPECT_EQ(image_file_counts(path.c_str()).bytes_read, 100u);

  // A file the listener says has changed gives nothing.
  ImageFile again = ImageFile::Open(path.c_str());
  // With changed_ set, Serve returns false and reports the file as changed, and the read yields 0
  // bytes although the file on disk is the same.
  listener.changed_ = true;
  EXPECT_EQ(again.Read(head, sizeof(head)), 0u);
  // The second Open counts as an open even though its read produced nothing.
  EXPECT_EQ(image_file_counts(path.c_str()).opens, 2u);
}

TEST_F(ImageFileTest, AFileThatGrewSinceItWasOpenedIsNotReadWhole) {
  const std::string path = WriteFile("fw.bin", Pattern(300));
  ImageFile file = ImageFile::Open(path.c_str());
  // fw.bin is rewritten with 400 bytes after an open that saw 300, and ReadRest then returns
  // false.
  WriteFile("fw.bin", Pattern(400));
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(file.ReadRest(&bytes));
}

}  // namespace
