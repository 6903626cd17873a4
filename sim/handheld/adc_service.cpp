// The simulated data-collection service: holds the engine's port while its
// state is 2, closes it at state 1, and answers the connection object (state
// queries and changes, the engine's version command) on the device root's
// socket, one request per connection. Its faults come from the shared state.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "adc_wire.h"
#include "handheld_recorder.h"
#include "sim_handheld.h"

namespace sim {

namespace {

constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057u);
constexpr uint8_t kVersionCommand[2] = {0x30, 0xC0};
constexpr int kRequestTimeoutMs = 2000;  // a client that connects and sends nothing

// Whether a live service answers on the socket at address.
bool SomeoneListens(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(probe);
  return live;
}

// The file system's identity of the entry at path, or {0, 0}.
std::pair<dev_t, ino_t> EntryIdentity(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

}  // namespace

struct AdcService::Impl {
  HandheldState* state = nullptr;
  std::wstring port;
  std::string socket_path;
  std::pair<dev_t, ino_t> socket_entry{0, 0};  // the socket's entry this service made
  int listener = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  plat::UniqueHandle port_handle;
  std::mutex port_lock;  // requests and a restart change the port's state one at a time
  uint32_t warm_boots_seen = 0;  // the terminal's warm boots this service has restarted after
  LineRecorder recorder;

  void Record(const std::string& line) { recorder.Record(line); }

  // Opens the engine's port and holds it; false with the platform error.
  bool HoldPort() {
    if (state->service.fault_reopen_fails.load() != 0) {
      plat::SetLastErrorCode(plat::kErrIo);
      return false;
    }
    plat::UniqueHandle handle(plat::OpenSerialPort(port.c_str()));
    if (!handle.valid()) return false;
    port_handle = std::move(handle);
    state->service.holding_port.store(1);
    NoteChange(state);
    return true;
  }

  void LeavePort() {
    port_handle.reset();
    state->service.holding_port.store(0);
    NoteChange(state);
  }

  // A warm boot restarts the service before anything that happens after it:
  // a request that comes after the boot was asked for finds the service
  // restarted, even before the handheld's restarter has carried the boot
  // out. (A terminal runs nothing after its warm boot until it has
  // restarted.) Call
  // with port_lock held. False when the port cannot be opened again.
  bool CatchUpRestarts() {
    const uint32_t boots = state->hal.warm_boots.load();
    if (boots == warm_boots_seen) return true;
    warm_boots_seen = boots;
    // A restarted service takes the engine's port again, whatever state it had.
    if (!port_handle.valid() && !HoldPort()) {
      Record("service: cannot open " + plat::Narrow(port) + " after the restart, error " +
             std::to_string(plat::LastError()));
      return false;
    }
    state->service.port_state.store(2);
    NoteChange(state);
    Record("service: restarted, holds " + plat::Narrow(port) + ", port state 2");
    return true;
  }

  AdcReply Handle(const AdcRequest& request) {
    AdcReply reply{};
    ServiceRecord& service = state->service;
    (void)CatchUpRestarts();  // a port it cannot open again is told by the request
    if (request.port_id != 1) {
      RecordViolation(state, "connection object: port id %u, the built-in scanner's is 1", request.port_id);
      reply.status = kInvalidArgument;
      return reply;
    }
    switch (request.op) {
      case AdcOp::kGetPortState:
        service.state_queries.fetch_add(1);
        if (service.fault_query_fails.load() != 0) {
          reply.status = plat::kStatusFail;
          Record("service: port state query refused (fault)");
          break;
        }
        reply.value = service.port_state.load();
        break;
      case AdcOp::kSetPortState: {
        const uint32_t wanted = request.value;
        if (wanted != 1 && wanted != 2) {
          reply.status = kInvalidArgument;
          break;
        }
        if (service.fault_refuse_state.load() != 0) {
          reply.status = plat::StatusFromError(static_cast<int32_t>(plat::kErrAccessDenied));
          Record("service: port state " + std::to_string(wanted) + " refused (fault)");
          break;
        }
        if (wanted == service.port_state.load()) break;
        if (wanted == 1) {
          LeavePort();
        } else if (!HoldPort()) {
          reply.status = plat::StatusFromError(static_cast<int32_t>(plat::LastError()));
          Record("service: cannot open " + plat::Narrow(port) + " again, error " + std::to_string(plat::LastError()));
          break;
        }
        service.port_state.store(wanted);
        service.state_changes.fetch_add(1);
        NoteChange(state);
        Record(wanted == 1 ? "port state: 1 (service closed " + plat::Narrow(port) + ")"
                           : "port state: 2 (service opened " + plat::Narrow(port) + ")");
        break;
      }
      case AdcOp::kCommand: {
        // The service speaks to the engine only while it holds the port.
        if (request.length != sizeof(kVersionCommand) ||
            std::memcmp(request.data, kVersionCommand, sizeof(kVersionCommand)) != 0) {
          reply.status = plat::kStatusNotImpl;
          break;
        }
        if (service.holding_port.load() == 0) {
          reply.status = plat::kStatusFail;
          break;
        }
        service.version_queries.fetch_add(1);
        uint32_t n = service.version_reply_length.load();
        if (n > sizeof(service.version_reply)) n = sizeof(service.version_reply);
        if (n > request.value) n = request.value;
        std::memcpy(reply.data, service.version_reply, n);
        reply.length = n;
        Record("service: version command answered");
        break;
      }
      default:
        reply.status = plat::kStatusNotImpl;
        break;
    }
    return reply;
  }

  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      AdcRequest request{};
      // A client that only looks whether the service runs sends nothing.
      if (ReceiveAll(client, &request, sizeof(request), kRequestTimeoutMs)) {
        AdcReply reply{};
        {
          std::lock_guard<std::mutex> lock(port_lock);
          reply = Handle(request);
        }
        SendAll(client, &reply, sizeof(reply));
      }
      ::close(client);
    }
  }
};

AdcService::AdcService(HandheldState* state) : impl_(new Impl) { impl_->state = state; }

AdcService::~AdcService() { Stop(); }

void AdcService::SetRecorder(HandheldRecorder recorder, void* context) { impl_->recorder.Set(recorder, context); }

bool AdcService::Start(std::string* error) {
  Impl& d = *impl_;
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    Stop();
    return false;
  };
  if (d.state == nullptr) return fail("no handheld state");
  d.port = d.state->identity.engine_port;
  d.socket_path = plat::DeviceRoot() + "/" + kAdcServiceSocket;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (d.socket_path.size() >= sizeof(address.sun_path)) {
    return fail("the service's socket path is too long for the host: " + d.socket_path);
  }
  std::memcpy(address.sun_path, d.socket_path.c_str(), d.socket_path.size() + 1);

  if (!d.HoldPort()) {
    return fail("the service cannot open " + plat::Narrow(d.port) + ": error " + std::to_string(plat::LastError()));
  }
  d.warm_boots_seen = d.state->hal.warm_boots.load();  // the service starts as a restart leaves it
  d.state->service.port_state.store(2);

  // A socket a stopped service left behind is replaced; one a live
  // service answers on is another process's and stays.
  if (SomeoneListens(address)) return fail("another data-collection service listens on " + d.socket_path);
  ::unlink(d.socket_path.c_str());
  d.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (d.listener < 0 || ::bind(d.listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(d.listener, 8) != 0) {
    return fail("cannot listen on " + d.socket_path + ": " + std::strerror(errno));
  }
  d.socket_entry = EntryIdentity(d.socket_path);
  if (::pipe2(d.wake, O_CLOEXEC) != 0) return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
  d.state->service.running.store(1);
  NoteChange(d.state);
  d.thread = std::thread([&d] { d.Serve(); });
  d.Record("service: holds " + plat::Narrow(d.port) + ", port state 2");
  return true;
}

bool AdcService::Restart() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.port_lock);
  if (d.state == nullptr) return false;
  return d.CatchUpRestarts();
}

void AdcService::Stop() {
  Impl& d = *impl_;
  if (d.thread.joinable()) {
    const char byte = 0;
    (void)!::write(d.wake[1], &byte, 1);
    d.thread.join();
  }
  if (d.listener >= 0) {
    ::close(d.listener);
    d.listener = -1;
    // Only the entry this service made: one that replaced it is another's.
    if (d.socket_entry.second != 0 && EntryIdentity(d.socket_path) == d.socket_entry) ::unlink(d.socket_path.c_str());
    d.socket_entry = {0, 0};
  }
  for (int& fd : d.wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (d.state != nullptr && d.state->service.running.load() != 0) {
    d.state->service.running.store(0);
    NoteChange(d.state);
  }
  if (d.port_handle.valid()) d.LeavePort();
}

}  // namespace sim
