// Lays out a simulated handheld's device root: the folders the program uses,
// an empty registry and the simulated outside libraries.
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "sim_handheld.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

// The registry file's name in the device root; like every name here, it goes through MatchNoCase,
// so an existing file with different letter case is the one used.
const char kRegistryFile[] = "registry.reg";
// Written only when the root has no registry file yet. It holds just the format header line and a
// blank line, with CRLF line ends.
const char kEmptyRegistry[] = "Windows Registry Editor Version 5.00\r\n\r\n";
const char* const kFolders[] = {"My Documents", "Windows"};
const char kLibrariesFolder[] = "Windows";

// Fills `error` only when the caller passed one, and returns false so that callers can write
// `return Fail(...)`.
bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

std::string Describe(const std::error_code& ec) { return ec.message(); }

// The entry of `folder` whose name matches `name` case-insensitively, as the
// handheld's file system (and the platform layer) sees names; `folder/name`
// when there is none.
fs::path MatchNoCase(const fs::path& folder, const std::string& name) {
  // When the folder already has, for example, "windows", this returns root/windows rather than
  // adding a second root/Windows beside it.
  std::string found;
  return plat::FindEntryIgnoringCase(folder.string(), name, &found) ? folder / found : folder / name;
}

bool IsLibrary(const fs::directory_entry& entry) {
  const std::string ext = entry.path().extension().string();
  std::error_code ec;
  // The extension is compared case-insensitively, so "A.DLL" counts. is_regular_file takes an
  // error code, so an entry that cannot be examined is skipped instead of throwing.
  return strcasecmp(ext.c_str(), ".dll") == 0 && entry.is_regular_file(ec);
}

}  // namespace

// Copies to `to`.new and then renames it over `to`, so `to` holds either its old bytes or the
// complete copy. On failure the .new file is removed and the error names both paths.
bool InstallFile(const std::string& from, const std::string& to, std::string* error) {
  fs::path temporary = to;
  temporary += ".new";
  std::error_code ec;
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temporary, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Fail(error, "cannot install " + from + " as " + to + ": " + Describe(ec));
  }
  return true;
}

// The steps run in this order: check and list the library folder, create the root and its folders,
// write the registry when it is missing, then install the libraries. The first failure stops the
// run, and earlier steps are not undone.
bool CreateDeviceRoot(const std::string& root, const std::string& library_dir, std::string* error) {
  if (root.empty()) return Fail(error, "no device root given");
  // The libraries first, so that a wrong library folder changes nothing.
  std::error_code ec;
  if (!fs::is_directory(library_dir, ec)) {
    return Fail(error, "no simulated libraries: " + library_dir + " is not a folder (build the sim_eventlog target)");
  }
  std::vector<fs::path> libraries;
  // The iterator reports errors through `ec`. The loop stops at the first error, and the check
  // below reports it.
  for (fs::directory_iterator it(library_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsLibrary(*it)) libraries.push_back(it->path());
  }
  if (ec) return Fail(error, "cannot list " + library_dir + ": " + Describe(ec));
  // A library folder with no *.dll files fails here, before the root is touched.
  if (libraries.empty()) return Fail(error, "no simulated libraries (*.dll) in " + library_dir);

  fs::create_directories(root, ec);
  // The second check also fails when the root exists but is not a folder. The message adds a
  // reason only when `ec` was set.
  if (ec || !fs::is_directory(root, ec)) {
    return Fail(error, "cannot create the device root " + root + (ec ? ": " + Describe(ec) : ": not a folder"));
  }
  for (const char* name : kFolders) {
    const fs::path folder = MatchNoCase(root, name);
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) {
      return Fail(error, "cannot create " + folder.string() + (ec ? ": " + Describe(ec) : ": not a folder"));
    }
  }

  const fs::path registry = MatchNoCase(root, kRegistryFile);
  // An existing registry is kept, so laying out an already-used root again does not wipe the
  // values written into it.
  if (!fs::exists(registry, ec)) {
    std::ofstream out(registry, std::ios::binary);
    out << kEmptyRegistry;
    // The stream is closed before its state is checked, so a failure while flushing also makes
    // `out` test false.
    out.close();
    if (!out) return Fail(error, "cannot write " + registry.string());
  }

  const fs::path windows = MatchNoCase(root, kLibrariesFolder);
  for (const fs::path& library : libraries) {
    // Each library keeps its file name and replaces an entry of any letter case. A failure leaves
    // the libraries installed before it in place.
    if (!InstallFile(library.string(), MatchNoCase(windows, library.filename().string()).string(), error)) return false;
  }
  return true;
}

bool LinkProgram(const std::string& root, const std::string& program, std::string* error) {
  std::error_code ec;
  // The path is made absolute because the link lives in the root's Windows folder, where a
  // relative target would resolve differently.
  const fs::path target = fs::absolute(program, ec);
  if (ec || !fs::is_regular_file(target, ec) || ::access(target.c_str(), X_OK) != 0) {
    return Fail(error, "no program to link: " + program + " is not an executable file");
  }
  const fs::path windows = MatchNoCase(root, kLibrariesFolder);
  // LinkProgram needs a root already laid out by CreateDeviceRoot.
  if (!fs::is_directory(windows, ec)) return Fail(error, "no " + windows.string() + " folder in the device root");
  // The new link goes in beside the entry and is renamed over it, so that the
  // entry is never missing.
  const fs::path entry = MatchNoCase(windows, kProgramEntry);
  fs::path temporary = entry;
  temporary += ".new";
  // Clears a .new left by an earlier failed run, since create_symlink will not replace an existing
  // entry. The error code from this call is overwritten by the next one.
  fs::remove(temporary, ec);
  fs::create_symlink(target, temporary, ec);
  if (!ec) fs::rename(temporary, entry, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Fail(error, "cannot link " + entry.string() + " to " + target.string() + ": " + Describe(ec));
  }
  return true;
}

}  // namespace sim
