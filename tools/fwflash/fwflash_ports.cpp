// fwflash --list: the machine's serial ports and the device root's COM names.
#include "fwflash_ports.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace fwflash {

namespace {

// Each ID is printed as four lowercase hex digits, so vendor 0x0403 and product 0x6001 give
// "0403:6001"; the 16-byte buffer holds those 9 characters and the terminator.
std::string UsbIds(const plat::SerialPortInfo& port) {
  char ids[16];
  std::snprintf(ids, sizeof(ids), "%04x:%04x", port.vendor_id, port.product_id);
  return ids;
}

// An empty field is shown as "-", so no table cell is blank and the columns stay readable.
std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

// Pad only lengthens: text already at or over the width comes back whole, so a long value widens
// the table instead of being cut.
std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// No links gives "", so no COM section is printed at all; each name is padded to 8 columns, and a
// link whose target no longer exists is marked "(gone)".
std::string FormatComLinks(const std::vector<plat::ComPortLink>& links) {
  if (links.empty()) return "";
  std::string out = "\nCOM names of the device root (" + plat::DeviceRoot() + "):\n";
  for (const plat::ComPortLink& l : links) {
    out += "  " + Pad(l.com_name, 8) + "-> " + l.target + (l.target_exists ? "" : "  (gone)") + "\n";
  }
  return out;
}

}  // namespace

// The detail parts are joined by ", " only once one precedes them, so a non-USB port with just a
// driver reads "ttyS0 (driver)", and a port with no details is its bare path.
std::string DescribePort(const plat::SerialPortInfo& port) {
  std::string text = port.device_path;
  std::string detail;
  if (port.usb) detail = UsbIds(port) + (port.product.empty() ? "" : " " + port.product);
  if (!port.serial.empty()) detail += (detail.empty() ? "" : ", ") + std::string("serial ") + port.serial;
  if (!port.driver.empty()) detail += (detail.empty() ? "" : ", ") + port.driver;
  return detail.empty() ? text : text + " (" + detail + ")";
}

std::string FormatPortList(const std::vector<plat::SerialPortInfo>& ports,
                           const std::vector<plat::ComPortLink>& links) {
  // The COM links are shown even when no serial port is found.
  if (ports.empty()) return "No serial ports found.\n" + FormatComLinks(links);
  // The header row fixes the column count, and every data row must match it.
  std::vector<std::vector<std::string>> rows = {{"PORT", "USB ID", "PRODUCT", "SERIAL", "DRIVER", "LATENCY"}};
  for (const plat::SerialPortInfo& p : ports) {
    rows.push_back({p.device_path, p.usb ? UsbIds(p) : "-", OrDash(p.product), OrDash(p.serial), OrDash(p.driver),
                    p.latency_ms >= 0 ? std::to_string(p.latency_ms) + " ms" : "-"});
  }
  // Each column is as wide as its widest cell, the header included.
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    // Every column but the last is padded to its width plus 2 blanks, so a widest cell of 12 takes
    // 14 columns; the last is left unpadded so lines carry no trailing blanks.
    for (size_t i = 0; i < row.size(); ++i) line += (i + 1 < row.size() ? Pad(row[i], widths[i] + 2) : row[i]);
    out += line + "\n";
  }
  return out + FormatComLinks(links);
}

std::string AdapterSerial(const std::string& host_path) {
  std::error_code ec;
  const std::string name = std::filesystem::path(host_path).filename().string();
  // canonical resolves a link, such as a COM name, to the tty it leads to; a failure lands in ec
  // instead of throwing.
  const std::string real = std::filesystem::canonical(host_path, ec).filename().string();
  // Only USB ports are compared, and the first whose name matches either the given name or the
  // resolved one supplies the serial.
  for (const plat::SerialPortInfo& p : plat::ListSerialPorts()) {
    if (p.usb && (p.name == name || p.name == real)) return p.serial;
  }
  return "";
}

// Both lists are read fresh on each call.
std::string ListText() { return FormatPortList(plat::ListSerialPorts(), plat::ListComPortLinks()); }

}  // namespace fwflash
