// fwflash and the package's manifest, against the simulated engine: a signed
// package is flashed; every file, board or signature the manifest does not
// approve is refused (exit status 6) with the engine's flash as it was; a
// required manifest that is missing; --if-changed skipping an engine that
// already runs the manifest's version without any history.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "fwflash_fixture.h"
#include "history.h"
#include "package_support.h"
#include "sample_firmware.h"
#include "test_support.h"

namespace {

using childproc::ChildResult;
using fwflashtest::FwflashTest;
using fwflashtest::RunFwflash;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class FwflashManifestTest : public FwflashTest {
 protected:
  void SetUp() override {
    FwflashTest::SetUp();
    ASSERT_TRUE(packagetest::WriteKeyPair(Key("admin.pem"), Key("admin.pub")));
    ASSERT_TRUE(packagetest::WriteKeyPair(Key("other.pem"), Key("other.pub")));
    manifest_ = files_["{image}"] + ".manifest.json";
  }
  std::string Key(const std::string& name) const { return root_.Host(name); }
  // Signs the package of the fixture's image and driver with admin.pem.
  void SignPackage(const std::string& version = "SIM FW 2.00", const std::string& key = "admin.pem") {
    ASSERT_EQ(packagetest::WritePackageManifest(manifest_, {files_["{image}"], files_["{driver}"], "", ""}, version,
                                                Key(key)),
              "");
  }
  ChildResult Flash(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--engine", "QA71",  "--driver", "{driver}", "--image",
                                     "{image}",  "--port", "COM2",    "--trust",  Key("admin.pub")};
    args.insert(args.end(), more.begin(), more.end());
    return RunFwflash(Args(args));
  }
  std::vector<HistoryRecord> History() const {
    return packagetest::HistoryOf(root_.Host("My Documents/flwright-history.jsonl"));
  }
  std::string manifest_;
};

TEST_F(FwflashManifestTest, ASignedPackageThatMatchesIsFlashed) {
  SignPackage();
  StartEngine();
  const ChildResult r = Flash();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(engine_->Erases(), 1);
  const std::vector<HistoryRecord> h = History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].result, HistoryResult::kOk);
  EXPECT_EQ(h[0].manifest_version, "SIM FW 2.00");
}

// What the manifest does not approve: refused with exit status 6, the reason
// in the output, the results record and the history; the flash as it was.
struct RefusalCase {
  const char* name;
  const char* change;  // what the test does to the package
  bool reaches_engine;  // refused at the gate (the engine answered), not before the port
  const char* reason;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class FwflashRefusalTest : public FwflashManifestTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FwflashRefusalTest, WhatTheManifestDoesNotApproveIsRefusedBeforeTheErase) {
  const RefusalCase& c = GetParam();
  SignPackage();
  const std::string change = c.change;
  std::vector<std::string> more;
  if (change == "image byte") {
    std::string bytes = testsupport::ReadHostFile(files_["{image}"]);
    bytes[bytes.size() - 10] ^= 0x5A;
    testsupport::WriteHostFile(files_["{image}"], bytes);
  } else if (change == "other driver") {
    files_["{driver}"] = Write("drv-other.bin", sample::DriverBytes(1024));
  } else if (change == "other board") {
    // The image's own table lists the engine's board; the manifest another.
    ASSERT_EQ(packagetest::WritePackageManifest(manifest_, {files_["{image}"], files_["{driver}"], "", ""},
                                                "SIM FW 2.00", Key("admin.pem"), {{0x0A00, 0x0401}}),
              "");
  } else if (change == "untrusted key") {
    SignPackage("SIM FW 2.00", "other.pem");
  } else if (change == "required and missing") {
    std::filesystem::remove(manifest_);
    more = {"--require-manifest"};
  } else if (change == "not json") {
    testsupport::WriteHostFile(manifest_, "{\"schema\": \"flashwright.manifest/1\",");
  }
  StartEngine();
  const ChildResult r = Flash(more);
  EXPECT_EQ(r.status, 6) << r;
  EXPECT_TRUE(Contains(r.out + r.err, c.reason)) << r;
  EXPECT_EQ(engine_->Erases(), 0);
  EXPECT_EQ(engine_->DriverStarts(), c.reaches_engine ? 1 : 0);
  EXPECT_TRUE(engine_->DriverRemoved() || !c.reaches_engine) << "the engine is back in operating mode";
  EXPECT_TRUE(Contains(Results(), "refused: ")) << Results();
  const std::vector<HistoryRecord> h = History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].result, HistoryResult::kFailed);
  EXPECT_EQ(h[0].exit_status, 6);
  EXPECT_TRUE(Contains(h[0].reason, c.reason)) << h[0].reason;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FwflashRefusalTest,
    ::testing::Values(
        RefusalCase{"OneByteOfTheImage", "image byte", true, "does not match the manifest"},
        RefusalCase{"TheDriverOfAnotherPackage", "other driver", false, "bytes long; the manifest"},
        RefusalCase{"ABoardTheManifestDoesNotList", "other board", true,
                    "the engine's board (scanner type 0xa00, board id 0x400) is not among the boards"},
        RefusalCase{"ASignatureByAnUntrustedKey", "untrusted key", false, "is not signed by a trusted key"},
        RefusalCase{"ARequiredManifestMissing", "required and missing", false, "has no manifest"},
        RefusalCase{"AManifestThatIsNotJson", "not json", false, "is not JSON"}),
    testsupport::CaseName());

TEST_F(FwflashManifestTest, TheImageMismatchNamesTheFileAndBothHashes) {
  SignPackage();
  std::string bytes = testsupport::ReadHostFile(files_["{image}"]);
  bytes[bytes.size() - 1] ^= 1;
  testsupport::WriteHostFile(files_["{image}"], bytes);
  StartEngine();
  const ChildResult r = Flash();
  EXPECT_EQ(r.status, 6) << r;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Upgrade REFUSED \\([0-9.]+ s\\): the image " + files_["{image}"] +
                                                  " does not match the manifest .*: SHA-256 [0-9a-f]{12}, the "
                                                  "manifest says [0-9a-f]{12}; nothing was erased\\.")))
      << r.out;
}

TEST_F(FwflashManifestTest, IfChangedSkipsAnEngineRunningTheManifestsVersionWithoutHistory) {
  SignPackage("SIM FW 1.00");  // what the simulated engine reports
  StartEngine();
  ChildResult r = Flash({"--if-changed"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(Contains(r.out, "the engine already runs SIM FW 1.00, the version of the manifest fw.bin.manifest.json"))
      << r.out;
  EXPECT_EQ(engine_->Erases(), 0);
  ASSERT_EQ(History().size(), 1u);
  EXPECT_EQ(History()[0].result, HistoryResult::kSkipped);

  // A last flash of this engine that failed: flashed again, version or not.
  HistoryRecord failed = History()[0];
  failed.result = HistoryResult::kFailed;
  HistoryWriter(root_.Host("My Documents/flwright-history.jsonl")).Append(failed);
  r = Flash({"--if-changed"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(engine_->Erases(), 1);
}

}  // namespace
