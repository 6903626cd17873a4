// Serial ports and pseudo-terminals: the object behind their handles, the
// termios work (kept apart in serial_termios.cpp, the one file that speaks the
// kernel's termios2), and the choice of backend a port is opened with (the
// termios one, or the test double of serial_double.cpp). Private to platform/.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform_internal.h"

namespace plat::detail {

// --- termios (serial_termios.cpp) ---------------------------------------

// Raw 8N1 at the line's current rate: no echo, no canonical input, no
// signals, no CR/LF translation, no XON/XOFF, CLOCAL|CREAD, no CRTSCTS.
bool TtyMakeRaw(int fd);
// Writes the line settings the terminal can express (rate, framing, parity,
// CTS/RTS and XON/XOFF flow control) and reads them back; a setting the
// device did not take fails with kErrInvalidParameter.
bool TtyApplySettings(int fd, const SerialSettings& settings);
// Overwrites the fields TtyApplySettings writes with what the device holds.
bool TtyReadSettings(int fd, SerialSettings* settings);
// Discards the received (input) and/or the unsent (output) data.
// Bytes discarded from the input queue are taken off the line's traffic.
bool TtyFlush(int fd, bool input, bool output, LineTraffic* traffic);
// Asks a real serial driver for low latency; a refusal is not an error.
void TtyRequestLowLatency(int fd);

// --- the object behind a serial-port or pty-master handle ---------------

class TtyObject : public HandleObject {
 public:
  // Takes ownership of fd (and of peer_fd, a descriptor kept open for the
  // object's lifetime, e.g. a pseudo-terminal's slave side; -1 for none).
  TtyObject(HandleKind kind, int fd, int peer_fd);
  ~TtyObject() override;
  TtyObject(const TtyObject&) = delete;
  TtyObject& operator=(const TtyObject&) = delete;

  // kErrNone when the object could be set up (the eventfd that Close signals
  // exists), else the error of the call that failed.
  ErrorCode setup_error() const { return setup_error_; }

  HandleKind kind() const override { return kind_; }
  bool Read(void* buffer, uint32_t size, uint32_t* done) override;
  bool Write(const void* buffer, uint32_t size, uint32_t* done) override;
  // Releases the port for the next open and wakes every waiting thread; the
  // descriptor itself is closed when the last reference goes.
  bool Close() override;
  // The device node the port was opened by (a COM name's link, or a host
  // path): a read or write that waits finds the port gone once the node no
  // longer leads to this device.
  void WatchNode(const std::string& path);

  virtual bool SetSettings(const SerialSettings& settings);
  bool GetSettings(SerialSettings* settings);
  void SetTimeouts(const SerialTimeouts& timeouts);
  SerialTimeouts Timeouts() const;
  bool Purge(uint32_t flags);
  bool ModemStatus(uint32_t* status);
  bool SetModemEventMask(uint32_t mask);
  virtual bool WaitModemEvent(uint32_t* events);
  bool SetModemLines(bool dtr, bool rts);
  bool Break(bool on);

 protected:
  // Waits for `events` on the descriptor (0: only for a close) and, when
  // extra_fd >= 0, for that descriptor to become readable. 1 ready, 0 timed
  // out, -1 failed or closed (last error set).
  int Wait(short events, uint64_t timeout_ms, int extra_fd = -1);
  // The modem lines; *supported is false on a tty without them (a pty).
  virtual bool ReadModemLines(uint32_t* status, bool* supported);
  // Waits until the modem lines may have changed: 1 look again, -1 failed or
  // closed (last error set).
  virtual int WaitModemChange(bool supported);

 private:
  bool ApplyLineControl(LineControl dtr, LineControl rts);
  // A serial port's read or write ends on a device that went away: the port
  // stays gone from then on (kErrPortGone). False when the port is still
  // there; a pseudo-terminal's master side is never gone.
  bool Gone();
  bool GoneWith(ErrorCode error);
  // At the start of a read or write: gone already, or a node not looked at
  // for a while is gone now.
  bool GoneByNow();
  // The error of a failed read or write, as the kind of handle reads it.
  ErrorCode LineError(int host_errno) const;
  // Waits for `events` as Wait does, in slices, looking between them whether
  // the watched device node still leads to this device.
  int WaitWatchingNode(short events, uint64_t timeout_ms);
  // How many bytes the line carries in `ms` at the port's rate and framing.
  uint64_t BytesWithinLineTime(uint64_t ms);

  ErrorCode setup_error_ = kErrNone;  // first: the members below set it
  const HandleKind kind_;
  const int fd_;
  const int peer_fd_;
  const int cancel_fd_;  // eventfd signalled by Close
  const std::shared_ptr<LineTraffic> traffic_;  // bytes in flight on this line
  std::string node_path_;  // set once, before the handle is handed out
  uint64_t node_device_ = 0;
  std::atomic<uint64_t> node_checked_ms_{0};  // when Gone last looked at the node
  std::atomic<bool> gone_{false};

  mutable std::mutex mutex_;
  SerialTimeouts timeouts_;
  SerialSettings settings_;  // the last settings applied
  uint32_t modem_mask_ = 0;
  uint32_t modem_baseline_ = 0;  // line states last reported (or at SetModemEventMask)
  bool closed_ = false;
};

// --- backends ----------------------------------------------------------

// Makes the object behind a serial-port handle for a tty that is open, locked
// and raw (taking ownership of fd), or nullptr with the last error set.
using SerialBackend = std::shared_ptr<TtyObject> (*)(int fd, const std::string& tty_path);
// The termios backend: the tty as it is.
std::shared_ptr<TtyObject> MakeTermiosPort(int fd, const std::string& tty_path);
// The backend OpenSerialPort uses: the termios one unless a test installed
// another (serial_double.cpp).
SerialBackend CurrentSerialBackend();
void InstallSerialBackend(SerialBackend backend);

}  // namespace plat::detail
