// The serial-port double's backend: ports opened on a tty path that has a
// double attached refuse settings, cut writes short and report modem lines as
// the double says; everything else is the termios backend's.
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

struct DoubleRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<testing::SerialPortDouble>> by_path;
  std::multimap<const testing::SerialPortDouble*, int> waiters;
};

DoubleRegistry& Registry() {
  static DoubleRegistry* registry = new DoubleRegistry;  // outlives static destructors
  return *registry;
}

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

class DoublePort : public detail::TtyObject {
 public:
  DoublePort(int fd, std::shared_ptr<testing::SerialPortDouble> port_double)
      : TtyObject(detail::HandleKind::kSerialPort, fd, -1),
        double_(std::move(port_double)),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wake_error_(wake_fd_ < 0 ? detail::ErrorFromErrno(errno) : kErrNone) {}
  ~DoublePort() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  ErrorCode wake_error() const { return wake_error_; }

  bool Write(const void* buffer, uint32_t size, uint32_t* done) override {
    const uint32_t limit = double_->write_limit.load();
    uint32_t count = limit > 0 ? std::min(size, limit) : size;
    if (double_->fail_writes_after.load() >= 0) {
      const int64_t left = double_->fail_writes_after.load() - double_->bytes_written.load();
      if (left <= 0) {
        *done = 0;
        SetLastErrorCode(kErrIo);
        return false;
      }
      count = static_cast<uint32_t>(std::min<int64_t>(count, left));
    }
    const bool ok = TtyObject::Write(buffer, count, done);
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
  bool ReadModemLines(uint32_t* status, bool* supported) override {
    *supported = true;
    *status = double_->ModemStatus();
    return true;
  }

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
  const std::shared_ptr<testing::SerialPortDouble> double_;
  const int wake_fd_;
  const ErrorCode wake_error_;
};

// Opens through the double when one is attached to the path.
std::shared_ptr<detail::TtyObject> MakePortOrDouble(int fd, const std::string& tty_path) {
  std::shared_ptr<testing::SerialPortDouble> port_double = FindDouble(tty_path);
  if (!port_double) return detail::MakeTermiosPort(fd, tty_path);
  auto port = std::make_shared<DoublePort>(fd, std::move(port_double));
  ErrorCode error = port->setup_error() != kErrNone ? port->setup_error() : port->wake_error();
  if (error != kErrNone) {
    SetLastErrorCode(error);
    return nullptr;
  }
  return port;
}

}  // namespace

namespace testing {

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
  registry.by_path[Canonical(tty_path)] = port_double;
  detail::InstallSerialBackend(&MakePortOrDouble);
  return port_double;
}

void DetachSerialDouble(const std::string& tty_path) {
  DoubleRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.by_path.erase(Canonical(tty_path));
  if (registry.by_path.empty()) detail::InstallSerialBackend(nullptr);
}

}  // namespace testing

}  // namespace plat
