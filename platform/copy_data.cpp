// Copy-data messages between processes: a datagram socket as the receiving
// window's mailbox.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform_internal.h"

namespace plat {

namespace {

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) {
    SetLastErrorCode(kErrInvalidParameter);
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True if a live receiver holds the socket at address.
bool SomeoneListens(const sockaddr_un& address) {
  const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: leave the socket alone
  const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(probe);
  return live;
}

}  // namespace

bool CopyDataReceiver::Open(const std::string& path) {
  Close();
  sockaddr_un address{};
  if (!MakeAddress(path, &address)) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      SetLastErrorCode(kErrAlreadyExists);
      return false;
    }
    if (SomeoneListens(address)) {
      SetLastErrorCode(kErrSharingViolation);
      return false;
    }
    unlink(path.c_str());  // left behind by a process that ended
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    detail::SetLastErrorFromErrno(errno);
    return false;
  }
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bind_errno = errno;
  // No group or other bits, so no other user can post.
  if (bound == 0) chmod(path.c_str(), 0600);
  if (bound != 0) {
    close(fd);
    detail::SetLastErrorFromErrno(bind_errno == EADDRINUSE ? EBUSY : bind_errno);
    return false;
  }
  if (pipe2(m_cancel, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int pipe_errno = errno;
    close(fd);
    unlink(path.c_str());
    detail::SetLastErrorFromErrno(pipe_errno);
    return false;
  }
  m_socket = fd;
  m_path = path;
  return true;
}

bool CopyDataReceiver::Receive(std::string* message, size_t max_bytes) {
  if (m_socket < 0) {
    SetLastErrorCode(kErrInvalidHandle);
    return false;
  }
  std::vector<char> buffer(max_bytes + 1);
  for (;;) {
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_cancel[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      detail::SetLastErrorFromErrno(errno);
      return false;
    }
    if (fds[1].revents != 0) {
      SetLastErrorCode(kErrOperationAborted);
      return false;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    // MSG_TRUNC: the result is the datagram's whole length, so a longer one shows.
    const ssize_t n = recv(m_socket, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      detail::SetLastErrorFromErrno(errno);
      return false;
    }
    if (static_cast<size_t>(n) > max_bytes) continue;  // too long: dropped whole
    message->assign(buffer.data(), static_cast<size_t>(n));
    return true;
  }
}

void CopyDataReceiver::Cancel() {
  if (m_cancel[1] < 0) return;
  const char byte = 1;
  // The pipe stays readable once written, so every later Receive ends too.
  if (write(m_cancel[1], &byte, 1) < 0) {
    // A full pipe is already readable.
  }
}

void CopyDataReceiver::Close() {
  if (m_socket >= 0) {
    close(m_socket);
    m_socket = -1;
    unlink(m_path.c_str());
    m_path.clear();
  }
  for (int& fd : m_cancel) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool SendCopyData(const std::string& path, const std::string& message) {
  sockaddr_un address{};
  if (!MakeAddress(path, &address)) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    detail::SetLastErrorFromErrno(errno);
    return false;
  }
  const ssize_t sent =
      sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int send_errno = errno;
  close(fd);
  if (sent < 0 || static_cast<size_t>(sent) != message.size()) {
    detail::SetLastErrorFromErrno(sent < 0 ? send_errno : EIO);
    return false;
  }
  return true;
}

}  // namespace plat
