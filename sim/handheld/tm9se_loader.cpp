// The TM9SE engine's ROM stage: baud detection answered with
// BAUD_RATE_DETECTED, the bootloader taken as a plain byte stream and checked
// against the terminal's bootloader file, and the CTS line it drives.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "sim_handheld.h"

namespace sim {

namespace {

constexpr uint8_t BAUD_DETECT_BYTE = 0x40;
constexpr uint8_t BAUD_RATE_DETECTED_FIRST = 0xBF;
constexpr uint8_t BAUD_RATE_DETECTED_LAST = 0x00;

std::string Hex(uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", byte);
  return text;
}

// The bootloader file the registry names for `engine`; false with *why.
bool ReadBootloaderFile(const std::wstring& engine, std::vector<uint8_t>* bytes, std::string* why) {
  const std::wstring key = L"\\Software\\Norlith\\ADCDevices\\" + engine;
  plat::Handle handle = plat::kNoHandle;
  if (!plat::RegistryOpenKey(plat::RootKey::kLocalMachine, key.c_str(), false, &handle)) {
    *why = "no registry key " + plat::Narrow(key) + " to find the bootloader file";
    return false;
  }
  plat::UniqueHandle owner(handle);
  wchar_t path[260] = {};
  uint32_t type = 0;
  uint32_t size = sizeof(path) - sizeof(wchar_t);
  if (!plat::RegistryQueryValue(handle, L"Bootloader", &type, path, &size) || type != plat::kRegString) {
    *why = "no registry value Bootloader to find the bootloader file";
    return false;
  }
  const std::string host = plat::HostPath(path);
  std::ifstream in(host, std::ios::binary);
  if (!in) {
    *why = "cannot read the bootloader file " + host;
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The bootloader bytes during whose transfer the ROM holds CTS down (a
// configured fault): [from, end).
class CtsOffWindow {
 public:
  explicit CtsOffWindow(const Tm9seConfig& config)
      : from_(config.cts_off_from),
        count_(config.cts_off_count),
        end_(static_cast<uint64_t>(config.cts_off_from) +
             (config.cts_off_count == kTm9seAllBytes ? UINT64_MAX / 2 : config.cts_off_count)) {}
  // Whether CTS is down while byte `index` is due.
  bool Due(uint64_t index) const { return count_ != 0 && index >= from_ && index < end_; }

 private:
  const uint32_t from_;
  const uint32_t count_;
  const uint64_t end_;
};

// The ROM listens at its own rate, and drives the host's CTS.
void ListenAsRom(EngineLine& line) {
  LineFraming rom;
  rom.baud = kTm9seRomBaud;
  rom.drives_cts = true;
  rom.listener = "ROM";
  line.ListenAt(&rom);
  line.Note("ROM listens for baud detection");
}

// The bootloader as received against the file's; false with the violation
// at the first byte that differs.
bool MatchesFile(EngineLine& line, const std::vector<uint8_t>& expected, const std::vector<uint8_t>& received) {
  for (size_t i = 0; i < expected.size(); ++i) {
    if (received[i] != expected[i]) {
      line.Violation("bootloader byte " + std::to_string(i) + " is " + Hex(received[i]) + ", the file has " +
                     Hex(expected[i]));
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<uint8_t> Tm9seSampleBootloader(size_t size) {
  // A start vector, then a pattern that repeats rarely (no runs of one byte).
  std::vector<uint8_t> bytes(size);
  uint32_t x = 0x9E3779B9u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

struct Tm9seLoader::Impl {
  explicit Impl(std::wstring e) : engine(std::move(e)) {}
  const std::wstring engine;
  mutable std::mutex mutex;
  Tm9seConfig config;
  std::shared_ptr<plat::testing::SerialPortDouble> cts_line;
  int detect_bytes = 0;
  int started = 0;
  std::vector<uint8_t> received;

  void SetCts(bool on) {
    std::shared_ptr<plat::testing::SerialPortDouble> line;
    {
      std::lock_guard<std::mutex> lock(mutex);
      line = cts_line;
    }
    if (line == nullptr) return;
    const uint32_t status = line->ModemStatus();
    const uint32_t wanted = on ? (status | plat::kModemCts) : (status & ~plat::kModemCts);
    if (wanted != status) line->SetModemStatus(wanted);
  }

  // Takes the bootloader's `size` bytes into *bytes, CTS down while busy
  // after the answer and while the CTS fault wants it; false if the line
  // ended or the host stopped short (a violation).
  bool ReceiveBootloader(EngineLine& line, const Tm9seConfig& wanted, size_t size, std::vector<uint8_t>* bytes) {
    const CtsOffWindow cts_off(wanted);
    bytes->reserve(size);
    // Busy after the answer: CTS down until busy_until.
    uint64_t busy_until = 0;
    if (wanted.busy_after_detect_ms != 0) {
      busy_until = plat::NowMs() + wanted.busy_after_detect_ms;
      SetCts(false);
    }
    uint64_t last_byte = plat::NowMs();
    while (bytes->size() < size) {
      const uint64_t now = plat::NowMs();
      if (busy_until != 0 && now >= busy_until) {
        busy_until = 0;
        SetCts(!cts_off.Due(bytes->size()));
      }
      const uint64_t gap_end = last_byte + kTm9seByteGapMs;
      const uint64_t wake = busy_until != 0 ? std::min(busy_until, gap_end) : gap_end;
      uint8_t byte = 0;
      const EngineLine::Rx rx = line.Receive(&byte, wake > now ? static_cast<uint32_t>(wake - now) : 0);
      if (rx == EngineLine::Rx::kEnded) return false;
      if (rx == EngineLine::Rx::kTimeout && plat::NowMs() < gap_end) continue;
      if (rx == EngineLine::Rx::kTimeout) {
        line.Violation("bootloader cut short: " + std::to_string(bytes->size()) + " of " + std::to_string(size) +
                       " bytes, then nothing for " + std::to_string(kTm9seByteGapMs) + " ms");
        return false;
      }
      bytes->push_back(byte);
      last_byte = plat::NowMs();
      const uint64_t next = bytes->size();
      if (busy_until == 0 && cts_off.Due(next) != cts_off.Due(next - 1)) SetCts(!cts_off.Due(next));
    }
    return true;
  }

  // Baud detection until the right answer went out; false if the line ended.
  bool DetectBaud(EngineLine& line, const Tm9seConfig& wanted) {
    int faulty_sent = 0;
    int dropped = 0;
    for (;;) {
      uint8_t byte = 0;
      const EngineLine::Rx rx = line.Receive(&byte, EngineLine::kWaitForever);
      if (rx == EngineLine::Rx::kEnded) return false;
      if (rx != EngineLine::Rx::kByte) continue;
      if (byte != BAUD_DETECT_BYTE) {
        ++dropped;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++detect_bytes;
      }
      if (dropped > 0) line.Note("ROM dropped " + std::to_string(dropped) + " bytes before baud detection");
      dropped = 0;
      const bool faulty = wanted.faulty_answers < 0 || faulty_sent < wanted.faulty_answers;
      const Tm9seAnswer answer = faulty ? wanted.answer : Tm9seAnswer::kBaudDetected;
      if (faulty && answer != Tm9seAnswer::kBaudDetected) {
        ++faulty_sent;
        line.Note("fault: baud detection answer replaced");
      }
      const uint8_t right[4] = {BAUD_RATE_DETECTED_FIRST, wanted.detect_byte1, wanted.detect_byte2,
                                BAUD_RATE_DETECTED_LAST};
      switch (answer) {
        case Tm9seAnswer::kSilence:
          continue;
        case Tm9seAnswer::kWrongFourthByte: {
          const uint8_t wrong[4] = {right[0], right[1], right[2], 0x01};
          if (!line.Send(wrong, 4)) return false;
          continue;
        }
        case Tm9seAnswer::kTwoBytes:
          if (!line.Send(right, 2)) return false;
          continue;
        case Tm9seAnswer::kBaudDetected:
          return line.Send(right, 4);
      }
    }
  }
};

Tm9seLoader::Tm9seLoader(std::wstring engine) : impl_(new Impl(std::move(engine))) {}
Tm9seLoader::~Tm9seLoader() = default;

void Tm9seLoader::Configure(const Tm9seConfig& config) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->config = config;
}

void Tm9seLoader::SetCtsLine(std::shared_ptr<plat::testing::SerialPortDouble> line) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->cts_line = std::move(line);
}

int Tm9seLoader::DetectBytes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->detect_bytes;
}

int Tm9seLoader::BootloadersStarted() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->started;
}

std::vector<uint8_t> Tm9seLoader::Received() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->received;
}

bool Tm9seLoader::Run(EngineLine& line) {
  Impl& d = *impl_;
  Tm9seConfig config;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    config = d.config;
    d.received.clear();
  }
  d.SetCts(!CtsOffWindow(config).Due(0));
  ListenAsRom(line);
  if (!d.DetectBaud(line, config)) return false;

  std::vector<uint8_t> expected;
  std::string why;
  if (!ReadBootloaderFile(d.engine, &expected, &why)) {
    line.Violation(why);
    return false;
  }
  std::vector<uint8_t> received;
  const bool ok = d.ReceiveBootloader(line, config, expected.size(), &received);
  d.SetCts(true);
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.received = received;
  }
  if (!ok || !MatchesFile(line, expected, received)) return false;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    ++d.started;
  }
  line.Note("bootloader of " + std::to_string(expected.size()) + " bytes started; boot code listens");
  line.ListenAt(nullptr);
  return true;
}

}  // namespace sim
