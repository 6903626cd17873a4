// fwflash --station as a depot runs it: engines plugged in and unplugged
// under a folder that stands in for the system's serial devices (links to
// the simulated engines' pseudo-terminals), labels typed per unit, one
// history for the day; the watch's udev translation through a fake.
#include <poll.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "fwflash_fixture.h"
#include "history.h"
#include "port_watch.h"
#include "sample_firmware.h"
#include "sim_engine.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using childproc::ChildResult;
using fwflashtest::FwflashTest;
using fwflashtest::RunFwflash;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads the station's lines until one matches; the lines read are kept.
bool WaitFor(childproc::Background& station, const std::string& pattern, std::string* seen) {
  const std::regex wanted(pattern);
  std::string line;
  while (station.ReadLine(&line, childproc::kChildDeadline_ms)) {
    *seen += line + "\n";
    if (std::regex_search(line, wanted)) return true;
  }
  return false;
}

class FwflashStationTest : public FwflashTest {
 protected:
  void SetUp() override {
    FwflashTest::SetUp();
    fs::create_directories(Dev(""));
  }
  void TearDown() override {
    for (auto& [name, e] : engines_) {
      e->Stop();
      for (const auto& v : e->Violations()) ADD_FAILURE() << name << ": protocol violation: " << v.what;
    }
    FwflashTest::TearDown();
  }
  std::string Dev(const std::string& name) const { return root_.Host("dev/" + name); }

  // An engine's adapter plugged in: its tty appears in the watched folder.
  sim::SimEngine& Plug(const std::string& name, const sim::EngineConfig& config = {}) {
    auto engine = std::make_unique<sim::SimEngine>(config);
    EXPECT_TRUE(engine->Start());
    fs::create_symlink(engine->slave_path(), Dev(name));
    return *(engines_[name] = std::move(engine));
  }
  // Unplugged: the tty goes away under whoever holds it, and leaves the folder.
  void Unplug(const std::string& name) {
    engines_[name]->Stop();
    fs::remove(Dev(name));
  }

  std::vector<std::string> StationArgs(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = Args({"--station", "--engine", "QA71", "--driver", "{driver}", "--image", "{image}",
                                          "--watch-dir", Dev(""), "--logs", root_.Host("depot")});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::vector<HistoryRecord> History() const {
    std::vector<HistoryRecord> records;
    ReadHistory(root_.Host("depot/flwright-history.jsonl"),
                [&](const HistoryRecord& r, size_t) {
                  records.push_back(r);
                  return true;
                },
                {});
    return records;
  }

  // A slow engine plugged in as ttyUSB0, and a Ctrl-C once it is written.
  void InterruptMidWrite(childproc::Background& station, std::string* seen) {
    sim::EngineConfig slow;
    slow.pace_baud = 9600;
    Plug("ttyUSB0", slow);
    ASSERT_TRUE(WaitFor(station, "^ttyUSB0: Writing block 0 of", seen)) << *seen << station.Kill();
    ASSERT_TRUE(station.Signal(SIGINT));
  }

  // Engines on COM3: and COM4: of the device root, for runs by COM name.
  static void StartComEngines(std::vector<std::unique_ptr<sim::SimEngine>>* engines) {
    for (const wchar_t* com : {L"COM3:", L"COM4:"}) {
      engines->push_back(std::make_unique<sim::SimEngine>(sim::EngineConfig{}));
      ASSERT_TRUE(engines->back()->Start(com));
    }
  }
  // A flash recorded in the depot's history (ports to be added).
  std::vector<std::string> DepotFlashArgs() const {
    return {"--engine", "QA71", "--driver", "{driver}", "--image", "{image}", "--logs", root_.Host("depot")};
  }

  std::map<std::string, std::unique_ptr<sim::SimEngine>> engines_;
};

// Reads until a line matched each pattern, in whatever order they come.
bool WaitForAll(childproc::Background& station, std::vector<std::string> patterns, std::string* seen) {
  std::string line;
  while (!patterns.empty() && station.ReadLine(&line, childproc::kChildDeadline_ms)) {
    *seen += line + "\n";
    for (auto it = patterns.begin(); it != patterns.end(); ++it) {
      if (!std::regex_search(line, std::regex(*it))) continue;
      patterns.erase(it);
      break;
    }
  }
  return patterns.empty();
}

TEST_F(FwflashStationTest, ADayAtTheDepotFlashesEachUnitOnceAndRecordsItsLabel) {
  childproc::Background station("fwflash", StationArgs({"--ask-label"}), /*hold_input=*/true);
  std::string seen;
  // Five engines plugged in one after the other, each labelled as it appears.
  for (int i = 0; i < 5; ++i) {
    const std::string port = "ttyUSB" + std::to_string(i);
    Plug(port);
    ASSERT_TRUE(WaitFor(station, "^Label of the unit on " + port + " ", &seen)) << seen << station.Kill();
    ASSERT_TRUE(station.SendInput("WO-" + std::to_string(i) + "\n"));
    ASSERT_TRUE(WaitFor(station, "^" + port + " .* WO-" + std::to_string(i) + " +QA71 +PASS", &seen))
        << seen << station.Kill();
  }
  // Two at once, their labels scanned ahead in the order they were plugged in.
  Plug("ttyUSB5");
  Plug("ttyACM0");
  ASSERT_TRUE(station.SendInput("WO-5\nWO-6\n"));
  ASSERT_TRUE(WaitForAll(station, {"^ttyUSB5 .* WO-5 +QA71 +PASS", "^ttyACM0 .* WO-6 +QA71 +PASS"}, &seen))
      << seen << station.Kill();
  // One unplugged mid-write while another is written: that one fails and
  // needs a flash, the other goes on.
  sim::EngineConfig slow;
  slow.pace_baud = 19200;
  Plug("ttyUSB6", slow);
  Plug("ttyUSB7", slow);
  ASSERT_TRUE(station.SendInput("WO-7\nWO-8\n"));
  ASSERT_TRUE(WaitFor(station, "^ttyUSB6: Writing block 0 of", &seen)) << seen << station.Kill();
  Unplug("ttyUSB6");
  ASSERT_TRUE(WaitForAll(station,
                         {"^ttyUSB6 .* WO-7 +QA71 +FAIL: port gone, reflash needed", "^ttyUSB7 .* WO-8 +QA71 +PASS"},
                         &seen))
      << seen << station.Kill();

  ASSERT_TRUE(station.Signal(SIGINT));
  const ChildResult r = station.Finish(childproc::kChildDeadline_ms);
  EXPECT_EQ(r.status, 130) << r;
  EXPECT_TRUE(Contains(r.out, "Station: 9 units done, 1 failed.")) << r.out;

  // Nothing is flashed twice while it stays plugged in; each unit once.
  for (auto& [name, engine] : engines_) EXPECT_EQ(engine->Erases(), 1) << name;
  const std::vector<HistoryRecord> history = History();
  ASSERT_EQ(history.size(), 9u);
  std::map<std::string, HistoryResult> by_label;
  for (const HistoryRecord& rec : history) by_label[rec.label] = rec.result;
  ASSERT_EQ(by_label.size(), 9u) << "one line per unit, each with its label";
  for (int i = 0; i <= 8; ++i) {
    const std::string label = "WO-" + std::to_string(i);
    EXPECT_EQ(by_label[label], i == 7 ? HistoryResult::kFailed : HistoryResult::kOk) << label;
  }
}

TEST_F(FwflashStationTest, AUnitIsFlashedAgainOnlyAfterItWasUnplugged) {
  childproc::Background station("fwflash", StationArgs({"--units", "2"}));
  std::string seen;
  Plug("ttyUSB0");
  ASSERT_TRUE(WaitFor(station, "^ttyUSB0 .* PASS", &seen)) << seen << station.Kill();
  Unplug("ttyUSB0");
  ASSERT_TRUE(WaitFor(station, "^ttyUSB0 .* waiting \\(last unit: PASS", &seen)) << seen << station.Kill();
  Plug("ttyUSB0");
  const ChildResult r = station.Finish(childproc::kChildDeadline_ms);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(Contains(r.out, "Station: 2 units done, 0 failed.")) << r.out;
  EXPECT_EQ(History().size(), 2u);
}

// A first Ctrl-C lets the engine being flashed stop at its next safe point
// and names it; the station starts nothing more.
TEST_F(FwflashStationTest, CtrlCStopsTheUnitsBeingFlashedSafelyAndSaysWhichNeedAFlash) {
  childproc::Background station("fwflash", StationArgs());
  std::string seen;
  ASSERT_NO_FATAL_FAILURE(InterruptMidWrite(station, &seen));
  const ChildResult r = station.Finish(childproc::kChildDeadline_ms);
  EXPECT_EQ(r.status, 130) << r;
  EXPECT_TRUE(Contains(r.out, "ends once ttyUSB0 stop at their next safe point")) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nttyUSB0 .* FAIL: interrupted, reflash needed\n"))) << r.out;
  EXPECT_TRUE(engines_["ttyUSB0"]->DriverRemoved()) << "the driver is ended";
  ASSERT_EQ(History().size(), 1u);
  EXPECT_EQ(History()[0].result, HistoryResult::kInterrupted);
}

TEST_F(FwflashStationTest, ASecondCtrlCStopsAtOnceAndNamesTheUnitsToFlashAgain) {
  childproc::Background station("fwflash", StationArgs());
  std::string seen;
  ASSERT_NO_FATAL_FAILURE(InterruptMidWrite(station, &seen));
  ASSERT_TRUE(WaitFor(station, "Interrupt again to stop them at once", &seen)) << seen << station.Kill();
  ASSERT_TRUE(station.Signal(SIGINT));
  const ChildResult r = station.Finish(childproc::kChildDeadline_ms);
  EXPECT_EQ(r.status, 130) << r;
  EXPECT_TRUE(Contains(r.out, "interrupted again; stopping at once. Must be flashed again before use: ttyUSB0."))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nttyUSB0 .* FAIL: .*, reflash needed\n"))) << r.out;
  // The unit's own run keeps its record, once, by the port the station saw.
  const std::vector<HistoryRecord> h = History();
  ASSERT_EQ(h.size(), 1u) << r;
  EXPECT_EQ(h[0].result, HistoryResult::kInterrupted);
  EXPECT_EQ(h[0].port, Dev("ttyUSB0"));
}

TEST_F(FwflashStationTest, TheAdaptersSerialNumberIsRecordedAndShown) {
  AddPort({"ttyUSB3", 0x0403, 0x6001, "FT232R USB UART", "A50285BI", "ftdi_sio", 1, ""});
  childproc::Background station("fwflash", StationArgs({"--units", "1"}));
  Plug("ttyUSB3");
  const ChildResult r = station.Finish(childproc::kChildDeadline_ms);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nttyUSB3 +A50285BI +- +QA71 +PASS"))) << r.out;
  ASSERT_EQ(History().size(), 1u);
  EXPECT_EQ(History()[0].adapter_serial, "A50285BI");
  EXPECT_EQ(History()[0].port, Dev("ttyUSB3"));
}

// On a terminal the board is redrawn in place: the rows are written again
// over themselves, and no child's line scrolls by.
TEST_F(FwflashStationTest, OnATerminalTheBoardIsRedrawnInPlace) {
  Plug("ttyUSB0");
  const ChildResult r = childproc::RunToolOnTerminal("fwflash", StationArgs({"--units", "1"}), 100);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(Contains(r.out, "\033[1A\r\033[J")) << "the row is redrawn over itself: " << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("ttyUSB0 +- +- +QA71 +PASS \\("))) << r.out;
  EXPECT_FALSE(Contains(r.out, "ttyUSB0: Writing block")) << r.out;
}

TEST_F(FwflashStationTest, BadStationCommandLinesTouchNothing) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--watch-dir", Dev("")}, "--watch-dir goes with --station"},
      {{"--units", "3"}, "--units goes with --station"},
      {{"--station", "--port", "COM2"}, "it takes no --port"},
      {{"--station", "--label", "WO-1"}, "it takes no --label"},
      {{"--station", "--watch-dir", root_.Host("nowhere")}, "is not a folder"},
      {{"--port", "COM2", "--port", "COM3", "--label", "WO-1"}, "--label names one unit"},
      {{"--erase-timeout", "0"}, "--erase-timeout: give 1 to 750 seconds"},
      {{"--erase-timeout", "751"}, "--erase-timeout"},
  };
  for (const auto& [more, message] : cases) {
    std::vector<std::string> args = Args({"--engine", "QA71", "--driver", "{driver}", "--image", "{image}"});
    args.insert(args.end(), more.begin(), more.end());
    const ChildResult r = RunFwflash(args);
    EXPECT_EQ(r.status, 64) << r;
    EXPECT_TRUE(Contains(r.err, message)) << message << ": " << r;
  }
  EXPECT_FALSE(fs::exists(root_.Host("depot")));
}

// A batch records each port as the user named it: its runs are found by that name.
TEST_F(FwflashStationTest, ABatchAndASinglePortRunShareTheDepotHistoryByTheirComNames) {
  std::vector<std::unique_ptr<sim::SimEngine>> engines;
  ASSERT_NO_FATAL_FAILURE(StartComEngines(&engines));
  const std::vector<std::string> flash = DepotFlashArgs();
  std::vector<std::string> batch = flash;
  batch.insert(batch.end(), {"--port", "COM3", "--port", "com4:"});
  ASSERT_EQ(RunFwflash(Args(batch)).status, 0);
  std::vector<std::string> single = flash;
  single.insert(single.end(), {"--port", "COM3", "--label", "WO-9"});
  ASSERT_EQ(RunFwflash(Args(single)).status, 0);
  for (auto& e : engines) e->Stop();

  const ChildResult com3 = RunFwflash({"--history", "--port", "com3", "--logs", root_.Host("depot")});
  EXPECT_TRUE(Contains(com3.err, "2 runs in")) << com3;
  const ChildResult sheet = RunFwflash({"--history", "--csv", "--port", "COM4:", "--logs", root_.Host("depot")});
  EXPECT_TRUE(Contains(sheet.err, "1 run in")) << sheet;
  ASSERT_EQ(History().size(), 3u);
  EXPECT_EQ(History()[2].label, "WO-9");
  EXPECT_TRUE(Contains(RunFwflash({"--history", "--csv", "--logs", root_.Host("depot")}).out, ",WO-9,"));
}

// --if-changed in a batch knows each bench engine by the port as the user
// named it and its engine: a single run's success on COM3 stands for the
// batch's COM3, whatever the case or colon it was given with.
TEST_F(FwflashStationTest, ABatchSkipsTheEnginesTheDepotHistoryShowsCurrentByTheirComNames) {
  std::vector<std::unique_ptr<sim::SimEngine>> engines;
  ASSERT_NO_FATAL_FAILURE(StartComEngines(&engines));
  const std::vector<std::string> flash = DepotFlashArgs();
  std::vector<std::string> single = flash;
  single.insert(single.end(), {"--port", "com3"});
  ASSERT_EQ(RunFwflash(Args(single)).status, 0);
  std::vector<std::string> batch = flash;
  batch.insert(batch.end(), {"--port", "COM3:", "--port", "COM4", "--if-changed"});
  const ChildResult r = RunFwflash(Args(batch));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(engines[0]->Erases(), 1) << "COM3 is current: skipped";
  EXPECT_EQ(engines[1]->Erases(), 1) << "COM4 has no record: flashed";
  for (auto& e : engines) e->Stop();

  std::map<std::string, std::vector<HistoryResult>> byPort;
  for (const HistoryRecord& h : History()) byPort[h.port].push_back(h.result);
  const std::map<std::string, std::vector<HistoryResult>> expected = {
      {"COM3:", {HistoryResult::kOk, HistoryResult::kSkipped}}, {"COM4:", {HistoryResult::kOk}}};
  EXPECT_EQ(byPort, expected) << r;
}

// --- The watch ---------------------------------------------------------------

class FakeUdev : public fwflash::UdevSource {
 public:
  explicit FakeUdev(std::vector<Device> present) : present_(std::move(present)) {}
  int Fd() const override { return 42; }
  std::vector<Device> Enumerate() override { return present_; }
  bool Receive(Device* device) override {
    if (pending_.empty()) return false;
    *device = pending_.front();
    pending_.erase(pending_.begin());
    return true;
  }
  std::vector<Device> present_;
  std::vector<Device> pending_;
};

std::vector<std::string> Told(const std::vector<fwflash::PortEvent>& events) {
  std::vector<std::string> told;
  for (const auto& e : events) {
    told.push_back((e.kind == fwflash::PortEvent::Kind::kAdded ? "+" : "-") + e.name + " " + e.path + " " + e.serial);
  }
  return told;
}

TEST(PortWatch, UdevTellsItsUsbSerialAdaptersOnceEachWayAndNothingElse) {
  auto source = std::make_unique<FakeUdev>(std::vector<fwflash::UdevSource::Device>{
      {"", "/dev/ttyUSB0", "A50285BI", true}, {"", "/dev/ttyS0", "", false}, {"", "/dev/tty1", "", false}});
  FakeUdev* fake = source.get();
  std::unique_ptr<fwflash::PortWatch> watch = fwflash::WatchUdev(std::move(source));
  EXPECT_EQ(watch->Fd(), 42);
  EXPECT_EQ(Told(watch->Take()), std::vector<std::string>{"+ttyUSB0 /dev/ttyUSB0 A50285BI"});

  fake->pending_ = {{"add", "/dev/ttyACM0", "7563331", true},
                    {"add", "/dev/ttyACM0", "7563331", true},  // told twice: once is enough
                    {"change", "/dev/ttyUSB0", "A50285BI", true},
                    {"remove", "/dev/ttyUSB0", "A50285BI", true},
                    {"add", "/dev/ttyS1", "", false}};
  EXPECT_EQ(Told(watch->Take()),
            (std::vector<std::string>{"+ttyACM0 /dev/ttyACM0 7563331", "-ttyUSB0 /dev/ttyUSB0 A50285BI"}));
  EXPECT_TRUE(watch->Take().empty());
}

TEST(PortWatch, TheFolderWakesOnAnAdapterComingAndGoing) {
  testsupport::TempDeviceRoot root;
  const std::string dev = root.Host("dev");
  fs::create_directories(dev);
  fs::create_symlink("/dev/null", dev + "/ttyUSB0");
  std::string error;
  std::unique_ptr<fwflash::PortWatch> watch = fwflash::WatchFolder(dev, &error);
  ASSERT_NE(watch, nullptr) << error;
  ASSERT_GE(watch->Fd(), 0);
  EXPECT_EQ(Told(watch->Take()), std::vector<std::string>{"+ttyUSB0 " + dev + "/ttyUSB0 "});

  auto readable = [&] {
    pollfd fd{watch->Fd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
  };
  EXPECT_FALSE(readable()) << "nothing happened: nothing to read";
  fs::create_symlink("/dev/null", dev + "/ttyACM1");
  fs::create_symlink("/dev/null", dev + "/console");     // no adapter's name
  fs::create_symlink(root.Host("gone"), dev + "/ttyUSB9");  // a link whose tty is gone
  fs::remove(dev + "/ttyUSB0");
  EXPECT_TRUE(readable());
  EXPECT_EQ(Told(watch->Take()),
            (std::vector<std::string>{"-ttyUSB0 " + dev + "/ttyUSB0 ", "+ttyACM1 " + dev + "/ttyACM1 "}));
  EXPECT_FALSE(readable());

  EXPECT_EQ(fwflash::WatchFolder(root.Host("nowhere"), &error), nullptr);
  EXPECT_TRUE(Contains(error, "nowhere")) << error;
}

}  // namespace
