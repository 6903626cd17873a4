// The station's watch over the folder of serial devices, and the
// translation of udev's devices into port events.
#include "port_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <utility>

namespace fwflash {

namespace {

namespace fs = std::filesystem;

// The folder's adapters: a rescan after every wake, compared with the last.
class FolderWatch : public PortWatch {
 public:
  // When inotify cannot be had, fd_ stays -1: Fd then reports -1, so the station calls Take on its
  // timer, and Describe says the folder is read every 0.5 s.
  explicit FolderWatch(std::string folder) : folder_(std::move(folder)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder_.c_str(),
                                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                            IN_DELETE_SELF) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderWatch() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int Fd() const override { return fd_; }
  std::string Describe() const override { return folder_ + (fd_ >= 0 ? " (inotify)" : " (read every 0.5 s)"); }

  // The inotify events are only drained, never parsed: the rescan below decides what changed. The
  // descriptor is non-blocking, so the loop ends once the queue is empty.
  std::vector<PortEvent> Take() override {
    if (fd_ >= 0) {
      char buffer[4096];
      while (::read(fd_, buffer, sizeof(buffer)) > 0) {
      }
    }
    std::map<std::string, std::string> now;
    std::error_code ec;
    // A failed open or step ends the scan early, leaving `now` short; any known port missing from
    // it is then reported removed.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // A link whose tty is gone is an adapter unplugged.
      if (IsAdapterName(name) && fs::exists(it->path(), ec)) now[name] = it->path().string();
    }
    // Removals come before additions. For example, known {ttyUSB0} and now {ttyUSB1} give kRemoved
    // ttyUSB0, then kAdded ttyUSB1. On the first call known_ is empty, so every port present is
    // told as added.
    std::vector<PortEvent> events;
    for (const auto& [name, path] : known_) {
      if (now.count(name) == 0) events.push_back({PortEvent::Kind::kRemoved, name, path, ""});
    }
    for (const auto& [name, path] : now) {
      if (known_.count(name) == 0) events.push_back({PortEvent::Kind::kAdded, name, path, ""});
    }
    known_ = std::move(now);
    return events;
  }

 private:
  std::string folder_;
  int fd_ = -1;
  // Port name to host path, as of the last scan; the next Take compares against it.
  std::map<std::string, std::string> known_;
};

class UdevWatch : public PortWatch {
 public:
  explicit UdevWatch(std::unique_ptr<UdevSource> source) : source_(std::move(source)) {}
  int Fd() const override { return source_->Fd(); }
  std::string Describe() const override { return "udev"; }

  std::vector<PortEvent> Take() override {
    std::vector<PortEvent> events;
    // Only the first call enumerates the tty devices already present. After that only the
    // monitor's queue is read, and actions other than "add" and "remove" are ignored.
    if (first_) {
      first_ = false;
      for (const UdevSource::Device& d : source_->Enumerate()) Note(d, true, &events);
    }
    UdevSource::Device d;
    while (source_->Receive(&d)) {
      if (d.action == "add") Note(d, true, &events);
      if (d.action == "remove") Note(d, false, &events);
    }
    return events;
  }

 private:
  // Devices off USB, or without a device node, are dropped. known_ makes a device seen both in the
  // enumeration and in a queued "add" give one event only.
  void Note(const UdevSource::Device& d, bool added, std::vector<PortEvent>* events) {
    const std::string name = fs::path(d.devnode).filename().string();
    if (!d.usb || name.empty()) return;
    const bool known = known_.count(name) != 0;
    if (added == known) return;  // told twice
    if (added) {
      known_[name] = d.devnode;
    } else {
      known_.erase(name);
    }
    events->push_back({added ? PortEvent::Kind::kAdded : PortEvent::Kind::kRemoved, name, d.devnode, d.serial});
  }

  std::unique_ptr<UdevSource> source_;
  bool first_ = true;
  std::map<std::string, std::string> known_;
};

}  // namespace

// The prefix must be followed by at least one character, all digits: "ttyUSB0" and "ttyACM12"
// pass, but "ttyUSB", "ttyUSB0a" and "ttyS0" do not.
bool IsAdapterName(const std::string& name) {
  for (const char* prefix : {"ttyUSB", "ttyACM"}) {
    const std::string p = prefix;
    if (name.size() <= p.size() || name.compare(0, p.size(), p) != 0) continue;
    bool digits = true;
    for (size_t i = p.size(); i < name.size(); ++i) digits &= std::isdigit(static_cast<unsigned char>(name[i])) != 0;
    if (digits) return true;
  }
  return false;
}

// Only an unreadable folder yields null. An inotify failure still returns a watch, which is then
// polled.
std::unique_ptr<PortWatch> WatchFolder(const std::string& folder, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    *error = folder + " is not a folder that can be read";
    return nullptr;
  }
  return std::make_unique<FolderWatch>(folder);
}

std::unique_ptr<PortWatch> WatchUdev(std::unique_ptr<UdevSource> source) {
  return std::make_unique<UdevWatch>(std::move(source));
}

}  // namespace fwflash
