// The machine's serial ports as sysfs describes them (driver, USB ids and
// texts, latency timer), and the device root's COM names with their targets.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform.h"

namespace plat {

namespace {

namespace fs = std::filesystem;

// How far above a tty's device the USB device that holds it may sit
// (interface, then device, for the usual adapters).
constexpr int kUsbSearchDepth = 4;

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The first line of a sysfs attribute, or "" when it cannot be read.
std::string ReadAttribute(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

uint16_t HexAttribute(const fs::path& path) {
  const std::string text = ReadAttribute(path);
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 16);
  return end != text.c_str() && value <= 0xFFFF ? static_cast<uint16_t>(value) : 0;
}

// Fills in the USB device's ids and texts, found above the tty's device.
void ReadUsbDevice(const fs::path& device, SerialPortInfo* port) {
  std::error_code ec;
  fs::path at = device;
  for (int depth = 0; depth < kUsbSearchDepth && !at.empty() && at != at.root_path(); ++depth, at = at.parent_path()) {
    if (!fs::exists(at / "idVendor", ec)) continue;
    port->usb = true;
    port->vendor_id = HexAttribute(at / "idVendor");
    port->product_id = HexAttribute(at / "idProduct");
    port->product = ReadAttribute(at / "product");
    port->serial = ReadAttribute(at / "serial");
    return;
  }
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts() {
  const fs::path sysfs = EnvOr("FLASHWRIGHT_SYSFS", "/sys");
  const fs::path dev = EnvOr("FLASHWRIGHT_DEV", "/dev");
  std::vector<SerialPortInfo> ports;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(sysfs / "class" / "tty", ec)) {
    const fs::path tty = entry.path();
    std::error_code link_ec;
    // Virtual terminals and pseudo-terminals have no device behind them.
    const fs::path device = fs::canonical(tty / "device", link_ec);
    if (link_ec) continue;
    SerialPortInfo port;
    port.name = tty.filename().string();
    port.device_path = (dev / port.name).string();
    const fs::path driver = fs::read_symlink(tty / "device" / "driver", link_ec);
    if (!link_ec) port.driver = driver.filename().string();
    // A UART slot the kernel probed and found empty reports type 0.
    if (ReadAttribute(tty / "type") == "0") continue;
    const std::string latency = ReadAttribute(device / "latency_timer");
    if (!latency.empty()) port.latency_ms = std::atoi(latency.c_str());
    ReadUsbDevice(device, &port);
    ports.push_back(std::move(port));
  }
  std::sort(ports.begin(), ports.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.name < b.name; });
  return ports;
}

std::vector<ComPortLink> ListComPortLinks() {
  std::vector<ComPortLink> links;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(DeviceRoot(), ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code link_ec;
    if (name.size() < 4 || (name.compare(0, 3, "COM") != 0 && name.compare(0, 3, "com") != 0)) continue;
    if (!entry.is_symlink(link_ec)) continue;
    ComPortLink link;
    link.com_name = name;
    link.target = fs::read_symlink(entry.path(), link_ec).string();
    link.target_exists = fs::exists(entry.path(), link_ec);
    links.push_back(std::move(link));
  }
  std::sort(links.begin(), links.end(), [](const ComPortLink& a, const ComPortLink& b) { return a.com_name < b.com_name; });
  return links;
}

}  // namespace plat
