// Counts the opens of one file while it lives, from outside the process that
// opens it (inotify's events). The kernel merges an event with an identical
// one just before it, so reads and closes are watched too: two opens count
// as two unless nothing at all happened to the file between them.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace testsupport {

class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK)) {
    if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~OpenCounter() {
    if (fd_ >= 0) close(fd_);
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The opens seen so far.
  int Opens() {
    alignas(inotify_event) char events[4096];
    ssize_t n = 0;
    while ((n = read(fd_, events, sizeof(events))) > 0) {
      for (char* at = events; at < events + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len) {
        if ((reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) != 0) ++opens_;
      }
    }
    return opens_;
  }

 private:
  int fd_;
  int opens_ = 0;
};

}  // namespace testsupport
