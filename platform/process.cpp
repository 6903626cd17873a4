// Processes: the start-up settings of this process (locale that makes "%ls"
// and wide conversions handle text beyond ASCII, no death by a closed pipe),
// the process id, the program's own path and its companions' paths, and
// starting another program as a detached process.
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform_internal.h"

extern char** environ;

namespace plat {

namespace {

bool LocaleIsUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr &&
         (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// Writes the errno value of a failed start to the parent and ends the
// process. Runs between fork and exec: async-signal-safe calls only.
[[noreturn]] void ReportStartFailure(int report_fd, int error) {
  ssize_t unused = ::write(report_fd, &error, sizeof error);
  (void)unused;
  ::_exit(127);
}

// The new process's side of StartProcess, between fork and exec. It leaves
// the caller's session, forks once more so that the program is nobody's
// child (the intermediate process ends at once and is reaped by the caller),
// and replaces the grandchild with the program. A start that fails reports
// its errno through report_fd; a successful exec closes report_fd (it is
// close-on-exec), which the caller reads as success.
[[noreturn]] void RunDetached(const char* program, char* const* argv, int report_fd) {
  ::setsid();
  const pid_t grandchild = ::fork();
  if (grandchild < 0) ReportStartFailure(report_fd, errno);
  if (grandchild > 0) ::_exit(0);
  // The program starts with the default signal settings, and with no
  // descriptor of ours but the standard streams (whatever opened them without
  // close-on-exec).
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
#ifdef CLOSE_RANGE_CLOEXEC
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  ::execve(program, argv, environ);
  ReportStartFailure(report_fd, errno);
}

}  // namespace

void InitProcess() {
  // A reader of our output that goes away (fwflash ... | head) must not kill
  // the process in the middle of a flash: the write fails with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  if (std::setlocale(LC_ALL, "") != nullptr && LocaleIsUtf8()) return;
  // The environment names no locale, or one that is not UTF-8: the program's
  // narrow text is UTF-8 whatever the host's settings.
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) std::setlocale(LC_ALL, "en_US.UTF-8");
}

namespace {

std::mutex g_program_path_lock;
std::wstring g_program_path_override;

}  // namespace

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

void SetProgramPathOverride(const wchar_t* path) {
  std::lock_guard<std::mutex> lock(g_program_path_lock);
  g_program_path_override = path != nullptr ? path : L"";
}

std::wstring ProgramPath() {
  {
    std::lock_guard<std::mutex> lock(g_program_path_lock);
    if (!g_program_path_override.empty()) return g_program_path_override;
  }
  char host[4096];
  const ssize_t n = ::readlink("/proc/self/exe", host, sizeof(host) - 1);
  if (n <= 0) return {};
  host[n] = '\0';
  std::string path(host);
  const std::string root = DeviceRoot();
  if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    std::string device = path.substr(root.size());
    for (char& c : device) {
      if (c == '/') c = '\\';
    }
    return Widen(device);
  }
  return Widen(path);
}

std::string CompanionPath(const char* relative) {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return {};
  return (executable.parent_path() / relative).lexically_normal().string();
}

bool StartProcess(const wchar_t* path, const wchar_t* command_line) {
  if (path == nullptr || path[0] == L'\0') {
    SetLastErrorCode(kErrInvalidParameter);
    return false;
  }
  // Everything the new process needs is made before the fork: after it, only
  // async-signal-safe calls are allowed there.
  std::string program = HostPath(path);
  std::string argument = (command_line != nullptr) ? Narrow(command_line) : std::string();
  std::vector<char*> argv = {program.data()};
  if (!argument.empty()) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    detail::SetLastErrorFromErrno(errno);
    return false;
  }
  const pid_t child = ::fork();
  if (child == 0) RunDetached(program.c_str(), argv.data(), report[1]);
  const int fork_error = errno;
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    detail::SetLastErrorFromErrno(fork_error);
    return false;
  }

  // Either an errno value arrives, or the end of the pipe once the program
  // runs (or once both new processes are gone).
  int start_error = 0;
  size_t got = 0;
  while (got < sizeof start_error) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&start_error) + got, sizeof start_error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(report[0]);
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  // The intermediate process ends with 0 once the program's process exists;
  // anything else means it died before it could report.
  const bool intermediate_failed = waited == child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (got == sizeof start_error) {
    detail::SetLastErrorFromErrno(start_error);
    return false;
  }
  if (got != 0 || intermediate_failed) {
    // A report cut short, or no report at all: the start failed in a way we
    // cannot name.
    detail::SetLastErrorFromErrno(0);
    return false;
  }
  SetLastErrorCode(kErrNone);
  return true;
}

}  // namespace plat
