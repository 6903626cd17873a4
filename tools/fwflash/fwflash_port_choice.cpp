// fwflash's choice of port: the port a --port names, the catalogue's default
// port, every engine port with --all, and the check that a port opens.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_protocol.h"
#include "fwflash_options.h"
#include "fwflash_ports.h"
#include "platform.h"
#include "transport.h"

namespace fwflash {

namespace {

// What a host path that is not a serial port is, for the message.
const char* NotAPortKind(const std::filesystem::file_status& status) {
  switch (status.type()) {
    case std::filesystem::file_type::directory: return "a folder";
    case std::filesystem::file_type::regular: return "a regular file";
    case std::filesystem::file_type::fifo: return "a FIFO";
    case std::filesystem::file_type::socket: return "a socket";
    case std::filesystem::file_type::block: return "a block device";
    default: return "not a character device";
  }
}

// "; the device root R does not exist ..." when it does not, for a message
// about a COM name, which lives there; else "".
std::string MissingRootNote() {
  std::error_code ec;
  if (std::filesystem::is_directory(plat::DeviceRoot(), ec)) return "";
  return "; the device root " + plat::DeviceRoot() +
         " does not exist (set FLASHWRIGHT_ROOT to the bench's device root; fwsim root lays one out)";
}

// Resolves a port as given (a COM name or a path) to the name the transport
// opens; the port must exist and be a character device; it is not opened.
bool ResolvePort(const std::string& given, std::string* port, std::string* error) {
  std::string com;
  std::string host;
  if (NormaliseComName(given, &com)) {
    *port = com;
    host = plat::HostPath(com.c_str());
  } else {
    *port = ProtocolPath(given);
    host = plat::HostPath(port->c_str());
  }
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(host, ec);
  if (!std::filesystem::exists(status)) {
    *error = "--port: there is no port " + *port + " (" + host + " does not exist" +
             (std::filesystem::is_symlink(host, ec) ? " or links to a tty that is gone" : "") + ")" +
             (com.empty() ? "" : MissingRootNote()) + "; fwflash --list shows the ports";
    return false;
  }
  if (status.type() != std::filesystem::file_type::character) {
    *error = "--port: " + *port + " is not a serial port (" + host + " is " + NotAPortKind(status) + ")";
    return false;
  }
  return true;
}

// The catalogue's COM names for the engine (every engine's, for auto), in
// catalogue order, without repeats.
std::vector<std::string> CatalogueComNames(const std::string& engine) {
  std::vector<std::string> names;
  for (int i = 0; i < EngineLinkTableCount; ++i) {
    const std::string name = plat::Narrow(EngineLinkTable[i].name);
    const std::string com = plat::Narrow(EngineLinkTable[i].port);
    if (engine != kEngineAuto && name != engine) continue;
    if (std::find(names.begin(), names.end(), com) == names.end()) names.push_back(com);
  }
  return names;
}

// No --port: the catalogue's COM name if the device root links it to a tty,
// else the machine's one USB serial port.
bool DefaultPort(Options* o, std::string* error, std::string* listing) {
  const std::vector<std::string> coms = CatalogueComNames(o->engine);
  for (const std::string& com : coms) {
    std::error_code ec;
    if (!std::filesystem::exists(plat::HostPath(com.c_str()), ec)) continue;
    o->port = com;
    o->port_defaulted = true;
    o->port_reason = "port from the catalogue";
    return true;
  }
  std::vector<plat::SerialPortInfo> usb;
  for (plat::SerialPortInfo& p : plat::ListSerialPorts()) {
    if (p.usb) usb.push_back(std::move(p));
  }
  if (usb.size() == 1) {
    o->port = usb[0].device_path;
    o->port_defaulted = true;
    o->port_reason = "the only USB serial port: " + DescribePort(usb[0]);
    return true;
  }
  if (usb.size() > 1) {
    *listing = FormatPortList(usb, {});
    *error = "no --port given and the machine has " + std::to_string(usb.size()) +
             " USB serial ports (listed above): choose one with --port, or flash them all with --all";
    return false;
  }
  std::string com_text;
  bool gone = false;  // a COM link whose tty is gone
  for (const std::string& com : coms) {
    com_text += (com_text.empty() ? "" : " or ") + com;
    std::error_code ec;
    gone |= std::filesystem::is_symlink(plat::HostPath(com.c_str()), ec);
  }
  std::error_code ec;
  const std::string root = plat::DeviceRoot();
  const std::string root_text = std::filesystem::is_directory(root, ec)
                                    ? "the device root has no " + com_text + (gone ? " leading to a tty that exists" : "")
                                    : "the device root " + root + " does not exist (set FLASHWRIGHT_ROOT to the "
                                      "bench's device root; fwsim root lays one out)";
  *error = "no port: " + root_text + " and the machine has no USB serial port; connect the engine's adapter or give "
           "--port";
  return false;
}

}  // namespace

bool ResolvePorts(Options* o, std::string* error, std::string* listing) {
  if (o->all_ports) {
    // The engine ports --list shows: the device root's COM names that lead
    // to a tty, then the USB serial adapters, each tty once. A UART on the
    // board is rarely an engine's (and link detection on it waits seconds):
    // only a --port names it.
    std::vector<std::string> ttys;
    auto add = [&](const std::string& port, const std::string& host) {
      std::error_code ec;
      const std::string tty = std::filesystem::canonical(host, ec).string();
      if (ec || std::find(ttys.begin(), ttys.end(), tty) != ttys.end()) return;
      ttys.push_back(tty);
      o->ports.push_back(port);
    };
    for (const plat::ComPortLink& link : plat::ListComPortLinks()) {
      if (link.target_exists) add(link.com_name, plat::HostPath(link.com_name.c_str()));
    }
    for (const plat::SerialPortInfo& p : plat::ListSerialPorts()) {
      if (p.usb) add(p.device_path, p.device_path);
    }
    if (o->ports.empty()) {
      *error = "--all: no engine port: the device root has no COM name leading to a tty and the machine has no USB "
               "serial adapter (fwflash --list shows what it has; a UART on the board is flashed with --port)";
      return false;
    }
  }
  if (o->ports.empty()) return DefaultPort(o, error, listing);
  if (o->ports.size() == 1 && !o->all_ports) return ResolvePort(o->ports[0], &o->port, error);
  // Several ports: each child runs with a device root of its own, so every
  // port is handed over as a host path.
  std::vector<std::string> hosts;
  std::vector<std::string> ttys;  // the device each leads to
  for (const std::string& given : o->ports) {
    std::string port;
    if (!ResolvePort(given, &port, error)) return false;
    std::string host = plat::HostPath(port.c_str());
    if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) {
      *error = "--port: " + given + " is given twice";
      return false;
    }
    // Two names of one device (a COM name and the tty it leads to, or two
    // links) would flash one engine twice at once: the ttys they lead to
    // are compared, as --all does.
    std::error_code ec;
    const std::string tty = std::filesystem::canonical(host, ec).string();
    for (size_t i = 0; !ec && i < ttys.size(); ++i) {
      if (ttys[i] == tty) {
        *error = "--port: " + given + " and " + o->ports[i] + " are one port (" + tty + "); give it once";
        return false;
      }
    }
    hosts.push_back(host);
    ttys.push_back(ec ? host : tty);
    o->port_names.push_back(port);
  }
  o->ports = hosts;
  return true;
}

bool CheckPortOpens(const Options& o, std::string* error) {
  const std::wstring wide = plat::Widen(o.port);
  plat::UniqueHandle port(plat::OpenSerialPort(wide.c_str()));
  if (port.valid()) return true;
  const plat::ErrorCode code = plat::LastError();
  const std::string host = plat::HostPath(o.port.c_str());
  const std::string shown = o.port == host ? o.port : o.port + " (" + host + ")";
  switch (code) {
    case plat::kErrSharingViolation: {
      uint32_t pid = 0;
      std::string program;
      const std::string holder =
          plat::FindLockHolder(host, &pid, &program)
              ? " (" + (program.empty() ? std::string("unnamed") : program) + ", process " + std::to_string(pid) + ")"
              : "";
      *error = "cannot open port " + shown + ": it is in use by another program" + holder +
               "; end that program and run again";
      break;
    }
    case plat::kErrAccessDenied:
      *error = "cannot open port " + shown + ": permission denied";
      break;
    case plat::kErrNotFound: {
      std::error_code ec;
      *error = "cannot open port " + shown + ": " +
               (std::filesystem::exists(host, ec) ? "not a serial port" : "no such port");
      break;
    }
    default: {
      char code_text[16];
      std::snprintf(code_text, sizeof(code_text), "0x%x", code);
      *error = "cannot open port " + shown + ": error " + code_text;
      break;
    }
  }
  return false;
}

}  // namespace fwflash
