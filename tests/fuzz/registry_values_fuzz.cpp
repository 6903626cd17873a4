// The registry file from the other side: keys and values as the program
// stores them (any name and data the registry calls take, checked by
// RegKeyPathWritable, RegValueNameWritable and RegDataWritable) are written
// (RenderRegistryText) and read back (ParseRegistryText) to the same keys and
// values.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "registry_format.h"

namespace {

using plat::detail::RegDocument;
using plat::detail::RegKey;
using plat::detail::RegValue;

// A character: mostly the printable ASCII that names and texts are made of,
// now and then any code point (also one the file cannot hold, which the
// checks must refuse).
wchar_t TakeChar(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 3) != 0) return static_cast<wchar_t>(in.ConsumeIntegralInRange(0x20, 0x7E));
  return static_cast<wchar_t>(in.ConsumeIntegralInRange<uint32_t>(0, 0x10FFFF + 2));
}

std::wstring TakeText(FuzzedDataProvider& in, size_t max) {
  std::wstring text(in.ConsumeIntegralInRange<size_t>(0, max), L'\0');
  for (wchar_t& c : text) c = TakeChar(in);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  RegDocument doc;
  const int keys = in.ConsumeIntegralInRange(0, 4);
  for (int k = 0; k < keys; ++k) {
    const auto root = static_cast<plat::RootKey>(in.ConsumeIntegralInRange(0, 3));
    const std::wstring path = TakeText(in, 16);
    if (!path.empty() && !plat::detail::RegKeyPathWritable(path)) continue;
    RegKey& key = doc.AddKey(root, path);
    const int values = in.ConsumeIntegralInRange(0, 4);
    for (int v = 0; v < values; ++v) {
      const std::wstring name = TakeText(in, 12);
      static const uint32_t kTypes[] = {plat::kRegNone,   plat::kRegString, plat::kRegExpandString,
                                        plat::kRegBinary, plat::kRegDword,  plat::kRegMultiString};
      const uint32_t type = in.ConsumeBool() ? in.PickValueInArray(kTypes) : in.ConsumeIntegral<uint32_t>();
      std::vector<uint8_t> bytes;
      if (type == plat::kRegString || type == plat::kRegExpandString || type == plat::kRegMultiString) {
        std::wstring text = TakeText(in, 40);
        if (in.ConsumeBool()) text.push_back(L'\0');
        bytes.resize(text.size() * sizeof(wchar_t));
        if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
      } else {
        bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
      }
      if (!plat::detail::RegValueNameWritable(name) ||
          !plat::detail::RegDataWritable(type, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        continue;
      }
      key.SetValue(name, type, std::move(bytes));
    }
  }

  const std::string written = plat::detail::RenderRegistryText(doc);
  RegDocument back;
  plat::detail::RegParseError error;
  FUZZ_EXPECT(plat::detail::ParseRegistryText(written, &back, &error),
              "the file written does not read: line %d: %s\n%s", error.line, error.reason.c_str(), written.c_str());
  FUZZ_EXPECT(back.keys.size() == doc.keys.size(), "%zu keys read back, %zu written", back.keys.size(),
              doc.keys.size());
  for (size_t k = 0; k < doc.keys.size(); ++k) {
    const RegKey& want = doc.keys[k];
    const RegKey& got = back.keys[k];
    FUZZ_EXPECT(got.root == want.root && got.path == want.path && got.values.size() == want.values.size(),
                "key %zu reads back as another key or with %zu values of %zu:\n%s", k, got.values.size(),
                want.values.size(), written.c_str());
    for (size_t v = 0; v < want.values.size(); ++v) {
      const RegValue& a = want.values[v];
      const RegValue& b = got.values[v];
      FUZZ_EXPECT(a.name == b.name && a.type == b.type && a.data == b.data,
                  "value %zu of key %zu reads back as another (type %u, %zu bytes; written type %u, %zu bytes):\n%s",
                  v, k, b.type, b.data.size(), a.type, a.data.size(), written.c_str());
    }
  }
  return 0;
}
