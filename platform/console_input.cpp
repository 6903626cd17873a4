// Console input: lines read from the standard input with a wait that another
// thread ends through an eventfd; and the width of the terminal written to.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform_internal.h"

namespace plat {

namespace {

constexpr size_t kReadChunkBytes = 512;

void DropCarriageReturn(std::string* line) {
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

}  // namespace

int ConsoleColumns(std::FILE* stream) {
  if (stream == nullptr) return 0;
  winsize size{};
  if (::ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool ConsoleInput::Open(std::FILE* stream) {
  Close();
  if (stream == nullptr) {
    SetLastErrorCode(kErrInvalidParameter);
    return false;
  }
  stream_ = stream;
  fd_ = fileno(stream);
  if (fd_ < 0) return true;  // a memory stream: it never waits
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    detail::SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

void ConsoleInput::Close() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  fd_ = -1;
  stream_ = nullptr;
  ended_ = false;
  pending_.clear();
}

void ConsoleInput::Interrupt() {
  interrupted_.store(true);
  const int fd = wake_fd_;
  if (fd < 0) return;
  // The counter stays above zero, so the descriptor reads as ready for
  // every later wait too.
  const uint64_t one = 1;
  if (::write(fd, &one, sizeof one) < 0) {
    // A counter that cannot take more is already ready.
  }
}

bool ConsoleInput::TakeLine(std::string* line) {
  const size_t end = pending_.find('\n');
  if (end == std::string::npos) return false;
  line->assign(pending_, 0, end);
  pending_.erase(0, end + 1);
  DropCarriageReturn(line);
  return true;
}

ConsoleInput::ReadStatus ConsoleInput::ReadLine(std::string* line) {
  if (interrupted_.load()) return ReadStatus::kInterrupted;
  if (stream_ == nullptr || line == nullptr) {
    SetLastErrorCode(stream_ == nullptr ? kErrInvalidHandle : kErrInvalidParameter);
    return ReadStatus::kEnd;
  }
  if (fd_ < 0) {
    if (ended_) return ReadStatus::kEnd;
    std::string text;
    int c = 0;
    while ((c = std::fgetc(stream_)) != EOF && c != '\n') text += static_cast<char>(c);
    if (c == EOF && text.empty()) {
      ended_ = true;
      return ReadStatus::kEnd;
    }
    DropCarriageReturn(&text);
    *line = std::move(text);
    return ReadStatus::kLine;
  }
  for (;;) {
    if (interrupted_.load()) return ReadStatus::kInterrupted;
    if (TakeLine(line)) return ReadStatus::kLine;
    if (ended_) {
      if (pending_.empty()) return ReadStatus::kEnd;
      line->swap(pending_);
      pending_.clear();
      DropCarriageReturn(line);
      return ReadStatus::kLine;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      detail::SetLastErrorFromErrno(errno);
      ended_ = true;
      continue;
    }
    if (interrupted_.load()) return ReadStatus::kInterrupted;
    if (fds[0].revents == 0) continue;
    char buffer[kReadChunkBytes];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      detail::SetLastErrorFromErrno(errno);  // EIO from a terminal that hung up
      ended_ = true;
    } else if (got == 0) {
      ended_ = true;
    } else {
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }
}

}  // namespace plat
