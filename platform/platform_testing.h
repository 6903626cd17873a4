// Test support of the platform layer: a serial-port double, a second backend
// beside the termios one for what a pseudo-terminal cannot do, and a look at
// the virtual clock's waiters. Tests only;
// the program itself never includes this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform.h"

namespace plat::testing {

// A stand-in for what a pseudo-terminal cannot do: refuse line settings, cut
// writes short, and have modem lines. Attached to a tty path, it applies to
// every port opened on that path afterwards: OpenSerialPort then opens the
// tty through the double's backend, which does everything else as the
// termios one does.
struct SerialPortDouble {
  std::atomic<bool> refuse_settings{false};  // SetSerialSettings fails, kErrInvalidParameter
  std::atomic<uint32_t> write_limit{0};      // > 0: a write moves at most this many bytes, reports success
  // >= 0: once this many bytes went out through ports on this path, every
  // further write fails with kErrIo (a line that breaks part-way).
  std::atomic<int64_t> fail_writes_after{-1};
  std::atomic<int64_t> bytes_written{0};     // bytes written through ports on this path
  // Sets the modem lines the port reports and wakes WaitModemEvent when a
  // selected line changed.
  void SetModemStatus(uint32_t status);
  uint32_t ModemStatus() const;

  std::atomic<uint32_t> modem_status{0};
  std::atomic<uint32_t> change_count{0};
};
// Attaches a fresh double to a tty path (symbolic links resolved), replacing
// any earlier one; ports already open keep the backend they were opened with.
std::shared_ptr<SerialPortDouble> AttachSerialDouble(const std::string& tty_path);
void DetachSerialDouble(const std::string& tty_path);

// Faults of the program's handle use: a handle closed twice, or read or
// written after its close (a value that was handed out and closed since).
// The count since the last take, which it forgets, and the last fault's text
// ("handle 0x44 closed twice"). The shared test main takes them before and
// after every test and fails the run when a test left any: a test that
// misuses a handle on purpose takes its faults itself.
uint32_t TakeHandleFaults(std::string* last = nullptr);
// Marks a handle whose users another thread ends by closing it (a serving
// loop woken by the close of its port): a use that comes just after that
// close is how such a loop learns it has ended, not a fault.
void EndedByClose(Handle h);

// How many threads wait on the installed virtual clock right now (sleeps and
// waits with a deadline or on data); 0 under the real clock. Lets a test
// wait until another thread has reached its wait.
size_t VirtualClockWaiters();

}  // namespace plat::testing
