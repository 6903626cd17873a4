// The flashwright program and the package's manifest, against a simulated
// handheld served by fwsim: the terminal's policy in its registry (the
// trusted keys, a manifest required), a signed package flashed, each thing
// the manifest does not approve refused before the erase with exit status 6,
// and --if-changed skipping an engine that runs the manifest's version.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "history.h"
#include "package_support.h"
#include "sample_firmware.h"
#include "test_support.h"

namespace {

using childproc::ChildResult;

// The same silent command line as the other flashwright tests: image fw.bin, driver drv.bin.
constexpr const char kSilent[] = "s;b\\My Documents\\fw.bin;a\\My Documents\\drv.bin";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// SetUp serves the terminal and writes a driver and a 16 * 256 = 4096-byte image. It makes two key
// pairs whose public halves both sit in Keys, so trust comes from the registry's TrustedKeys
// alone.
class FlashwrightManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fwsim_ = std::make_unique<childproc::Background>(
        "fwsim", std::vector<std::string>{"serve", "--profile", "tm7-qa71", "--boot-ms", "50"});
    ASSERT_TRUE(fwsim_->WaitForLine("ready", 20000)) << fwsim_->Kill();
    ASSERT_TRUE(sample::WriteBytes(Docs("drv.bin"), sample::DriverBytes(1024)));
    WriteImage(sample::kSimBoardId);
    std::filesystem::create_directories(root_.Host("Keys"));
    ASSERT_TRUE(packagetest::WriteKeyPair(root_.Host("admin.pem"), root_.Host("Keys/admin.pub")));
    ASSERT_TRUE(packagetest::WriteKeyPair(root_.Host("other.pem"), root_.Host("Keys/other.pub")));
  }
  // SetUp always sets fwsim_, so TearDown does not check it for null.
  void TearDown() override {
    fwsim_->Signal(SIGTERM);
    fwsim_->Finish(20000);
  }
  std::string Docs(const std::string& name) const { return root_.Host("My Documents/" + name); }
  void WriteImage(uint16_t board) {
    ASSERT_TRUE(sample::WriteBytes(Docs("fw.bin"), sample::BinFile({{sample::kSimScannerType, board}},
                                                                    sample::ImageBytes(16 * 256))));
  }
  // The terminal trusts Keys\admin.pub; `require` makes a manifest mandatory.
  void SetPolicy(bool require) {
    std::string text = testsupport::ReadHostFile(root_.Host("registry.reg"));
    text += "\n[HKEY_LOCAL_MACHINE\\Software\\Norlith\\Flashwright]\n\"TrustedKeys\"=\"\\\\Keys\\\\admin.pub\"\n";
    if (require) text += "\"RequireManifest\"=dword:00000001\n";
    testsupport::WriteHostFile(root_.Host("registry.reg"), text);
  }
  // Writes fw.bin.manifest.json over fw.bin and drv.bin, with two unused slots, signed with the
  // given private key. An empty return means success. It must run after the files are final, or
  // they will not match it.
  void SignPackage(const std::string& version = "SIM FW 2.00", const std::string& key = "admin.pem") {
    ASSERT_EQ(packagetest::WritePackageManifest(Docs("fw.bin.manifest.json"), {Docs("fw.bin"), Docs("drv.bin"), "", ""},
                                                version, root_.Host(key)),
              "");
  }
  std::vector<HistoryRecord> History() const { return packagetest::HistoryOf(Docs("flwright-history.jsonl")); }
  // An upgrade counts as erased when any of its phases is named "erase".
  static bool Erased(const HistoryRecord& r) {
    return std::any_of(r.phases.begin(), r.phases.end(), [](const HistoryPhase& p) { return p.name == "erase"; });
  }

  testsupport::TempDeviceRoot root_{false};
  std::unique_ptr<childproc::Background> fwsim_;
};

TEST_F(FlashwrightManifestTest, ASignedPackageThatMatchesIsFlashed) {
  SetPolicy(true);
  SignPackage();
  const ChildResult r = childproc::RunTool("flashwright", {"--console", kSilent});
  EXPECT_EQ(r.status, 0) << r;
  ASSERT_TRUE(fwsim_->WaitForLine("warm boot: the terminal restarts", 20000));
  const std::vector<HistoryRecord> h = History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].result, HistoryResult::kOk);
  EXPECT_TRUE(Erased(h[0]));
  EXPECT_EQ(h[0].manifest_version, "SIM FW 2.00");
}

// name labels the case, change picks the setup the test body makes, and reason is a part of the
// message that both standard error and the record must hold.
struct RefusalCase {
  const char* name;
  const char* change;
  const char* reason;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class FlashwrightRefusalTest : public FlashwrightManifestTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FlashwrightRefusalTest, WhatTheManifestDoesNotApproveIsRefusedBeforeTheErase) {
  const RefusalCase& c = GetParam();
  const std::string change = c.change;
  // Only the missing-manifest case makes a manifest mandatory, and only that case writes no
  // manifest.
  SetPolicy(change == "required and missing");
  if (change == "untrusted key") {
    // other.pem's public key is in Keys, but TrustedKeys names admin.pub only.
    SignPackage("SIM FW 2.00", "other.pem");
  } else if (change != "required and missing") {
    SignPackage();
  }
  if (change == "image byte") {
    std::string bytes = testsupport::ReadHostFile(Docs("fw.bin"));
    // Flipping the low bit of the middle byte after signing leaves the file's size as it was but
    // changes its hash.
    bytes[bytes.size() / 2] ^= 0x01;
    testsupport::WriteHostFile(Docs("fw.bin"), bytes);
  } else if (change == "other board") {
    // Signs again with the trusted key, but the manifest lists only board kSimBoardId + 1, not the
    // served engine's.
    ASSERT_EQ(packagetest::WritePackageManifest(Docs("fw.bin.manifest.json"), {Docs("fw.bin"), Docs("drv.bin"), "", ""},
                                                "SIM FW 2.00", root_.Host("admin.pem"),
                                                {{sample::kSimScannerType, sample::kSimBoardId + 1}}),
              "");
  }
  const ChildResult r = childproc::RunTool("flashwright", {"--console", kSilent});
  // Status 6 for every refusal, before any erase.
  EXPECT_EQ(r.status, 6) << r;
  EXPECT_TRUE(Contains(r.err, c.reason)) << r;
  const std::vector<HistoryRecord> h = History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].result, HistoryResult::kFailed);
  EXPECT_EQ(h[0].exit_status, 6);
  EXPECT_TRUE(Contains(h[0].reason, c.reason)) << h[0].reason;
  EXPECT_FALSE(Erased(h[0])) << "the engine's flash as it was";
  // The results record marks the run as refused too.
  EXPECT_TRUE(Contains(testsupport::ReadHostFile(Docs("KPXResults.xml")), "refused: "));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FlashwrightRefusalTest,
    ::testing::Values(RefusalCase{"OneByteOfTheImage", "image byte", "does not match the manifest"},
                      RefusalCase{"ABoardTheManifestDoesNotList", "other board",
                                  "the engine's board (scanner type 0xa00, board id 0x400) is not among the boards"},
                      RefusalCase{"ASignatureByAnUntrustedKey", "untrusted key", "is not signed by a trusted key"},
                      RefusalCase{"ARequiredManifestMissing", "required and missing", "has no manifest"}),
    testsupport::CaseName());

TEST_F(FlashwrightManifestTest, IfChangedSkipsAnEngineRunningTheManifestsVersionWithoutHistory) {
  SetPolicy(false);
  // The manifest's version equals the engine's, so --if-changed skips with no earlier history to
  // compare.
  SignPackage("SIM FW 1.00");  // what the simulated engine reports
  const ChildResult r = childproc::RunTool("flashwright", {"--console", "--if-changed", kSilent});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(Contains(r.out, "the engine already runs SIM FW 1.00, the version of the manifest fw.bin.manifest.json"))
      << r;
  const std::vector<HistoryRecord> h = History();
  // The skip is the only record, and nothing was erased.
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].result, HistoryResult::kSkipped);
  EXPECT_FALSE(Erased(h[0]));
}

}  // namespace
