// CTM9SE against the simulated Tolvane terminal: the OEM scanner sequence,
// the baud-detection handshake, the bootloader transfer with its CTS reports,
// the wrappers' reports, the opened flag, and the CTS monitor's lifetime.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ferrix.h"
#include "handheld_fixture.h"
#include "hardware_lines.h"
#include "platform_testing.h"
#include "tm9se.h"

namespace {

// Everything the loader reported, in order.
class RecordingObserver final : public ILoaderObserver {
 public:
  void OnLoaderEvent(uint32_t kind, uintptr_t value) override {
    if (kind == LOADER_EVENT_TEXT) {
      texts.push_back(plat::Narrow(reinterpret_cast<const wchar_t*>(value)));
    } else if (kind == LOADER_EVENT_BYTES) {
      bytes.push_back(static_cast<uint32_t>(value));
    } else if (kind == LOADER_EVENT_CTS_WAITS) {
      cts_waits.push_back(static_cast<uint32_t>(value));
    }
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& t : texts) n += t == text ? 1 : 0;
    return n;
  }
  bool Has(const std::string& text) const { return Count(text) > 0; }
  std::string All() const {
    std::string all;
    for (const std::string& t : texts) all += t + "\n";
    return all;
  }

  std::vector<std::string> texts;
  std::vector<uint32_t> bytes;
  std::vector<uint32_t> cts_waits;
};

bool operator==(const plat::SerialTimeouts& a, const plat::SerialTimeouts& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

class Tm9seTest : public HandheldTest {
 protected:
  void SetUp() override {
    HandheldTest::SetUp();
    CTM9SE::ResetOpenedFlagForTesting();
    LayOut("tolvane");
    bootloader_ = sim::Tm9seSampleBootloader(sim::kTm9seBootloaderSize);
  }
  void TearDown() override {
    port_.reset();
    HandheldTest::TearDown();
  }
  // The engine's port, opened as the transport would, taken from the service.
  plat::Handle OpenPort() {
    if (state()->service.port_state.load() == PORT_STATE_ENABLED) {
      CFerrixInterface ferrix;
      EXPECT_EQ(ferrix.UpgradeScanner(L"COM7:"), S_OK);
    }
    port_.reset(plat::OpenSerialPort(L"COM7:"));
    EXPECT_TRUE(port_.valid()) << plat::LastError();
    // As the transport leaves it: at the ROM's rate, 8N1, no flow control; a
    // read waits at most 5000 ms.
    plat::SerialSettings settings;
    settings.baud = sim::kTm9seRomBaud;
    EXPECT_TRUE(plat::SetSerialSettings(port_.get(), settings));
    plat::SerialTimeouts timeouts;
    timeouts.read_interval = plat::kTimeoutAllBits;
    timeouts.read_multiplier = plat::kTimeoutAllBits;
    timeouts.read_constant = 5000;
    plat::SetSerialTimeouts(port_.get(), timeouts);
    return port_.get();
  }
  // Attaches `loader` to the port; the loader owns the port from then on.
  int Attach(CTM9SE& loader, ILoaderObserver* observer) { return loader.Attach(observer, port_.release()); }
  sim::Tm9seLoader& rom() { return *handheld().loader(); }

  plat::UniqueHandle port_;
  std::vector<uint8_t> bootloader_;
};

// The engine answers the handshake as configured; the loader tries three times.
struct HandshakeCase {
  const char* name;
  sim::Tm9seAnswer answer;
  int faulty_answers;
  int result;
  const char* report;  // the report each faulty attempt leaves
  int reports;
  int timed_out_reads;  // attempts whose read waits out its timeout (short or no answer)
};
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

const HandshakeCase kHandshakeCases[] = {
    {"FirstTry", sim::Tm9seAnswer::kBaudDetected, 0, 1, "Succeeded reading BAUD_RATE_DETECTED", 1, 0},
    {"WrongFourthByte", sim::Tm9seAnswer::kWrongFourthByte, -1, 0, "Wrong data. buff[0]: bf; buff[3]: 01", 3, 0},
    {"TwoBytes", sim::Tm9seAnswer::kTwoBytes, -1, 0, "Received wrong number of bytes: 2", 3, 3},
    {"Silence", sim::Tm9seAnswer::kSilence, -1, 0, "Timed out waiting 1000 ms waiting for SE response", 3, 3},
    {"SilenceOnceThenAnswer", sim::Tm9seAnswer::kSilence, 1, 1,
     "Timed out waiting 1000 ms waiting for SE response", 1, 1},
};

class Tm9seHandshake : public Tm9seTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Tm9seHandshake, AnswersDecideTheTransfer) {
  const HandshakeCase& c = GetParam();
  sim::Tm9seConfig config;
  config.answer = c.answer;
  config.faulty_answers = c.faulty_answers;
  rom().Configure(config);
  const plat::Handle port = OpenPort();
  plat::SerialTimeouts before;
  before.read_constant = 77;
  ASSERT_TRUE(plat::SetSerialTimeouts(port, before));
  plat::SerialSettings settings_before;
  settings_before.baud = 230400;
  settings_before.cts_output_flow = true;
  ASSERT_TRUE(plat::SetSerialSettings(port, settings_before));

  RecordingObserver observer;
  CTM9SE loader;
  ASSERT_EQ(Attach(loader, &observer), 1) << observer.All();
  const uint64_t start = plat::NowMs();
  EXPECT_EQ(loader.SendBootLoader(bootloader_.data(), static_cast<uint32_t>(bootloader_.size())), c.result)
      << observer.All();
  // The two 300 ms waits of the power sequence, then about a second for
  // every read the engine leaves short (four bytes at 2 ms, plus 1000 ms):
  // an engine that answers within a second is heard.
  const uint64_t took = plat::NowMs() - start;
  const uint64_t waits = static_cast<uint64_t>(c.timed_out_reads);
  EXPECT_GE(took, 600 + waits * 1000) << observer.All();
  EXPECT_LE(took, 600 + waits * 1008 + 200) << observer.All();

  EXPECT_EQ(observer.Count(c.report), c.reports) << observer.All();
  const int attempts = c.result == 1 ? c.reports + (c.faulty_answers > 0 ? 1 : 0) : 3;
  EXPECT_EQ(observer.Count("WriteFile( buff:0x40 ) succeeded"), attempts) << observer.All();
  EXPECT_EQ(rom().DetectBytes(), attempts);
  // The port's own settings are back.
  plat::SerialTimeouts after;
  ASSERT_TRUE(plat::GetSerialTimeouts(port, &after));
  EXPECT_TRUE(after == before) << "read constant " << after.read_constant << ", write constant "
                               << after.write_constant;
  plat::SerialSettings settings_after;
  ASSERT_TRUE(plat::GetSerialSettings(port, &settings_after));
  EXPECT_TRUE(settings_after.cts_output_flow);
  if (c.result == 1) {
    EXPECT_EQ(observer.texts.back(), "Success loading bootloader");
    EXPECT_EQ(observer.bytes.size(), bootloader_.size());
    Wait(50);
    EXPECT_EQ(rom().Received(), bootloader_);
    EXPECT_EQ(rom().BootloadersStarted(), 1);
  } else {
    EXPECT_TRUE(observer.Has("Failed putting Scan engine in upgrade mode"));
    EXPECT_EQ(observer.texts.back(), "Aborting upgrade process");
    EXPECT_TRUE(observer.bytes.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, Tm9seHandshake, ::testing::ValuesIn(kHandshakeCases),
                         [](const ::testing::TestParamInfo<HandshakeCase>& param_info) { return param_info.param.name; });

TEST_F(Tm9seTest, TheOemSequencePutsTheEngineIntoUpgradeMode) {
  OpenPort();
  RecordingObserver observer;
  CTM9SE loader;
  ASSERT_EQ(Attach(loader, &observer), 1);
  ASSERT_EQ(loader.EnterUpgradeMode(), 1) << observer.All();
  const std::vector<std::string> sequence = {
      "SCANSetPower(FALSE) succeeded",     "SCANSetMode(TRUE) succeeded",       "SCANSetPowerEnable(FALSE) succeeded",
      "SCANSetPower(TRUE) succeeded",      "SCANSetPowerEnable(TRUE) succeeded", "WriteFile( buff:0x40 ) succeeded",
      "Succeeded reading BAUD_RATE_DETECTED",
  };
  EXPECT_EQ(observer.texts, sequence) << observer.All();
  EXPECT_EQ(state()->oem.opened.load(), 1u);
  EXPECT_EQ(state()->oem.mode_at_power_up.load(), 1u);
  EXPECT_EQ(state()->engine.mode.load(), sim::kEngineDownload);
  EXPECT_TRUE(CTM9SE::OpenedFlag());
}

// The engine samples its mode line at power-up: a mode set while it runs
// changes nothing until the next power cycle.
TEST_F(Tm9seTest, AModeSetWhileTheEngineRunsWaitsForThePowerCycle) {
  OpenPort();
  CTM9SE loader;
  ASSERT_EQ(Attach(loader, nullptr), 1);
  EXPECT_EQ(loader.SCANOpen(), 0);
  EXPECT_EQ(loader.SCANSetPower(1), 0);
  EXPECT_EQ(loader.SCANSetPowerEnable(1), 0);
  EXPECT_EQ(loader.SCANSetMode(1), 0);
  Wait(50);
  EXPECT_EQ(state()->engine.mode.load(), sim::kEngineOperating);
  EXPECT_EQ(loader.SCANSetPower(0), 0);
  Wait(sim::kTm9seResetMs);
  EXPECT_EQ(loader.SCANSetPower(1), 0);
  Wait(50);
  EXPECT_EQ(state()->engine.mode.load(), sim::kEngineDownload);
}

TEST_F(Tm9seTest, LengthZeroStillRunsTheSequenceAndTheHandshake) {
  OpenPort();
  RecordingObserver observer;
  CTM9SE loader;
  ASSERT_EQ(Attach(loader, &observer), 1);
  EXPECT_EQ(loader.SendBootLoader(bootloader_.data(), 0), 1);
  EXPECT_TRUE(observer.Has("SCANSetPowerEnable(TRUE) succeeded"));
  EXPECT_TRUE(observer.Has("Succeeded reading BAUD_RATE_DETECTED"));
  EXPECT_EQ(observer.texts.back(), "Success loading bootloader");
  EXPECT_TRUE(observer.bytes.empty());
  EXPECT_EQ(observer.cts_waits, std::vector<uint32_t>{0});
}

// CTS never holds a byte back: with CTS deasserted throughout, every byte
// goes out, one timeout report is made and every poll is counted.
TEST_F(Tm9seTest, CtsDeassertedThroughoutOnlyProducesReports) {
  sim::Tm9seConfig config;
  config.cts_off_from = 0;
  config.cts_off_count = sim::kTm9seAllBytes;
  rom().Configure(config);
  OpenPort();
  RecordingObserver observer;
  CTM9SE loader;
  ASSERT_EQ(Attach(loader, &observer), 1);
  ASSERT_EQ(loader.SendBootLoader(bootloader_.data(), static_cast<uint32_t>(bootloader_.size())), 1)
      << observer.All();
  EXPECT_EQ(observer.Count("Timeout 0 ms waiting for CTS"), 1) << observer.All();
  EXPECT_FALSE(observer.Has("CTS asserted after CTS timeout"));
  ASSERT_EQ(observer.cts_waits.size(), bootloader_.size() + 1);
  for (size_t i = 0; i < observer.cts_waits.size(); ++i) ASSERT_EQ(observer.cts_waits[i], i);
  ASSERT_EQ(observer.bytes.size(), bootloader_.size());
  EXPECT_EQ(observer.bytes.back(), bootloader_.size());
  Wait(50);
  EXPECT_EQ(rom().Received(), bootloader_);
}

// CTS drops for a stretch of the transfer: a timeout report, then an
// assertion report once the monitor has seen it back; nothing is lost.
TEST_F(Tm9seTest, CtsDroppedForAStretchIsReportedAndNothingIsLost) {
  // Long enough that the host's writes cannot run far ahead of the engine's
  // reading (the line buffers a few kilobytes).
  bootloader_ = sim::Tm9seSampleBootloader(29999);
  testsupport::WriteHostFile(plat::HostPath(sim::kTm9seBootloaderPath),
                             std::string(bootloader_.begin(), bootloader_.end()));
  sim::Tm9seConfig config;
  config.cts_off_from = 100;
  config.cts_off_count = 3000;
  rom().Configure(config);
  OpenPort();
  RecordingObserver observer;
  CTM9SE loader;
  ASSERT_EQ(Attach(loader, &observer), 1);
  ASSERT_EQ(loader.SendBootLoader(bootloader_.data(), static_cast<uint32_t>(bootloader_.size())), 1)
      << observer.All();
  // Bytes go out ahead of the engine's reading, so where CTS is seen to
  // drop depends on timing; that it is seen and seen back does not.
  EXPECT_GE(observer.Count("Timeout 0 ms waiting for CTS"), 1) << observer.All();
  EXPECT_GE(observer.Count("CTS asserted after CTS timeout"), 1) << observer.All();
  EXPECT_GT(observer.cts_waits.back(), 0u);
  Wait(50);
  EXPECT_EQ(rom().Received(), bootloader_);
}

TEST_F(Tm9seTest, AWriteThatFailsPartWayAbortsAndRestoresThePort) {
  OpenPort();
  plat::SerialTimeouts before;
  before.read_constant = 55;
  ASSERT_TRUE(plat::SetSerialTimeouts(port_.get(), before));
  RecordingObserver observer;
  CTM9SE loader;
  const plat::Handle port = port_.get();
  ASSERT_EQ(Attach(loader, &observer), 1);
  // The handshake byte and 300 bootloader bytes go out, then the line breaks.
  handheld().line_double()->fail_writes_after.store(handheld().line_double()->bytes_written.load() + 301);
  EXPECT_EQ(loader.SendBootLoader(bootloader_.data(), static_cast<uint32_t>(bootloader_.size())), 0);
  EXPECT_EQ(observer.Count("WriteFile returned FALSE. Error: 0x5"), 1) << observer.All();
  EXPECT_EQ(observer.texts.back(), "Aborting upgrade process");
  ASSERT_EQ(observer.bytes.size(), 300u);
  plat::SerialTimeouts after;
  ASSERT_TRUE(plat::GetSerialTimeouts(port, &after));
  EXPECT_TRUE(after == before);
}

TEST_F(Tm9seTest, AFailingOemStepEndsTheTransfer) {
  state()->oem.fail_status[sim::kQuillonSetPowerEnable].store(7);
  OpenPort();
  RecordingObserver observer;
  CTM9SE loader;
  ASSERT_EQ(Attach(loader, &observer), 1);
  EXPECT_EQ(loader.SendBootLoader(bootloader_.data(), static_cast<uint32_t>(bootloader_.size())), 0);
  const std::vector<std::string> expected = {
      "SCANSetPower(FALSE) succeeded", "SCANSetMode(TRUE) succeeded", "SCANSetPowerEnable Error: 7",
      "Failed putting Scan engine in upgrade mode", "Aborting upgrade process",
  };
  EXPECT_EQ(observer.texts, expected) << observer.All();
  EXPECT_EQ(rom().DetectBytes(), 0);
}

// The opened flag outlives the objects and the library: a second loader
// loads Quillon.dll again but does not open the driver again.
TEST_F(Tm9seTest, ASecondLoaderDoesNotOpenTheDriverAgain) {
  OpenPort();
  {
    CTM9SE first;
    ASSERT_EQ(Attach(first, nullptr), 1);
    ASSERT_EQ(first.EnterUpgradeMode(), 1);
  }
  EXPECT_EQ(CTM9SE::InstanceCount(), 0);
  EXPECT_TRUE(CTM9SE::OpenedFlag());
  OpenPort();
  RecordingObserver observer;
  CTM9SE second;
  ASSERT_EQ(Attach(second, &observer), 1);
  EXPECT_EQ(second.EnterUpgradeMode(), 1) << observer.All();
  EXPECT_EQ(state()->oem.calls[sim::kQuillonOpen].load(), 1u);
  EXPECT_EQ(state()->oem.calls[sim::kQuillonSetPower].load(), 4u);
  // The wrappers themselves keep to the flag.
  EXPECT_EQ(second.SCANOpen(), 0);
  EXPECT_TRUE(observer.Has("SCANOpen - already opened"));
  EXPECT_EQ(second.SCANClose(), 0);
  EXPECT_EQ(second.SCANClose(), 0);
  EXPECT_TRUE(observer.Has("SCANClose - already closed"));
  EXPECT_EQ(state()->oem.calls[sim::kQuillonClose].load(), 1u);
  EXPECT_FALSE(CTM9SE::OpenedFlag());
}

TEST_F(Tm9seTest, WithoutQuillonEveryWrapperFails) {
  ASSERT_TRUE(std::remove(root_.Host("Windows/Quillon.dll").c_str()) == 0);
  OpenPort();
  RecordingObserver observer;
  CTM9SE loader;
  EXPECT_EQ(Attach(loader, &observer), 0);
  EXPECT_EQ(observer.texts.at(0), "LoadLibrary Quillon.dll err: 0x2");
  EXPECT_EQ(loader.SendBootLoader(bootloader_.data(), static_cast<uint32_t>(bootloader_.size())), 0);
  EXPECT_TRUE(observer.Has("SCANOpen error: m_pfnSCANOpen NULL")) << observer.All();
  EXPECT_EQ(observer.texts.back(), "Aborting upgrade process");
  EXPECT_EQ(loader.SCANGetTrigger(5), -1);
  EXPECT_TRUE(observer.Has("SCANOpen error: m_pfnSCANGetTrigger NULL"));
}

// Each entry point missing in turn: the look-up reports it, its wrapper
// fails with -1 and the missing-entry text, the others work.
TEST_F(Tm9seTest, AMissingExportFailsOnlyItsWrapper) {
  const char* const exports[] = {"SCANOpen",    "SCANClose",   "SCANGetMode",  "SCANGetTrigger",
                                 "SCANGetPower", "SCANGetPowerEnable", "SCANSetMode", "SCANSetPower",
                                 "SCANSetPowerEnable", "SCANSetTrigger"};
  const std::string library_dir = std::string(FLASHWRIGHT_SIMLIB_DIR) + "/terminal/";
  for (const char* name : exports) {
    SCOPED_TRACE(name);
    CTM9SE::ResetOpenedFlagForTesting();
    const std::string variant = testsupport::ReadHostFile(library_dir + "Quillon-no" + name + ".dll");
    ASSERT_FALSE(variant.empty());
    testsupport::WriteHostFile(root_.Host("Windows/Quillon.dll"), variant);
    OpenPort();
    RecordingObserver observer;
    CTM9SE loader;
    EXPECT_EQ(Attach(loader, &observer), 1);
    EXPECT_EQ(observer.texts, std::vector<std::string>{std::string("GetProcessAddress( ") + name + " ) error: 0x2"});
    int32_t result = 0;
    const std::string n = name;
    if (n == "SCANOpen") result = loader.SCANOpen();
    if (n == "SCANClose") result = loader.SCANClose();
    if (n == "SCANGetMode") result = loader.SCANGetMode(3);
    if (n == "SCANGetTrigger") result = loader.SCANGetTrigger(3);
    if (n == "SCANGetPower") result = loader.SCANGetPower(3);
    if (n == "SCANGetPowerEnable") result = loader.SCANGetPowerEnable(3);
    if (n == "SCANSetMode") result = loader.SCANSetMode(3);
    if (n == "SCANSetPower") result = loader.SCANSetPower(3);
    if (n == "SCANSetPowerEnable") result = loader.SCANSetPowerEnable(3);
    if (n == "SCANSetTrigger") result = loader.SCANSetTrigger(3);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(observer.texts.back(), std::string("SCANOpen error: m_pfn") + name + " NULL");
    // The entry points that are there answer.
    EXPECT_EQ(n == "SCANSetTrigger" ? loader.SCANGetTrigger(9) : loader.SCANSetTrigger(9), 0);
  }
}

// The wrappers pass their argument through and report a failing status.
TEST_F(Tm9seTest, WrappersPassTheArgumentAndReportAFailure) {
  OpenPort();
  RecordingObserver observer;
  CTM9SE loader;
  ASSERT_EQ(Attach(loader, &observer), 1);
  EXPECT_EQ(loader.SCANGetPowerEnable(0x12345678), 0);
  EXPECT_EQ(state()->oem.last_argument.load(), 0x12345678u);
  state()->oem.fail_status[sim::kQuillonGetMode].store(0x20);
  EXPECT_EQ(loader.SCANGetMode(1), 0x20);
  EXPECT_EQ(observer.texts.back(), "SCANGetMode Error: 32");
  state()->oem.fail_status[sim::kQuillonOpen].store(3);
  EXPECT_EQ(loader.SCANOpen(), 3);
  EXPECT_EQ(observer.texts.back(), "SCANOpen Error: 3");
  EXPECT_FALSE(CTM9SE::OpenedFlag());
}

// Threads of this process.
int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return count;
}

// The CTS monitor lives from Attach until its port is closed: by the
// destructor, by a second Attach, or by the port's opener after the port was
// handed back. It leaves no thread behind.
class Tm9seConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::OpenPseudoTerminal(&pty_));
    master_.reset(pty_.master);
    line_ = plat::testing::AttachSerialDouble(pty_.slave_path);
    ASSERT_TRUE(plat::OpenPseudoTerminal(&other_pty_));
    other_master_.reset(other_pty_.master);
  }
  void TearDown() override { plat::testing::DetachSerialDouble(pty_.slave_path); }
  plat::Handle Open(bool other = false) {
    return plat::OpenSerialPort(plat::Widen(other ? other_pty_.slave_path : pty_.slave_path).c_str());
  }
  // Waits (real time) until the thread count settles at `expected`.
  static bool SettlesAt(int expected) {
    for (int i = 0; i < 2000; ++i) {
      if (ThreadCount() == expected) return true;
      plat::SleepMs(1);
    }
    return ThreadCount() == expected;
  }

  testsupport::TempDeviceRoot root_;  // no Quillon.dll: the monitor runs all the same
  plat::PseudoTerminal pty_;
  plat::UniqueHandle master_;
  plat::PseudoTerminal other_pty_;
  plat::UniqueHandle other_master_;
  std::shared_ptr<plat::testing::SerialPortDouble> line_;
};

TEST_F(Tm9seConcurrency, TheMonitorEndsWithItsPort) {
  // A sanitizer's runtime may start a thread of its own with the process's
  // first new thread: let that happen before counting.
  std::thread([] {}).join();
  const int before = ThreadCount();
  {
    CTM9SE loader;
    const plat::Handle first = Open();
    ASSERT_NE(first, plat::kInvalidHandle);
    EXPECT_EQ(loader.Attach(nullptr, first), 0);  // no library
    EXPECT_EQ(ThreadCount(), before + 1);
    // CTS changes keep the monitor busy while it runs.
    for (int i = 0; i < 20; ++i) line_->SetModemStatus(i % 2 ? plat::kModemCts : 0);
    // A second Attach closes the first port, ending its monitor, and starts one on the new port.
    const plat::Handle second = Open(true);
    ASSERT_NE(second, plat::kInvalidHandle) << plat::LastError();
    EXPECT_EQ(loader.Attach(nullptr, second), 0);
    EXPECT_TRUE(SettlesAt(before + 1));
    EXPECT_FALSE(plat::CloseHandle(first));  // closed by the loader already
    EXPECT_EQ(plat::testing::TakeHandleFaults(), 1u) << "a second close is the program's fault";
  }
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(CTM9SE::InstanceCount(), 0);

  // Handed back: the opener's close ends the monitor, the destructor closes nothing.
  const plat::Handle port = Open();
  {
    CTM9SE loader;
    loader.Attach(nullptr, port);
    for (int i = 0; i < 20; ++i) line_->SetModemStatus(i % 2 ? plat::kModemCts : 0);
    EXPECT_EQ(loader.ReleasePort(), port);
    EXPECT_TRUE(plat::CloseHandle(port));
    EXPECT_TRUE(SettlesAt(before));
  }
  EXPECT_EQ(ThreadCount(), before);
}

// --- the loader's work done by hand, with one thing wrong ---------------------

// How a hand-made loader drives the engine and the line.
struct LoaderMistakeCase {
  const char* name;
  uint32_t baud = sim::kTm9seRomBaud;  // the port's rate
  bool cts_flow = false;               // CTS flow control left on
  uint32_t off_ms = 300;               // supply off before it comes on again
  uint32_t bootloader_bytes = sim::kTm9seBootloaderSize;
  bool whole_stream = false;           // the bootloader in one write, not byte by byte
  uint32_t write_ms_per_byte = 2;      // the write timeout: per byte, + 1000 ms
  uint32_t rom_busy_ms = 0;            // the ROM drops CTS this long after its answer
  bool loads = true;                   // the bootloader reaches the ROM whole
  const char* violation = nullptr;     // part of the violation it causes; nullptr: none
};
void PrintTo(const LoaderMistakeCase& c, std::ostream* os) { *os << c.name; }

LoaderMistakeCase Mistake(const char* name, const char* violation) {
  LoaderMistakeCase c;
  c.name = name;
  c.loads = false;
  c.violation = violation;
  return c;
}

class Tm9seMistakes : public Tm9seTest, public ::testing::WithParamInterface<LoaderMistakeCase> {
 protected:
  // The OEM sequence, the handshake and the transfer; true when every step
  // went through.
  bool Load(const LoaderMistakeCase& c, const std::vector<uint8_t>& image) {
    plat::ModuleHandle quillon = plat::LoadModule(L"Quillon.dll");
    if (quillon == nullptr) return false;
    using SetFn = int32_t (*)(uint32_t);
    auto open = reinterpret_cast<int32_t (*)()>(plat::FindExport(quillon, "SCANOpen"));
    auto power = reinterpret_cast<SetFn>(plat::FindExport(quillon, "SCANSetPower"));
    auto mode = reinterpret_cast<SetFn>(plat::FindExport(quillon, "SCANSetMode"));
    auto enable = reinterpret_cast<SetFn>(plat::FindExport(quillon, "SCANSetPowerEnable"));
    if (!open || !power || !mode || !enable || open() != 0) return false;
    power(0);
    mode(1);
    enable(0);
    Wait(c.off_ms);
    power(1);
    enable(1);
    Wait(300);

    const plat::Handle port = OpenPort();
    plat::SerialSettings settings;
    settings.baud = c.baud;
    settings.cts_output_flow = c.cts_flow;
    EXPECT_TRUE(plat::SetSerialSettings(port, settings));
    plat::SerialTimeouts timeouts;
    timeouts.read_multiplier = 2;
    timeouts.read_constant = 1000;
    timeouts.write_multiplier = c.write_ms_per_byte;
    timeouts.write_constant = 1000;
    EXPECT_TRUE(plat::SetSerialTimeouts(port, timeouts));
    const uint8_t detect = 0x40;
    uint32_t done = 0;
    uint8_t answer[4] = {};
    if (!plat::Write(port, &detect, 1, &done) || !plat::Read(port, answer, 4, &done) || done != 4 ||
        answer[0] != 0xBF || answer[3] != 0x00) {
      return false;
    }
    if (c.whole_stream) {
      return plat::Write(port, image.data(), static_cast<uint32_t>(image.size()), &done) && done == image.size();
    }
    for (uint8_t byte : image) {
      if (!plat::Write(port, &byte, 1, &done) || done != 1) return false;
    }
    return true;
  }
};

TEST_P(Tm9seMistakes, FailTheTransferWithTheBreachNamed) {
  const LoaderMistakeCase& c = GetParam();
  const std::vector<uint8_t> image = sim::Tm9seSampleBootloader(c.bootloader_bytes);
  testsupport::WriteHostFile(root_.Host("Windows/tm9se_boot.bin"), std::string(image.begin(), image.end()));
  sim::Tm9seConfig config;
  config.busy_after_detect_ms = c.rom_busy_ms;
  rom().Configure(config);
  EXPECT_EQ(Load(c, image), c.loads);
  Wait(sim::kTm9seByteGapMs + 100);  // the ROM gives up on a transfer cut short
  EXPECT_EQ(rom().BootloadersStarted(), c.loads ? 1 : 0);
  const std::vector<std::string> violations = sim::ViolationTexts(state());
  if (c.violation == nullptr) {
    EXPECT_EQ(violations, std::vector<std::string>{});
  } else {
    EXPECT_TRUE(std::any_of(violations.begin(), violations.end(),
                            [&c](const std::string& v) { return v.find(c.violation) != std::string::npos; }))
        << "no violation \"" << c.violation << "\" among " << ::testing::PrintToString(violations);
  }
  port_.reset();
}

LoaderMistakeCase AsTheLoaderDoesIt() {
  LoaderMistakeCase c;
  c.name = "AsTheLoaderDoesIt";
  c.rom_busy_ms = 1500;  // without flow control the host sends on
  return c;
}
// The ROM listens at 230400 only: unlike the boot code after it, it does
// not detect the host's rate.
LoaderMistakeCase WrongRate(const char* name, uint32_t baud, const char* violation) {
  LoaderMistakeCase c = Mistake(name, violation);
  c.baud = baud;
  return c;
}
LoaderMistakeCase CtsFlowLeftOn() {
  LoaderMistakeCase c = Mistake("CtsFlowControlLeftOn",
                                "host line at 230400 baud 8N1 with CTS flow control, ROM listens at 230400 8N1 "
                                "without flow control");
  c.cts_flow = true;
  c.rom_busy_ms = 1500;  // the ROM drops CTS while busy: the write times out
  return c;
}
LoaderMistakeCase NoOffTime() {
  LoaderMistakeCase c = Mistake("SwitchedOnWithoutItsOffTime", "engine supply off for 0 ms, the QF27 needs 300 ms");
  c.off_ms = 0;
  return c;
}
LoaderMistakeCase WholeStream(bool timeout_for_its_length) {
  LoaderMistakeCase c = timeout_for_its_length ? LoaderMistakeCase{} : Mistake("", "bootloader cut short");
  c.name = timeout_for_its_length ? "WholeStreamWithATimeoutForItsLength" : "WholeStreamWithAFixedTimeout";
  c.bootloader_bytes = 29999;  // 1.3 s on the line at 230400
  c.whole_stream = true;
  c.write_ms_per_byte = timeout_for_its_length ? 2 : 0;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Loaders, Tm9seMistakes,
                         ::testing::Values(AsTheLoaderDoesIt(),
                                           WrongRate("BootloaderAt115200", 115200,
                                                     "host line at 115200 baud 8N1, ROM listens at 230400 8N1"),
                                           WrongRate("BootloaderAt460800", 460800,
                                                     "host line at 460800 baud 8N1, ROM listens at 230400 8N1"),
                                           CtsFlowLeftOn(), NoOffTime(),
                                           WholeStream(true), WholeStream(false)),
                         testsupport::CaseName());

}  // namespace
