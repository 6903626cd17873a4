// The simulated data-collection service's socket protocol: one request and
// one reply per connection on "<device root>/adcservice.sock". Private to sim/.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace sim {

// The service's socket in the device root.
constexpr char kAdcServiceSocket[] = "adcservice.sock";

enum class AdcOp : uint32_t {
  kGetPortState = 1,
  kSetPortState = 2,
  kCommand = 3,
};

constexpr uint32_t kAdcDataMax = 256;

struct AdcRequest {
  AdcOp op;
  uint32_t port_id;
  uint32_t value;        // wanted state, or reply buffer size of a command
  uint32_t length;       // command bytes in data
  uint8_t data[kAdcDataMax];
};

struct AdcReply {
  int32_t status;        // negative: failure
  uint32_t value;        // port state
  uint32_t length;       // reply bytes in data
  uint8_t data[kAdcDataMax];
};

// Sends all n bytes; false when the peer has gone.
inline bool SendAll(int fd, const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t done = ::send(fd, p, n, MSG_NOSIGNAL);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

// Receives exactly n bytes; false when the peer has gone or, with
// timeout_ms >= 0, when no byte came for that long.
inline bool ReceiveAll(int fd, void* data, size_t n, int timeout_ms = -1) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t done = ::recv(fd, p, n, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

}  // namespace sim
