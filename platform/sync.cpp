// Manual-reset events and threads behind handles, both waited on through an
// eventfd so that the platform clock (real or virtual) times the wait.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform_internal.h"

namespace plat {
namespace detail {

namespace {

// An eventfd that reads as ready exactly while the flag is set.
class Signal {
 public:
  // The eventfd counter starts at zero; if it cannot be created fd_ is -1 and usable() is false,
  // so callers check usable() before anything else.
  Signal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Signal() {
    if (fd_ >= 0) ::close(fd_);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  bool usable() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    // set_ keeps the counter at 0 or 1, so the descriptor polls as readable exactly while set_ is
    // true and a repeated Set writes nothing.
    if (set_) return;
    uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    set_ = true;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!set_) return;
    uint64_t count = 0;
    // Without EFD_SEMAPHORE one read returns the whole counter and resets it to zero, which makes
    // the descriptor unreadable again.
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    set_ = false;
  }

 private:
  const int fd_;
  std::mutex mutex_;
  bool set_ = false;
};

// Objects that WaitForObject accepts.
class Waitable : public HandleObject {
 public:
  // WaitForObject polls this descriptor for POLLIN; it is readable only while the object is
  // signalled.
  virtual int signal_fd() const = 0;
};

class EventObject final : public Waitable {
 public:
  HandleKind kind() const override { return HandleKind::kEvent; }
  int signal_fd() const override { return signal_.fd(); }
  Signal& signal() { return signal_; }

 private:
  Signal signal_;
};

// What the running thread and its handle share; the thread keeps it alive.
struct ThreadState {
  Signal done;
  std::atomic<bool> finished{false};
  std::atomic<uint32_t> exit_code{0};
};

class ThreadObject final : public Waitable {
 public:
  ThreadObject(std::shared_ptr<ThreadState> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}
  // Release may run twice (Close, then destruction); after a join or detach the thread is no
  // longer joinable, so the second call returns at once.
  ~ThreadObject() override { Release(); }
  HandleKind kind() const override { return HandleKind::kThread; }
  int signal_fd() const override { return state_->done.fd(); }
  const ThreadState& state() const { return *state_; }
  bool Close() override {
    Release();
    return true;
  }

 private:
  // A finished thread is joined, so that nothing of it is left behind; one
  // still running goes on by itself.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    // finished is stored just before done.Set, so the join may wait briefly for that last step; a
    // thread still running keeps its own reference to the state and goes on after the detach.
    if (state_->finished.load()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  std::shared_ptr<ThreadState> state_;
  std::mutex mutex_;
  std::thread thread_;
};

}  // namespace
}  // namespace detail

Handle CreateManualEvent(bool signalled) {
  auto event = std::make_shared<detail::EventObject>();
  // On eventfd failure errno still holds its error, which becomes the last error.
  if (!event->signal().usable()) {
    detail::SetLastErrorFromErrno(errno);
    return kInvalidHandle;
  }
  if (signalled) event->signal().Set();
  return detail::RegisterHandle(std::move(event));
}

namespace {

std::shared_ptr<detail::EventObject> Event(Handle h) {
  return detail::LookupAs<detail::EventObject>(h, detail::HandleKind::kEvent);
}

}  // namespace

bool SignalEvent(Handle event) {
  auto e = Event(event);
  if (!e) return false;
  e->signal().Set();
  return true;
}

bool ClearEvent(Handle event) {
  auto e = Event(event);
  if (!e) return false;
  e->signal().Clear();
  return true;
}

Handle StartThread(ThreadRoutine routine, void* context) {
  if (routine == nullptr) {
    SetLastErrorCode(kErrInvalidParameter);
    return kInvalidHandle;
  }
  auto state = std::make_shared<detail::ThreadState>();
  if (!state->done.usable()) {
    detail::SetLastErrorFromErrno(errno);
    return kInvalidHandle;
  }
  std::thread thread;
  // std::thread reports a failed start by throwing std::system_error, whose code carries the errno
  // value.
  try {
    thread = std::thread([state, routine, context] {
      const uint32_t code = routine(context);
      // Order matters: exit_code before finished, finished before done, so ThreadExitCode and any
      // waiter woken by done read the final code.
      state->exit_code.store(code);
      state->finished.store(true);
      state->done.Set();
    });
  } catch (const std::system_error& e) {
    detail::SetLastErrorFromErrno(e.code().value());
    return kInvalidHandle;
  }
  return detail::RegisterHandle(std::make_shared<detail::ThreadObject>(state, std::move(thread)));
}

bool ThreadExitCode(Handle thread, uint32_t* code) {
  auto t = detail::LookupAs<detail::ThreadObject>(thread, detail::HandleKind::kThread);
  if (!t) return false;
  // The exit code is readable only once the routine has returned; while it still runs the call
  // fails with kErrInvalidParameter.
  if (code == nullptr || !t->state().finished.load()) {
    SetLastErrorCode(kErrInvalidParameter);
    return false;
  }
  *code = t->state().exit_code.load();
  return true;
}

WaitResult WaitForObject(Handle object, uint32_t timeout_ms) {
  std::shared_ptr<detail::HandleObject> found = detail::LookupHandle(object);
  if (!found) return WaitResult::kFailed;
  // Only these two kinds derive from Waitable, which makes the static cast below valid; any other
  // handle is rejected first.
  if (found->kind() != detail::HandleKind::kEvent && found->kind() != detail::HandleKind::kThread) {
    SetLastErrorCode(kErrInvalidHandle);
    return WaitResult::kFailed;
  }
  auto waitable = std::static_pointer_cast<detail::Waitable>(found);
  pollfd fd{waitable->signal_fd(), POLLIN, 0};
  if (timeout_ms == 0) {
    // A look without waiting never involves the clock.
    int ready;
    do {
      ready = ::poll(&fd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      detail::SetLastErrorFromErrno(errno);
      return WaitResult::kFailed;
    }
    return ready > 0 ? WaitResult::kSignalled : WaitResult::kTimedOut;
  }
  // kWaitForever is translated to the helper's own infinite value; every other nonzero timeout is
  // passed through in milliseconds.
  const int ready = detail::WaitForDescriptors(&fd, 1, timeout_ms == kWaitForever ? detail::kInfiniteWait : timeout_ms);
  if (ready < 0) return WaitResult::kFailed;
  return ready > 0 ? WaitResult::kSignalled : WaitResult::kTimedOut;
}

}  // namespace plat
