// fwflash's bench features, run as child processes against simulated engines:
// the port list and the default port (on a fake sysfs tree), the engine's
// identification, the check before erasing, the file report (fwinfo), the
// line recording and its replay, and several engines at once.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "fwflash_fixture.h"
#include "sample_firmware.h"
#include "sim_engine.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using childproc::ChildResult;
using fwflashtest::FwflashTest;
using fwflashtest::RunFwflash;

// How long a background fwsim replay may take to print "ready" before the test kills it. It is
// also the deadline Finish waits for that replay to exit after SIGTERM, or after it stops on its
// own at a difference.
constexpr int kEngineReady_ms = 5000;

// The driver and image options every flashing run ends with. The braced names are keys of files_,
// the fixture's file paths, which Args puts in their place.
const std::vector<std::string> kFlashArgs = {"--driver", "{driver}", "--image", "{image}"};

// Takes args by value so the caller's list is not changed, and returns it followed by more. For
// example, With({"--engine", "QA71"}, kFlashArgs) gives six words with --engine first.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// All output checks look for a fragment, so an expected text may be part of a line or span several
// lines.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --- The port list and the default port --------------------------------------

TEST_F(FwflashTest, ListShowsEveryPortWithItsDeviceAndTheComNames) {
  // Each row gives the tty, the USB vendor and product ids, the product, the serial, the kernel
  // driver, a number and the path it leads to. The --list lines below print that number as "1 ms",
  // or "-" when it is -1, and print zero ids and empty texts as "-".
  AddPort({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "A50285BI", "ftdi_sio", 1, ""});
  AddPort({"ttyACM0", 0x2341, 0x0043, "Uno", "7563331", "cdc_acm", -1, ""});
  AddPort({"ttyS1", 0, 0, "", "", "serial8250", -1, ""});
  // A UART slot with no UART (type 0) and a virtual terminal (no device) are no ports.
  fs::create_directories(root_.Host("sys/class/tty/tty0"));
  // ttyS0 gets a real device link and a type file of 0, so only its type sets it apart from ttyS1.
  // tty0 has no device link at all.
  fs::create_directories(root_.Host("sys/devices/platform/ttyS0"));
  fs::create_directories(root_.Host("sys/class/tty/ttyS0"));
  fs::create_directory_symlink(root_.Host("sys/devices/platform/ttyS0"), root_.Host("sys/class/tty/ttyS0/device"));
  testsupport::WriteHostFile(root_.Host("sys/class/tty/ttyS0/type"), "0\n");
  StartEngine();  // links COM2:

  ChildResult r = RunFwflash({"--list"});

  ASSERT_EQ(r.status, 0) << r;
  const std::string dev = root_.Host("dev/");
  // The patterns use " +" between columns because the list pads them.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(dev + "ttyUSB0 +0403:6001 +FT232R USB UART +A50285BI +ftdi_sio +1 ms")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(dev + "ttyACM0 +2341:0043 +Uno +7563331 +cdc_acm +-\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(dev + "ttyS1 +- +- +- +serial8250 +-\n"))) << r.out;
  EXPECT_FALSE(Contains(r.out, "ttyS0")) << r.out;
  EXPECT_FALSE(Contains(r.out, "tty0")) << r.out;
  // The device root's COM names come after the ttys, each with the tty its link leads to.
  EXPECT_TRUE(Contains(r.out, "  COM2:   -> " + engine_->slave_path() + "\n")) << r.out;
}

TEST_F(FwflashTest, ListOnAMachineWithoutPortsSaysSo) {
  // Here no port is added and no engine is started, so the list is that one line, still with
  // status 0.
  ChildResult r = RunFwflash({"--list"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "No serial ports found.\n");
}

struct DefaultPortCase {
  const char* name;
  int usb_ports;  // USB serial ports in the fake tree, the first one wired to the engine
  int status;
  const char* message;
};
void PrintTo(const DefaultPortCase& c, std::ostream* os) { *os << c.name; }

class FwflashDefaultPortTest : public FwflashTest, public ::testing::WithParamInterface<DefaultPortCase> {};

// No --port and no COM2: in the device root: the machine's USB ports decide.
TEST_P(FwflashDefaultPortTest, UsesTheOnlyUsbPortOrAsks) {
  const DefaultPortCase& c = GetParam();
  // The engine is started without a COM name, so the device root has no COM2: link and fwflash
  // must fall back on the machine's USB ports.
  engine_ = std::make_unique<sim::SimEngine>(sim::EngineConfig{});
  ASSERT_TRUE(engine_->Start());  // no COM name
  // With two USB ports only ttyUSB0 leads to the engine, so a run that picked a port by itself
  // could flash the wrong one; fwflash has to ask instead.
  AddPort({"ttyS1", 0, 0, "", "", "serial8250", -1, ""});  // not USB: never chosen
  for (int i = 0; i < c.usb_ports; ++i) {
    AddPort({"ttyUSB" + std::to_string(i), 0x0403, 0x6001, "FT232R USB UART", "S" + std::to_string(i), "ftdi_sio", 16,
             i == 0 ? engine_->slave_path() : ""});
  }
  ChildResult r = RunFwflash(Args(With({"--engine", "QA71"}, kFlashArgs)));
  EXPECT_EQ(r.status, c.status) << r;
  EXPECT_TRUE(Contains(r.out + r.err, c.message)) << r;
  // A refusal comes before any port is opened, so the engine never sees the autodetect byte. On
  // success the 3000-byte image takes 12 blocks: 11 full blocks of 256 hold 2816 bytes, and the
  // 12th holds the last 184.
  if (c.status != 0) {
    EXPECT_EQ(engine_->AutodetectsReceived(), 0) << "nothing may be sent";
  } else {
    EXPECT_EQ(engine_->BlocksWritten(), 12);
  }
}

// NoUsbPort and SeveralUsbPorts both exit 64 and differ only in their message.
INSTANTIATE_TEST_SUITE_P(
    Cases, FwflashDefaultPortTest,
    ::testing::Values(
        DefaultPortCase{"NoUsbPort", 0, 64, "no port: the device root has no COM2: and the machine has no USB serial port"},
        DefaultPortCase{"OneUsbPort", 1, 0, "(the only USB serial port: "},
        DefaultPortCase{"SeveralUsbPorts", 2, 64, "choose one with --port"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(FwflashTest, SeveralUsbPortsAreListedWhenFwflashAsks) {
  AddPort({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "S0", "ftdi_sio", 16, ""});
  AddPort({"ttyUSB1", 0x10c4, 0xea60, "CP2102", "S1", "cp210x", -1, ""});
  ChildResult r = RunFwflash(Args(With({"--engine", "QA71"}, kFlashArgs)));
  // The asking message lists each USB port with its vendor:product pair on stderr, so the user can
  // pick one with --port.
  EXPECT_EQ(r.status, 64) << r;
  EXPECT_TRUE(Contains(r.err, root_.Host("dev/ttyUSB0") + "  0403:6001")) << r.err;
  EXPECT_TRUE(Contains(r.err, root_.Host("dev/ttyUSB1") + "  10c4:ea60")) << r.err;
}

// --- The engine's identity ------------------------------------------------------

struct IdentityCase {
  const char* name;
  const char* engine;
  uint8_t answer;
  int status;
  // Every message must appear on stdout, in any order.
  std::vector<const char*> messages;
};
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class FwflashIdentityTest : public FwflashTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(FwflashIdentityTest, NamesTheEngineThatAnswered) {
  // The engine answers the autodetect byte with c.answer. fwflash either picks the engine by that
  // answer ("auto", in any letter case, as AUTO shows) or checks it against the named engine. A
  // mismatch exits 5, and the erase counter proves the flash was never erased.
  const IdentityCase& c = GetParam();
  sim::EngineConfig config;
  config.autodetect_rsp = c.answer;
  StartEngine(config);
  ChildResult r = RunFwflash(Args(With({"--engine", c.engine}, kFlashArgs)));
  EXPECT_EQ(r.status, c.status) << r;
  for (const char* m : c.messages) EXPECT_TRUE(Contains(r.out, m)) << "missing: " << m << "\n" << r;
  if (c.status != 0) {
    EXPECT_EQ(engine_->Erases(), 0);
  }
}

// As the AutoAnswerNobodyGives message shows, "auto" tries 115200 and then 460800 baud before it
// gives up. The last case shows that a QA71 is accepted with either of two answers.
INSTANTIATE_TEST_SUITE_P(
    Cases, FwflashIdentityTest,
    ::testing::Values(
        IdentityCase{"AutoFindsQA71", "auto", 0x73, 0,
                     {"Waiting for the engine's answer to the autodetect byte...\n",
                      "The engine answered 0x73, a QA71's answer.\n",
                      "Identified engine QA71 by its answer 0x73 at 115200 baud.\n", "Download successful"}},
        IdentityCase{"AutoFindsQE86", "AUTO", 0x70, 0, {"Identified engine QE86 by its answer 0x70 at 115200 baud."}},
        IdentityCase{"AutoAnswerNobodyGives", "auto", 0x5A, 5,
                     {"the engine answered 0x5a at 115200 baud; 0x5a at 460800 baud, which no engine of the catalogue "
                      "gives at that rate"}},
        IdentityCase{"NamedEngineAnswersAsAnother", "QE86", 0x72, 5,
                     {"the engine answered 0x72, a QA71's answer; --engine QE86 expects 0x70."}},
        IdentityCase{"NamedEngineAnswersAsNobody", "QA71", 0x5A, 5,
                     {"the engine answered 0x5a, an answer no engine of the catalogue gives; --engine QA71 expects "
                      "0x72 or 0x73."}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(FwflashTest, WaitingForTheAnswerSpinsOnATerminal) {
  StartEngine();
  // The second argument runs the child on a terminal. There the waiting line is redrawn after a
  // carriage return with a spinner and the elapsed seconds, which plain output does not get.
  ChildResult r = RunFwflash(Args(With({"--engine", "QA71"}, kFlashArgs)), true);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(Contains(r.out, "\rWaiting for the engine's answer to the autodetect byte... | 0.0 s")) << r.out;
}

// --- The check before erasing ------------------------------------------------------

struct CheckCase {
  const char* name;
  const char* image;
  uint32_t flash_size;
  int status;
  const char* message;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class FwflashCheckTest : public FwflashTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(FwflashCheckTest, StopsBeforeTheEraseWithTheUpgradesVerdict) {
  // --check connects, prints the firmware, board and driver versions and then stops. So nothing is
  // erased or written, yet the driver on the engine is still ended.
  const CheckCase& c = GetParam();
  sim::EngineConfig config;
  config.flash_size = c.flash_size;
  StartEngine(config);
  ChildResult r = RunFwflash(Args({"--engine", "QA71", "--driver", "{driver}", "--image", c.image, "--check"}));
  EXPECT_EQ(r.status, c.status) << r;
  EXPECT_TRUE(Contains(r.out + r.err, c.message)) << r;
  EXPECT_TRUE(Contains(r.out, "Firmware version: SIM FW 1.00 (reserved words 1,0)\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Board:            scanner type 0xa00, board id 0x400\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Driver version:   SIMDRV 1.00\n")) << r.out;
  // The engine is stopped first, so its counters and flash are read once it has handled fwflash's
  // last byte.
  engine_->Stop();
  EXPECT_EQ(engine_->Erases(), 0);
  EXPECT_EQ(engine_->BlocksWritten(), 0);
  EXPECT_TRUE(engine_->DriverRemoved()) << "the driver is ended";
  const std::vector<uint8_t> flash = engine_->Flash();
  // Only the first byte is compared, against the byte the engine holds before any upgrade.
  EXPECT_EQ(flash[0], sim::PreviousFirmwareByte(0)) << "the previous firmware is untouched";
}

// Fits, OtherBoard and TooLargeForTheFlash exit 0, 2 and 1. In the last case the 3000-byte image
// is checked against a 2048-byte flash, and the message says nothing was erased.
INSTANTIATE_TEST_SUITE_P(
    Cases, FwflashCheckTest,
    ::testing::Values(CheckCase{"Fits", "{image}", 256 * 1024, 0, "Check PASSED"},
                      CheckCase{"OtherBoard", "{other_board}", 256 * 1024, 2, "Check FAILED (result 2, board not supported"},
                      CheckCase{"TooLargeForTheFlash", "{image}", 2048, 1,
                                "the image of 3000 bytes does not fit the flash of 2048 bytes; nothing was erased"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- What a file holds -----------------------------------------------------------

TEST_F(FwflashTest, InfoShowsTheHeaderTheImageAndTheWireTime) {
  // fwinfo takes the image path itself, so the first word of the resolved {image} is passed.
  ChildResult r = childproc::RunTool("fwinfo", {Args({"{image}"})[0]});
  ASSERT_EQ(r.status, 0) << r;
  // The fixture's image file has two board rows. For the wire times, the 33360 bits take 33360 /
  // 115200 ≈ 0.29 s, shown as 0.3, and 33360 / 9600 = 3.475 s, shown as 3.5.
  for (const char* line : {"Kind:          firmware with a board header\n", "Boards:        2 (scanner type, board id)\n",
                           "               0xb00, 0x3800\n", "               0xa00, 0x400\n",
                           "Image:         offset 24, 3000 bytes, 12 blocks of 256 (the last padded with 0xFF)\n",
                           // 12 blocks of 278 bytes on the line: 33360 bits.
                           "   115200 baud       0.3 s\n", "     9600 baud       3.5 s\n"}) {
    EXPECT_TRUE(Contains(r.out, line)) << "missing: " << line << r.out;
  }
  // fwflash --info is the same report.
  ChildResult same = RunFwflash({"--info", Args({"{image}"})[0]});
  EXPECT_EQ(same.status, 0);
  // The whole stdout must match fwinfo's byte for byte.
  EXPECT_EQ(same.out, r.out);
}

TEST_F(FwflashTest, InfoTellsRawCutShortAndDriverFiles) {
  // bin is a header file with one board row around the fixture's image. cut keeps only its first
  // 12 bytes, so fwinfo reports it as cut short, with the image at offset 12 holding 0 bytes.
  const std::vector<uint8_t> bin = sample::BinFile({{0x0A00, 0x0400}}, image_);
  const std::string cut = Write("cut.bin", std::vector<uint8_t>(bin.begin(), bin.begin() + 12));
  struct Case {
    std::string file;
    std::vector<std::string> options;
    std::vector<std::string> expected;
  };
  // The 1000-byte driver makes 3 blocks and drops 232 bytes: 1000 − 232 = 768 = 3 × 256, so a tail
  // shorter than a block is not padded like an image's. The 3000-byte image fits 4096 bytes but
  // not 2048.
  const std::vector<Case> cases = {
      {Write("raw.raw", image_), {}, {"Kind:          raw image", "Image:         offset 0, 3000 bytes, 12 blocks"}},
      {cut, {}, {"CUT SHORT", "Image:         offset 12, 0 bytes, 0 blocks"}},
      {Args({"{driver}"})[0], {}, {"As a driver:   2 blocks\n"}},
      {Write("odd.drv", sample::DriverBytes(1000)), {}, {"As a driver:   3 blocks (the last 232 bytes are never sent)"}},
      {Args({"{image}"})[0], {"--flash-size", "2048"}, {"Flash fit:     does not fit a flash of 2048 bytes"}},
      {Args({"{image}"})[0], {"--json", "--flash-size=4096"},
       {"\"kind\": \"header\"", "{\"scanner_type\": \"0xa00\", \"board_id\": \"0x400\"}", "\"image_blocks\": 12",
        "\"fits_flash\": true", "\"115200\": 0.3"}},
  };
  for (const Case& c : cases) {
    ChildResult r = childproc::RunTool("fwinfo", With(c.options, {c.file}));
    EXPECT_EQ(r.status, 0) << c.file << r;
    for (const std::string& e : c.expected) EXPECT_TRUE(Contains(r.out, e)) << "missing: " << e << "\n" << r.out;
  }
}

TEST_F(FwflashTest, InfoErrorsNameTheCulprit) {
  // Each case gives a name, the arguments, the expected status and a fragment of stderr. Usage
  // errors exit 64 and file errors exit 1.
  const std::vector<childproc::ToolCase> cases = {
      {"NoFile", {}, 64, "fwinfo: a FILE is required"},
      {"TwoFiles", {"a", "b"}, 64, "one FILE only ('b' is one too many)"},
      {"Missing", {files_["{missing}"]}, 1, "': No such file or directory"},
      {"Folder", {root_.Host("files")}, 1, "': it is a folder"},
      {"BadFlashSize", {"--flash-size", "big", "x"}, 64, "--flash-size: 'big' is not a number"},
  };
  for (const auto& c : cases) {
    ChildResult r = childproc::RunTool("fwinfo", c.args);
    EXPECT_EQ(r.status, c.status) << c.name << r;
    EXPECT_TRUE(Contains(r.err, c.message)) << c.name << r;
  }
}

// --- Recording and replay -----------------------------------------------------------

TEST_F(FwflashTest, RecordingHoldsEveryByteAndReplaysWhileTheHostFollows) {
  sim::EngineConfig config;
  // With transcript_path set, the engine writes down what it saw, so the recording can be compared
  // with the engine's own side.
  config.transcript_path = root_.Host("files/transcript.txt");
  StartEngine(config);
  const std::string recording = root_.Host("files/session.rec");
  ChildResult r = RunFwflash(Args(With({"--engine", "QA71", "--record", recording}, kFlashArgs)));
  ASSERT_EQ(r.status, 0) << r;
  engine_->Stop();

  // Every line after the comments is "+SECONDS DIR BYTES"; the runs are the
  // engine's transcript, direction for direction and byte for byte.
  std::ifstream in(recording);
  std::string line;
  std::string runs;
  // A line is a plus sign, seconds with six decimals, then H> or E> and one or more upper-case hex
  // bytes. Group 1 leaves out the time, so the runs compare by direction and bytes only.
  const std::regex format(R"(\+\d+\.\d{6} ([HE]>( [0-9A-F]{2})+))");
  while (std::getline(in, line)) {
    // Only '#' lines are skipped here. A blank line would fail the regex_match assertion, so the
    // recording fwflash writes must contain none.
    if (line[0] == '#') continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, format)) << line;
    runs += m[1].str() + "\n";
  }
  // The host's autodetect byte 00 comes first, then the engine's answer 72. "H> 00\nE> 72\n" is
  // exactly 12 characters.
  EXPECT_EQ(runs.substr(0, 12), "H> 00\nE> 72\n");
  std::string transcript;
  std::istringstream engine_saw(testsupport::ReadHostFile(config.transcript_path));
  while (std::getline(engine_saw, line)) {
    // rfind with position 0 tests whether the line starts with the text. Other transcript lines
    // are left out.
    if (line.rfind("H>", 0) == 0 || line.rfind("E>", 0) == 0) transcript += line + "\n";
  }
  EXPECT_EQ(runs, transcript);

  // Played back, the same run follows it. Another driver departs from it at
  // its first block (after the autodetect byte, START_DWNLD and the block
  // count: host byte 3), and the host's download then ends at once for want
  // of the checksum request.
  std::vector<uint8_t> driver = sample::DriverBytes(512);
  // Flipping every bit of the first byte makes this driver differ from the recorded one at the
  // first byte it sends.
  driver[0] ^= 0xFF;
  const std::string other = Write("other.drv", driver);
  struct Replay {
    std::string driver;
    int fwflash_status;
    int replay_status;
    std::string message;
  };
  // Following the recording gives statuses 0 and 0. Departing from it makes fwflash exit 1 and the
  // replay exit 3.
  for (const Replay& c : {Replay{files_["{driver}"], 0, 0, "the host followed the recording to its end"},
                          Replay{other, 1, 3, "the host departed from the recording at host byte 3 (line 10 of "}}) {
    // Each pass starts its own fwsim playing the engine on COM3:, because the SIGTERM below ends
    // it.
    childproc::Background replay("fwsim", {"engine", "--com", "COM3:", "--replay", recording});
    ASSERT_TRUE(replay.WaitForLine("ready", kEngineReady_ms)) << replay.Kill();
    ChildResult flash = RunFwflash({"--engine", "QA71", "--port", "COM3", "--driver", c.driver, "--image",
                                    files_["{image}"]});
    EXPECT_EQ(flash.status, c.fwflash_status) << flash;
    // The replay is ended only after fwflash is done. Its status and stderr then tell whether the
    // host followed it.
    replay.Signal(SIGTERM);
    ChildResult played = replay.Finish(kEngineReady_ms);
    EXPECT_EQ(played.status, c.replay_status) << played;
    EXPECT_TRUE(Contains(played.err, c.message)) << played;
  }
}

TEST_F(FwflashTest, ReplayNamesTheFirstDifference) {
  // Write with no bytes only creates the file; its text is written next.
  const std::string recording = Write("hand.rec", {});
  // Blank lines are comments, also one of blanks or the CR of a CRLF line end.
  testsupport::WriteHostFile(recording,
                             "# made by hand\r\n\r\n \t\n+0.000001 H> 00\r\n+0.000100 E> 72\n+0.000200 H> AA 01\n");
  childproc::Background replay("fwsim", {"engine", "--com", "COM3:", "--replay", recording});
  ASSERT_TRUE(replay.WaitForLine("ready", kEngineReady_ms)) << replay.Kill();
  // The host sends 00, reads 72, then 00 again where the recording has AA.
  plat::UniqueHandle port(plat::OpenSerialPort(L"COM3:"));
  ASSERT_TRUE(port.valid());
  uint32_t done = 0;
  const uint8_t first = 0x00;
  ASSERT_TRUE(plat::Write(port.get(), &first, 1, &done));
  ASSERT_TRUE(plat::Write(port.get(), &first, 1, &done));
  // The replay stops by itself at the mismatch, so Finish needs no signal.
  ChildResult played = replay.Finish(kEngineReady_ms);
  EXPECT_EQ(played.status, 3) << played;
  EXPECT_TRUE(Contains(played.err, "at host byte 1 (line 6 of " + recording + "): expected 0xAA, got 0x00")) << played;

  // "Q>" is neither direction, so fwsim refuses the file at its first line with status 1, while
  // reading it.
  testsupport::WriteHostFile(recording, "+0.1 Q> 00\n");
  ChildResult bad = childproc::RunTool("fwsim", {"engine", "--com", "COM3:", "--replay", recording});
  EXPECT_EQ(bad.status, 1) << bad;
  EXPECT_TRUE(Contains(bad.err, recording + ":1: not a recording line")) << bad;
}

// --- Several engines at once ----------------------------------------------------------

class FwflashManyTest : public FwflashTest {
 protected:
  // Engines on COM3:, COM4:, ... answering as given.
  void StartEngines(const std::vector<sim::EngineConfig>& configs) {
    // Engine i is put on COM(i+3):, so three configs give COM3:, COM4: and COM5:.
    for (size_t i = 0; i < configs.size(); ++i) {
      engines_.push_back(std::make_unique<sim::SimEngine>(configs[i]));
      const std::wstring com = L"COM" + std::to_wstring(i + 3) + L":";
      ASSERT_TRUE(engines_.back()->Start(com.c_str()));
    }
  }
  // Each engine is stopped before its violations are read. Any protocol violation fails the test
  // even when the test's own checks passed.
  void TearDown() override {
    for (auto& e : engines_) {
      e->Stop();
      for (const auto& v : e->Violations()) ADD_FAILURE() << "protocol violation: " << v.what;
    }
    FwflashTest::TearDown();
  }
  // Each port's files go under a folder named after the port, such as logs/COM3/My
  // Documents/flwright.log.
  std::string Logs(const std::string& relative) const { return root_.Host("logs/" + relative); }

  std::vector<std::unique_ptr<sim::SimEngine>> engines_;
};

TEST_F(FwflashManyTest, OneFailingEngineDoesNotStopTheOthers) {
  sim::EngineConfig wrong;
  // 0x70 is the answer the identity cases give for a QE86, so the middle engine is seen as a QE86
  // while QA71 was asked for, and its link detection fails with exit 5.
  wrong.autodetect_rsp = 0x70;
  StartEngines({{}, wrong, {}});
  // The ports are given both with and without the colon, and the summary names each one without
  // it.
  ChildResult r = RunFwflash(Args(With({"--engine", "QA71", "--port", "COM3", "--port", "COM4:", "--port", "COM5",
                                        "--logs", root_.Host("logs")},
                                       kFlashArgs)));
  // One failing port makes the run's status 1, while the other two still succeed.
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nCOM3 +QA71 +success +[0-9.]+ s +SIM FW 1.00\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nCOM4 +QE86 +link detection failed \\(exit 5\\) +[0-9.]+ s +-\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nCOM5 +QA71 +success "))) << r.out;
  EXPECT_TRUE(Contains(r.out, "COM4: Upgrade FAILED (result 5")) << "each port's lines are named: " << r.out;
  // Engines 0 and 2 hold the image at the start of their flash; engine 1 was never erased.
  for (size_t i : {0u, 2u}) {
    const std::vector<uint8_t> flash = engines_[i]->Flash();
    EXPECT_TRUE(std::equal(image_.begin(), image_.end(), flash.begin())) << "engine " << i;
  }
  EXPECT_EQ(engines_[1]->Erases(), 0);
  // Each port has its own trace log, results record and output.
  for (const char* port : {"COM3", "COM4", "COM5"}) {
    EXPECT_TRUE(testsupport::HostFileExists(Logs(std::string(port) + "/My Documents/flwright.log"))) << port;
    EXPECT_TRUE(testsupport::HostFileExists(Logs(std::string(port) + "/fwflash.out"))) << port;
  }
  EXPECT_TRUE(Contains(testsupport::ReadHostFile(Logs("COM3/My Documents/KPXResults.xml")), "SIM FW 1.00"));
  EXPECT_TRUE(Contains(testsupport::ReadHostFile(Logs("COM4/My Documents/KPXResults.xml")), "upgrade failed, result 5"));
}

TEST_F(FwflashManyTest, AllFlashesEveryListedPort) {
  StartEngines({{}, {}});
  // Engines behind USB adapters only: no COM name of the device root.
  std::filesystem::remove(root_.Host("COM3:"));
  std::filesystem::remove(root_.Host("COM4:"));
  AddPort({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "S0", "ftdi_sio", 1, engines_[0]->slave_path()});
  AddPort({"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", "S1", "ftdi_sio", 1, engines_[1]->slave_path()});
  ChildResult r = RunFwflash(Args(With({"--engine", "auto", "--all", "--logs", root_.Host("logs")}, kFlashArgs)));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nttyUSB0 +QA71 +success"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nttyUSB1 +QA71 +success"))) << r.out;
  // Each engine gets the 12 blocks of the 3000-byte image.
  for (auto& e : engines_) EXPECT_EQ(e->BlocksWritten(), 12);
}

// --all takes the engine ports --list shows: the device root's COM names
// and the USB serial adapters, each tty once (a COM name leading to an
// adapter is one port), never a UART on the board.
TEST_F(FwflashManyTest, AllTakesTheComNamesAndAdaptersButNoBoardUart) {
  StartEngines({{}, {}, {}, {}});  // COM3: to COM6:
  // Engine 2 loses its COM5: link and can be reached only through ttyS0, a board UART. ttyUSB0
  // leads to engine 3 on COM6: and ttyUSB1 to engine 1 on COM4:, so those adapters are flashed
  // under their COM names.
  const std::string uart_tty = engines_[2]->slave_path();
  std::filesystem::remove(root_.Host("COM5:"));
  AddPort({"ttyS0", 0, 0, "", "", "serial8250", -1, uart_tty});
  AddPort({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "S0", "ftdi_sio", 1, engines_[3]->slave_path()});
  AddPort({"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", "S1", "ftdi_sio", 1, engines_[1]->slave_path()});
  ChildResult r = RunFwflash(Args(With({"--engine", "QA71", "--all", "--logs", root_.Host("logs")}, kFlashArgs)));
  EXPECT_EQ(r.status, 0) << r;
  for (const char* port : {"COM3", "COM4", "COM6"}) {
    EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\n") + port + " +QA71 +success"))) << port << r.out;
  }
  EXPECT_FALSE(Contains(r.out, "ttyUSB")) << "the adapters lead to COM4: and COM6:, flashed once: " << r.out;
  EXPECT_FALSE(Contains(r.out, "ttyS0")) << r.out;
  EXPECT_EQ(engines_[2]->AutodetectsReceived(), 0) << "the board's UART is left alone";
  for (size_t i : {0u, 1u, 3u}) EXPECT_EQ(engines_[i]->BlocksWritten(), 12) << "engine " << i;
}

TEST_F(FwflashManyTest, AllWithoutAnEnginePortNamesWhereItLooked) {
  // A board UART leading to /dev/null is the only tty, so --all finds no engine port and refuses
  // with 64.
  AddPort({"ttyS0", 0, 0, "", "", "serial8250", -1, "/dev/null"});
  ChildResult r = RunFwflash(Args(With({"--engine", "QA71", "--all"}, kFlashArgs)));
  EXPECT_EQ(r.status, 64) << r;
  EXPECT_TRUE(Contains(r.err, "--all: no engine port: the device root has no COM name leading to a tty and the "
                              "machine has no USB serial adapter"))
      << r;
}

TEST_F(FwflashManyTest, InterruptStopsEveryPortAtItsNextSafePoint) {
  sim::EngineConfig slow;
  // At a 9600 baud pace, the 60-block image below is still being written when the signal comes.
  slow.pace_baud = 9600;
  StartEngines({slow, slow});
  files_["{image}"] = Write("big.bin", sample::BinFile({{0x0A00, 0x0400}}, sample::ImageBytes(60 * 256)));
  childproc::Background flasher(
      "fwflash", Args(With({"--engine", "QA71", "--port", "COM3", "--port", "COM4", "--logs", root_.Host("logs")},
                           kFlashArgs)));
  // Both ports write before the signal comes.
  int writing = 0;
  std::string line;
  // Each port prefixes its lines with its name, so both ports match this fragment; the loop ends
  // once each has reported its first block.
  while (writing < 2 && flasher.ReadLine(&line, childproc::kChildDeadline_ms)) {
    if (line.find(": Writing block 0 of 60") != std::string::npos) ++writing;
  }
  ASSERT_EQ(writing, 2) << flasher.Kill();
  ASSERT_TRUE(flasher.Signal(SIGINT));
  ChildResult r = flasher.Finish(childproc::kChildDeadline_ms);

  // SIGINT gives status 130, and each port is reported as interrupted.
  EXPECT_EQ(r.status, 130) << r;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nCOM3 +QA71 +interrupted \\(exit 130\\)"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nCOM4 +QA71 +interrupted \\(exit 130\\)"))) << r.out;
  for (auto& e : engines_) {
    e->Stop();
    EXPECT_TRUE(e->DriverRemoved()) << "each driver is ended";
    // Fewer than 60 blocks written shows each port stopped at a point before the end, yet its
    // driver was still ended.
    EXPECT_LT(e->BlocksWritten(), 60);
  }
  EXPECT_TRUE(Contains(testsupport::ReadHostFile(Logs("COM3/My Documents/KPXResults.xml")), "interrupted at block"));
}

TEST_F(FwflashManyTest, APortThatGoesAwayLeavesTheOthersGoingOn) {
  sim::EngineConfig slow;
  // At 38400 baud, the 20-block image is only half written when COM3 reports block 10.
  slow.pace_baud = 38400;
  StartEngines({slow, slow});
  const std::vector<uint8_t> image = sample::ImageBytes(20 * 256);
  files_["{image}"] = Write("big.bin", sample::BinFile({{0x0A00, 0x0400}}, image));
  childproc::Background flasher(
      "fwflash", Args(With({"--engine", "QA71", "--port", "COM3", "--port", "COM4", "--logs", root_.Host("logs")},
                           kFlashArgs)));
  std::string line;
  bool writing = false;
  while (!writing && flasher.ReadLine(&line, childproc::kChildDeadline_ms)) {
    writing = line.find("COM3: Writing block 10 of 20") != std::string::npos;
  }
  ASSERT_TRUE(writing) << flasher.Kill();
  // Stopping engine 0 takes COM3's port away during the write, while engine 1 goes on.
  engines_[0]->Stop();  // COM3's adapter unplugged mid-write
  ChildResult r = flasher.Finish(childproc::kChildDeadline_ms);

  EXPECT_EQ(r.status, 1) << r;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nCOM3 +QA71 +port gone \\(exit 1\\)"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nCOM4 +QA71 +success "))) << r.out;
  const std::vector<uint8_t> flash = engines_[1]->Flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "COM4 is written whole";
  EXPECT_TRUE(Contains(testsupport::ReadHostFile(Logs("COM3/My Documents/KPXResults.xml")),
                       "went away (unplugged?) at block 1"));
}

// A --logs folder that cannot hold the ports' logs is named before any
// engine is touched, and no log folder is announced.
TEST_F(FwflashManyTest, LogsThatCannotBeMadeStopTheRunBeforeAnyEngine) {
  StartEngines({{}, {}});
  // The driver path is a file, so no folder can be made under it. fwflash stops at COM3's folder,
  // the first port, with status 1.
  const std::string logs = Args({"{driver}"})[0] + "/logs";  // under a file
  ChildResult r = RunFwflash(Args(With({"--engine", "QA71", "--port", "COM3", "--port", "COM4", "--logs", logs},
                                       kFlashArgs)));
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_TRUE(Contains(r.err, "fwflash: --logs: cannot make the log folder " + logs + "/COM3/My Documents (")) << r;
  EXPECT_TRUE(Contains(r.err, "; no engine was touched")) << r;
  // No "Logs:" line is printed, and no engine saw the autodetect byte.
  EXPECT_FALSE(Contains(r.out, "Logs:")) << r;
  for (auto& e : engines_) EXPECT_EQ(e->AutodetectsReceived(), 0);
}

TEST_F(FwflashManyTest, CommandLinesThatCannotRunOnSeveralPorts) {
  StartEngines({{}, {}});
  // Each case is a usage error with status 64, caught before any port is used. com3: and COM3
  // count as one port, so letter case and the colon do not make a second one.
  const std::vector<childproc::ToolCase> cases = {
      {"RecordSeveral", {"--port", "COM3", "--port", "COM4", "--record", "x.rec"}, 64, "--record records one port"},
      {"AllAndPort", {"--all", "--port", "COM3"}, 64, "give either --all or --port"},
      {"SamePortTwice", {"--port", "COM3", "--port", "com3:"}, 64, "--port: com3: is given twice"},
      // The COM name and the tty it leads to: one engine.
      {"OnePortUnderTwoNames", {"--port", "COM3", "--port", engines_[0]->slave_path()}, 64,
       " and COM3 are one port ("},
      {"DryRunWithRetry", {"--port", "COM3", "--port", "COM4", "--dry-run", "--retry", "1"}, 64,
       "--dry-run flashes nothing"},
  };
  for (const auto& c : cases) {
    // The case's options come after the engine and flash options.
    ChildResult r = RunFwflash(Args(With(With({"--engine", "QA71"}, kFlashArgs), c.args)));
    EXPECT_EQ(r.status, c.status) << c.name << r;
    EXPECT_TRUE(Contains(r.err, c.message)) << c.name << r;
  }
  // Across all five cases, neither engine received the autodetect byte.
  for (auto& e : engines_) EXPECT_EQ(e->AutodetectsReceived(), 0);
}

}  // namespace
