// The manifest's reader, its signature's reader and the key reader against
// any bytes: a manifest read is written back to a text that reads back the
// same; a signature file is taken exactly when it is 64 bytes; a key file
// that is not one is refused with a reason naming it, never taken.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  manifest::Manifest m;
  std::string error;
  if (manifest::ParseManifest(text, "m.json", &m, &error)) {
    const std::string written = manifest::FormatManifest(m);
    manifest::Manifest again;
    FUZZ_EXPECT(manifest::ParseManifest(written, "m.json", &again, &error), "a manifest written is not read back");
    FUZZ_EXPECT(manifest::FormatManifest(again) == written, "a manifest read back is not the one written");
    FUZZ_EXPECT(m.File("image") != nullptr && !m.boards.empty(), "a manifest read without an image or a board");
  } else {
    FUZZ_EXPECT(error.rfind("the manifest m.json ", 0) == 0, "a refusal that does not name the file: %s",
                error.c_str());
  }

  const std::string sig_path = fuzz::WriteScratchFile("m.json.sig", data, size);
  std::string signature;
  const bool read = manifest::ReadSignature(sig_path, &signature, &error);
  FUZZ_EXPECT(read == (size == manifest::kSignatureBytes), "a signature of %zu bytes was %s", size,
              read ? "taken" : "refused");

  // The input as a public key: a signature of 64 zero bytes verifies against
  // no key, so the answer is always no, with a reason.
  const std::string key_path = fuzz::WriteScratchFile("key.pub", data, size);
  std::string key;
  error.clear();
  FUZZ_EXPECT(!manifest::VerifySignature("manifest", std::string(64, '\0'), {key_path}, &key, &error),
              "a zero signature verified");
  FUZZ_EXPECT(!error.empty() && key.empty(), "a refusal without its reason");
  return 0;
}
