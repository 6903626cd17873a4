// Serving in the background (fwsim serve --detach, fwsim engine --detach) and
// fwsim stop. The serving process forks before it touches anything: the child
// serves in a session of its own, the caller's process waits until the child
// is ready (then names it and returns 0) or has ended (then returns its
// status; its error line went to the caller's stderr). A serving process is
// found again through the lock it holds in the device root, which records
// its process id.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "command_line.h"
#include "fwsim_commands.h"
#include "platform.h"

namespace {

constexpr int kExitClean = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = cli::kExitUsage;
// How long fwsim stop waits for a serve to end (it dumps its flash first).
constexpr uint32_t kStopLimit_ms = 30000;
constexpr uint32_t kStopPoll_ms = 20;

// In the child: the pipe's write end to the waiting caller (-1: not detached).
int g_ready_fd = -1;
// In the child: the log its lines go to (-1: the caller's streams).
int g_log_fd = -1;

}  // namespace

int DetachServing() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "fwsim: cannot detach: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "fwsim: cannot detach: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  if (pid == 0) {
    ::close(fds[0]);
    g_ready_fd = fds[1];
    // A session of its own: the shell's Ctrl-C and hang-up do not reach it.
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::close(null_fd);
    }
    return kDetachedChild;
  }
  ::close(fds[1]);
  // The child's line for the caller arrives once it serves; an end of the
  // pipe without it means the child has ended.
  std::string line;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof(buffer))) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    line.append(buffer, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (!line.empty()) {
    std::fputs(line.c_str(), stdout);
    return kExitClean;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : kExitFailure;
}

bool SendOutputToLog(const char* command, const std::string& log) {
  if (g_ready_fd < 0 || log == "-") return true;
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "fwsim %s: cannot write the log %s (%s)\n", command, log.c_str(), std::strerror(errno));
    return false;
  }
  std::fflush(stdout);
  ::dup2(fd, STDOUT_FILENO);
  g_log_fd = fd;
  return true;
}

void ReportServing(const std::string& what) {
  if (g_ready_fd < 0) return;
  std::fflush(nullptr);
  // From here on nobody waits on the caller's stderr: the closing lines go
  // to the log too (with --log -, both streams stay the caller's).
  if (g_log_fd >= 0) ::dup2(g_log_fd, STDERR_FILENO);
  const std::string line = what + "\n";
  (void)!::write(g_ready_fd, line.data(), line.size());
  ::close(g_ready_fd);
  g_ready_fd = -1;
}

namespace {

// "COM2:" as a part of a file name: "COM2".
std::string ComInFileName(const std::string& com) {
  std::string name;
  for (char c : com) {
    if (c != ':' && c != '/') name += c;
  }
  return name;
}

}  // namespace

std::string EngineLockName(const std::string& com) { return ".fwsim-engine-" + ComInFileName(com) + "-lock"; }

std::string EngineLogName(const std::string& com) { return "fwsim-engine-" + ComInFileName(com) + ".log"; }

namespace {

void PrintStopUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: fwsim stop [--root DIR] [--com NAME]\n"
               "\n"
               "Ends the fwsim serve that serves the device root (with --com, the fwsim\n"
               "engine on that COM name) and waits until it has gone: its COM link\n"
               "removed, its flash dumped, its closing lines in its log.\n"
               "\n"
               "  --root DIR  device root (default: $FLASHWRIGHT_ROOT, else ~/.flashwright)\n"
               "  --com NAME  the fwsim engine on this COM name instead (\"COM2:\")\n"
               "  --help      show this text\n"
               "\n"
               "Exit status: 0 stopped, 1 none runs there or it did not end within %u s,\n"
               "64 bad command line.\n",
               kStopLimit_ms / 1000);
}

}  // namespace

int FwsimStopCommand(int argc, char** argv) {
  const std::vector<cli::OptionSpec> specs = {{"help", false, 'h'}, {"root", true, '\0'}, {"com", true, '\0'}};
  std::vector<cli::ParsedOption> parsed;
  std::string error;
  if (!cli::ParseOptions(argc, argv, 1, specs, &parsed, &error)) {
    std::fprintf(stderr, "fwsim stop: %s (see fwsim stop --help)\n", error.c_str());
    return kExitUsage;
  }
  std::string com;
  for (const cli::ParsedOption& option : parsed) {
    if (option.name == "help") {
      PrintStopUsage(stdout);
      return kExitClean;
    }
    if (option.name == "root") setenv("FLASHWRIGHT_ROOT", option.value.c_str(), 1);
    if (option.name == "com") com = option.value;
  }
  const std::string root = plat::DeviceRoot();
  const std::string what = com.empty() ? "fwsim serve" : "fwsim engine on " + com;
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    std::fprintf(stderr, "fwsim stop: the device root %s does not exist: no %s runs there\n", root.c_str(),
                 what.c_str());
    return kExitFailure;
  }
  const std::string lock_path = root + "/" + (com.empty() ? std::string(kServeLockName) : EngineLockName(com));
  plat::InstanceLock lock;
  uint32_t holder = 0;
  if (!std::filesystem::exists(lock_path, ec) || lock.Acquire(lock_path, &holder)) {
    std::fprintf(stderr, "fwsim stop: no %s runs in the device root %s\n", what.c_str(), root.c_str());
    return kExitFailure;
  }
  if (plat::LastError() != plat::kErrSharingViolation || holder == 0) {
    std::fprintf(stderr, "fwsim stop: cannot tell which process serves the device root %s (error %u)\n",
                 root.c_str(), plat::LastError());
    return kExitFailure;
  }
  if (::kill(static_cast<pid_t>(holder), SIGTERM) != 0) {
    std::fprintf(stderr, "fwsim stop: cannot stop the %s, process %u (%s)\n", what.c_str(), holder,
                 std::strerror(errno));
    return kExitFailure;
  }
  // The lock goes with the process: once it can be taken, the serve has gone.
  for (uint32_t waited = 0; waited < kStopLimit_ms; waited += kStopPoll_ms) {
    if (lock.Acquire(lock_path)) {
      lock.Release();
      std::printf("fwsim stop: the %s of %s, process %u, has ended\n", what.c_str(), root.c_str(), holder);
      return kExitClean;
    }
    plat::SleepMs(kStopPoll_ms);
  }
  std::fprintf(stderr, "fwsim stop: the %s, process %u, did not end within %u s\n", what.c_str(), holder,
               kStopLimit_ms / 1000);
  return kExitFailure;
}
