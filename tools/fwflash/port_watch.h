// The station's watch over the serial adapters: which ports came and went.
// Two backends behind one interface: udev's monitor where the machine runs
// udev (the library found at build time), else the folder of serial devices
// (/dev, or the one the station is given), watched through inotify. Both
// wait on a descriptor the station polls: nothing is read while nothing
// happens.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace fwflash {

struct PortEvent {
  enum class Kind { kAdded, kRemoved };
  Kind kind = Kind::kAdded;
  std::string name;    // "ttyUSB0": the port's row on the board
  std::string path;    // the host path the engine is opened at
  std::string serial;  // the adapter's USB serial number, where the backend tells it; else ""
};

class PortWatch {
 public:
  virtual ~PortWatch() = default;
  // Readable when ports may have come or gone; -1 when the backend cannot
  // wake the station (it then calls Take every kPollFallback_ms).
  virtual int Fd() const = 0;
  // The changes since the last call; the first call tells every port there
  // is as added. A port is never told added twice without a removal between.
  virtual std::vector<PortEvent> Take() = 0;
  // What is watched, in a few words: "/dev (inotify)".
  virtual std::string Describe() const = 0;
};

constexpr int kPollFallback_ms = 500;

// True for the names of USB serial adapters' devices: ttyUSB<n>, ttyACM<n>.
bool IsAdapterName(const std::string& name);

// The folder's adapters (by IsAdapterName): entries appearing and vanishing,
// devices or links to them. Null with *error when the folder cannot be read.
std::unique_ptr<PortWatch> WatchFolder(const std::string& folder, std::string* error);

// udev's view of the tty subsystem, behind an interface so that the
// translation into port events can be tested without udev.
class UdevSource {
 public:
  struct Device {
    std::string action;   // "add", "remove", "change", ...; "" from the enumeration
    std::string devnode;  // "/dev/ttyUSB0"
    std::string serial;   // ID_SERIAL_SHORT, or ""
    bool usb = false;     // ID_BUS is "usb"
  };
  virtual ~UdevSource() = default;
  virtual int Fd() const = 0;
  // The tty devices there are now.
  virtual std::vector<Device> Enumerate() = 0;
  // The next event the monitor holds; false when none is pending.
  virtual bool Receive(Device* device) = 0;
};

// The machine's udev, when fwflash was built with libudev and udev runs
// here; null (with the reason in *why) otherwise.
std::unique_ptr<UdevSource> OpenUdev(std::string* why);

// Port events from udev: its USB serial adapters' tty devices.
std::unique_ptr<PortWatch> WatchUdev(std::unique_ptr<UdevSource> source);

}  // namespace fwflash
