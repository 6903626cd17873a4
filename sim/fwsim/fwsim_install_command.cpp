// fwsim install and fwsim uninstall: a stand-in for the platform's package
// installer. It puts a firmware package into the device root and calls the
// package's setup library at the four points where the installer does.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
#include "fwsim_commands.h"
#include "platform.h"
#include "setup.h"
#include "sim_handheld.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = cli::kExitUsage;

// Where the utility finds its firmware files: one key per engine, one value
// per file.
constexpr const wchar_t kFirmwareKeyPrefix[] = L"Software\\Norlith\\ADCDevices\\";

struct FileOption {
  const char* option;
  const wchar_t* value_name;
};

const FileOption kFileOptions[] = {
    {"image", L"FirmwareImage"},
    {"driver", L"FlashDriver"},
    {"psoc-image", L"PsocImage"},
    {"psoc-driver", L"PsocDriver"},
};

// What an installation put in place, for the removal: lines "folder\t<path>",
// "file\t<path>" and "value\t<key>\t<name>" (device paths, UTF-8).
constexpr const wchar_t kRecordPath[] = L"\\Windows\\FlashwrightPackage.txt";

const char kInstallUsage[] =
    "usage: fwsim install FOLDER [--engine NAME] [--image FILE] [--driver FILE]\n"
    "                            [--psoc-image FILE] [--psoc-driver FILE]\n"
    "                            [--setup-library FILE] [--wait]\n"
    "\n"
    "Installs a firmware package into the simulated handheld, as the handheld's\n"
    "package installer does: copies the setup library into the device root as\n"
    "\\Windows\\FlashwrightSetup.dll, loads it and calls Install_Init; creates the\n"
    "installation folder FOLDER (a device path such as '\\Program Files\\Upgrade'),\n"
    "copies the firmware files into it and writes their registry values under\n"
    "HKEY_LOCAL_MACHINE\\Software\\Norlith\\ADCDevices\\NAME; then calls Install_Exit,\n"
    "which starts \\Windows\\Flashwright.exe (see fwsim root --program) with no\n"
    "command line and leaves FOLDER\\fwsetup.log. \"fwsim uninstall\" removes the\n"
    "package again.\n"
    "\n"
    "The started program runs interactively: its files come from the registry\n"
    "values just written, and where no display is present its console front\n"
    "reads its commands and answers from the standard input it shares with this\n"
    "command (s Start, o OK, y/n; the end of the input closes it). Without\n"
    "--wait this command returns at once, as the handheld's installer does,\n"
    "and the program goes on by itself; at a terminal, or to learn how the\n"
    "upgrade ended, use --wait.\n"
    "\n"
    "  --engine NAME         the engine the files are for (QA71, ...); needed with files\n"
    "  --image FILE          the firmware image        (value \"FirmwareImage\")\n"
    "  --driver FILE         the flash driver          (value \"FlashDriver\")\n"
    "  --psoc-image FILE     the co-processor image    (value \"PsocImage\")\n"
    "  --psoc-driver FILE    the co-processor driver   (value \"PsocDriver\")\n"
    "  --setup-library FILE  the setup library to install\n"
    "                        (default: the one installed with fwsim,\n"
    "                        " FWSIM_SETUP_LIBRARY_SHOWN ")\n"
    "  --wait                wait for the program the setup library started and\n"
    "                        end with its exit status; SIGINT, SIGTERM and SIGHUP\n"
    "                        are passed on to it\n"
    "  --help                this text\n"
    "\n"
    "Exit status: 0 installed; 1 a failure (a file that cannot be read or copied,\n"
    "a registry value that cannot be written, a setup library that does not load\n"
    "or stops the installation); 64 a bad command line (nothing was changed).\n"
    "With --wait, once installed: the program's exit status (0 the upgrade\n"
    "succeeded, 1 it was closed without one, 2 or 5: see flashwright --help;\n"
    "128 + N when signal N ended it), or 1 when no program was started (the\n"
    "setup log tells why).\n";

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

int UsageError(const char* command, const std::string& what) {
  fprintf(stderr, "fwsim %s: %s (see fwsim %s --help)\n", command, what.c_str(), command);
  return kExitUsage;
}

int Failed(const char* command, const std::string& what) {
  fprintf(stderr, "fwsim %s: %s\n", command, what.c_str());
  return kExitFailed;
}

std::string Shown(const std::wstring& device_path) { return plat::Narrow(device_path); }

// The platform's last error in words. Call it first thing after the call that
// failed: the name's conversion in Shown() sets the last error again, and the
// order in which one call's arguments are worked out is the compiler's.
std::string DescribeLastError() { return "error " + std::to_string(plat::LastError()); }

// The loaded setup library and its four exports; released on destruction.
struct SetupLibrary {
  plat::ModuleHandle module = nullptr;
  fwsetup::InstallInitFn install_init = nullptr;
  fwsetup::InstallExitFn install_exit = nullptr;
  fwsetup::UninstallInitFn uninstall_init = nullptr;
  fwsetup::UninstallExitFn uninstall_exit = nullptr;

  SetupLibrary() = default;
  SetupLibrary(const SetupLibrary&) = delete;
  SetupLibrary& operator=(const SetupLibrary&) = delete;
  ~SetupLibrary() {
    if (module != nullptr) plat::ReleaseModule(module);
  }

  // Loads the library from the device root's "\Windows" and resolves every
  // export: a package's setup library is taken whole or not at all.
  bool Load(std::string* error) {
    module = plat::LoadModule(fwsetup::kLibraryName);
    if (module == nullptr) {
      const std::string why = DescribeLastError();
      *error = "cannot load \\Windows\\" + Shown(fwsetup::kLibraryName) + " (" + why + ")";
      return false;
    }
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

bool SetStringValue(const std::wstring& key_path, const wchar_t* name, const std::wstring& data) {
  plat::Handle key = plat::kNoHandle;
  if (!plat::RegistryOpenKey(plat::RootKey::kLocalMachine, key_path.c_str(), true, &key)) return false;
  plat::UniqueHandle owned(key);
  return plat::RegistrySetValue(key, name, plat::kRegString, data.c_str(),
                                static_cast<uint32_t>((data.size() + 1) * sizeof(wchar_t)));
}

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
  std::ofstream out(plat::HostPath(kRecordPath), std::ios::binary | std::ios::app);
  out << lines;
  out.close();
  return static_cast<bool>(out);
}

struct InstallOptions {
  std::wstring folder;
  std::wstring engine;
  std::string files[std::size(kFileOptions)];
  std::string setup_library = FwsimSetupLibrary();
  bool wait = false;
};

// Parses the command line; returns -1 when it is sound, else the exit status.
int ParseInstall(int argc, char** argv, InstallOptions* options) {
  std::vector<cli::OptionSpec> specs = {{"help", false, 'h'}, {"engine", true, '\0'}, {"setup-library", true, '\0'},
                                        {"wait", false, '\0'}};
  for (const FileOption& file : kFileOptions) specs.push_back({file.option, true, '\0'});
  std::vector<cli::ParsedOption> parsed;
  std::vector<std::string> folders;
  std::string error;
  if (!cli::ParseOptions(argc, argv, 1, specs, &parsed, &folders, &error)) return UsageError("install", error);
  for (const cli::ParsedOption& option : parsed) {
    if (option.name == "help") {
      fputs(kInstallUsage, stdout);
      return kExitOk;
    }
    if (option.name == "engine") {
      options->engine = plat::Widen(option.value);
    } else if (option.name == "setup-library") {
      options->setup_library = option.value;
    } else if (option.name == "wait") {
      options->wait = true;
    } else {
      for (size_t f = 0; f < std::size(kFileOptions); ++f) {
        if (option.name == kFileOptions[f].option) options->files[f] = option.value;
      }
    }
  }
  if (folders.empty()) return UsageError("install", "no installation folder given");
  if (folders.size() > 1) return UsageError("install", "one installation folder only: " + folders[1]);
  options->folder = plat::Widen(folders[0]);
  if (options->folder.size() < 2 || options->folder[0] != L'\\') {
    return UsageError("install", "the installation folder must be a device path below the root, such as "
                                 "'\\Program Files\\Upgrade': " + Shown(options->folder));
  }
  bool any_file = false;
  for (const std::string& file : options->files) any_file = any_file || !file.empty();
  if (any_file && options->engine.empty()) return UsageError("install", "firmware files need --engine NAME");
  if (options->engine.find_first_of(L"\\/") != std::wstring::npos) {
    return UsageError("install", "not an engine name: " + Shown(options->engine));
  }
  return -1;
}

// Copies the setup library in as \Windows\FlashwrightSetup.dll.
bool InstallSetupLibrary(const std::string& library, std::string* error) {
  return CopyIn(library, std::wstring(L"\\Windows\\") + fwsetup::kLibraryName, error);
}

// The program the setup library starts, waited for (--wait). The library
// starts it detached and lets go of it at once, as on the handheld: it runs
// in a session of its own, its first parent gone. This installer makes itself
// the reaper of what the processes it starts leave behind, so that the
// program becomes its child and can be waited for; the library itself still
// waits for nothing.
class ProgramWatch {
 public:
  // Before Install_Exit. SIGCHLD and the stop signals are held back from here
  // on and taken one by one while waiting; the program starts with none held
  // back (the platform's process start clears its signal mask).
  bool Begin(std::string* error) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      *error = std::string("cannot wait for the program: ") + strerror(errno);
      return false;
    }
    sigemptyset(&signals_);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, s);
    ::sigprocmask(SIG_BLOCK, &signals_, nullptr);
    return true;
  }

  // After Install_Exit: the program's process id, or -1 when none was
  // started. This command starts nothing else, so the process whose parent
  // we became and that runs a program of its own is the program. A start
  // that failed before its program ran leaves a copy of this command behind,
  // which ends at once: while it runs it runs our executable (a started
  // program runs its own from the moment its start is reported), and once
  // ended it still bears our name (a program that ran bears its own).
  static pid_t FindProgram() {
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    const fs::path own_executable = fs::read_symlink("/proc/self/exe", ec);
    std::string own_name;
    long own_parent = 0;
    ReadStat("/proc/self/stat", &own_name, &own_parent);
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = it->path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string name;
      long parent = 0;
      if (!ReadStat(it->path() / "stat", &name, &parent) || std::to_string(parent) != self) continue;
      std::error_code exe_ec;
      const fs::path executable = fs::read_symlink(it->path() / "exe", exe_ec);
      const bool copy_of_us = exe_ec ? name == own_name : executable == own_executable;
      if (!copy_of_us) return static_cast<pid_t>(std::stol(pid));
    }
    return -1;
  }

  // Waits for the program to end, passing SIGINT, SIGTERM and SIGHUP on to
  // it. Its exit status, or 128 + the signal that ended it.
  int Wait(pid_t program) {
    for (;;) {
      int status = 0;
      pid_t ended;
      // Anything else that ends here is a process the program left behind.
      while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (ended == program) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (ended < 0 && errno == ECHILD) return kExitFailed;  // reaped by someone else: cannot happen
      siginfo_t info;
      const int signo = ::sigwaitinfo(&signals_, &info);
      if (signo > 0 && signo != SIGCHLD) ::kill(program, signo);
    }
  }

 private:
  // A process's name and parent from its "pid (name) state ppid ..." line;
  // the name may hold blanks and brackets.
  static bool ReadStat(const fs::path& path, std::string* name, long* parent) {
    std::ifstream in(path);
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    *name = stat.substr(open + 1, close - open - 1);
    char state = 0;
    return sscanf(stat.c_str() + close + 1, " %c %ld", &state, parent) == 2;
  }

  sigset_t signals_;
};

// Everything is checked before anything changes: -1 when all is there, else
// the exit status.
int CheckInstallInputs(const InstallOptions& options) {
  std::error_code ec;
  for (const std::string& file : options.files) {
    if (!file.empty() && !fs::is_regular_file(file, ec)) return Failed("install", "no such file: " + file);
  }
  if (!fs::is_regular_file(options.setup_library, ec)) {
    return Failed("install", "no setup library: " + options.setup_library + " (build the FlashwrightSetup target)");
  }
  if (!plat::DirectoryExists(L"\\Windows")) {
    return Failed("install", "no simulated handheld in " + plat::DeviceRoot() + ": run fwsim root first");
  }
  return -1;
}

// What failed while the package was put in place, as the installer tells
// Install_Exit.
struct InstallFailures {
  uint32_t folders = 0;
  uint32_t files = 0;
  uint32_t values = 0;

  bool None() const { return folders + files + values == 0; }
};

// Copies one firmware file into the installation folder and writes the
// registry value that names it, adding both to the record.
void InstallFirmwareFile(const InstallOptions& options, size_t f, const std::wstring& key, std::string* record,
                         InstallFailures* failures) {
  const std::wstring target = options.folder + L"\\" + plat::Widen(fs::path(options.files[f]).filename().string());
  std::string error;
  if (!CopyIn(options.files[f], target, &error)) {
    ++failures->files;
    fprintf(stderr, "fwsim install: %s\n", error.c_str());
    return;
  }
  *record += "file\t" + Shown(target) + "\n";
  const std::string value_name = Shown(kFileOptions[f].value_name);
  if (!SetStringValue(key, kFileOptions[f].value_name, target)) {
    const std::string why = DescribeLastError();
    ++failures->values;
    fprintf(stderr, "fwsim install: cannot write HKEY_LOCAL_MACHINE\\%s \"%s\" (%s)\n", Shown(key).c_str(),
            value_name.c_str(), why.c_str());
    return;
  }
  *record += "value\t" + Shown(key) + "\t" + value_name + "\n";
  printf("  %s  (HKEY_LOCAL_MACHINE\\%s \"%s\")\n", Shown(target).c_str(), Shown(key).c_str(), value_name.c_str());
}

// The package's folder, files and their registry values. What fails is
// counted and the installation goes on.
InstallFailures InstallPackageFiles(const InstallOptions& options) {
  InstallFailures failures;
  std::string record = "folder\t" + Shown(options.folder) + "\n";
  if (!plat::CreateDirectories(options.folder.c_str())) {
    const std::string why = DescribeLastError();
    ++failures.folders;
    fprintf(stderr, "fwsim install: cannot create %s (%s)\n", Shown(options.folder).c_str(), why.c_str());
  }
  const std::wstring key = kFirmwareKeyPrefix + options.engine;
  printf("Installing into %s\n", Shown(options.folder).c_str());
  for (size_t f = 0; f < std::size(kFileOptions); ++f) {
    if (!options.files[f].empty()) InstallFirmwareFile(options, f, key, &record, &failures);
  }
  if (!AppendRecord(record)) {
    fprintf(stderr, "fwsim install: cannot write %s: the removal will not know this installation\n",
            Shown(kRecordPath).c_str());
  }
  return failures;
}

// --wait: the program the setup library started, waited for; its exit
// status, or 1 when none was started.
int WaitForProgram(const InstallOptions& options, ProgramWatch& watch) {
  const pid_t program = ProgramWatch::FindProgram();
  if (program < 0) {
    return Failed("install", "the setup library started no program (see " + Shown(options.folder) +
                                 Shown(fwsetup::kSetupLogName) + ")");
  }
  printf("Waiting for \\Windows\\%s (process %d)\n", sim::kProgramEntry, static_cast<int>(program));
  fflush(stdout);
  const int program_status = watch.Wait(program);
  printf("\\Windows\\%s ended with exit status %d\n", sim::kProgramEntry, program_status);
  return program_status;
}

}  // namespace

int FwsimInstallCommand(int argc, char** argv) {
  InstallOptions options;
  int status = ParseInstall(argc, argv, &options);
  if (status < 0) status = CheckInstallInputs(options);
  if (status >= 0) return status;

  std::string error;
  ProgramWatch watch;
  if (options.wait && !watch.Begin(&error)) return Failed("install", error);
  SetupLibrary setup;
  if (!InstallSetupLibrary(options.setup_library, &error) || !setup.Load(&error)) return Failed("install", error);

  const wchar_t* folder = options.folder.c_str();
  const bool previously_installed = plat::FileExists(kRecordPath);
  const int32_t init = setup.install_init(nullptr, 1, previously_installed ? 1 : 0, folder);
  printf("Install_Init(\"%s\"): %d\n", Shown(options.folder).c_str(), init);
  if (init != fwsetup::kInstallInitContinue) {
    return Failed("install", "the setup library stopped the installation (Install_Init returned " +
                                 std::to_string(init) + ")");
  }
  const InstallFailures failed = InstallPackageFiles(options);

  // What is written so far goes out before the program, which shares the
  // standard output, writes its own.
  fflush(stdout);
  const int32_t exit_result = setup.install_exit(nullptr, folder, failed.folders, failed.files, 0, failed.values, 0);
  printf("Install_Exit(\"%s\"): %d; setup log %s%ls\n", Shown(options.folder).c_str(), exit_result,
         Shown(options.folder).c_str(), fwsetup::kSetupLogName);
  const int installed = failed.None() ? kExitOk : kExitFailed;
  if (!options.wait) return installed;
  const int program_status = WaitForProgram(options, watch);
  return installed == kExitOk ? program_status : installed;
}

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
  if (!setup.Load(&error)) return Failed("uninstall", error);

  const int32_t init = setup.uninstall_init(nullptr, record.folder.c_str());
  printf("Uninstall_Init(\"%s\"): %d\n", Shown(record.folder).c_str(), init);
  if (init != fwsetup::kUninstallInitContinue) {
    return Failed("uninstall", "the setup library stopped the removal (Uninstall_Init returned " +
                                   std::to_string(init) + ")");
  }
  int failures = 0;
  for (const std::wstring& file : record.files) {
    if (!plat::DeleteFileAt(file.c_str()) && plat::LastError() != plat::kErrNotFound) {
      const std::string why = DescribeLastError();
      ++failures;
      fprintf(stderr, "fwsim uninstall: cannot delete %s (%s)\n", Shown(file).c_str(), why.c_str());
    }
  }
  for (const auto& [key, name] : record.values) {
    if (!DeleteValue(key, name) && plat::LastError() != plat::kErrNotFound) {
      const std::string why = DescribeLastError();
      ++failures;
      fprintf(stderr, "fwsim uninstall: cannot delete HKEY_LOCAL_MACHINE\\%s \"%s\" (%s)\n", Shown(key).c_str(),
              Shown(name).c_str(), why.c_str());
    }
  }
  // The folder goes only when nothing else is left in it.
  std::error_code ec;
  fs::remove(plat::HostPath(record.folder.c_str()), ec);

  const int32_t exit_result = setup.uninstall_exit(nullptr);
  printf("Uninstall_Exit: %d\n", exit_result);

  // Last, the record and the setup library itself.
  plat::ReleaseModule(setup.module);
  setup.module = nullptr;
  plat::DeleteFileAt(kRecordPath);
  plat::DeleteFileAt((std::wstring(L"\\Windows\\") + fwsetup::kLibraryName).c_str());
  printf("Removed the package installed in %s\n", Shown(record.folder).c_str());
  return failures == 0 ? kExitOk : kExitFailed;
}
