// The registry file (ParseRegistryText, RenderRegistryText): a file that
// reads is written back, and that text reads to the same keys, values and
// comments and is written back byte for byte; a file that does not read names
// a line of the file.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "registry_format.h"

namespace {

using plat::detail::RegDocument;
using plat::detail::RegKey;
using plat::detail::RegParseError;
using plat::detail::RegValue;

// The values as a query sees them, and the comments the writer keeps.
bool SameValues(const RegValue& a, const RegValue& b) {
  return a.name == b.name && a.type == b.type && a.data == b.data && a.comments == b.comments &&
         a.line_comment == b.line_comment;
}

bool SameKeys(const RegKey& a, const RegKey& b) {
  return a.root == b.root && a.path == b.path && a.comments == b.comments &&
         std::equal(a.values.begin(), a.values.end(), b.values.begin(), b.values.end(), SameValues);
}

bool SameDocuments(const RegDocument& a, const RegDocument& b) {
  return a.trailing_comments == b.trailing_comments &&
         std::equal(a.keys.begin(), a.keys.end(), b.keys.begin(), b.keys.end(), SameKeys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RegDocument doc;
  RegParseError error;
  if (!plat::detail::ParseRegistryText(bytes, &doc, &error)) {
    // Lines as either encoding counts them: an error names one of them.
    const long lines = std::count(bytes.begin(), bytes.end(), '\n') + 1;
    FUZZ_EXPECT(error.line >= 1 && error.line <= lines, "error at line %d of %ld: %s", error.line, lines,
                error.reason.c_str());
    FUZZ_EXPECT(!error.reason.empty(), "an error without a reason at line %d", error.line);
    return 0;
  }
  const std::string written = plat::detail::RenderRegistryText(doc);
  RegDocument again;
  FUZZ_EXPECT(plat::detail::ParseRegistryText(written, &again, &error),
              "the written file does not read: line %d: %s\n%s", error.line, error.reason.c_str(), written.c_str());
  FUZZ_EXPECT(SameDocuments(doc, again), "the written file reads to other keys or values:\n%s", written.c_str());
  const std::string rewritten = plat::detail::RenderRegistryText(again);
  FUZZ_EXPECT(rewritten == written, "written again, the file changes:\n%s\n---\n%s", written.c_str(),
              rewritten.c_str());
  // One section per key and one entry per value, names compared without case.
  for (size_t k = 0; k < doc.keys.size(); ++k) {
    const RegKey& key = doc.keys[k];
    FUZZ_EXPECT(plat::detail::RegKeyPathWritable(key.path) || key.path.empty(), "a key path that cannot be written");
    FUZZ_EXPECT(doc.KeyExists(key.root, key.path), "a key read does not exist");
    for (size_t j = k + 1; j < doc.keys.size(); ++j) {
      FUZZ_EXPECT(key.root != doc.keys[j].root || !plat::detail::RegNamesEqual(key.path, doc.keys[j].path),
                  "keys %zu and %zu are one key", k, j);
    }
    for (size_t v = 0; v < key.values.size(); ++v) {
      for (size_t w = v + 1; w < key.values.size(); ++w) {
        FUZZ_EXPECT(!plat::detail::RegNamesEqual(key.values[v].name, key.values[w].name),
                    "values %zu and %zu of key %zu are one value", v, w, k);
      }
    }
  }
  return 0;
}
