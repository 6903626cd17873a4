// Instance locks: a lock file held with flock(), whose lock the kernel drops
// with the last descriptor of its holder, and the holder's process id
// written into the file for whoever is refused. The holder of any file's
// lock, as the host's lock table (/proc/locks) tells it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform_internal.h"

namespace plat {

namespace {

// The process id recorded in the lock file, or 0 when there is none yet.
uint32_t RecordedHolder(int fd) {
  char text[24] = {};
  const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
  if (n <= 0) return 0;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace

bool InstanceLock::Acquire(const std::string& path, uint32_t* holder) {
  Release();
  if (holder != nullptr) *holder = 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    detail::SetLastErrorFromErrno(errno);
    return false;
  }
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    const int error = errno;
    if (holder != nullptr && error == EWOULDBLOCK) *holder = RecordedHolder(fd);
    ::close(fd);
    detail::SetLastErrorFromErrno(error);
    return false;
  }
  // The file now belongs to this process: its old content (an ended
  // holder's id) is replaced by ours.
  const std::string text = std::to_string(ProcessId()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    const int error = errno;
    ::close(fd);
    detail::SetLastErrorFromErrno(error);
    return false;
  }
  fd_ = fd;
  SetLastErrorCode(kErrNone);
  return true;
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

bool FindLockHolder(const std::string& path, uint32_t* pid, std::string* program) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    detail::SetLastErrorFromErrno(errno);
    return false;
  }
  // Each line: "1: FLOCK  ADVISORY  WRITE 4242 00:19:3 0 EOF", the file as
  // major:minor (hexadecimal) of its file system and its inode.
  char wanted[64];
  std::snprintf(wanted, sizeof(wanted), "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, holder, file;
    if (!(fields >> number >> kind) || kind == "->") continue;  // a waiter, not a holder
    if (!(fields >> mode >> access >> holder >> file) || file != wanted) continue;
    // An open-file-description lock names no process (-1).
    const uint32_t id = holder[0] == '-' ? 0 : static_cast<uint32_t>(std::strtoul(holder.c_str(), nullptr, 10));
    if (id == 0) continue;
    if (pid != nullptr) *pid = id;
    if (program != nullptr) {
      std::ifstream comm("/proc/" + holder + "/comm");
      std::string name;
      std::getline(comm, name);
      *program = name;
    }
    return true;
  }
  SetLastErrorCode(kErrNotFound);
  return false;
}

}  // namespace plat
