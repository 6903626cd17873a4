// The serial-port double's backend: ports opened on a tty path that has a
// double attached refuse settings, cut writes short, report modem lines as
// the double says and, with CTS flow control on, hold writes back while the
// double's CTS is low; everything else is the termios backend's.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "platform_testing.h"
#include "serial_internal.h"

namespace plat {

namespace {

// Shared state of all doubles, guarded by the one mutex: by_path maps a canonical tty path to its
// double, and waiters maps a double to the eventfds that its SetModemStatus signals, so a waiter
// is never signalled after RemoveModemWaiter returns.
struct DoubleRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<testing::SerialPortDouble>> by_path;
  std::multimap<const testing::SerialPortDouble*, int> waiters;
};

DoubleRegistry& Registry() {
  static DoubleRegistry* registry = new DoubleRegistry;  // outlives static destructors
  return *registry;
}

// Resolves symlinks so that a COM link and the device node it points to find the same double; when
// realpath fails, the path is used as given.
std::string Canonical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string resolved(real);
  std::free(real);
  return resolved;
}

std::shared_ptr<testing::SerialPortDouble> FindDouble(const std::string& tty_path) {
  DoubleRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // With no double attached, the lookup skips realpath entirely.
  if (registry.by_path.empty()) return nullptr;
  auto it = registry.by_path.find(Canonical(tty_path));
  return it == registry.by_path.end() ? nullptr : it->second;
}

// A waiter's eventfd, signalled by every SetModemStatus of the double.
void AddModemWaiter(const testing::SerialPortDouble* port_double, int event_fd) {
  DoubleRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.waiters.emplace(port_double, event_fd);
}

// Erases only the first matching entry, so each AddModemWaiter needs its own RemoveModemWaiter.
void RemoveModemWaiter(const testing::SerialPortDouble* port_double, int event_fd) {
  DoubleRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto [first, last] = registry.waiters.equal_range(port_double);
  for (auto it = first; it != last; ++it) {
    if (it->second == event_fd) {
      registry.waiters.erase(it);
      return;
    }
  }
}

// A TtyObject that reads the double's atomics on each call, so a change the test makes takes
// effect on the port's next write, settings change or modem look.
class DoublePort : public detail::TtyObject {
 public:
  DoublePort(int fd, std::shared_ptr<testing::SerialPortDouble> port_double)
      : TtyObject(detail::HandleKind::kSerialPort, fd, -1),
        double_(std::move(port_double)),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        cts_wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wake_error_(wake_fd_ < 0 || cts_wake_fd_ < 0 ? detail::ErrorFromErrno(errno) : kErrNone) {}
  ~DoublePort() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (cts_wake_fd_ >= 0) ::close(cts_wake_fd_);
  }

  ErrorCode wake_error() const { return wake_error_; }

  bool Write(const void* buffer, uint32_t size, uint32_t* done) override {
    const uint32_t limit = double_->write_limit.load();
    // A write_limit of 0 leaves the write whole; with a limit of 16, a write of 100 bytes sends
    // 16.
    uint32_t count = limit > 0 ? std::min(size, limit) : size;
    // A negative fail_writes_after disables the failure. With a value of 10 and 6 bytes already
    // written, left is 4 and count drops to 4; the next write finds left at 0 and fails with
    // kErrIo.
    if (double_->fail_writes_after.load() >= 0) {
      const int64_t left = double_->fail_writes_after.load() - double_->bytes_written.load();
      if (left <= 0) {
        *done = 0;
        SetLastErrorCode(kErrIo);
        return false;
      }
      count = static_cast<uint32_t>(std::min<int64_t>(count, left));
    }
    // The CTS wait uses the already shortened count, so the timeout budget follows the bytes
    // actually sent.
    if (!WaitForClearToSend(count)) {
      *done = 0;
      return false;
    }
    const bool ok = TtyObject::Write(buffer, count, done);
    // Counts only what the termios write reported done, even when it failed.
    double_->bytes_written.fetch_add(*done);
    return ok;
  }

  bool SetSettings(const SerialSettings& settings) override {
    if (double_->refuse_settings.load()) {
      SetLastErrorCode(kErrInvalidParameter);
      return false;
    }
    return TtyObject::SetSettings(settings);
  }

  bool WaitModemEvent(uint32_t* events) override {
    // Registered before the first look, so no change of the double is missed.
    AddModemWaiter(double_.get(), wake_fd_);
    bool ok = TtyObject::WaitModemEvent(events);
    RemoveModemWaiter(double_.get(), wake_fd_);
    return ok;
  }

 protected:
  // The double's lines always count as supported, whatever the tty underneath has.
  bool ReadModemLines(uint32_t* status, bool* supported) override {
    *supported = true;
    *status = double_->ModemStatus();
    return true;
  }

  // Ignores supported and waits without a timeout for the next SetModemStatus or a close. Draining
  // the eventfd makes the following wait block again, and any result but failure means look again.
  int WaitModemChange(bool) override {
    int ready = Wait(0, UINT64_MAX, wake_fd_);
    if (ready > 0) {
      uint64_t count = 0;
      while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    return ready < 0 ? -1 : 1;
  }

 private:
  // A port with CTS flow control sends only while CTS is asserted: the write
  // waits for it within its write timeout, as a UART does; false (kErrTimeout)
  // when CTS stays low too long.
  bool WaitForClearToSend(uint32_t size) {
    SerialSettings settings;
    if (!GetSettings(&settings) || !settings.cts_output_flow) return true;
    const SerialTimeouts t = Timeouts();
    const bool limited = t.write_multiplier != 0 || t.write_constant != 0;
    // With write_multiplier 2, write_constant 50 and 10 bytes, the budget is 70 ms; both zero
    // means CTS is awaited without limit.
    const uint64_t budget = static_cast<uint64_t>(t.write_multiplier) * size + t.write_constant;
    const uint64_t start = NowMs();
    // Registered before the first look at CTS, so a SetModemStatus landing between the look and
    // the Wait still wakes this loop.
    AddModemWaiter(double_.get(), cts_wake_fd_);
    bool ok = true;
    while ((double_->ModemStatus() & kModemCts) == 0) {
      uint64_t left = UINT64_MAX;
      if (limited) {
        const uint64_t spent = NowMs() - start;
        if (spent >= budget) {
          SetLastErrorCode(kErrTimeout);
          ok = false;
          break;
        }
        left = budget - spent;
      }
      const int ready = Wait(0, left, cts_wake_fd_);
      if (ready < 0) {
        ok = false;
        break;
      }
      uint64_t count = 0;
      // Drains only when woken; on a timeout (0) the loop looks at CTS again and then finds the
      // budget spent.
      while (ready > 0 && ::read(cts_wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    // Reached on every exit from the loop, so the eventfd never stays registered.
    RemoveModemWaiter(double_.get(), cts_wake_fd_);
    return ok;
  }

  const std::shared_ptr<testing::SerialPortDouble> double_;
  const int wake_fd_;
  const int cts_wake_fd_;  // the writer's own: the CTS monitor waits on wake_fd_
  const ErrorCode wake_error_;
};

// Opens through the double when one is attached to the path.
std::shared_ptr<detail::TtyObject> MakePortOrDouble(int fd, const std::string& tty_path) {
  std::shared_ptr<testing::SerialPortDouble> port_double = FindDouble(tty_path);
  // Without a double, the fd goes unchanged to the termios backend.
  if (!port_double) return detail::MakeTermiosPort(fd, tty_path);
  auto port = std::make_shared<DoublePort>(fd, std::move(port_double));
  // The base object's setup error takes precedence over an eventfd failure of the double port.
  ErrorCode error = port->setup_error() != kErrNone ? port->setup_error() : port->wake_error();
  if (error != kErrNone) {
    SetLastErrorCode(error);
    return nullptr;
  }
  return port;
}

}  // namespace

namespace testing {

// Stores the status, bumps change_count, then writes 1 to each eventfd registered for this double,
// under the registry mutex.
void SerialPortDouble::SetModemStatus(uint32_t status) {
  modem_status.store(status);
  change_count.fetch_add(1);
  DoubleRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto [first, last] = registry.waiters.equal_range(this);
  for (auto it = first; it != last; ++it) {
    uint64_t one = 1;
    while (::write(it->second, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

uint32_t SerialPortDouble::ModemStatus() const { return modem_status.load(); }

std::shared_ptr<SerialPortDouble> AttachSerialDouble(const std::string& tty_path) {
  auto port_double = std::make_shared<SerialPortDouble>();
  DoubleRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Attaching a path again replaces its double for later opens; ports already open keep the old
  // one through their shared_ptr.
  registry.by_path[Canonical(tty_path)] = port_double;
  detail::InstallSerialBackend(&MakePortOrDouble);
  return port_double;
}

void DetachSerialDouble(const std::string& tty_path) {
  DoubleRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.by_path.erase(Canonical(tty_path));
  // The termios backend comes back only when the last double is detached.
  if (registry.by_path.empty()) detail::InstallSerialBackend(nullptr);
}

}  // namespace testing

}  // namespace plat
