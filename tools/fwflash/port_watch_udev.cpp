// udev's monitor of the tty subsystem, through libudev. Built only where
// libudev was found; elsewhere OpenUdev says so and the station watches the
// folder of serial devices.
#include "port_watch.h"

#ifdef FWFLASH_HAVE_LIBUDEV
#include <libudev.h>
#include <unistd.h>
#endif

namespace fwflash {

#ifdef FWFLASH_HAVE_LIBUDEV

namespace {

// A property the device lacks reads as "", so a missing ID_BUS counts as not USB.
std::string Property(udev_device* device, const char* name) {
  const char* value = udev_device_get_property_value(device, name);
  return value != nullptr ? value : "";
}

// Enumerated devices carry no action, so theirs is "". A device without a node gets an empty
// devnode, which UdevWatch::Note skips.
UdevSource::Device Describe(udev_device* device) {
  UdevSource::Device d;
  const char* action = udev_device_get_action(device);
  const char* node = udev_device_get_devnode(device);
  d.action = action != nullptr ? action : "";
  d.devnode = node != nullptr ? node : "";
  d.serial = Property(device, "ID_SERIAL_SHORT");
  d.usb = Property(device, "ID_BUS") == "usb";
  return d;
}

// Holds one reference each to the udev context and its monitor, and drops them on destruction, the
// monitor first.
class LibUdev : public UdevSource {
 public:
  LibUdev(udev* u, udev_monitor* m) : udev_(u), monitor_(m) {}
  ~LibUdev() override {
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }
  int Fd() const override { return udev_monitor_get_fd(monitor_); }

  // Lists every tty device, USB or not; the USB filter is applied in UdevWatch::Note. Each field
  // is copied into strings before the device is unreferenced. If the enumeration cannot be
  // created, the result is an empty list.
  std::vector<Device> Enumerate() override {
    std::vector<Device> devices;
    udev_enumerate* e = udev_enumerate_new(udev_);
    if (e == nullptr) return devices;
    udev_enumerate_add_match_subsystem(e, "tty");
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
      udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
      if (device == nullptr) continue;
      devices.push_back(Describe(device));
      udev_device_unref(device);
    }
    udev_enumerate_unref(e);
    return devices;
  }

  // Returns false once the monitor holds nothing, which ends UdevWatch's draining loop.
  bool Receive(Device* out) override {
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (device == nullptr) return false;
    *out = Describe(device);
    udev_device_unref(device);
    return true;
  }

 private:
  udev* udev_;
  udev_monitor* monitor_;
};

}  // namespace

// The "udev" source delivers events after udev's rules have run, so they carry the ID_BUS and
// ID_SERIAL_SHORT properties that Describe reads. Each failure releases whatever was already made.
std::unique_ptr<UdevSource> OpenUdev(std::string* why) {
  // Without its daemon udev tells of no device: the folder is watched then.
  if (::access("/run/udev/control", F_OK) != 0) {
    *why = "udev does not run on this machine";
    return nullptr;
  }
  udev* u = udev_new();
  if (u == nullptr) {
    *why = "udev cannot be reached";
    return nullptr;
  }
  udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
  if (m == nullptr || udev_monitor_filter_add_match_subsystem_devtype(m, "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(m) < 0) {
    if (m != nullptr) udev_monitor_unref(m);
    udev_unref(u);
    *why = "udev's monitor cannot be opened";
    return nullptr;
  }
  return std::make_unique<LibUdev>(u, m);
}

#else

std::unique_ptr<UdevSource> OpenUdev(std::string* why) {
  *why = "fwflash was built without libudev";
  return nullptr;
}

#endif

}  // namespace fwflash
