// fwflash --list: the machine's serial ports and the device root's COM names
// as a technician reads them. Private to tools/fwflash.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

namespace fwflash {

// One port in a few words: "ttyUSB0 (0403:6001 FT232R USB UART, serial A50285BI)".
std::string DescribePort(const plat::SerialPortInfo& port);

// A table of the ports, one line each ("No serial ports found." for none),
// then the COM links (no section when there are none).
std::string FormatPortList(const std::vector<plat::SerialPortInfo>& ports,
                           const std::vector<plat::ComPortLink>& links);

// The USB serial number of the adapter behind a port (its host path, or a
// link to it: the name in the serial devices' folder or the tty it leads
// to), as sysfs tells it; "" for a port that is no USB adapter or has none.
std::string AdapterSerial(const std::string& host_path);

// What --list prints: the machine's ports and the device root's COM links.
std::string ListText();

}  // namespace fwflash
