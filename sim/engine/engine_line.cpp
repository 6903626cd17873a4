// The simulated engine's serial line: its end of the pseudo-terminal and the pacing of bytes.
#include "engine_line.h"

#include <utility>

namespace sim {
namespace {

// How long the line rests after a read failed without the engine stopping
// (the host's side of the pseudo-terminal is not open), before it reads again.
constexpr uint32_t kHangupRetry_ms = 20;


}  // namespace

PtyLine::PtyLine(plat::Handle master, uint32_t pace_baud, Transcript* transcript, Shared shared,
                 std::function<void(const std::string&)> pre_boot_violation)
    : master_(master),
      pace_baud_(pace_baud),
      transcript_(transcript),
      shared_(shared),
      pre_boot_violation_(std::move(pre_boot_violation)) {}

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

void PtyLine::Violation(const std::string& what) { pre_boot_violation_(what); }

void PtyLine::Note(const std::string& text) { transcript_->Line("-- " + text); }

}  // namespace sim
