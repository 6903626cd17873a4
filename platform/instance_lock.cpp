// Instance locks: a lock file held with flock(), whose lock the kernel drops
// with the last descriptor of its holder, and the holder's process id
// written into the file for whoever is refused.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

}  // namespace plat
