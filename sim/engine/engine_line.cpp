// The simulated engine's serial line: its end of the pseudo-terminal and the pacing of bytes.
#include "engine_line.h"

#include <utility>
#include <vector>

namespace sim {
namespace {

// How long the line rests after a read failed without the engine stopping
// (the host's side of the pseudo-terminal is not open), before it reads again.
constexpr uint32_t kHangupRetry_ms = 20;


}  // namespace

namespace {

// "8N1".
std::string FramingText(uint8_t data_bits, plat::Parity parity, plat::StopBits stop_bits) {
  static const char kParity[] = {'N', 'O', 'E', 'M', 'S'};
  const char* stops = stop_bits == plat::StopBits::kOne ? "1" : stop_bits == plat::StopBits::kTwo ? "2" : "1.5";
  return std::to_string(data_bits) + kParity[static_cast<int>(parity) % 5] + stops;
}

}  // namespace

std::string DescribeLine(uint32_t baud, uint8_t data_bits, plat::Parity parity, plat::StopBits stop_bits,
                         bool cts_flow) {
  return std::to_string(baud) + " " + FramingText(data_bits, parity, stop_bits) +
         (cts_flow ? " with CTS flow control" : "");
}

namespace {

// Parity bit of the low `bits` bits of `value` (even parity: 1 when odd ones).
uint32_t OddOnes(uint32_t value, uint32_t bits) {
  uint32_t ones = 0;
  for (uint32_t i = 0; i < bits; ++i) ones += (value >> i) & 1u;
  return ones & 1u;
}

uint32_t ParityBit(plat::Parity parity, uint32_t data, uint32_t bits) {
  switch (parity) {
    case plat::Parity::kOdd: return OddOnes(data, bits) ^ 1u;
    case plat::Parity::kEven: return OddOnes(data, bits);
    case plat::Parity::kMark: return 1;
    default: return 0;
  }
}

uint32_t StopBitCount(plat::StopBits stop_bits) { return stop_bits == plat::StopBits::kTwo ? 2 : 1; }

// Rates closer than 3% are read right by a UART.
bool RatesMatch(uint32_t host, uint32_t listener) {
  const uint64_t diff = host > listener ? host - listener : listener - host;
  return diff * 100 <= static_cast<uint64_t>(listener) * 3;
}

// The rate an autobauding UART settles on for a host at `host`: the nearest
// of `rates` that it reads right, or 0 when none is.
uint32_t DetectedRate(uint32_t host, const std::vector<uint32_t>& rates) {
  uint32_t best = 0;
  uint64_t best_diff = 0;
  for (uint32_t rate : rates) {
    if (!RatesMatch(host, rate)) continue;
    const uint64_t diff = host > rate ? host - rate : rate - host;
    if (best == 0 || diff < best_diff) {
      best = rate;
      best_diff = diff;
    }
  }
  return best;
}

// "38400, 57600 or 115200".
std::string RateList(const std::vector<uint32_t>& rates) {
  std::string text;
  for (size_t i = 0; i < rates.size(); ++i) {
    if (i > 0) text += i + 1 == rates.size() ? " or " : ", ";
    text += std::to_string(rates[i]);
  }
  return text;
}

}  // namespace

bool UartDeliver(uint8_t byte, const plat::SerialSettings& host, const LineFraming& framing, uint8_t* out) {
  if (framing.baud == 0) {
    *out = byte;
    return true;
  }
  // The host's frame: start bit, data bits (least significant first), the
  // parity bit, the stop bits; the line idles high after it.
  uint32_t frame[16];
  uint32_t length = 0;
  const uint32_t host_bits = host.data_bits;
  const uint32_t data = byte & ((1u << host_bits) - 1u);
  frame[length++] = 0;
  for (uint32_t i = 0; i < host_bits; ++i) frame[length++] = (data >> i) & 1u;
  if (host.parity != plat::Parity::kNone) frame[length++] = ParityBit(host.parity, data, host_bits);
  for (uint32_t i = 0; i < StopBitCount(host.stop_bits); ++i) frame[length++] = 1;
  // The listener starts at the falling edge and samples the middle of each
  // of its own bit times.
  const uint32_t host_baud = host.baud != 0 ? host.baud : 1;
  auto sample = [&](uint32_t k) -> uint32_t {
    if (RatesMatch(host_baud, framing.baud)) return k < length ? frame[k] : 1u;
    const uint64_t index = (2ull * k + 1) * host_baud / (2ull * framing.baud);
    return index < length ? frame[index] : 1u;
  };
  uint32_t k = 1;
  uint32_t value = 0;
  for (uint32_t i = 0; i < framing.data_bits; ++i) value |= sample(k++) << i;
  if (framing.parity != plat::Parity::kNone && sample(k++) != ParityBit(framing.parity, value, framing.data_bits)) {
    return false;  // parity error
  }
  if (sample(k) == 0) return false;  // framing error
  *out = static_cast<uint8_t>(value);
  return true;
}

PtyLine::PtyLine(plat::Handle master, uint32_t pace_baud, const LineFraming& framing, Transcript* transcript,
                 Shared shared, std::function<void(const std::string&)> violation)
    : master_(master),
      pace_baud_(pace_baud),
      transcript_(transcript),
      shared_(shared),
      framing_(framing),
      listening_(framing),
      violation_(std::move(violation)) {}

bool PtyLine::Stopped() const { return closed_ || shared_.stopping->load(); }

bool PtyLine::Interrupted() const { return Stopped() || shared_.mode_epoch->load() != epoch_; }

bool PtyLine::SetReadTimeout(uint32_t timeout_ms) {
  if (timeouts_known_ && timeout_set_ms_ == timeout_ms) return true;
  plat::SerialTimeouts t;
  if (timeout_ms == kWaitForever) {
    // No limit: a read of one byte waits for it.
  } else if (timeout_ms == 0) {
    t.read_interval = plat::kTimeoutAllBits;  // what is buffered, at once
  } else {
    t.read_interval = plat::kTimeoutAllBits;
    t.read_multiplier = plat::kTimeoutAllBits;
    t.read_constant = timeout_ms;
  }
  if (!plat::SetSerialTimeouts(master_, t)) return false;
  timeouts_known_ = true;
  timeout_set_ms_ = timeout_ms;
  return true;
}

void PtyLine::PaceReceived(bool waited) {
  if (pace_baud_ == 0) return;
  // A byte the engine had to wait for arrived now: the line stood idle from
  // when it last carried a byte until then, and that idle time counts. A
  // byte that was already waiting went out on time.
  const uint64_t now = plat::NowUs();
  if (waited && line_due_us_ < now) line_due_us_ = now;
  AdvanceLine(1);
}

void PtyLine::PaceSend(size_t bytes) {
  if (pace_baud_ == 0) return;
  // The bytes start once the line is free (and not before now) and reach the
  // host when the last one has crossed: the engine writes them then, so the
  // host never sees an answer earlier than a real line would bring it.
  const uint64_t now = plat::NowUs();
  if (line_due_us_ < now) line_due_us_ = now;
  AdvanceLine(bytes);
  plat::SleepUntilUs(line_due_us_);
}

void PtyLine::AdvanceLine(size_t bytes) {
  const uint64_t line_time = static_cast<uint64_t>(bytes) * 10u * 1000000u + pace_remainder_;
  line_due_us_ += line_time / pace_baud_;
  pace_remainder_ = line_time % pace_baud_;
}

EngineLine::Rx PtyLine::Receive(uint8_t* byte, uint32_t timeout_ms) {
  const uint64_t start = plat::NowMs();
  for (;;) {
    uint32_t wait = timeout_ms;
    if (timeout_ms != kWaitForever && timeout_ms != 0) {
      const uint64_t spent = plat::NowMs() - start;
      wait = spent >= timeout_ms ? 0 : static_cast<uint32_t>(timeout_ms - spent);
      if (wait == 0) return Interrupted() ? Rx::kEnded : Rx::kTimeout;
    }
    const Rx rx = ReceiveRaw(byte, wait);
    if (rx != Rx::kByte || ThroughUart(byte)) return rx;
    if (timeout_ms == 0) return Rx::kTimeout;
  }
}

void PtyLine::LockDetectedRate() {
  if (locked_ || detected_baud_ == 0) return;
  locked_ = true;
  listening_.baud = detected_baud_;
  Note("line: the " + std::string(listening_.listener) + " detected " + std::to_string(detected_baud_) +
       " baud and keeps it");
}

bool PtyLine::ThroughUart(uint8_t* byte) {
  if (listening_.baud == 0) return true;
  plat::SerialSettings host;
  if (!plat::GetSerialSettings(master_, &host)) return true;  // the line is gone: nothing to judge
  const bool cts_flow = host.cts_output_flow;
  // The rate the listener reads this byte at: an autobauding line that has
  // not locked yet detects the host's rate when it is one it knows.
  LineFraming reading;
  reading.baud = listening_.baud;
  reading.data_bits = listening_.data_bits;
  reading.parity = listening_.parity;
  reading.stop_bits = listening_.stop_bits;
  bool rate_undetected = false;
  if (!locked_ && !listening_.autobaud.empty()) {
    detected_baud_ = DetectedRate(host.baud, listening_.autobaud);
    if (detected_baud_ != 0) {
      reading.baud = detected_baud_;
    } else {
      rate_undetected = true;
    }
  }
  const bool matches = !rate_undetected && RatesMatch(host.baud, reading.baud) &&
                       host.data_bits == reading.data_bits && host.parity == reading.parity &&
                       host.stop_bits == reading.stop_bits && !cts_flow;
  if (!matches) {
    std::string host_line = DescribeLine(host.baud, host.data_bits, host.parity, host.stop_bits, cts_flow);
    host_line.insert(host_line.find(' '), " baud");
    const std::string what =
        rate_undetected
            ? "host line at " + host_line + ", a rate the " + listening_.listener + " does not detect (it detects " +
                  RateList(listening_.autobaud) + " baud, " +
                  FramingText(reading.data_bits, reading.parity, reading.stop_bits) + ")"
            : "host line at " + host_line + ", " + listening_.listener + " listens at " +
                  DescribeLine(reading.baud, reading.data_bits, reading.parity, reading.stop_bits, false) +
                  (cts_flow ? " without flow control" : "");
    if (what != last_mismatch_) {
      last_mismatch_ = what;
      violation_(what);
    }
  } else {
    last_mismatch_.clear();
  }
  // A host that waits for a CTS nobody drives never sends.
  if (cts_flow && !listening_.drives_cts) return false;
  uint8_t delivered = 0;
  if (!UartDeliver(*byte, host, reading, &delivered)) {
    Note("line: byte lost (framing or parity error)");
    return false;
  }
  if (delivered != *byte) Note("line: byte read as " + std::to_string(delivered));
  *byte = delivered;
  return true;
}

EngineLine::Rx PtyLine::ReceiveRaw(uint8_t* byte, uint32_t timeout_ms) {
  if (Interrupted()) return Rx::kEnded;
  if (has_pending_) {
    has_pending_ = false;
    *byte = pending_;
    return Rx::kByte;
  }
  bool waited = false;
  if (pace_baud_ != 0 && timeout_ms != 0) {
    // Whether the byte is already there decides how the paced line counts it.
    uint32_t ready = 0;
    if (SetReadTimeout(0) && plat::Read(master_, byte, 1, &ready) && ready == 1) {
      return Received(byte, false);
    }
    waited = true;
  }
  if (timeout_ms != 0) transcript_->Flush();
  uint64_t start = plat::NowMs();
  for (;;) {
    uint32_t wait = timeout_ms;
    if (timeout_ms != kWaitForever && timeout_ms != 0) {
      uint64_t spent = plat::NowMs() - start;
      if (spent >= timeout_ms) return Interrupted() ? Rx::kEnded : Rx::kTimeout;
      wait = static_cast<uint32_t>(timeout_ms - spent);
    }
    uint32_t done = 0;
    bool ok = SetReadTimeout(wait) && plat::Read(master_, byte, 1, &done);
    if (!ok) {
      plat::ErrorCode error = plat::LastError();
      if (Stopped() || error == plat::kErrOperationAborted || error == plat::kErrInvalidHandle) {
        closed_ = true;
        return Rx::kEnded;
      }
      // A read failed although the engine runs on: rest, then listen again.
      if (timeout_ms == 0) return Rx::kTimeout;
      plat::SleepMs(kHangupRetry_ms);
      timeouts_known_ = false;
      continue;
    }
    if (done == 0) return Interrupted() ? Rx::kEnded : Rx::kTimeout;
    break;
  }
  return Received(byte, waited);
}

EngineLine::Rx PtyLine::Received(uint8_t* byte, bool waited) {
  PaceReceived(waited);
  transcript_->Bytes('H', byte, 1);
  if (Interrupted()) {
    has_pending_ = true;  // belongs to the next exchange
    pending_ = *byte;
    return Rx::kEnded;
  }
  return Rx::kByte;
}

bool PtyLine::Send(const uint8_t* data, size_t n) {
  if (Interrupted()) return false;  // no answers from before a mode change
  PaceSend(n);
  transcript_->Bytes('E', data, n);
  uint32_t done = 0;
  if (!plat::Write(master_, data, static_cast<uint32_t>(n), &done)) {
    plat::ErrorCode error = plat::LastError();
    if (error == plat::kErrOperationAborted || error == plat::kErrInvalidHandle) closed_ = true;
    return false;
  }
  return true;
}

void PtyLine::Violation(const std::string& what) { violation_(what); }

void PtyLine::Note(const std::string& text) { transcript_->Line("-- " + text); }

}  // namespace sim
