// The manifest: its writer and strict reader, the Ed25519 signature, the
// check before the port and the terminal's policy in its registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "manifest_check.h"
#include "package_support.h"
#include "platform.h"
#include "sample_firmware.h"
#include "test_support.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_.image = Path("fw.bin");
    files_.driver = Path("drv.bin");
    // The image gets a header listing two boards, given as scanner type and board id pairs
    // (0x0A00/0x0400 and 0x0B00/0x3800), ahead of 3000 image bytes. The driver is 512 bytes. Every
    // later size and board check in this suite leans on these numbers.
    ASSERT_TRUE(sample::WriteBytes(files_.image, sample::BinFile({{0x0A00, 0x0400}, {0x0B00, 0x3800}},
                                                                  sample::ImageBytes(3000))));
    ASSERT_TRUE(sample::WriteBytes(files_.driver, sample::DriverBytes(512)));
    // Two key pairs let the signature tests show that a signature made with one private key fails
    // under the other public key.
    ASSERT_TRUE(packagetest::WriteKeyPair(Path("admin.pem"), Path("admin.pub")));
    ASSERT_TRUE(packagetest::WriteKeyPair(Path("other.pem"), Path("other.pub")));
    // The manifest path is derived from the image path, so every test reads and writes the
    // manifest that belongs to files_.image.
    manifest_ = manifest::ManifestPathFor(files_.image);
  }
  // Every file in the suite lives under the temporary device root, so tests never touch each
  // other's files or the real host tree.
  std::string Path(const std::string& name) const { return root_.Host(name); }
  void WriteText(const std::string& path, const std::string& text) { testsupport::WriteHostFile(path, text); }
  // ValidText composes a manifest from the current files_ with version "SIM FW 2.00" and text
  // "spring", then formats it. It uses EXPECT rather than ASSERT because gtest's ASSERT cannot be
  // used in a function that returns a value.
  std::string ValidText() const {
    manifest::Manifest m;
    std::string error;
    EXPECT_TRUE(manifest::ComposeManifest(files_, "SIM FW 2.00", "spring", &m, &error)) << error;
    return manifest::FormatManifest(m);
  }

  testsupport::TempDeviceRoot root_;
  manifest::PackageFiles files_;
  std::string manifest_;
};

TEST_F(ManifestTest, AManifestNamesEachFileTheBoardsAndTheVersionAndReadsBack) {
  const std::string text = ValidText();
  manifest::Manifest m;
  std::string error;
  // The parsed values are checked against the composed ones. The final FormatManifest comparison
  // then proves that formatting and parsing round-trip to identical text.
  ASSERT_TRUE(manifest::ParseManifest(text, "m.json", &m, &error)) << error;
  EXPECT_TRUE(Contains(text, "\"schema\":\"flashwright.manifest/1\"")) << text;
  EXPECT_EQ(m.version, "SIM FW 2.00");
  EXPECT_EQ(m.text, "spring");
  ASSERT_EQ(m.boards.size(), 2u);
  EXPECT_TRUE(m.ListsBoard(0x0A00, 0x0400));
  EXPECT_TRUE(m.ListsBoard(0x0B00, 0x3800));
  // A board matches only when both numbers match. 0x0A00 is listed, but only with board id 0x0400,
  // so 0x0401 is not.
  EXPECT_FALSE(m.ListsBoard(0x0A00, 0x0401));
  ASSERT_NE(m.File("image"), nullptr);
  EXPECT_EQ(m.File("image")->name, "fw.bin");
  // The recorded size is the whole file, header included: 3000 image bytes plus 24 header bytes
  // for the two boards.
  EXPECT_EQ(m.File("image")->size, 3000u + 24u);  // the header of two boards
  EXPECT_EQ(m.File("image")->sha256.size(), 64u);
  ASSERT_NE(m.File("driver"), nullptr);
  // No co-processor image was given in files_, so the manifest has no psoc_image entry and File
  // returns nullptr.
  EXPECT_EQ(m.File("psoc_image"), nullptr);
  EXPECT_EQ(manifest::FormatManifest(m), text);
}

// Rewriting the image without a board header makes composing fail. Nothing else about the files is
// wrong.
TEST_F(ManifestTest, AnImageWithoutABoardTableMakesNoManifest) {
  ASSERT_TRUE(sample::WriteBytes(files_.image, sample::ImageBytes(3000)));
  manifest::Manifest m;
  std::string error;
  EXPECT_FALSE(manifest::ComposeManifest(files_, "", "", &m, &error));
  EXPECT_EQ(error, "the image " + files_.image +
                       " has no board table in its header: the manifest could not name its boards");
}

// Each bad manifest is refused with its reason, the file named.
TEST_F(ManifestTest, ABadManifestIsRefusedWithItsReason) {
  // Sixty-four 'a' characters form a well-formed lower-case hash, so the file and board entries
  // below are minimal valid entries. Each case breaks exactly one thing.
  const std::string sha(64, 'a');
  const std::string file = "{\"role\":\"image\",\"name\":\"fw.bin\",\"size\":1,\"sha256\":\"" + sha + "\"}";
  const std::string board = "{\"scanner_type\":2560,\"board_id\":1024}";
  // Passing an empty boards argument substitutes the valid board. To get a board array with
  // nothing in it, "NoBoard" passes a single space instead.
  auto with = [&](const std::string& files, const std::string& boards = "") {
    return "{\"schema\":\"flashwright.manifest/1\",\"version\":\"1\",\"text\":\"\",\"boards\":[" +
           (boards.empty() ? board : boards) + "],\"files\":[" + files + "]}";
  };
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  // In "SizeNotANumber" and "SizeNegative", the first "1," in the file entry is the size value;
  // the role and name hold no digits. That size is replaced by the string "1" or by -1. Files and
  // boards are counted from one in the reasons.
  const Case cases[] = {
      {"NotJson", "{\"schema\": ", "is not JSON (at byte"},
      {"NotAnObject", "[1]", "is not a JSON object"},
      {"OtherSchema", "{\"schema\":\"other/2\"}", "is of another schema (\"other/2\", not \"flashwright.manifest/1\")"},
      {"NoFiles", "{\"schema\":\"flashwright.manifest/1\",\"version\":\"1\",\"text\":\"\",\"boards\":[]}",
       "has no \"files\""},
      {"NoImage", with(""), "lists no image"},
      {"NoBoard", with(file, " "), "lists no board"},
      {"SizeNotANumber", with(file.substr(0, file.find("1,")) + "\"1\"," + file.substr(file.find("1,") + 2)),
       "file 1 \"size\" is not a number"},
      {"SizeNegative", with(file.substr(0, file.find("1,")) + "-1," + file.substr(file.find("1,") + 2)),
       "file 1 \"size\" is not a whole number"},
      {"ShortHash", with("{\"role\":\"image\",\"name\":\"fw.bin\",\"size\":1,\"sha256\":\"abc\"}"),
       "file 1 \"sha256\" is not 64 lower-case hexadecimal digits"},
      {"UpperCaseHash", with("{\"role\":\"image\",\"name\":\"fw.bin\",\"size\":1,\"sha256\":\"" + std::string(64, 'A') +
                             "\"}"),
       "is not 64 lower-case hexadecimal digits"},
      {"UnknownRole", with("{\"role\":\"boot\",\"name\":\"x\",\"size\":1,\"sha256\":\"" + sha + "\"}"),
       "file 1 has the unknown role \"boot\""},
      {"RoleTwice", with(file + "," + file), "file 2 repeats the role \"image\""},
      {"BoardOutOfRange", with(file, "{\"scanner_type\":65536,\"board_id\":1}"),
       "board 1 \"scanner_type\" is not a whole number from 0 to 65535"},
      {"FieldMissing", with("{\"role\":\"image\",\"size\":1,\"sha256\":\"" + sha + "\"}"), "file 1 has no \"name\""},
  };
  // Each case overwrites the manifest file, reads it back through ReadManifest, and expects the
  // error to name the manifest path followed by a space and then the reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(manifest_, c.text);
    manifest::Manifest m;
    std::string error;
    EXPECT_FALSE(manifest::ReadManifest(manifest_, &m, nullptr, &error));
    EXPECT_TRUE(Contains(error, "the manifest " + manifest_ + " ")) << error;
    EXPECT_TRUE(Contains(error, c.reason)) << error;
  }
}

TEST_F(ManifestTest, AManifest100MegabytesLongIsRefusedUnread) {
  // The comma expression first writes the one-byte text "{" and then yields the path. resize_file
  // grows that file to 100 << 20 = 104857600 bytes.
  std::filesystem::resize_file((WriteText(manifest_, "{"), manifest_), 100ull << 20);
  manifest::Manifest m;
  std::string error;
  EXPECT_FALSE(manifest::ReadManifest(manifest_, &m, nullptr, &error));
  // The limit in the message is 1048576 bytes (1 MiB). The whole message is compared exactly, so
  // the reader must refuse by size before it looks at any content.
  EXPECT_EQ(error, "the manifest " + manifest_ + " is too long (104857600 bytes; at most 1048576)");
}

TEST_F(ManifestTest, ASignatureVerifiesAgainstItsKeyOnly) {
  WriteText(manifest_, ValidText());
  std::string sig_path;
  std::string error;
  // Signing writes the signature beside the manifest as its path plus ".sig".
  ASSERT_TRUE(manifest::SignManifest(manifest_, Path("admin.pem"), &sig_path, &error)) << error;
  EXPECT_EQ(sig_path, manifest_ + ".sig");
  std::string signature;
  ASSERT_TRUE(manifest::ReadSignature(sig_path, &signature, &error)) << error;
  const std::string bytes = testsupport::ReadHostFile(manifest_);
  std::string key;
  // other.pub is listed first, so a success shows that every trusted key is tried and the matching
  // one is reported, not simply the first.
  EXPECT_TRUE(manifest::VerifySignature(bytes, signature, {Path("other.pub"), Path("admin.pub")}, &key, &error));
  EXPECT_EQ(key, Path("admin.pub"));
  EXPECT_FALSE(manifest::VerifySignature(bytes, signature, {Path("other.pub")}, &key, &error));
  // With one untrusted key the check fails, and the count in parentheses is 1.
  EXPECT_EQ(error, "the signature verifies against none of the trusted keys (1)");
  // A single appended space breaks verification: the signature covers the exact bytes of the
  // manifest.
  EXPECT_FALSE(manifest::VerifySignature(bytes + " ", signature, {Path("admin.pub")}, &key, &error));
}

TEST_F(ManifestTest, BadSignaturesAndKeysAreRefusedNamingTheFile) {
  WriteText(manifest_, ValidText());
  // The 63-byte file is one byte short of an Ed25519 signature, which is always 64 bytes.
  WriteText(Path("short.sig"), std::string(63, 'x'));
  // This file has PEM armour around a body that is no key, so the armour alone does not make a
  // public key acceptable.
  WriteText(Path("notakey.pem"), "-----BEGIN PUBLIC KEY-----\nnonsense\n-----END PUBLIC KEY-----\n");
  std::string signature;
  std::string error;
  EXPECT_FALSE(manifest::ReadSignature(Path("short.sig"), &signature, &error));
  EXPECT_EQ(error, "the signature " + Path("short.sig") + " is 63 bytes long, not 64: it is no Ed25519 signature");
  EXPECT_FALSE(manifest::VerifySignature("x", std::string(64, 'x'), {Path("notakey.pem")}, nullptr, &error));
  EXPECT_EQ(error, "the public key " + Path("notakey.pem") + " is not a public key in PEM");
  // A private key where a public one is wanted, and the other way round.
  EXPECT_FALSE(manifest::VerifySignature("x", std::string(64, 'x'), {Path("admin.pem")}, nullptr, &error));
  EXPECT_EQ(error, "the public key " + Path("admin.pem") + " is not a public key in PEM");
  std::string sig_path;
  EXPECT_FALSE(manifest::SignManifest(manifest_, Path("admin.pub"), &sig_path, &error));
  EXPECT_EQ(error, "the private key " + Path("admin.pub") + " is not a private key in PEM");
  // A failed signing leaves no .sig file behind.
  EXPECT_FALSE(std::filesystem::exists(manifest_ + ".sig"));
}

// The check before the port: every way to refuse, and the run that is not
// checked at all.
TEST_F(ManifestTest, TheCheckBeforeThePortRefusesWhatTheManifestDoesNotApprove) {
  // WritePackageManifest returns an empty string on success. It writes a manifest for files_ and
  // signs it with admin.pem.
  ASSERT_EQ(packagetest::WritePackageManifest(manifest_, files_, "SIM FW 2.00", Path("admin.pem")), "");
  const std::string good_driver = testsupport::ReadHostFile(files_.driver);
  struct Case {
    const char* name;
    std::function<void(manifest::CheckSettings&, manifest::PackageFiles&)> change;
    manifest::CheckResult result;
    std::string reason;
  };
  // The other driver is 600 bytes against the manifest's 512, so the refusal below reports both
  // sizes.
  const std::string other_driver = Path("other-drv.bin");
  ASSERT_TRUE(sample::WriteBytes(other_driver, sample::DriverBytes(600)));
  // With empty trusted_keys the run passes without any signature check. Pointing psoc_image at the
  // image file is refused because the manifest lists no co-processor entry. A named manifest that
  // is missing is refused outright.
  const Case cases[] = {
      {"Approved", [](auto&, auto&) {}, manifest::CheckResult::kPassed, ""},
      {"NoKeysNoSignatureChecked", [&](auto& s, auto&) { s.trusted_keys.clear(); }, manifest::CheckResult::kPassed,
       ""},
      {"UntrustedKey", [&](auto& s, auto&) { s.trusted_keys = {Path("other.pub")}; }, manifest::CheckResult::kRefused,
       "the manifest " + manifest_ + " is not signed by a trusted key"},
      {"DriverOfAnotherPackage", [&](auto&, auto& f) { f.driver = other_driver; }, manifest::CheckResult::kRefused,
       "the driver " + other_driver + " is 600 bytes long; the manifest " + manifest_ + " says 512"},
      {"CoProcessorImageNotListed", [&](auto&, auto& f) { f.psoc_image = files_.image; },
       manifest::CheckResult::kRefused, "lists no co-processor image"},
      {"AGivenManifestThatIsMissing", [&](auto& s, auto&) { s.manifest = Path("none.json"); },
       manifest::CheckResult::kRefused, "the manifest " + Path("none.json") + " does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest::CheckSettings settings;
    settings.trusted_keys = {Path("admin.pub")};
    // Each case starts from fresh settings trusting admin.pub and from a copy of files_, so one
    // case's change never leaks into the next.
    manifest::PackageFiles files = files_;
    c.change(settings, files);
    const manifest::PreCheck checked = manifest::CheckBeforeUpgrade(settings, files);
    EXPECT_EQ(checked.result, c.result);
    EXPECT_TRUE(Contains(checked.reason, c.reason)) << checked.reason;
  }
  // A driver of the same size but other bytes: both hashes, cut to 12 digits.
  std::string changed = good_driver;
  // Flipping the low bit of byte 100 keeps the driver at 512 bytes. Only the hash comparison can
  // catch it.
  changed[100] ^= 1;
  WriteText(files_.driver, changed);
  // The manifest path here is empty, and the refusal names manifest_. So an empty path means the
  // manifest beside the image is checked.
  const manifest::PreCheck checked = manifest::CheckBeforeUpgrade({"", {Path("admin.pub")}, false}, files_);
  EXPECT_EQ(checked.result, manifest::CheckResult::kRefused);
  EXPECT_TRUE(Contains(checked.reason, "the driver " + files_.driver + " does not match the manifest " + manifest_ +
                                           ": SHA-256 "))
      << checked.reason;
  // The reason ends with both hashes, each cut to 12 lower-case hex digits; the regex is anchored
  // at the end of the reason.
  EXPECT_TRUE(std::regex_search(checked.reason, std::regex("SHA-256 [0-9a-f]{12}, the manifest says [0-9a-f]{12}$")))
      << checked.reason;
}

TEST_F(ManifestTest, WithoutAManifestBesideTheImageOnlyARequiredOneIsRefused) {
  manifest::CheckSettings settings;
  // With no manifest beside the image and none required, the result is kNone: the run is not
  // checked at all, not passed.
  EXPECT_EQ(manifest::CheckBeforeUpgrade(settings, files_).result, manifest::CheckResult::kNone);
  settings.required = true;
  const manifest::PreCheck checked = manifest::CheckBeforeUpgrade(settings, files_);
  EXPECT_EQ(checked.result, manifest::CheckResult::kRefused);
  EXPECT_EQ(checked.reason, "the image " + files_.image + " has no manifest (" + manifest_ +
                                " does not exist) and one is required");
}

TEST_F(ManifestTest, ThePolicyComesFromTheTerminalsRegistry) {
  manifest::CheckSettings settings;
  // With no policy key in the registry, the settings keep their defaults: not required and no
  // trusted keys.
  manifest::ReadManifestPolicy(&settings);  // no key: as it was
  EXPECT_FALSE(settings.required);
  EXPECT_TRUE(settings.trusted_keys.empty());
  plat::Handle key = plat::kNoHandle;
  ASSERT_TRUE(plat::RegistryOpenKey(plat::RootKey::kLocalMachine, manifest::kPolicyKey, true, &key));
  // held closes the registry key when the test ends.
  plat::UniqueHandle held(key);
  ASSERT_TRUE(plat::RegistrySetDword(key, L"RequireManifest", 1));
  // A multi-string is a list separated by NULs and ended by an empty string. sizeof includes the
  // array's own terminating NUL, which supplies the final double NUL.
  const wchar_t multi[] = L"\\Keys\\a.pub\0\\Keys\\b.pub\0";
  ASSERT_TRUE(plat::RegistrySetValue(key, L"TrustedKeys", plat::kRegMultiString, multi, sizeof(multi)));
  manifest::ReadManifestPolicy(&settings);
  EXPECT_TRUE(settings.required);
  EXPECT_EQ(settings.trusted_keys, (std::vector<std::string>{"\\Keys\\a.pub", "\\Keys\\b.pub"}));
  // A plain string value holding paths separated by semicolons is split into the same kind of
  // list.
  const wchar_t joined[] = L"\\Keys\\c.pub;\\Keys\\d.pub";
  ASSERT_TRUE(plat::RegistrySetValue(key, L"TrustedKeys", plat::kRegString, joined, sizeof(joined)));
  manifest::ReadManifestPolicy(&settings);
  EXPECT_EQ(settings.trusted_keys, (std::vector<std::string>{"\\Keys\\c.pub", "\\Keys\\d.pub"}));
}

TEST_F(ManifestTest, VerifyingAPackageFindsItsFilesBesideTheManifest) {
  ASSERT_EQ(packagetest::WritePackageManifest(manifest_, files_, "SIM FW 2.00", Path("admin.pem")), "");
  // VerifyPackage finds each file beside the manifest. The files come back in manifest order, with
  // the image first and the driver second.
  manifest::PackageVerdict v = manifest::VerifyPackage(manifest_, {Path("admin.pub")});
  EXPECT_TRUE(v.Approved());
  EXPECT_TRUE(v.signature_valid);
  ASSERT_EQ(v.files.size(), 2u);
  EXPECT_EQ(v.files[0].path, files_.image);
  // After the driver is deleted and only an untrusted key is given, the verdict fails on both
  // counts, and the driver entry carries its own trouble text.
  std::filesystem::remove(files_.driver);
  v = manifest::VerifyPackage(manifest_, {Path("other.pub")});
  EXPECT_FALSE(v.Approved());
  EXPECT_FALSE(v.signature_valid);
  EXPECT_FALSE(v.files[1].readable);
  EXPECT_EQ(v.files[1].trouble, "the file " + files_.driver + " does not exist");
}

}  // namespace
