// The terminal's manifest policy, from its registry.
#include "manifest_check.h"
#include "platform.h"
#include "trace_log.h"

namespace manifest {

namespace {

// The key paths in a TrustedKeys value: a multi-string (one path each) or a
// string of paths separated by ';'.
std::vector<std::string> KeyPaths(const std::vector<wchar_t>& data, uint32_t type) {
  std::vector<std::string> paths;
  std::wstring current;
  // In a multi-string NUL separates paths; in a plain string ';' does, and the first NUL ends it.
  // Empty pieces are dropped, so "a.pem;;b.pem" yields two paths.
  const wchar_t separator = type == plat::kRegMultiString ? L'\0' : L';';
  for (wchar_t c : data) {
    if (c == separator || c == L'\0') {
      if (!current.empty()) paths.push_back(plat::Narrow(current));
      current.clear();
      if (c == L'\0' && type != plat::kRegMultiString) break;
      continue;
    }
    current += c;
  }
  if (!current.empty()) paths.push_back(plat::Narrow(current));
  return paths;
}

}  // namespace

void ReadManifestPolicy(CheckSettings* settings) {
  plat::Handle raw = plat::kNoHandle;
  // A missing key leaves the settings unchanged.
  if (!plat::RegistryOpenKeyForAccess(plat::RootKey::kLocalMachine, kPolicyKey, plat::kKeyQueryValue, &raw)) return;
  plat::UniqueHandle key(raw);
  uint32_t required = 0;
  // Changed only when the value is read; any non-zero value requires a manifest.
  if (plat::RegistryQueryDword(key.get(), L"RequireManifest", &required)) settings->required = required != 0;
  uint32_t type = plat::kRegNone;
  uint32_t size = 0;
  // The first query, with no buffer, only learns the type and the size in bytes.
  if (!plat::RegistryQueryValue(key.get(), L"TrustedKeys", &type, nullptr, &size) || size == 0) return;
  if (type != plat::kRegString && type != plat::kRegMultiString && type != plat::kRegExpandString) {
    TraceMsg(true, ZONE_WARNING, "manifest - WARNING: the registry value TrustedKeys is not text: ignored\r\n");
    return;
  }
  // One spare zero wchar_t past the reported size; the resize then keeps only the whole characters
  // the second query returned.
  std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
  if (!plat::RegistryQueryValue(key.get(), L"TrustedKeys", &type, data.data(), &size)) return;
  data.resize(size / sizeof(wchar_t));
  settings->trusted_keys = KeyPaths(data, type);
}

}  // namespace manifest
