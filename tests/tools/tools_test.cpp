// The command-line tools run together from a shell, as a technician runs them
// on the bench: fwsim lays out a device root and serves a simulated engine in
// the background, fwsample writes the firmware files, fwflash flashes them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine_protocol.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using childproc::ChildResult;
using childproc::RunTool;
using childproc::ToolCase;

// Real-time bounds for the background engine: a few seconds, far beyond what
// a sound engine needs, so that a broken one fails the test instead of
// hanging it.
constexpr int kEngineReady_ms = 5000;
constexpr int kEngineStop_ms = 5000;

// --- A whole flash -------------------------------------------------------------

// A whole flash from the shell: fwsim root, fwsample, fwsim engine in the
// background, fwflash. With reader_leaves, nobody reads fwflash's output
// (a pipeline whose reader has gone): the flash must still complete and
// report success.
void FlashThroughTheSimulatedEngine(bool reader_leaves) {
  testsupport::TempDeviceRoot root(false);  // fwsim root lays it out
  ChildResult r = RunTool("fwsim", {"root"});
  ASSERT_EQ(r.status, 0) << r;

  constexpr size_t kBlocks = 5;  // four full blocks and a partial last one
  constexpr size_t kImageSize = (kBlocks - 1) * FLASH_BLOCK_SIZE + 100;
  const std::string bin = root.Host("My Documents/QA71fw.bin");
  // The engine reports the version of the image it was written with.
  r = RunTool("fwsample", {"--driver", root.Host("My Documents/QA71drv.bin"), "--image", bin, "--driver-size",
                           "1024", "--image-size", std::to_string(kImageSize), "--firmware-version", "SIM FW 2.00"});
  ASSERT_EQ(r.status, 0) << r;

  // No pacing: the engine answers as fast as the line carries the bytes.
  const std::string dump = root.Host("flash-dump.bin");
  childproc::Background engine("fwsim", {"engine", "--com", "COM2:", "--dump-flash", dump});
  ASSERT_TRUE(engine.WaitForLine("ready", kEngineReady_ms)) << "the engine did not report ready: " << engine.Kill();

  // Files as device paths; port and rate from the engine catalogue.
  const std::vector<std::string> flash_args = {"--engine", "QA71", "--driver", "\\My Documents\\QA71drv.bin",
                                               "--image", "\\My Documents\\QA71fw.bin"};
  if (reader_leaves) {
    childproc::Background flasher("fwflash", flash_args);
    flasher.CloseOutput();
    r = flasher.Finish(childproc::kChildDeadline_ms);
    EXPECT_EQ(r.status, 0) << r;
  } else {
    r = RunTool("fwflash", flash_args);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("Firmware version: SIM FW 2.00"), std::string::npos) << r.out;
  }

  ASSERT_TRUE(engine.Signal(SIGINT));
  const ChildResult stopped = engine.Finish(kEngineStop_ms);
  EXPECT_EQ(stopped.status, 0) << "protocol violations, or no flash dump:\n" << stopped;

  // The flash holds the image (the .bin after its board header), its last
  // block padded with 0xFF.
  const std::string file = testsupport::ReadHostFile(bin);
  ASSERT_GT(file.size(), kImageSize);
  std::string expected = file.substr(file.size() - kImageSize);
  expected.resize(kBlocks * FLASH_BLOCK_SIZE, '\xFF');
  const std::string flash = testsupport::ReadHostFile(dump);
  ASSERT_GE(flash.size(), expected.size());
  const size_t matching = static_cast<size_t>(
      std::mismatch(expected.begin(), expected.end(), flash.begin()).first - expected.begin());
  EXPECT_EQ(matching, expected.size()) << "the flash differs from the image after the bytes that match";

  const std::string results = testsupport::ReadHostFile(root.Host("My Documents/KPXResults.xml"));
  EXPECT_NE(results.find("<Firmware_Ver>SIM FW 2.00</Firmware_Ver>"), std::string::npos) << results;
  EXPECT_NE(results.find("</KPX_Results>"), std::string::npos) << "the results record is closed:\n" << results;
}

TEST(ShellToolsTest, FlashesASampleFirmwareThroughTheSimulatedEngine) { FlashThroughTheSimulatedEngine(false); }

TEST(ShellToolsTest, FlashCompletesWhenTheReaderOfItsOutputGoesAway) { FlashThroughTheSimulatedEngine(true); }

// --- fwsample ------------------------------------------------------------------

// A file that cannot be written is named, with the reason (and a missing
// folder as such): the usual slip is a device root not laid out yet.
TEST(FwsampleWriteTest, NamesTheFileItCannotWriteAndWhy) {
  testsupport::TempDeviceRoot root(false);
  fs::create_directories(root.Host("image.bin"));
  const struct {
    std::string driver, image, message;
  } cases[] = {
      {root.Host("My Documents/drv.bin"), root.Host("fw.bin"),
       "fwsample: cannot write the flash driver " + root.Host("My Documents/drv.bin") +
           " (No such file or directory); the folder " + root.Host("My Documents") + " does not exist\n"},
      {root.Host("drv.bin"), root.Host("image.bin"),
       "fwsample: cannot write the firmware image " + root.Host("image.bin") + " (Is a directory)\n"},
  };
  for (const auto& c : cases) {
    const ChildResult r = RunTool("fwsample", {"--driver", c.driver, "--image", c.image});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, c.message) << r;
  }
}

// The board table's count is 16 bits: more boards would wrap it, and a reader
// would take board entries for the image.
TEST(FwsampleBoardsTest, RefusesMoreBoardsThanTheCountHolds) {
  testsupport::TempDeviceRoot root(false);
  const std::string driver = root.Host("drv.bin");
  const std::string image = root.Host("fw.bin");
  for (size_t boards : {size_t{65535}, size_t{65536}}) {
    std::vector<std::string> args = {"--driver", driver, "--image", image, "--image-size", "0"};
    for (size_t i = 0; i < boards; ++i) args.push_back("--board=1:2");
    const ChildResult r = RunTool("fwsample", args);
    if (boards == 65535) {
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string header = testsupport::ReadHostFile(image);
      ASSERT_GE(header.size(), 8u);
      EXPECT_EQ(static_cast<uint8_t>(header[6]) * 256u + static_cast<uint8_t>(header[7]), 65535u);
      std::error_code ec;
      fs::remove(image, ec);
      fs::remove(driver, ec);
    } else {
      EXPECT_EQ(r.status, 64) << r.err;
      EXPECT_NE(r.err.find("--board: 65536 boards given; a board table holds at most 65535"), std::string::npos)
          << r.err;
      EXPECT_FALSE(fs::exists(image)) << "nothing is written";
      EXPECT_FALSE(fs::exists(driver)) << "nothing is written";
    }
  }
}

// Every tool reads its options the same way and exits 64 on a usage error.
struct UsageCase {
  const char* name;
  std::string tool;
  std::vector<std::string> args;
  const char* message;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class ToolUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ToolUsageTest, ExitsWith64AndNamesTheOption) {
  const UsageCase& c = GetParam();
  testsupport::TempDeviceRoot root(false);
  const ChildResult r = RunTool(c.tool, c.args, false, kEngineReady_ms);
  EXPECT_EQ(r.status, 64) << r;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolUsageTest,
    ::testing::Values(UsageCase{"FwsimNoCommand", "fwsim", {}, "Usage: fwsim"},
                      UsageCase{"FwsimUnknownCommand", "fwsim", {"bogus"}, "unknown command: bogus"},
                      UsageCase{"FwsimNearCommand", "fwsim", {"serv"}, "unknown command: serv (did you mean serve?)"},
                      UsageCase{"FwsimUnknownOption", "fwsim", {"--bogus"}, "unknown option: --bogus"},
                      UsageCase{"FwsimRootUnknownOption", "fwsim", {"root", "--bogus"}, "unknown option '--bogus'"},
                      UsageCase{"FwsampleUnknownOption", "fwsample", {"--bogus"}, "unknown option '--bogus'"},
                      UsageCase{"FwflashUnknownOption", "fwflash", {"-x"}, "unknown option '-x'"},
                      UsageCase{"FlashwrightUnknownOption", "flashwright", {"--bogus"}, "unknown option --bogus"},
                      UsageCase{"FlashwrightUnknownShortOption", "flashwright", {"-v"}, "unknown option -v"},
                      UsageCase{"FwstatusUnknownOption", "fwstatus", {"--version=1"}, "takes no value"},
                      UsageCase{"FwsampleFlagWithValue", "fwsample", {"--raw=yes"}, "option --raw takes no value"},
                      UsageCase{"FwsampleBadSize", "fwsample", {"--driver", "d", "--image", "i", "--image-size=big"},
                                "--image-size: 'big' is not a number"},
                      UsageCase{"FwsampleMissingImage", "fwsample", {"--driver", "d"}, "option --image is required"},
                      UsageCase{"FwsampleVersionTooLong", "fwsample",
                                {"--driver", "d", "--image", "i", "--firmware-version", std::string(64, 'V')},
                                "--firmware-version: the text must have 1 to 63 characters"},
                      UsageCase{"FwsampleVersionWithoutRoom", "fwsample",
                                {"--driver", "d", "--image", "i", "--image-size", "79", "--firmware-version", "X"},
                                "an image of 79 bytes has no room for the version record"},
                      UsageCase{"FwflashEmptyValue", "fwflash", {"--engine="}, "option --engine needs a value"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Every program answers --version with its name and the project's version,
// and the git revision when it was built from a checkout.
TEST(ToolVersionTest, EveryProgramTellsItsVersion) {
  for (const std::string program : {"flashwright", "fwflash", "fwinfo", "fwsim", "fwsample", "fwstatus"}) {
    const ChildResult r = RunTool(program, {"--version"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(program + " [0-9]+\\.[0-9]+\\.[0-9]+( \\(git [^ ()]+\\))?\n")))
        << r;
  }
}

// --- Numbers on the command lines ------------------------------------------------
// The tools take decimal or 0x hexadecimal, as their --help says: a leading 0
// is a decimal digit, never an octal prefix.
using testsupport::kNumberCases;
using testsupport::NumberCase;
using testsupport::NumberCaseName;

class FwsampleNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(FwsampleNumberTest, SizesAndBoardsAreReadAsDocumented) {
  const NumberCase& c = GetParam();
  testsupport::TempDeviceRoot root(false);
  const std::string driver = root.Host("drv.bin");
  const std::string raw = root.Host("fw.raw");
  ChildResult r = RunTool("fwsample", {"--driver", driver, "--image", raw, "--image-size", c.text, "--raw"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(testsupport::ReadHostFile(raw).size(), c.value);

  // The board id lands in the header: magic, count, scanner type, board id.
  const std::string bin = root.Host("fw.bin");
  r = RunTool("fwsample", {"--driver", driver, "--image", bin, "--image-size", "0", "--board",
                           std::string("0x0A00:") + c.text});
  ASSERT_EQ(r.status, 0) << r;
  const std::string header = testsupport::ReadHostFile(bin);
  ASSERT_GE(header.size(), 12u);
  EXPECT_EQ(static_cast<uint8_t>(header[10]) * 256u + static_cast<uint8_t>(header[11]), c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, FwsampleNumberTest, ::testing::ValuesIn(kNumberCases), NumberCaseName);

}  // namespace
