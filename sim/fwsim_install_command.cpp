// fwsim install and fwsim uninstall: a stand-in for the platform's package
// installer. It puts a firmware package into the device root and calls the
// package's setup library at the four points where the installer does.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "fwsim_commands.h"
#include "platform.h"
#include "setup.h"
#include "simulator.h"

namespace fs = std::filesystem;

namespace {

// 64 is the usage status. With it the parser guarantees nothing in the device root was changed.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;

// Where the utility finds its firmware files: one key per engine, one value
// per file.
constexpr const wchar_t kFirmwareKeyPrefix[] = L"Software\\Norlith\\ADCDevices\\";

// Links a command-line option to the registry value name that records the file's device path.
struct FileOption {
  const char* option;
  const wchar_t* value_name;
};

// files[] in InstallOptions is indexed in the same order as this table, so entries must not be
// reordered independently.
const FileOption kFileOptions[] = {
    {"--image", L"FirmwareImage"},
    {"--driver", L"FlashDriver"},
    {"--psoc-image", L"PsocImage"},
    {"--psoc-driver", L"PsocDriver"},
};

// What an installation put in place, for the removal: lines "folder\t<path>",
// "file\t<path>" and "value\t<key>\t<name>" (device paths, UTF-8).
constexpr const wchar_t kRecordPath[] = L"\\Windows\\FlashwrightPackage.txt";

// FWSIM_SETUP_LIBRARY is a string literal joined into the text at compile time.
const char kInstallUsage[] =
    "usage: fwsim install FOLDER [--engine NAME] [--image FILE] [--driver FILE]\n"
    "                            [--psoc-image FILE] [--psoc-driver FILE]\n"
    "                            [--setup-library FILE]\n"
    "\n"
    "Installs a firmware package into the simulated handheld, as the handheld's\n"
    "package installer does: copies the setup library into the device root as\n"
    "\\Windows\\FlashwrightSetup.dll, loads it and calls Install_Init; creates the\n"
    "installation folder FOLDER (a device path such as '\\Program Files\\Upgrade'),\n"
    "copies the firmware files into it and writes their registry values under\n"
    "HKEY_LOCAL_MACHINE\\Software\\Norlith\\ADCDevices\\NAME; then calls Install_Exit,\n"
    "which starts \\Windows\\Flashwright.exe (see fwsim root --program) with no\n"
    "command line and leaves FOLDER\\fwsetup.log. The program is not waited for.\n"
    "\"fwsim uninstall\" removes the package again.\n"
    "\n"
    "  --engine NAME         the engine the files are for (QA71, ...); needed with files\n"
    "  --image FILE          the firmware image        (value \"FirmwareImage\")\n"
    "  --driver FILE         the flash driver          (value \"FlashDriver\")\n"
    "  --psoc-image FILE     the co-processor image    (value \"PsocImage\")\n"
    "  --psoc-driver FILE    the co-processor driver   (value \"PsocDriver\")\n"
    "  --setup-library FILE  the setup library to install\n"
    "                        (default: " FWSIM_SETUP_LIBRARY ")\n"
    "  --help                this text\n"
    "\n"
    "Exit status: 0 installed; 1 a failure (a file that cannot be read or copied,\n"
    "a registry value that cannot be written, a setup library that does not load\n"
    "or stops the installation); 64 a bad command line (nothing was changed).\n";

const char kUninstallUsage[] =
    "usage: fwsim uninstall\n"
    "\n"
    "Removes the package that fwsim install put into the simulated handheld, as\n"
    "the handheld's package installer does: loads \\Windows\\FlashwrightSetup.dll\n"
    "and calls Uninstall_Init with the installation folder, deletes the files and\n"
    "registry values the installation made, calls Uninstall_Exit (which deletes\n"
    "\\fwsetup.log at the root), and deletes the setup library. Files the package\n"
    "did not bring (the setup log in the installation folder) stay.\n"
    "\n"
    "  --help   this text\n"
    "\n"
    "Exit status: 0 removed; 1 nothing installed, or a failure; 64 a bad command\n"
    "line.\n";

// Prints the message with a pointer to --help and returns 64, so callers can write "return
// UsageError(...)".
int UsageError(const char* command, const std::string& what) {
  fprintf(stderr, "fwsim %s: %s (see fwsim %s --help)\n", command, what.c_str(), command);
  return kExitUsage;
}

// Prints the message and returns 1, for use in "return Failed(...)".
int Failed(const char* command, const std::string& what) {
  fprintf(stderr, "fwsim %s: %s\n", command, what.c_str());
  return kExitFailed;
}

std::string Shown(const std::wstring& device_path) { return plat::Narrow(device_path); }

std::string DescribeLastError() { return "error " + std::to_string(plat::LastError()); }

// The loaded setup library and its four exports; released on destruction.
struct SetupLibrary {
  // Null until Load succeeds. Uninstall releases the module early and clears this field, so the
  // destructor does not release it a second time.
  plat::ModuleHandle module = nullptr;
  fwsetup::InstallInitFn install_init = nullptr;
  fwsetup::InstallExitFn install_exit = nullptr;
  fwsetup::UninstallInitFn uninstall_init = nullptr;
  fwsetup::UninstallExitFn uninstall_exit = nullptr;

  SetupLibrary() = default;
  // Copying is deleted so that two objects can never release the same module.
  SetupLibrary(const SetupLibrary&) = delete;
  SetupLibrary& operator=(const SetupLibrary&) = delete;
  ~SetupLibrary() {
    if (module != nullptr) plat::ReleaseModule(module);
  }

  // Loads the library from the device root's "\Windows" and resolves every
  // export: a package's setup library is taken whole or not at all.
  bool Load(std::string* error) {
    // If an export is then missing, module stays loaded and the destructor releases it. Any
    // function pointers resolved before the missing one keep their values.
    module = plat::LoadModule(fwsetup::kLibraryName);
    if (module == nullptr) {
      *error = "cannot load \\Windows\\" + Shown(fwsetup::kLibraryName) + " (" + DescribeLastError() + ")";
      return false;
    }
    // The && chain stops at the first missing export, and *error names that export.
    return Resolve(fwsetup::kInstallInitExport, &install_init, error) &&
           Resolve(fwsetup::kInstallExitExport, &install_exit, error) &&
           Resolve(fwsetup::kUninstallInitExport, &uninstall_init, error) &&
           Resolve(fwsetup::kUninstallExitExport, &uninstall_exit, error);
  }

 private:
  template <class Fn>
  bool Resolve(const char* name, Fn* fn, std::string* error) {
    void* address = plat::FindExport(module, name);
    if (address == nullptr) {
      *error = std::string("the setup library has no export ") + name;
      return false;
    }
    *fn = reinterpret_cast<Fn>(address);
    return true;
  }
};

// Copies a host file to a device path, never leaving it half copied.
bool CopyIn(const std::string& from, const std::wstring& to, std::string* error) {
  return sim::InstallFile(from, plat::HostPath(to.c_str()), error);
}

// The size is in bytes and includes the terminating null, so 20 characters give (20 + 1) *
// sizeof(wchar_t). UniqueHandle closes the key on both returns after a successful open.
bool SetStringValue(const std::wstring& key_path, const wchar_t* name, const std::wstring& data) {
  plat::Handle key = plat::kNoHandle;
  if (!plat::RegistryOpenKey(plat::RootKey::kLocalMachine, key_path.c_str(), true, &key)) return false;
  plat::UniqueHandle owned(key);
  return plat::RegistrySetValue(key, name, plat::kRegString, data.c_str(),
                                static_cast<uint32_t>((data.size() + 1) * sizeof(wchar_t)));
}

// Returns false when the key cannot be opened. The uninstaller then reads LastError and treats
// kErrNotFound as already removed.
bool DeleteValue(const std::wstring& key_path, const std::wstring& name) {
  plat::Handle key = plat::kNoHandle;
  if (!plat::RegistryOpenKey(plat::RootKey::kLocalMachine, key_path.c_str(), false, &key)) return false;
  plat::UniqueHandle owned(key);
  return plat::RegistryDeleteValue(key, name.c_str());
}

struct Record {
  std::wstring folder;
  std::vector<std::wstring> files;
  std::vector<std::pair<std::wstring, std::wstring>> values;  // key, name
};

// Returns false only when the record cannot be opened. Lines without a tab, unknown kinds, and
// value lines missing a second tab are skipped. A later "folder" line replaces an earlier one,
// while files and values accumulate across installations.
bool ReadRecord(Record* record) {
  std::ifstream in(plat::HostPath(kRecordPath), std::ios::binary);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string kind = line.substr(0, tab);
    const std::wstring rest = plat::Widen(line.substr(tab + 1));
    if (kind == "folder") {
      record->folder = rest;
    } else if (kind == "file") {
      record->files.push_back(rest);
    } else if (kind == "value") {
      const size_t split = rest.find(L'\t');
      if (split != std::wstring::npos) record->values.emplace_back(rest.substr(0, split), rest.substr(split + 1));
    }
  }
  return true;
}

// Adds to the record of what is installed (an installation over an earlier
// one adds to what the removal takes away).
bool AppendRecord(const std::string& lines) {
  // Opened for appending, so each installation adds lines. A failed open leaves the stream failed,
  // and the returned state then reports false.
  std::ofstream out(plat::HostPath(kRecordPath), std::ios::binary | std::ios::app);
  out << lines;
  out.close();
  return static_cast<bool>(out);
}

struct InstallOptions {
  std::wstring folder;
  std::wstring engine;
  std::string files[std::size(kFileOptions)];
  std::string setup_library = FWSIM_SETUP_LIBRARY;
};

// Reads "--name VALUE" or "--name=VALUE" at argv[*i]. Returns 1 when it is
// that option with its value, 0 when it is not that option, -1 when the value
// is missing or empty.
int TakeValue(const char* name, int argc, char** argv, int* i, std::string* value) {
  const size_t length = strlen(name);
  const char* arg = argv[*i];
  if (strncmp(arg, name, length) != 0) return 0;
  if (arg[length] == '=') {
    *value = arg + length + 1;
  } else if (arg[length] != '\0') {
    return 0;
  } else if (*i + 1 < argc) {
    *value = argv[++*i];
  } else {
    return -1;
  }
  return value->empty() ? -1 : 1;
}

// Parses the command line; returns -1 when it is sound, else the exit status.
int ParseInstall(int argc, char** argv, InstallOptions* options) {
  // --help returns 0 here, which the caller passes through as a status just like a usage error.
  bool have_folder = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      fputs(kInstallUsage, stdout);
      return kExitOk;
    }
    std::string value;
    int taken = TakeValue("--engine", argc, argv, &i, &value);
    if (taken != 0) {
      if (taken < 0) return UsageError("install", std::string("--engine needs a name"));
      options->engine = plat::Widen(value);
      continue;
    }
    taken = TakeValue("--setup-library", argc, argv, &i, &value);
    if (taken != 0) {
      if (taken < 0) return UsageError("install", "--setup-library needs a file");
      options->setup_library = value;
      continue;
    }
    bool file_option = false;
    // The file options are tried in table order, and the loop stops at the first that matches.
    for (size_t f = 0; f < std::size(kFileOptions) && !file_option; ++f) {
      taken = TakeValue(kFileOptions[f].option, argc, argv, &i, &value);
      if (taken < 0) return UsageError("install", std::string(kFileOptions[f].option) + " needs a file");
      if (taken > 0) {
        options->files[f] = value;
        file_option = true;
      }
    }
    if (file_option) continue;
    // Any other argument starting with '-' is an unknown option. Anything else is the installation
    // folder, and only one may be given.
    if (arg[0] == '-') return UsageError("install", std::string("unknown option: ") + arg);
    if (have_folder) return UsageError("install", std::string("one installation folder only: ") + arg);
    options->folder = plat::Widen(arg);
    have_folder = true;
  }
  if (!have_folder) return UsageError("install", "no installation folder given");
  // The folder must start with a backslash and have at least one more character, so the root "\"
  // alone is refused.
  if (options->folder.size() < 2 || options->folder[0] != L'\\') {
    return UsageError("install", "the installation folder must be a device path below the root, such as "
                                 "'\\Program Files\\Upgrade': " + Shown(options->folder));
  }
  bool any_file = false;
  for (const std::string& file : options->files) any_file = any_file || !file.empty();
  if (any_file && options->engine.empty()) return UsageError("install", "firmware files need --engine NAME");
  // An engine name cannot contain a separator, because it is appended to the registry key path. An
  // empty name passes this check.
  if (options->engine.find_first_of(L"\\/") != std::wstring::npos) {
    return UsageError("install", "not an engine name: " + Shown(options->engine));
  }
  return -1;
}

// Copies the setup library in as \Windows\FlashwrightSetup.dll.
bool InstallSetupLibrary(const std::string& library, std::string* error) {
  return CopyIn(library, std::wstring(L"\\Windows\\") + fwsetup::kLibraryName, error);
}

}  // namespace

// The command checks inputs, copies in and loads the setup library, calls Install_Init, copies
// files and writes registry values while counting failures, records what succeeded, then calls
// Install_Exit. Install_Exit runs even when some steps failed.
int FwsimInstallCommand(int argc, char** argv) {
  InstallOptions options;
  const int status = ParseInstall(argc, argv, &options);
  // Statuses of 0 and above come from --help or a usage error.
  if (status >= 0) return status;

  // Everything is checked before anything changes.
  std::error_code ec;
  for (const std::string& file : options.files) {
    if (!file.empty() && !fs::is_regular_file(file, ec)) return Failed("install", "no such file: " + file);
  }
  if (!fs::is_regular_file(options.setup_library, ec)) {
    return Failed("install", "no setup library: " + options.setup_library + " (build the FlashwrightSetup target)");
  }
  // The handheld must already be laid out, with its \Windows folder.
  if (!plat::DirectoryExists(L"\\Windows")) {
    return Failed("install", "no simulated handheld in " + plat::DeviceRoot() + ": run fwsim root first");
  }

  std::string error;
  SetupLibrary setup;
  // The library is copied in first, because Load takes it from the device root's \Windows.
  if (!InstallSetupLibrary(options.setup_library, &error) || !setup.Load(&error)) return Failed("install", error);

  const wchar_t* folder = options.folder.c_str();
  // An existing record marks an installation over an earlier one. Install_Init is told this
  // through its third argument.
  const bool previously_installed = plat::FileExists(kRecordPath);
  const int32_t init = setup.install_init(nullptr, 1, previously_installed ? 1 : 0, folder);
  printf("Install_Init(\"%s\"): %d\n", Shown(options.folder).c_str(), init);
  if (init != fwsetup::kInstallInitContinue) {
    return Failed("install", "the setup library stopped the installation (Install_Init returned " +
                                 std::to_string(init) + ")");
  }

  // The package's files and their registry values. What fails is counted, as
  // the installer tells Install_Exit, and the installation goes on.
  uint32_t failed_folders = 0, failed_files = 0, failed_values = 0;
  // The record is built in memory and written once, after the loop. A file line is added only
  // after a successful copy, and a value line only after a successful write.
  std::string record = "folder\t" + Shown(options.folder) + "\n";
  if (!plat::CreateDirectories(folder)) {
    ++failed_folders;
    fprintf(stderr, "fwsim install: cannot create %s (%s)\n", Shown(options.folder).c_str(), DescribeLastError().c_str());
  }
  // With no --engine this key ends at the prefix. It is only used when files were given, and those
  // require an engine.
  const std::wstring key = kFirmwareKeyPrefix + options.engine;
  printf("Installing into %s\n", Shown(options.folder).c_str());
  for (size_t f = 0; f < std::size(kFileOptions); ++f) {
    if (options.files[f].empty()) continue;
    // Each file lands in FOLDER under its own base name.
    const std::wstring target = options.folder + L"\\" + plat::Widen(fs::path(options.files[f]).filename().string());
    if (!CopyIn(options.files[f], target, &error)) {
      ++failed_files;
      fprintf(stderr, "fwsim install: %s\n", error.c_str());
      continue;
    }
    record += "file\t" + Shown(target) + "\n";
    if (!SetStringValue(key, kFileOptions[f].value_name, target)) {
      ++failed_values;
      fprintf(stderr, "fwsim install: cannot write HKEY_LOCAL_MACHINE\\%s \"%s\" (%s)\n", Shown(key).c_str(),
              Shown(kFileOptions[f].value_name).c_str(), DescribeLastError().c_str());
      continue;
    }
    record += "value\t" + Shown(key) + "\t" + Shown(kFileOptions[f].value_name) + "\n";
    printf("  %s  (HKEY_LOCAL_MACHINE\\%s \"%s\")\n", Shown(target).c_str(), Shown(key).c_str(),
           Shown(kFileOptions[f].value_name).c_str());
  }
  // A failed record write is reported but does not change the exit status.
  if (!AppendRecord(record)) {
    fprintf(stderr, "fwsim install: cannot write %s: the removal will not know this installation\n",
            Shown(kRecordPath).c_str());
  }

  const int32_t exit_result = setup.install_exit(nullptr, folder, failed_folders, failed_files, 0, failed_values, 0);
  printf("Install_Exit(\"%s\"): %d; setup log %s%ls\n", Shown(options.folder).c_str(), exit_result,
         Shown(options.folder).c_str(), fwsetup::kSetupLogName);
  // Exits 1 if any folder, file or value failed, even though Install_Exit has run.
  return (failed_folders + failed_files + failed_values == 0) ? kExitOk : kExitFailed;
}

// Any argument other than --help/-h is an error. The loop returns on the first argument.
int FwsimUninstallCommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUninstallUsage, stdout);
      return kExitOk;
    }
    return UsageError("uninstall", std::string("unknown argument: ") + argv[i]);
  }

  Record record;
  if (!ReadRecord(&record)) {
    return Failed("uninstall", "no package is installed in " + plat::DeviceRoot() + " (no " + Shown(kRecordPath) + ")");
  }
  std::string error;
  SetupLibrary setup;
  // Loads the copy that fwsim install left in \Windows.
  if (!setup.Load(&error)) return Failed("uninstall", error);

  const int32_t init = setup.uninstall_init(nullptr, record.folder.c_str());
  printf("Uninstall_Init(\"%s\"): %d\n", Shown(record.folder).c_str(), init);
  if (init != fwsetup::kUninstallInitContinue) {
    return Failed("uninstall", "the setup library stopped the removal (Uninstall_Init returned " +
                                   std::to_string(init) + ")");
  }
  int failures = 0;
  for (const std::wstring& file : record.files) {
    // A file that is already gone counts as removed.
    if (!plat::DeleteFileAt(file.c_str()) && plat::LastError() != plat::kErrNotFound) {
      ++failures;
      fprintf(stderr, "fwsim uninstall: cannot delete %s (%s)\n", Shown(file).c_str(), DescribeLastError().c_str());
    }
  }
  for (const auto& [key, name] : record.values) {
    if (!DeleteValue(key, name) && plat::LastError() != plat::kErrNotFound) {
      ++failures;
      fprintf(stderr, "fwsim uninstall: cannot delete HKEY_LOCAL_MACHINE\\%s \"%s\" (%s)\n", Shown(key).c_str(),
              Shown(name).c_str(), DescribeLastError().c_str());
    }
  }
  // The folder goes only when nothing else is left in it.
  std::error_code ec;
  // fs::remove only removes an empty directory. The error is swallowed so that a folder still
  // holding other files is not a failure.
  fs::remove(plat::HostPath(record.folder.c_str()), ec);

  // Runs even when deletions above failed. Those failures only affect the exit status.
  const int32_t exit_result = setup.uninstall_exit(nullptr);
  printf("Uninstall_Exit: %d\n", exit_result);

  // Last, the record and the setup library itself.
  plat::ReleaseModule(setup.module);
  // The module is released before its file is deleted below, and the field is cleared so the
  // destructor does not release it again.
  setup.module = nullptr;
  // The record is deleted even after failures, so a second fwsim uninstall reports that nothing is
  // installed.
  plat::DeleteFileAt(kRecordPath);
  plat::DeleteFileAt((std::wstring(L"\\Windows\\") + fwsetup::kLibraryName).c_str());
  printf("Removed the package installed in %s\n", Shown(record.folder).c_str());
  return failures == 0 ? kExitOk : kExitFailed;
}
