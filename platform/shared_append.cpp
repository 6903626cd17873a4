// Records appended to a file that several processes share: one write(2) of
// the whole record with O_APPEND, under an exclusive flock() of the file, so
// no two records ever interleave; the file is renamed aside past a size.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform_internal.h"

namespace plat {

namespace {

// How long an appender waits for another one to finish (they hold the lock
// for one write, so only a holder that is stopped makes this run out).
constexpr int kLockWaitMs = 5000;

bool Fail(int host_errno) {
  detail::SetLastErrorFromErrno(host_errno);
  return false;
}

// Takes the file's lock, polling so that a stopped holder cannot hang us.
bool LockWithin(int fd, int wait_ms) {
  const timespec pause{0, 1000000};  // 1 ms
  for (int waited = 0;; ++waited) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || waited >= wait_ms) return false;
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

bool AppendRecord(const char* path, const void* data, uint32_t size, uint64_t rotate_at, bool* rotated) {
  if (rotated != nullptr) *rotated = false;
  if (path == nullptr || (data == nullptr && size > 0)) {
    SetLastErrorCode(kErrInvalidParameter);
    return false;
  }
  const std::string host = HostPath(path);
  bool rotated_once = false;
  // A rename by another appender between our open and our lock leaves us
  // holding the file that was moved aside: then open the path again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(host.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return Fail(errno);
    if (!LockWithin(fd, kLockWaitMs)) {
      const int error = errno;
      ::close(fd);
      return Fail(error);
    }
    struct stat held{};
    struct stat named{};
    if (::fstat(fd, &held) != 0) {
      const int error = errno;
      ::close(fd);
      return Fail(error);
    }
    if (::stat(host.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
      ::close(fd);
      continue;
    }
    if (!rotated_once && rotate_at > 0 && static_cast<uint64_t>(held.st_size) >= rotate_at) {
      const std::string aside = host + ".1";
      if (::rename(host.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        ::close(fd);
        return Fail(error);
      }
      rotated_once = true;
      if (rotated != nullptr) *rotated = true;
      ::close(fd);
      continue;
    }
    // A record cut short before (a full disk, a killed writer) must not
    // swallow this one: start on a line of our own.
    std::string record;
    record.reserve(size + 1);
    if (held.st_size > 0) {
      char last = '\n';
      if (::pread(fd, &last, 1, held.st_size - 1) == 1 && last != '\n') record.push_back('\n');
    }
    record.append(static_cast<const char*>(data), size);
    ssize_t n;
    while ((n = ::write(fd, record.data(), record.size())) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(record.size())) {
      // A part of the record went out (a full disk): take it back, so the
      // file ends as it ended before.
      int error = n < 0 ? errno : ENOSPC;
      if (n > 0 && ::ftruncate(fd, held.st_size) != 0) error = errno;
      ::close(fd);
      return Fail(error);
    }
    ::close(fd);
    SetLastErrorCode(kErrNone);
    return true;
  }
  SetLastErrorCode(kErrSharingViolation);
  return false;
}

}  // namespace plat
