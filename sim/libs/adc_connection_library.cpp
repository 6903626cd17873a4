// The data-collection service's in-process connection object as the
// simulated handheld has it ("\\Windows\\ADCConnection.dll"): created through
// its factory export, it forwards every call to the service process over the
// device root's socket. The object cannot be created while the service does
// not run (no socket to connect to).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "adc_wire.h"
#include "handheld_state.h"
#include "platform.h"

namespace {

using plat::Guid;
using plat::Status;

// {6E6F726C-6164-4300-8000-0000000000C0}, as registered under the ProgID.
constexpr Guid kClassId = {0x6E6F726C, 0x6164, 0x4300, {0x80, 0, 0, 0, 0, 0, 0, 0xC0}};
constexpr Guid kIidObject = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

std::string SocketPath() { return sim::SimDeviceRoot() + "/" + sim::kAdcServiceSocket; }

int Connect() {
  const std::string path = SocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One exchange with the service; E_FAIL when it cannot be reached.
Status Exchange(const sim::AdcRequest& request, sim::AdcReply* reply) {
  const int fd = Connect();
  if (fd < 0) return plat::kStatusFail;
  const bool ok = sim::SendAll(fd, &request, sizeof(request)) && sim::ReceiveAll(fd, reply, sizeof(*reply));
  ::close(fd);
  return ok ? reply->status : plat::kStatusFail;
}

// The three base methods of an object with one interface, whose identifier is
// `kIid`; the object goes with its last reference.
template <class Interface, const Guid& kIid>
class Counted : public Interface {
 public:
  Status QueryInterface(const Guid& iid, void** object) override {
    if (object == nullptr) return plat::kStatusFail;
    if (iid == kIid || iid == kIidObject) {
      AddRef();
      *object = static_cast<Interface*>(this);
      return plat::kStatusOk;
    }
    *object = nullptr;
    return plat::kStatusNoInterface;
  }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Counted() = default;

 private:
  std::atomic<uint32_t> references_{1};
};

class ZenraCommand final : public Counted<plat::IZenraCommand, plat::kIidZenraCommand> {
 public:
  explicit ZenraCommand(uint32_t port_id) : port_id_(port_id) {}
  Status SendCommand(const uint8_t* command, uint32_t command_length, uint8_t* reply,
                     uint32_t reply_size, uint32_t* reply_length) override {
    if (command == nullptr || command_length > sim::kAdcDataMax || reply_length == nullptr) {
      return plat::kStatusFail;
    }
    sim::AdcRequest request{};
    request.op = sim::AdcOp::kCommand;
    request.port_id = port_id_;
    request.value = reply_size;
    request.length = command_length;
    std::memcpy(request.data, command, command_length);
    sim::AdcReply answer{};
    const Status status = Exchange(request, &answer);
    if (status < 0) return status;
    uint32_t n = answer.length < sim::kAdcDataMax ? answer.length : sim::kAdcDataMax;
    if (n > reply_size) n = reply_size;
    if (reply != nullptr) std::memcpy(reply, answer.data, n);
    *reply_length = n;
    return status;
  }

 private:
  uint32_t port_id_;
};

class AdcConnection final : public Counted<plat::IAdcConnection, plat::kIidAdcConnection> {
 public:
  Status GetPortState(uint32_t port_id, uint32_t* state) override {
    if (state == nullptr) return plat::kStatusFail;
    sim::AdcRequest request{};
    request.op = sim::AdcOp::kGetPortState;
    request.port_id = port_id;
    sim::AdcReply reply{};
    const Status status = Exchange(request, &reply);
    if (status >= 0) *state = reply.value;
    return status;
  }
  Status SetPortState(uint32_t port_id, uint32_t wanted) override {
    sim::AdcRequest request{};
    request.op = sim::AdcOp::kSetPortState;
    request.port_id = port_id;
    request.value = wanted;
    sim::AdcReply reply{};
    return Exchange(request, &reply);
  }
  Status GetDeviceInterface(const Guid& iid, uint32_t port_id, const wchar_t* device, uint32_t flags,
                            void** object) override {
    if (object == nullptr) return plat::kStatusFail;
    *object = nullptr;
    if (!(iid == plat::kIidZenraCommand)) return plat::kStatusNoInterface;
    // The command interface of the built-in scanner: port id 1, any device,
    // access 3. Anything else is refused, and a breach.
    const bool any = device != nullptr && std::wcscmp(device, L"any") == 0;
    if (port_id != 1 || !any || flags != 3) {
      sim::RecordViolation(sim::MapHandheldState(),
                           "connection object: GetDeviceInterface(port id %u, device %s, %u), expected (1, \"any\", 3)",
                           port_id, any ? "\"any\"" : "other than \"any\"", flags);
      return plat::kStatusFail;
    }
    *object = static_cast<plat::IZenraCommand*>(new ZenraCommand(port_id));
    return plat::kStatusOk;
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) Status FwCreateObject(const Guid* clsid, const Guid* iid,
                                                                       void** object) {
  if (clsid == nullptr || iid == nullptr || object == nullptr) return plat::kStatusFail;
  *object = nullptr;
  if (!(*clsid == kClassId)) return plat::kStatusFail;
  if (!(*iid == plat::kIidAdcConnection) && !(*iid == kIidObject)) return plat::kStatusNoInterface;
  // The service must be running: reach it once before handing out the object.
  const int fd = Connect();
  if (fd < 0) return plat::kStatusFail;
  ::close(fd);
  *object = static_cast<plat::IAdcConnection*>(new AdcConnection());
  return plat::kStatusOk;
}
