// The fixture of the fwflash tests: a device root, the sample files, and a
// simulated engine on a pseudo-terminal linked in as "COM2:".
#pragma once

#include <sys/stat.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "sample_firmware.h"
#include "sim_engine.h"
#include "test_support.h"

namespace fwflashtest {

inline childproc::ChildResult RunFwflash(const std::vector<std::string>& args, bool on_terminal = false) {
  return childproc::RunTool("fwflash", args, on_terminal);
}

class FwflashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = sample::ImageBytes(3000);  // eleven full blocks and a last partial one
    files_["{driver}"] = Write("drv.bin", sample::DriverBytes(512));
    files_["{image}"] = Write("fw.bin", sample::BinFile({{0x0B00, 0x3800}, {0x0A00, 0x0400}}, image_));
    files_["{other_board}"] = Write("other.bin", sample::BinFile({{0x0A00, 0x0401}}, image_));
    files_["{tiny}"] = Write("tiny.drv", sample::DriverBytes(255));
    files_["{empty}"] = Write("empty.bin", {});
    files_["{missing}"] = root_.Host("files/missing.bin");
    files_["{fifo}"] = root_.Host("files/line.fifo");
    ASSERT_EQ(mkfifo(files_["{fifo}"].c_str(), 0600), 0);
    // The machine's own serial ports never reach a test: an empty fake tree.
    setenv("FLASHWRIGHT_SYSFS", root_.Host("sys").c_str(), 1);
    setenv("FLASHWRIGHT_DEV", root_.Host("dev").c_str(), 1);
  }

  void TearDown() override {
    unsetenv("FLASHWRIGHT_SYSFS");
    unsetenv("FLASHWRIGHT_DEV");
    if (!engine_) return;
    engine_->Stop();
    for (const auto& v : engine_->Violations()) ADD_FAILURE() << "protocol violation: " << v.what;
  }

  void StartEngine(const sim::EngineConfig& config = {}) {
    engine_ = std::make_unique<sim::SimEngine>(config);
    ASSERT_TRUE(engine_->Start(L"COM2:")) << "cannot start the simulated engine";
  }

  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = root_.Host("files/" + name);
    testsupport::WriteHostFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }

  // Replaces the file placeholders ("{driver}", ...) with host paths.
  std::vector<std::string> Args(std::vector<std::string> args) const {
    for (auto& a : args) {
      if (auto it = files_.find(a); it != files_.end()) a = it->second;
    }
    return args;
  }

  // A serial port in the fake sysfs tree, laid out as the kernel lays out a
  // USB serial adapter (vendor_id 0: a UART on the board), and its device
  // node: a link to `tty` (none when empty).
  struct FakePort {
    std::string name;          // "ttyUSB0"
    uint16_t vendor_id;
    uint16_t product_id;
    std::string product;
    std::string serial;
    std::string driver;        // "ftdi_sio"
    int latency_ms;            // -1: the driver has no latency timer
    std::string tty;
  };
  void AddPort(const FakePort& p) {
    namespace fs = std::filesystem;
    const std::string usb = root_.Host("sys/devices/usb1/1-" + p.name);
    const std::string device = p.vendor_id != 0 ? usb + "/1-" + p.name + ":1.0/" + p.name
                                                : root_.Host("sys/devices/platform/" + p.name);
    fs::create_directories(device);
    fs::create_directories(root_.Host("sys/bus/drivers/" + p.driver));
    fs::create_directory_symlink(root_.Host("sys/bus/drivers/" + p.driver), device + "/driver");
    if (p.latency_ms >= 0) testsupport::WriteHostFile(device + "/latency_timer", std::to_string(p.latency_ms) + "\n");
    if (p.vendor_id != 0) {
      char ids[2][8];
      std::snprintf(ids[0], sizeof(ids[0]), "%04x\n", p.vendor_id);
      std::snprintf(ids[1], sizeof(ids[1]), "%04x\n", p.product_id);
      testsupport::WriteHostFile(usb + "/idVendor", ids[0]);
      testsupport::WriteHostFile(usb + "/idProduct", ids[1]);
      testsupport::WriteHostFile(usb + "/product", p.product + "\n");
      testsupport::WriteHostFile(usb + "/serial", p.serial + "\n");
    }
    const std::string tty = root_.Host("sys/class/tty/" + p.name);
    fs::create_directories(tty);
    fs::create_directory_symlink(device, tty + "/device");
    if (p.vendor_id == 0) testsupport::WriteHostFile(tty + "/type", "4\n");
    if (!p.tty.empty()) {
      fs::create_directories(root_.Host("dev"));
      fs::create_symlink(p.tty, root_.Host("dev/" + p.name));
    }
  }

  std::string Results() const { return testsupport::ReadHostFile(root_.Host("My Documents/KPXResults.xml")); }

  testsupport::TempDeviceRoot root_;
  std::unique_ptr<sim::SimEngine> engine_;
  std::map<std::string, std::string> files_;
  std::vector<uint8_t> image_;
};

}  // namespace fwflashtest
