// The simulated data-collection service's socket protocol: one request and
// one reply per connection on "<device root>/adcservice.sock". Private to sim/.
#pragma once

#include <cstdint>

namespace sim {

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

}  // namespace sim
