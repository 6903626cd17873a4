// Tests of files: dispositions, sharing, reads, writes and folder listings.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform_testing.h"
#include "test_support.h"

namespace {

using plat::Disposition;
using plat::UniqueHandle;
using testsupport::HostFileExists;
using testsupport::ReadHostFile;
using testsupport::TempDeviceRoot;
using testsupport::WriteHostFile;

// Every open made through the fixture asks for both rights, so the sharing cases below differ only
// in the share flags that are passed.
constexpr uint32_t kReadWrite = plat::kAccessRead | plat::kAccessWrite;
// kLog is the device-side spelling of the log file, and kLogHost is the same file relative to the
// device root on the host; tests write or read through one and check the result through the other.
const wchar_t* const kLog = L"\\My Documents\\flwright.log";
const char* const kLogHost = "My Documents/flwright.log";

// Each test gets a fresh TempDeviceRoot in root_, so the log file is absent at the start unless
// the test writes it.
class Files : public ::testing::Test {
 protected:
  // A failed open still comes back as a UniqueHandle, whose valid() is false, and LastError()
  // holds the reason; a successful handle closes when the wrapper leaves scope.
  UniqueHandle Open(uint32_t share, Disposition disposition, const wchar_t* path = kLog) {
    return UniqueHandle(plat::OpenFile(path, kReadWrite, share, disposition));
  }
  // The ASSERT_ macros in this void helper return only from the helper, so the calling test goes
  // on running after a failed write.
  void WriteAll(plat::Handle h, const std::string& data) {
    uint32_t done = 0;
    ASSERT_TRUE(plat::Write(h, data.data(), static_cast<uint32_t>(data.size()), &done));
    ASSERT_EQ(done, data.size());
  }
  TempDeviceRoot root_;
};

struct DispositionCase {
  Disposition disposition;
  bool exists;
  plat::ErrorCode error;  // LastError() after the open (kErrNone or an error of a failed open)
  bool opens;
  // This is the size seen right after the open: 0 when the open created or truncated the file, and
  // 12 when it kept "old contents", which is 12 bytes long.
  uint64_t size_at_open;
  // Writing "new" over the first 3 of the 12 kept bytes gives "new contents"; a created or
  // truncated file holds only "new".
  std::string after;  // contents after writing "new" at the start; "" with !exists: no file
};

// Both kCreateAlways and kOpenAlways succeed on an existing file and still report
// kErrAlreadyExists, so LastError() is checked on success as well as on failure.
const DispositionCase kDispositionCases[] = {
    {Disposition::kCreateNew, false, plat::kErrNone, true, 0, "new"},
    {Disposition::kCreateNew, true, plat::kErrAlreadyExists, false, 0, "old contents"},
    {Disposition::kCreateAlways, false, plat::kErrNone, true, 0, "new"},
    {Disposition::kCreateAlways, true, plat::kErrAlreadyExists, true, 0, "new"},
    {Disposition::kOpenExisting, false, plat::kErrNotFound, false, 0, ""},
    {Disposition::kOpenExisting, true, plat::kErrNone, true, 12, "new contents"},
    {Disposition::kOpenAlways, false, plat::kErrNone, true, 0, "new"},
    {Disposition::kOpenAlways, true, plat::kErrAlreadyExists, true, 12, "new contents"},
};

TEST_F(Files, DispositionsCreateTruncateOrKeep) {
  for (const DispositionCase& c : kDispositionCases) {
    // The trace tags each failure with the disposition number and the starting state, because all
    // rows share one test.
    SCOPED_TRACE(::testing::Message() << "disposition " << static_cast<int>(c.disposition)
                                      << (c.exists ? ", file exists" : ", no file"));
    // This removes whatever the previous row left behind (unlink just fails when there is
    // nothing), so each row starts from the state given by c.exists.
    unlink(root_.Host(kLogHost).c_str());
    if (c.exists) WriteHostFile(root_.Host(kLogHost), "old contents");
    {
      UniqueHandle h = Open(plat::kShareNone, c.disposition);
      EXPECT_EQ(plat::LastError(), c.error);
      ASSERT_EQ(h.valid(), c.opens);
      if (c.opens) {
        // The 99 is a sentinel: a FileSize call that returns true without storing a size shows up
        // as a mismatch.
        uint64_t size = 99;
        EXPECT_TRUE(plat::FileSize(h.get(), &size));
        EXPECT_EQ(size, c.size_at_open);
        WriteAll(h.get(), "new");
      }
    }
    // An empty "after" means that no file is expected; only the kOpenExisting row without a file
    // has one.
    EXPECT_EQ(HostFileExists(root_.Host(kLogHost)), !c.after.empty());
    if (!c.after.empty()) {
      EXPECT_EQ(ReadHostFile(root_.Host(kLogHost)), c.after);
    }
  }
}

struct SharingCase {
  uint32_t first;
  uint32_t second;
  bool second_opens;
};

// Across these rows, kShareNone on either side refuses the second open, while any pair with share
// flags on both sides lets it through.
const SharingCase kSharingCases[] = {
    {plat::kShareNone, plat::kShareNone, false},
    {plat::kShareNone, plat::kShareRead | plat::kShareWrite, false},
    {plat::kShareRead, plat::kShareNone, false},
    {plat::kShareRead, plat::kShareRead, true},
    {plat::kShareRead | plat::kShareWrite, plat::kShareWrite, true},
};

TEST_F(Files, NoSharingOpenExcludesOtherOpensInTheProcess) {
  WriteHostFile(root_.Host(kLogHost), "old contents");
  for (const SharingCase& c : kSharingCases) {
    SCOPED_TRACE(::testing::Message() << "share " << c.first << " then " << c.second);
    // Both handles are destroyed at the end of each iteration, so no row's opens are still active
    // in the next row.
    UniqueHandle first = Open(c.first, Disposition::kOpenExisting);
    ASSERT_TRUE(first.valid());
    UniqueHandle second = Open(c.second, Disposition::kOpenExisting);
    EXPECT_EQ(second.valid(), c.second_opens);
    // After a refusal, a kCreateAlways with the same flags must also be refused and must leave the
    // 12-byte contents untouched.
    if (!c.second_opens) {
      EXPECT_EQ(plat::LastError(), plat::kErrSharingViolation);
      // A refused create-always truncates nothing.
      EXPECT_FALSE(Open(c.second, Disposition::kCreateAlways).valid());
      EXPECT_EQ(plat::LastError(), plat::kErrSharingViolation);
      EXPECT_EQ(ReadHostFile(root_.Host(kLogHost)), "old contents");
    }
  }
  // Everything closed: a no-sharing open works again.
  EXPECT_TRUE(Open(plat::kShareNone, Disposition::kOpenExisting).valid());
}

TEST_F(Files, NoSharingOpenExcludesAnotherProcess) {
  WriteHostFile(root_.Host(kLogHost), "old contents");
  // Two pipes form a handshake: the child reports whether it got the file, and the parent sends
  // one byte when it has finished its attempts. This keeps the child's handle open for exactly
  // that window.
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child holds the file until the parent has tried.
    plat::Handle h = plat::OpenFile(kLog, kReadWrite, plat::kShareNone, Disposition::kOpenExisting);
    // A failed expectation inside the forked child would not appear in the parent's results, so
    // the outcome of the open travels back as one byte, 'y' or 'n'.
    char c = h != plat::kInvalidHandle ? 'y' : 'n';
    // Exit code 2 marks a pipe failure in the child. _exit skips the test framework's teardown in
    // the copied process, and the handle is never closed explicitly, so the exit is what releases
    // it.
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(2);
    _exit(0);
  }
  char held = 0;
  // This blocks until the child has made its exclusive open.
  ASSERT_EQ(read(to_parent[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  EXPECT_FALSE(Open(plat::kShareRead, Disposition::kOpenExisting).valid());
  EXPECT_EQ(plat::LastError(), plat::kErrSharingViolation);
  EXPECT_FALSE(Open(plat::kShareNone, Disposition::kCreateAlways).valid());
  EXPECT_EQ(plat::LastError(), plat::kErrSharingViolation);
  EXPECT_EQ(ReadHostFile(root_.Host(kLogHost)), "old contents");
  // While another process holds the file without sharing, deleting it is refused with a sharing
  // violation as well.
  EXPECT_FALSE(plat::DeleteFileAt(kLog));
  EXPECT_EQ(plat::LastError(), plat::kErrSharingViolation);

  // Any byte releases the child; its value is never read.
  char go = 'x';
  ASSERT_EQ(write(to_child[1], &go, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An exit status of 0 means both pipe transfers inside the child succeeded.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
  // Once the child has exited, an exclusive open works again, which shows that the hold lasted
  // only as long as the child.
  EXPECT_TRUE(Open(plat::kShareNone, Disposition::kOpenExisting).valid());
}

TEST_F(Files, ReadWriteSeekAndSize) {
  UniqueHandle h = Open(plat::kShareNone, Disposition::kCreateAlways);
  ASSERT_TRUE(h.valid());
  WriteAll(h.get(), "0123456789");
  uint64_t pos = 0;
  // With 10 bytes written, seeking -4 from the end gives position 6. A 16-byte read then returns
  // only the 4 remaining bytes, "6789".
  ASSERT_TRUE(plat::Seek(h.get(), -4, plat::SeekFrom::kEnd, &pos));
  EXPECT_EQ(pos, 6u);
  char buf[16] = {};
  uint32_t done = 0;
  ASSERT_TRUE(plat::Read(h.get(), buf, sizeof buf, &done));
  EXPECT_EQ(std::string(buf, done), "6789");
  // At the end: success with nothing read.
  ASSERT_TRUE(plat::Read(h.get(), buf, sizeof buf, &done));
  EXPECT_EQ(done, 0u);
  // The position output is optional. Seeking to 2 from the start and then +1 from there gives 3.
  ASSERT_TRUE(plat::Seek(h.get(), 2, plat::SeekFrom::kBegin));
  ASSERT_TRUE(plat::Seek(h.get(), 1, plat::SeekFrom::kCurrent, &pos));
  EXPECT_EQ(pos, 3u);
  // A target before the start of the file fails with kErrInvalidParameter, and the file size stays
  // at 10.
  EXPECT_FALSE(plat::Seek(h.get(), -1, plat::SeekFrom::kBegin));
  EXPECT_EQ(plat::LastError(), plat::kErrInvalidParameter);
  uint64_t size = 0;
  ASSERT_TRUE(plat::FileSize(h.get(), &size));
  EXPECT_EQ(size, 10u);
}

// This prints uppercase hex without leading zeros or a "0x" prefix, matching the fault text
// checked below; for example, a handle of 0x48 gives "48". Sixteen characters are more than enough
// for the 8 digits of a 32-bit value.
std::string ToHex(plat::Handle h) {
  char text[16];
  std::snprintf(text, sizeof(text), "%X", static_cast<unsigned>(h));
  return text;
}

TEST_F(Files, AccessAndHandleErrors) {
  WriteHostFile(root_.Host(kLogHost), "abc");
  UniqueHandle reader(plat::OpenFile(kLog, plat::kAccessRead, plat::kShareRead, Disposition::kOpenExisting));
  ASSERT_TRUE(reader.valid());
  // done starts at 7, so the check that a refused write sets it to 0 is meaningful.
  uint32_t done = 7;
  EXPECT_FALSE(plat::Write(reader.get(), "x", 1, &done));
  EXPECT_EQ(plat::LastError(), plat::kErrAccessDenied);
  EXPECT_EQ(done, 0u);

  // release() takes the handle out of the wrapper, so the test can close it itself and then misuse
  // it without the wrapper closing it again.
  plat::Handle h = reader.release();
  // Handle values are checked for their shape: a multiple of 4 and at least 0x40.
  EXPECT_EQ(h % 4, 0u);
  EXPECT_GE(h, 0x40u);
  EXPECT_TRUE(plat::CloseHandle(h));
  EXPECT_FALSE(plat::CloseHandle(h));
  EXPECT_EQ(plat::LastError(), plat::kErrInvalidHandle);
  char c;
  EXPECT_FALSE(plat::Read(h, &c, 1, &done));
  EXPECT_EQ(plat::LastError(), plat::kErrInvalidHandle);
  std::string fault;
  // Both the second close and the read after the close are recorded as faults, and the text
  // returned is the read-after-close message for this handle value.
  EXPECT_EQ(plat::testing::TakeHandleFaults(&fault), 2u) << "closed twice, then read: both are the program's faults";
  EXPECT_EQ(fault, "handle 0x" + ToHex(h) + " read or written after its close");
  EXPECT_FALSE(plat::Seek(plat::kInvalidHandle, 0, plat::SeekFrom::kBegin));
  EXPECT_EQ(plat::LastError(), plat::kErrInvalidHandle);

  // Folders are not files, and a missing folder is not created on the way.
  EXPECT_FALSE(Open(plat::kShareNone, Disposition::kOpenExisting, L"\\My Documents").valid());
  // Opening a folder as a file fails with kErrAccessDenied.
  EXPECT_EQ(plat::LastError(), plat::kErrAccessDenied);
  // Even kOpenAlways does not create a missing parent folder; it fails with kErrNotFound.
  EXPECT_FALSE(Open(plat::kShareNone, Disposition::kOpenAlways, L"\\No Folder\\x.log").valid());
  EXPECT_EQ(plat::LastError(), plat::kErrNotFound);
}

TEST_F(Files, FoldersExistenceAndDeletion) {
  const wchar_t* deep = L"\\My Documents\\Pr\u00FCfung\\\u03A9mega";
  EXPECT_FALSE(plat::DirectoryExists(deep));
  EXPECT_EQ(plat::LastError(), plat::kErrNotFound);
  ASSERT_TRUE(plat::CreateDirectories(deep));
  // Case is ignored beyond ASCII as well (ü against Ü, Ω against ω), and CreateDirectories
  // succeeds on a folder that already exists.
  ASSERT_TRUE(plat::CreateDirectories(L"\\my documents\\PR\u00DCFUNG\\\u03C9MEGA"));  // the same folder
  EXPECT_TRUE(plat::DirectoryExists(deep));
  // The host folder keeps the spelling from the first creation, written here as UTF-8 bytes.
  EXPECT_TRUE(HostFileExists(root_.Host("My Documents/Pr\xC3\xBC" "fung/\xCE\xA9mega")));
  EXPECT_FALSE(plat::FileExists(deep));

  const wchar_t* file = L"\\My Documents\\Pr\u00FCfung\\\u03A9mega.bin";
  ASSERT_TRUE(Open(plat::kShareNone, Disposition::kCreateNew, file).valid());
  EXPECT_TRUE(plat::FileExists(L"\\MY DOCUMENTS\\PR\u00DCFUNG\\\u03C9MEGA.BIN"));
  // CreateDirectories on a path that is a file fails with kErrAlreadyExists.
  EXPECT_FALSE(plat::CreateDirectories(file));
  EXPECT_EQ(plat::LastError(), plat::kErrAlreadyExists);
  {
    // The handle shares reading only, and deletion is refused while it is open; the block closes
    // it before the delete that succeeds.
    UniqueHandle held = Open(plat::kShareRead, Disposition::kOpenExisting, file);
    EXPECT_FALSE(plat::DeleteFileAt(file));
    EXPECT_EQ(plat::LastError(), plat::kErrSharingViolation);
  }
  EXPECT_TRUE(plat::DeleteFileAt(file));
  EXPECT_FALSE(plat::FileExists(file));
  // Deleting a file that is already gone reports kErrNotFound, and deleting a folder reports
  // kErrAccessDenied.
  EXPECT_FALSE(plat::DeleteFileAt(file));
  EXPECT_EQ(plat::LastError(), plat::kErrNotFound);
  EXPECT_FALSE(plat::DeleteFileAt(deep));
  EXPECT_EQ(plat::LastError(), plat::kErrAccessDenied);
}

struct FindCase {
  const wchar_t* pattern;
  std::vector<std::wstring> names;  // empty: fails with kErrNotFound
};

// Patterns and names match ignoring case, and results come back in case-insensitive name order.
// "*" and "*.*" both list the folder Sub, which has no dot, but nothing inside it. A pattern or
// folder that matches nothing fails.
const FindCase kFindCases[] = {
    {L"\\My Documents\\*.bin", {L"a1.bin", L"ab.bin", L"Alpha.BIN", L"beta.bin"}},
    {L"\\my documents\\A?.BIN", {L"a1.bin", L"ab.bin"}},
    {L"\\My Documents\\*", {L"a1.bin", L"ab.bin", L"Alpha.BIN", L"beta.bin", L"gamma.raw", L"Sub"}},
    {L"\\My Documents\\*.*", {L"a1.bin", L"ab.bin", L"Alpha.BIN", L"beta.bin", L"gamma.raw", L"Sub"}},
    {L"\\My Documents\\*a*.r?w", {L"gamma.raw"}},
    {L"\\My Documents\\beta.bin", {L"beta.bin"}},
    {L"\\My Documents\\*.xyz", {}},
    {L"\\No Folder\\*", {}},
};

TEST_F(Files, FindFilesMatchesWildcardsIgnoringCase) {
  // Each of the five files holds 5 bytes, which the size check below expects.
  for (const char* name : {"a1.bin", "ab.bin", "Alpha.BIN", "beta.bin", "gamma.raw"}) {
    WriteHostFile(root_.Host(std::string("My Documents/") + name), "12345");
  }
  // Sub exists only because inner.bin is written into it; the listings never show inner.bin.
  WriteHostFile(root_.Host("My Documents/Sub/inner.bin"), "");
  for (const FindCase& c : kFindCases) {
    SCOPED_TRACE(plat::Narrow(c.pattern));
    // found starts with one stray entry, so the name comparison proves that FindFiles replaces the
    // list instead of appending to it, and that it empties the list on failure.
    std::vector<plat::FindEntry> found = {plat::FindEntry{}};
    bool ok = plat::FindFiles(c.pattern, &found);
    EXPECT_EQ(ok, !c.names.empty());
    if (!ok) {
      EXPECT_EQ(plat::LastError(), plat::kErrNotFound);
    }
    std::vector<std::wstring> names;
    for (const auto& e : found) {
      names.push_back(e.name);
      // Only Sub is a directory, and directories report a size of 0.
      EXPECT_EQ(e.is_directory, e.name == L"Sub");
      EXPECT_EQ(e.size, e.is_directory ? 0u : 5u);
    }
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
