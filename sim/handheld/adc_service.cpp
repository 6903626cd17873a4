// The simulated data-collection service: holds the engine's port while its
// state is 2, closes it at state 1, and answers the connection object (state
// queries and changes, the engine's version command) on the device root's
// socket, one request per connection. Its faults come from the shared state.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "adc_wire.h"
#include "handheld_recorder.h"
#include "sim_handheld.h"

namespace sim {

namespace {

constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057u);
constexpr uint8_t kVersionCommand[2] = {0x30, 0xC0};
constexpr int kRequestTimeoutMs = 2000;  // a client that connects and sends nothing

}  // namespace

struct AdcService::Impl {
  HandheldState* state = nullptr;
  std::wstring port;
  std::string socket_path;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  plat::UniqueHandle port_handle;
  std::mutex port_lock;  // requests and a restart change the port's state one at a time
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

  AdcReply Handle(const AdcRequest& request) {
    AdcReply reply{};
    ServiceRecord& service = state->service;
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
  d.state->service.port_state.store(2);

  ::unlink(d.socket_path.c_str());  // a socket a stopped service left behind
  d.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (d.listener < 0 || ::bind(d.listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(d.listener, 8) != 0) {
    return fail("cannot listen on " + d.socket_path + ": " + std::strerror(errno));
  }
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
  // A restarted service takes the engine's port again, whatever state it had.
  if (!d.port_handle.valid() && !d.HoldPort()) {
    d.Record("service: cannot open " + plat::Narrow(d.port) + " after the restart, error " +
             std::to_string(plat::LastError()));
    return false;
  }
  d.state->service.port_state.store(2);
  NoteChange(d.state);
  d.Record("service: restarted, holds " + plat::Narrow(d.port) + ", port state 2");
  return true;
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
    ::unlink(d.socket_path.c_str());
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
