// The simulated engine's end of the line: the master side of a
// pseudo-terminal, read with timeouts on the platform clock, paced at the
// configured line rate, written to the transcript, and cut short when the
// engine stops or leaves download mode. Used by the serving thread only.
// Private to sim/.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform.h"
#include "sim_engine.h"
#include "transcript.h"

namespace sim {

class PtyLine final : public EngineLine {
 public:
  struct Shared {
    const std::atomic<bool>* stopping;       // Stop() was called
    const std::atomic<uint32_t>* mode_epoch;  // moves on every download mode change
  };
  PtyLine(plat::Handle master, uint32_t pace_baud, const LineFraming& framing, Transcript* transcript,
          Shared shared, std::function<void(const std::string&)> violation);

  // Starts an exchange in the current download mode epoch: from now on a
  // change of mode ends every wait with kEnded.
  void Arm(uint32_t epoch) { epoch_ = epoch; }
  // True once the mode moved on since Arm, or the engine stopped.
  bool Interrupted() const;
  bool Stopped() const;

  // EngineLine. A byte that arrives after the mode moved on is kept for the
  // next exchange.
  Rx Receive(uint8_t* byte, uint32_t timeout_ms) override;
  bool Send(const uint8_t* data, size_t n) override;
  void Violation(const std::string& what) override;
  void Note(const std::string& text) override;
  void Unread(uint8_t byte) override {
    pending_ = byte;
    has_pending_ = true;
  }
  void ListenAt(const LineFraming* framing) override {
    listening_ = framing != nullptr ? *framing : framing_;
    locked_ = false;
    detected_baud_ = 0;
  }
  // The boot code took an AUTODETECT_BYTE: an autobauding line that detected
  // the host's rate with it keeps that rate until the next ListenAt.
  void LockDetectedRate();
  // An autobauding line that has not locked yet: it locks only on the
  // autodetect byte, any other byte first is the host's mistake.
  bool AwaitsLock() const { return !locked_ && !listening_.autobaud.empty(); }

  // Reads whatever is waiting without blocking: kByte or kTimeout (or kEnded).
  Rx Poll(uint8_t* byte) { return Receive(byte, 0); }

  // A byte that arrived while the mode changed, kept for the next exchange.
  bool HasPending(uint8_t* byte) const {
    *byte = pending_;
    return has_pending_;
  }
  void DropPending() { has_pending_ = false; }

 private:
  bool SetReadTimeout(uint32_t timeout_ms);
  // The paced line: a clock of when the line has carried every byte so far.
  void PaceReceived(bool waited);
  void PaceSend(size_t bytes);
  void AdvanceLine(size_t bytes);
  // Paces, transcribes and hands over a byte received from the host.
  Rx Received(uint8_t* byte, bool waited);
  Rx ReceiveRaw(uint8_t* byte, uint32_t timeout_ms);
  // Takes the byte as the listening UART reads it: false when it is lost.
  // A host line that does not match is recorded (once per mismatch).
  bool ThroughUart(uint8_t* byte);

  plat::Handle master_;
  uint32_t pace_baud_;
  Transcript* transcript_;
  Shared shared_;
  const LineFraming framing_;
  LineFraming listening_;
  bool locked_ = false;         // an autobauding line has locked onto detected_baud_
  uint32_t detected_baud_ = 0;  // the rate detected with the last byte (0: none)
  std::string last_mismatch_;  // the mismatch recorded last
  std::function<void(const std::string&)> violation_;
  uint32_t epoch_ = 0;
  bool timeouts_known_ = false;
  uint32_t timeout_set_ms_ = 0;
  uint64_t line_due_us_ = 0;    // when the paced line has carried every byte so far
  uint64_t pace_remainder_ = 0; // line time below one microsecond, in 1/pace_baud_ us
  bool has_pending_ = false;
  uint8_t pending_ = 0;
  bool closed_ = false;
};

}  // namespace sim
