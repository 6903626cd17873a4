// fwreport's run: the database opened, the collection walked into it, the
// outputs written.
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "collection_walk.h"
#include "fwreport_program.h"

namespace fwreport {
namespace {

// Reads the collection into the store: false when some PATH could not be
// read whole (each said in a line).
bool Walk(ReportStore& store, const std::vector<std::string>& paths) {
  // Reading files and parsing them is shared among the machine's cores;
  // the database takes what they find one at a time.
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  SharedStore shared(store);
  bool whole = true;
  std::string error;
  for (const std::string& path : paths) {
    if (!WalkCollection(path, shared, &error, threads)) {
      std::fprintf(stderr, "fwreport: %s\n", error.c_str());
      whole = false;
    }
  }
  shared.Drain();
  return whole;
}

using Page = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The page is opened first: a page that cannot be written stops the report
// before anything is read. False, said in a line, when it cannot be opened.
bool OpenPage(const std::string& path, Page* page) {
  if (path.empty()) return true;
  page->reset(std::fopen(path.c_str(), "w"));
  if (*page != nullptr) return true;
  std::fprintf(stderr, "fwreport: the page %s cannot be written: %s\n", path.c_str(),
               std::error_code(errno, std::generic_category()).message().c_str());
  return false;
}

}  // namespace

int RunReport(ReportCommand& command, Inventory inventory) {
  // A report opens tens of thousands of archives, each taking about 100 KiB
  // for its decompression and giving it back: the C library's allocator
  // keeps what is given back rather than return it to the system and have
  // it faulted in again for the next archive.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  std::string error;
  std::string& db = command.db;
  const bool default_db = db.empty();
  if (default_db) db = DefaultStorePath(command.paths);
  Page page(nullptr, &std::fclose);
  if (!OpenPage(command.html, &page)) return 1;

  ReportStore store;
  if (!store.Open(db, &error)) {
    std::fprintf(stderr, "fwreport: %s%s\n", error.c_str(), default_db ? " (give another with --db FILE)" : "");
    return 1;
  }
  const bool unreadable = !Walk(store, command.paths);
  if (!store.Finish(command.paths, &error)) {
    std::fprintf(stderr, "fwreport: the database %s cannot be written: %s\n", db.c_str(), error.c_str());
    return 1;
  }

  Fleet fleet(command.fleet, std::move(inventory));
  Counted counted{&fleet, {}, 0, {}, false};
  if (const int status = WriteOutputs(command, store, &counted, page.get()); status >= 0) return status;
  if (page != nullptr && std::fclose(page.release()) != 0) {
    std::fprintf(stderr, "fwreport: the page %s cannot be written\n", command.html.c_str());
    return 1;
  }
  std::fprintf(stderr, "fwreport: %lld terminals; %lld folders and archives read anew (database %s)\n",
               static_cast<long long>(counted.totals.terminals), static_cast<long long>(store.units_read()),
               db.c_str());
  return ExitStatus(command, counted.totals, fleet, unreadable || counted.problems > 0);
}

}  // namespace fwreport
