// The walk over folders and archives; archives are read with libarchive.
#include "collection_walk.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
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

// Puts a file's bytes into its place among the terminal's files.
void Place(TerminalFiles* files, Kind kind, std::string bytes, int64_t time) {
  files->time = std::max(files->time, time);
  switch (kind) {
    case Kind::kRecord: files->has_record = true, files->record = std::move(bytes); break;
    case Kind::kTrace: files->has_trace = true, files->trace = std::move(bytes); break;
    case Kind::kHistory: files->has_history = true, files->history = std::move(bytes); break;
    case Kind::kNone: break;
  }
}

int64_t FileTime(const fs::directory_entry& entry, std::error_code& ec) {
  const auto written = entry.last_write_time(ec);
  if (ec) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::file_clock::to_sys(written).time_since_epoch())
      .count();
}

// Reads up to kFileReadMax bytes of a file; false when it cannot be read.
bool ReadFile(const fs::path& path, std::string* bytes, std::string* why) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *why = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  bytes->clear();
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    bytes->append(buffer, got);
    if (static_cast<int64_t>(bytes->size()) >= kFileReadMax) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) *why = "read error";
  return !failed;
}

// The history grows at its end: past kFileReadMax its last kFileReadMax
// bytes are read, from their first whole line on, so that the newest records
// are the ones kept (the rotation size equals the read limit, so a history
// can pass it by a record).
bool ReadFileEnd(const fs::path& path, int64_t size, std::string* bytes, std::string* why) {
  if (size <= kFileReadMax) return ReadFile(path, bytes, why);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr || std::fseek(file, static_cast<long>(size - kFileReadMax), SEEK_SET) != 0) {
    *why = std::error_code(errno, std::generic_category()).message();
    if (file != nullptr) std::fclose(file);
    return false;
  }
  bytes->clear();
  char buffer[65536];
  size_t got = 0;
  while (static_cast<int64_t>(bytes->size()) < kFileReadMax && (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    bytes->append(buffer, got);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) *why = "read error";
  const size_t first = bytes->find('\n');
  bytes->erase(0, first == std::string::npos ? bytes->size() : first + 1);
  return !failed;
}

// The terminal folder `dir` whose files of interest are `found`.
struct FoundFile {
  fs::path path;
  Kind kind;
  int64_t size;
  int64_t time;
};

void VisitFolder(const std::string& unit, std::vector<FoundFile>& found, CollectionVisitor& visitor) {
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.kind < b.kind; });
  std::string signature;
  for (const FoundFile& f : found) {
    signature += f.path.filename().string() + ":" + std::to_string(f.size) + ":" + std::to_string(f.time) + ";";
  }
  if (visitor.Known(unit, signature)) return;
  visitor.BeginUnit(unit, signature);
  TerminalFiles files;
  files.source = unit;
  for (const FoundFile& f : found) {
    std::string bytes, why;
    const bool history = f.kind == Kind::kHistory;
    if (!(history ? ReadFileEnd(f.path, f.size, &bytes, &why) : ReadFile(f.path, &bytes, &why))) {
      visitor.Problem(unit, f.path.filename().string() + " cannot be read: " + why);
      continue;
    }
    if (f.size > kFileReadMax) {
      visitor.Problem(unit, f.path.filename().string() + " is too large: only its " +
                                (history ? "newest lines were" : "start was") + " read");
    }
    Place(&files, f.kind, std::move(bytes), f.time);
  }
  visitor.Terminal(unit, files);
}

void ReadArchive(struct archive* reader, const std::string& unit, int64_t fallback_time, CollectionVisitor& visitor) {
  std::map<std::string, TerminalFiles> terminals;  // by folder inside the archive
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
    std::string bytes;
    char buffer[65536];
    la_ssize_t got = 0;
    while (static_cast<int64_t>(bytes.size()) < kFileReadMax &&
           (got = archive_read_data(reader, buffer, sizeof(buffer))) > 0) {
      bytes.append(buffer, static_cast<size_t>(got));
    }
    // The rest of a file too large for the handheld to have written is left unread.
    if (got > 0 && archive_read_data_skip(reader) != ARCHIVE_OK) got = -1;
    if (got < 0) {
      problem = name + ": " + (archive_error_string(reader) != nullptr ? archive_error_string(reader) : "unreadable");
      break;
    }
    TerminalFiles& files = terminals[folder];
    files.source = folder.empty() ? unit : unit + ":" + folder;
    const int64_t time = archive_entry_mtime_is_set(entry) ? archive_entry_mtime(entry) : fallback_time;
    Place(&files, kind, std::move(bytes), time);
  }
  for (auto& [folder, files] : terminals) visitor.Terminal(unit, files);
  if (!problem.empty()) {
    visitor.Problem(unit, "damaged archive: " + problem);
  } else if (terminals.empty()) {
    visitor.Problem(unit, "no results record, trace log or history in the archive");
  }
}

struct archive* NewReader() {
  struct archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_filter_bzip2(reader);
  archive_read_support_filter_xz(reader);
  archive_read_support_format_zip(reader);
  archive_read_support_format_tar(reader);
  archive_read_support_format_gnutar(reader);
  return reader;
}

void VisitArchive(const fs::directory_entry& entry, CollectionVisitor& visitor) {
  std::error_code ec;
  const std::string unit = entry.path().string();
  const int64_t size = static_cast<int64_t>(entry.file_size(ec));
  const int64_t time = FileTime(entry, ec);
  const std::string signature = std::to_string(size) + ":" + std::to_string(time);
  if (visitor.Known(unit, signature)) return;
  visitor.BeginUnit(unit, signature);
  struct archive* reader = NewReader();
  if (archive_read_open_filename(reader, unit.c_str(), 65536) != ARCHIVE_OK) {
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

void WalkFolder(const fs::path& folder, CollectionVisitor& visitor, int depth, int threads) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    visitor.BeginUnit(folder.string(), "");
    visitor.Problem(folder.string(), "folder cannot be read: " + ec.message());
    return;
  }
  std::vector<FoundFile> found;
  std::vector<fs::directory_entry> folders, archives;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      visitor.BeginUnit(folder.string(), "");
      visitor.Problem(folder.string(), "folder cannot be read to its end: " + ec.message());
      break;
    }
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    // A link to a folder is not followed: links could make the walk endless.
    if (entry.is_symlink(entry_ec) && entry.is_directory(entry_ec)) continue;
    if (entry.is_directory(entry_ec)) {
      folders.push_back(entry);
      continue;
    }
    if (!entry.is_regular_file(entry_ec)) continue;
    const std::string name = entry.path().filename().string();
    const Kind kind = KindOf(name);
    if (kind != Kind::kNone) {
      const int64_t size = static_cast<int64_t>(entry.file_size(entry_ec));
      found.push_back({entry.path(), kind, size, FileTime(entry, entry_ec)});
    } else if (IsArchiveName(name)) {
      archives.push_back(entry);
    }
  }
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
  for (const fs::directory_entry& archive : archives) tasks.emplace_back([&] { VisitArchive(archive, visitor); });
  if (depth < 64) {
    for (const fs::directory_entry& sub : folders) {
      tasks.emplace_back([&] { WalkFolder(sub.path(), visitor, depth + 1, 1); });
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
    VisitArchive(entry, visitor);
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
