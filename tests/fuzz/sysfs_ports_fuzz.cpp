// The sysfs fields fwflash --list shows (plat::ListSerialPorts): the input
// lays out a sysfs tree of ttys (a device or none, a driver, the UART type,
// the latency timer, a USB device some levels above with its ids and texts),
// and the ports read are checked against what was laid out.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "platform.h"

namespace {

namespace fs = std::filesystem;

constexpr char kDev[] = "/dev-of-the-fuzz-target";

// A file of the tree, which the input may leave out.
struct Attribute {
  bool present = false;
  std::string text;
};

Attribute TakeAttribute(FuzzedDataProvider& in) {
  Attribute a;
  a.present = in.ConsumeBool();
  if (a.present) a.text = in.ConsumeRandomLengthString(24);
  return a;
}

void Put(const fs::path& path, const Attribute& a) {
  if (!a.present) return;
  std::ofstream(path, std::ios::binary) << a.text;
}

// What the reader makes of an attribute: its first line without the line
// end and trailing blanks; "" for a file that is missing or empty.
std::string FirstLine(const Attribute& a) {
  std::string line = a.text.substr(0, a.text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return a.present ? line : "";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A USB id: hexadecimal (blanks, a '+', a 0x before it are read over), 0
// for anything else, a negative number or one beyond 16 bits.
uint16_t PlainId(const std::string& line) {
  const std::string text = line.substr(0, line.find('\0'));
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i < text.size() && text[i] == '-') return 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      HexValue(text[i + 2]) >= 0) {
    i += 2;
  }
  unsigned long long value = 0;
  for (; i < text.size() && HexValue(text[i]) >= 0; ++i) value = std::min(value * 16 + HexValue(text[i]), 1ULL << 20);
  return value <= 0xFFFF ? static_cast<uint16_t>(value) : 0;
}

// The latency timer as the kernel writes it, digits after blanks: that
// number; missing or empty: -1. False for anything else, which is not
// checked.
bool PlainLatency(const std::string& line, int* latency) {
  if (line.empty()) {
    *latency = -1;
    return true;
  }
  size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) ++i;
  long long value = 0;
  const size_t first = i;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && value <= INT_MAX; ++i) {
    value = value * 10 + line[i] - '0';
  }
  if (i == first || value > INT_MAX || (i < line.size() && line[i] >= '0' && line[i] <= '9')) return false;
  *latency = static_cast<int>(value);
  return true;
}

// A file name the input gives, from printable characters other than '/'.
std::string TakeName(FuzzedDataProvider& in) {
  std::string name;
  for (char c : in.ConsumeRandomLengthString(12)) {
    if (c > ' ' && c < 127 && c != '/') name += c;
  }
  return name == "." || name == ".." ? "" : name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const fs::path sysfs = fs::path(fuzz::ScratchDir()) / "sys";
  fs::remove_all(sysfs);
  fs::create_directories(sysfs / "class" / "tty");
  setenv("FLASHWRIGHT_SYSFS", sysfs.c_str(), 1);
  setenv("FLASHWRIGHT_DEV", kDev, 1);

  std::map<std::string, plat::SerialPortInfo> expected;
  std::map<std::string, bool> latency_checked;
  const int ttys = in.ConsumeIntegralInRange(0, 4);
  for (int t = 0; t < ttys; ++t) {
    std::string name = TakeName(in);
    for (int k = t; name.empty() || fs::exists(sysfs / "class" / "tty" / name); ++k) name = "tty" + std::to_string(k);
    const fs::path tty = sysfs / "class" / "tty" / name;
    fs::create_directories(tty);
    // 0: no device behind it (a virtual terminal), 1: a device, 2: a link to none.
    const int device_kind = in.ConsumeIntegralInRange(0, 2);
    const Attribute type = TakeAttribute(in);
    const Attribute latency = TakeAttribute(in);
    const std::string driver = in.ConsumeBool() ? TakeName(in) : "";
    // The USB device this many levels above the tty's device (4: none).
    const int usb_level = in.ConsumeIntegralInRange(0, 4);
    const Attribute vendor = TakeAttribute(in);
    const Attribute product_id = TakeAttribute(in);
    const Attribute product = TakeAttribute(in);
    const Attribute serial = TakeAttribute(in);

    Put(tty / "type", type);
    const fs::path device = sysfs / "devices" / ("port" + std::to_string(t)) / "1" / "2" / "3" / "4" / "device";
    if (device_kind == 1) fs::create_directories(device);
    if (device_kind != 0) fs::create_directory_symlink(device, tty / "device");
    if (device_kind != 1) continue;
    Put(device / "latency_timer", latency);
    if (!driver.empty()) fs::create_directory_symlink(sysfs / "bus" / "drivers" / driver, device / "driver");
    fs::path usb = device;
    for (int level = 0; level < usb_level; ++level) usb = usb.parent_path();
    if (usb_level < 4) {
      Put(usb / "idVendor", Attribute{true, vendor.text});
      Put(usb / "idProduct", product_id);
      Put(usb / "product", product);
      Put(usb / "serial", serial);
    }
    if (FirstLine(type) == "0") continue;  // a UART slot found empty

    plat::SerialPortInfo port;
    port.name = name;
    port.device_path = std::string(kDev) + "/" + name;
    port.driver = driver;
    latency_checked[name] = PlainLatency(FirstLine(latency), &port.latency_ms);
    if (usb_level < 4) {
      port.usb = true;
      port.vendor_id = PlainId(FirstLine(Attribute{true, vendor.text}));
      port.product_id = PlainId(FirstLine(product_id));
      port.product = FirstLine(product);
      port.serial = FirstLine(serial);
    }
    expected[name] = port;
  }

  const std::vector<plat::SerialPortInfo> ports = plat::ListSerialPorts();
  FUZZ_EXPECT(ports.size() == expected.size(), "%zu ports, %zu laid out", ports.size(), expected.size());
  FUZZ_EXPECT(std::is_sorted(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.name < b.name; }),
              "the ports are not sorted by name");
  for (const plat::SerialPortInfo& port : ports) {
    const auto it = expected.find(port.name);
    FUZZ_EXPECT(it != expected.end(), "a port '%s' that was not laid out", port.name.c_str());
    const plat::SerialPortInfo& want = it->second;
    const char* name = port.name.c_str();
    FUZZ_EXPECT(port.device_path == want.device_path, "%s: device path %s", name, port.device_path.c_str());
    FUZZ_EXPECT(port.driver == want.driver, "%s: driver '%s', laid out '%s'", name, port.driver.c_str(),
                want.driver.c_str());
    FUZZ_EXPECT(!latency_checked[port.name] || port.latency_ms == want.latency_ms, "%s: latency %d, laid out %d",
                name, port.latency_ms, want.latency_ms);
    FUZZ_EXPECT(port.usb == want.usb && port.vendor_id == want.vendor_id && port.product_id == want.product_id,
                "%s: usb %d %04x:%04x, laid out %d %04x:%04x", name, port.usb, port.vendor_id, port.product_id,
                want.usb, want.vendor_id, want.product_id);
    FUZZ_EXPECT(port.product == want.product && port.serial == want.serial, "%s: product '%s' serial '%s'", name,
                port.product.c_str(), port.serial.c_str());
  }
  return 0;
}
