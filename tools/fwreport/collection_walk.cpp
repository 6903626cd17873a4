// The walk over folders and archives; archives are read with libarchive.
#include "collection_walk.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace fwreport {
namespace fs = std::filesystem;
namespace {

constexpr const char* kArchiveEndings[] = {".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tar.xz"};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

bool EndsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

enum class Kind { kNone, kRecord, kTrace, kHistory };

Kind KindOf(const std::string& file_name) {
  const std::string name = Lower(file_name);
  if (name == Lower(kRecordName)) return Kind::kRecord;
  if (name == Lower(kTraceName)) return Kind::kTrace;
  if (name == Lower(kHistoryName)) return Kind::kHistory;
  return Kind::kNone;
}

FileKind FileKindOf(Kind kind) {
  return kind == Kind::kRecord ? FileKind::kRecord : kind == Kind::kTrace ? FileKind::kTrace : FileKind::kHistory;
}

// How much of a file of this kind is read (from its start; a history's from its end).
int64_t ReadLimit(Kind kind) {
  return kind == Kind::kRecord ? kRecordReadMax : kind == Kind::kTrace ? kTraceReadMax : kHistoryReadMax;
}

// "flwright-history.jsonl is oversized (17825792 bytes): only its last 1048576 bytes were read".
std::string Oversized(const std::string& name, Kind kind, int64_t size) {
  const std::string of = size > 0 ? " (" + std::to_string(size) + " bytes)" : "";
  const std::string part = kind == Kind::kHistory ? "last " : "first ";
  return name + " is oversized" + of + ": only its " + part + std::to_string(ReadLimit(kind)) +
         " bytes were read, the rest was skipped";
}

// Whether a file of this kind and size is larger than a handheld writes.
bool IsOversized(Kind kind, int64_t size) {
  return kind == Kind::kHistory ? size > kHistoryStreamMax : size > ReadLimit(kind);
}

// A history read from inside: its first line, cut, is dropped.
void DropCutFirstLine(std::string* bytes) {
  const size_t end = bytes->find('\n');
  bytes->erase(0, end == std::string::npos ? bytes->size() : end + 1);
}

// Reads what the report reads of a file: up to its limit; false when it cannot be read.
bool ReadFile(const fs::path& path, Kind kind, int64_t size, std::string* bytes, std::string* why) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *why = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  const int64_t limit = ReadLimit(kind);
  const bool from_end = kind == Kind::kHistory && size > limit;
  if (from_end && fseeko(file, static_cast<off_t>(size - limit), SEEK_SET) != 0) {
    *why = std::error_code(errno, std::generic_category()).message();
    std::fclose(file);
    return false;
  }
  bytes->clear();
  char buffer[65536];
  size_t got = 0;
  while (static_cast<int64_t>(bytes->size()) < limit &&
         (got = std::fread(buffer, 1, std::min<size_t>(sizeof(buffer), limit - bytes->size()), file)) > 0) {
    bytes->append(buffer, got);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) *why = "read error";
  if (from_end) DropCutFirstLine(bytes);
  return !failed;
}

// The terminal folder `dir` whose files of interest are `found`.
struct FoundFile {
  fs::path path;
  Kind kind;
  int64_t size;
  int64_t time;
  std::string stamp;  // where and when the file system wrote it: a rewrite changes it
};

// What one stat of a file tells the walk: its size, its modification time
// (seconds since 1970) and its stamp, "size:mtime:ctime:inode" in
// nanoseconds (a rewrite changes it); size -1, time 0 and no stamp when it
// cannot be seen.
struct Seen {
  int64_t size = -1;
  int64_t time = 0;
  std::string stamp;
};

Seen SeenOf(const struct stat& st) {
  Seen seen;
  seen.size = static_cast<int64_t>(st.st_size);
  seen.time = static_cast<int64_t>(st.st_mtim.tv_sec);
  // Written without passing through texts of its own: a report looks at
  // every file of the collection.
  seen.stamp.reserve(80);
  const auto number = [&](auto value, const char* after) {
    char digits[24];
    seen.stamp.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
    seen.stamp += after;
  };
  number(static_cast<long long>(st.st_size), ":");
  number(static_cast<long long>(st.st_mtim.tv_sec), ".");
  number(static_cast<long>(st.st_mtim.tv_nsec), ":");
  number(static_cast<long long>(st.st_ctim.tv_sec), ".");
  number(static_cast<long>(st.st_ctim.tv_nsec), ":");
  number(static_cast<unsigned long long>(st.st_ino), "");
  return seen;
}

Seen SeeFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? SeenOf(st) : Seen();
}

void VisitFolder(const std::string& unit, std::vector<FoundFile>& found, CollectionVisitor& visitor) {
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.kind < b.kind; });
  std::string signature;
  for (const FoundFile& f : found) signature += f.path.filename().string() + ":" + f.stamp + ";";
  if (visitor.Known(unit, signature)) return;
  visitor.BeginUnit(unit, signature);
  TerminalFacts facts;
  facts.source = unit;
  for (const FoundFile& f : found) {
    std::string bytes, why;
    const std::string name = f.path.filename().string();
    if (!ReadFile(f.path, f.kind, f.size, &bytes, &why)) {
      visitor.Problem(unit, name + " cannot be read: " + why);
      continue;
    }
    if (IsOversized(f.kind, f.size)) facts.problems.push_back(Oversized(name, f.kind, f.size));
    AddFile(&facts, FileKindOf(f.kind), bytes, f.time);
  }
  visitor.Terminal(unit, facts);
}

// Reads an archive's entry up to its limit (a history: its last bytes, read
// through); the rest is skipped. False with *problem when the archive fails.
bool ReadEntry(struct archive* reader, Kind kind, std::string* bytes, int64_t* size, std::string* problem) {
  const int64_t limit = ReadLimit(kind);
  const int64_t stop = kind == Kind::kHistory ? kHistoryStreamMax : limit;
  char buffer[65536];
  la_ssize_t got = 0;
  *size = 0;
  while (*size < stop && (got = archive_read_data(reader, buffer, sizeof(buffer))) > 0) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(got, stop - *size));
    bytes->append(buffer, take);
    *size += got;
    // A history keeps only its end.
    if (static_cast<int64_t>(bytes->size()) > 2 * limit) bytes->erase(0, bytes->size() - limit);
  }
  if (got > 0) {
    // The rest of a file too large for the handheld to have written is left unread.
    *size += 1;  // at least one byte more than was read
    if (archive_read_data_skip(reader) != ARCHIVE_OK) got = -1;
  }
  if (got < 0) {
    *problem = archive_error_string(reader) != nullptr ? archive_error_string(reader) : "unreadable";
    return false;
  }
  if (static_cast<int64_t>(bytes->size()) > limit) {
    if (kind != Kind::kHistory) {
      bytes->resize(static_cast<size_t>(limit));
    } else {
      bytes->erase(0, bytes->size() - limit);
      DropCutFirstLine(bytes);
    }
  }
  return true;
}

void ReadArchive(struct archive* reader, const std::string& unit, int64_t fallback_time, CollectionVisitor& visitor) {
  std::map<std::string, TerminalFacts> terminals;  // by folder inside the archive
  std::string problem;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(reader, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      problem = archive_error_string(reader) != nullptr ? archive_error_string(reader) : "unreadable";
      break;
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const size_t slash = name.find_last_of('/');
    const Kind kind = KindOf(slash == std::string::npos ? name : name.substr(slash + 1));
    if (kind == Kind::kNone) continue;
    std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    if (folder == "./") folder.clear();
    std::string bytes, why;
    int64_t size = 0;
    if (!ReadEntry(reader, kind, &bytes, &size, &why)) {
      problem = name + ": " + why;
      break;
    }
    TerminalFacts& facts = terminals[folder];
    facts.source = folder.empty() ? unit : unit + ":" + folder;
    const int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (IsOversized(kind, std::max(size, declared))) {
      facts.problems.push_back(Oversized(name, kind, std::max(size, declared)));
    }
    const int64_t time = archive_entry_mtime_is_set(entry) ? archive_entry_mtime(entry) : fallback_time;
    AddFile(&facts, FileKindOf(kind), bytes, time);
  }
  for (auto& [folder, facts] : terminals) visitor.Terminal(unit, facts);
  if (!problem.empty()) {
    visitor.Problem(unit, "damaged archive: " + problem);
  } else if (terminals.empty()) {
    visitor.Problem(unit, "no results record, trace log or history in the archive");
  }
}

// A reader of every format and filter the walk takes; with tar_only, of tar
// alone (a name that says tar: the zip reader's bid looks at the file's end).
struct archive* NewReader(bool tar_only = false) {
  struct archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_filter_bzip2(reader);
  archive_read_support_filter_xz(reader);
  if (!tar_only) archive_read_support_format_zip(reader);
  archive_read_support_format_tar(reader);
  archive_read_support_format_gnutar(reader);
  return reader;
}

// Whether a name says the archive is a tar, compressed or not.
bool IsTarName(const std::string& name) {
  const std::string lower = Lower(name);
  return !EndsWith(lower, ".zip");
}

void VisitArchive(const fs::path& path, CollectionVisitor& visitor) {
  const std::string unit = path.string();
  Seen seen = SeeFile(path);
  const int64_t time = seen.time;
  const std::string signature = std::move(seen.stamp);
  if (visitor.Known(unit, signature)) return;
  visitor.BeginUnit(unit, signature);
  // A name that says tar is opened as one first; what it holds decides in
  // the end (a zip so named is read as a zip).
  struct archive* reader = NewReader(IsTarName(path.filename().string()));
  bool opened = archive_read_open_filename(reader, unit.c_str(), 65536) == ARCHIVE_OK;
  if (!opened) {
    archive_read_free(reader);
    reader = NewReader();
    opened = archive_read_open_filename(reader, unit.c_str(), 65536) == ARCHIVE_OK;
  }
  if (!opened) {
    const char* why = archive_error_string(reader);
    visitor.Problem(unit, std::string("damaged archive: ") + (why != nullptr ? why : "cannot be opened"));
  } else {
    ReadArchive(reader, unit, time, visitor);
  }
  archive_read_free(reader);
}

// Runs tasks on `threads` threads (this one included), each taking the next.
void RunShared(const std::vector<std::function<void()>>& tasks, int threads) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < tasks.size();) tasks[i]();
  };
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads && static_cast<size_t>(t) < tasks.size(); ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
}

// What a folder holds that the walk looks at.
struct Listing {
  std::vector<FoundFile> found;
  std::vector<fs::path> folders, archives;
};

// The type of a folder's entry (DT_DIR, DT_REG, other), following a link
// to a file but not to a folder (links could make the walk endless).
unsigned char EntryType(int dir, const struct dirent& d) {
  if (d.d_type != DT_UNKNOWN && d.d_type != DT_LNK) return d.d_type;
  struct stat st {};
  if (fstatat(dir, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  const bool link = S_ISLNK(st.st_mode);
  if (link && fstatat(dir, d.d_name, &st, 0) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return link ? DT_UNKNOWN : DT_DIR;
  return S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
}

// Lists a folder, a file of interest seen by one stat relative to the
// folder (as find does). False with *why when the folder cannot be read;
// true with *why when it could not be read to its end.
bool ListFolder(const fs::path& folder, Listing* listing, std::string* why) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *why = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  const int fd = dirfd(dir);
  for (;;) {
    errno = 0;
    const struct dirent* d = readdir(dir);
    if (d == nullptr) {
      if (errno != 0) *why = std::error_code(errno, std::generic_category()).message();
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    const unsigned char type = EntryType(fd, *d);
    if (type == DT_DIR) listing->folders.push_back(folder / name);
    if (type != DT_REG) continue;
    const Kind kind = KindOf(std::string(name));
    struct stat st {};
    if (kind != Kind::kNone) {
      // One stat gives the size, the time and the stamp.
      Seen seen = fstatat(fd, d->d_name, &st, 0) == 0 ? SeenOf(st) : Seen();
      listing->found.push_back({folder / name, kind, seen.size, seen.time, std::move(seen.stamp)});
    } else if (IsArchiveName(std::string(name))) {
      listing->archives.push_back(folder / name);
    }
  }
  closedir(dir);
  return true;
}

void WalkFolder(const fs::path& folder, CollectionVisitor& visitor, int depth, int threads) {
  Listing listing;
  std::string why;
  if (!ListFolder(folder, &listing, &why)) {
    visitor.BeginUnit(folder.string(), "");
    visitor.Problem(folder.string(), "folder cannot be read: " + why);
    return;
  }
  if (!why.empty()) {
    visitor.BeginUnit(folder.string(), "");
    visitor.Problem(folder.string(), "folder cannot be read to its end: " + why);
  }
  std::vector<FoundFile>& found = listing.found;
  const std::vector<fs::path>& folders = listing.folders;
  const std::vector<fs::path>& archives = listing.archives;
  if (!found.empty()) {
    VisitFolder(folder.string(), found, visitor);
  } else if (folders.empty() && archives.empty() && depth > 0) {
    const std::string unit = folder.string();
    if (!visitor.Known(unit, "empty")) {
      visitor.BeginUnit(unit, "empty");
      visitor.Problem(unit, "no results record, trace log or history in the folder");
    }
  }
  // The archives and folders of the top folder are shared among the threads.
  std::vector<std::function<void()>> tasks;
  for (const fs::path& archive : archives) tasks.emplace_back([&] { VisitArchive(archive, visitor); });
  if (depth < 64) {
    for (const fs::path& sub : folders) {
      tasks.emplace_back([&] { WalkFolder(sub, visitor, depth + 1, 1); });
    }
  }
  RunShared(tasks, depth == 0 ? threads : 1);
}

}  // namespace

bool IsArchiveName(const std::string& name) {
  const std::string lower = Lower(name);
  for (const char* ending : kArchiveEndings) {
    if (EndsWith(lower, ending)) return true;
  }
  return false;
}

bool WalkCollection(const std::string& path, CollectionVisitor& visitor, std::string* error, int threads) {
  std::error_code ec;
  const fs::directory_entry entry(path, ec);
  if (!ec && entry.is_directory(ec)) {
    WalkFolder(entry.path(), visitor, 0, std::max(1, threads));
    return true;
  }
  if (!ec && entry.is_regular_file(ec) && IsArchiveName(entry.path().filename().string())) {
    VisitArchive(entry.path(), visitor);
    return true;
  }
  if (!entry.exists(ec)) {
    *error = path + " does not exist";
  } else {
    *error = path + " is neither a folder nor an archive (.zip, .tar, .tar.gz, .tgz, .tar.bz2, .tar.xz)";
  }
  return false;
}

void ReadArchiveBytes(const std::string& name, const void* bytes, size_t size, int64_t fallback_time,
                      CollectionVisitor& visitor) {
  visitor.BeginUnit(name, "");
  struct archive* reader = NewReader();
  if (archive_read_open_memory(reader, bytes, size) != ARCHIVE_OK) {
    const char* why = archive_error_string(reader);
    visitor.Problem(name, std::string("damaged archive: ") + (why != nullptr ? why : "cannot be opened"));
  } else {
    ReadArchive(reader, name, fallback_time, visitor);
  }
  archive_read_free(reader);
}

}  // namespace fwreport
