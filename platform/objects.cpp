// The object runtime: per-thread entry, ProgID to class id through the
// registry, in-process creation through a library's factory export.
#include <cwchar>
#include <mutex>
#include <string>

#include "platform_internal.h"

namespace plat {

namespace {

// How many EnterObjectRuntime calls on this thread are not yet balanced by a Leave;
// CreateInProcObject refuses while it is 0.
thread_local int t_runtime_depth = 0;

// Returns -1 for any non-hex character, the terminating NUL included, so ReadHex stops at the end
// of the text.
int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[*at]; false if one is not a digit.
bool ReadHex(const wchar_t* text, size_t* at, int digits, uint32_t* value) {
  // Takes exactly `digits` characters: "1A" with 2 digits gives 0x1A, which is 26. On failure *at
  // has still advanced and *value is left alone; callers give up then.
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = HexDigit(text[*at]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
    ++*at;
  }
  *value = v;
  return true;
}

// A NUL never matches the non-NUL characters passed here, so parsing never runs past the end of
// the text.
bool Expect(const wchar_t* text, size_t* at, wchar_t c) {
  if (text[*at] != c) return false;
  ++*at;
  return true;
}

// Reads a key's default string value into *out.
bool ReadDefaultString(const std::wstring& subkey, std::wstring* out) {
  Handle key = kNoHandle;
  if (!RegistryOpenKey(RootKey::kClassesRoot, subkey.c_str(), false, &key)) return false;
  // Closes the key on every return below.
  UniqueHandle owner(key);
  wchar_t data[520] = {};
  // One wide character less than the buffer, so the zeroed last element always terminates the text
  // even when the stored data carries no NUL.
  uint32_t size = sizeof(data) - sizeof(wchar_t);
  uint32_t type = kRegNone;
  if (!RegistryQueryValue(key, L"", &type, data, &size)) return false;
  // Expandable strings are accepted but returned as stored, without expansion.
  if (type != kRegString && type != kRegExpandString) {
    SetLastErrorCode(kErrBadFormat);
    return false;
  }
  *out = data;
  return true;
}

std::wstring GuidText(const Guid& g) {
  wchar_t text[40];
  // Braced, upper-case hex, 38 characters plus NUL, which fits the 40.
  std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                g.data4[6], g.data4[7]);
  return text;
}

}  // namespace

bool ParseGuid(const wchar_t* text, Guid* out) {
  if (text == nullptr || out == nullptr) return false;
  size_t at = 0;
  uint32_t d1 = 0, d2 = 0, d3 = 0, b = 0;
  Guid g{};
  // Reads the three fixed groups, 8, 4 and 4 digits, each followed by a dash; data4 follows in the
  // loop.
  if (!Expect(text, &at, L'{') || !ReadHex(text, &at, 8, &d1) || !Expect(text, &at, L'-') ||
      !ReadHex(text, &at, 4, &d2) || !Expect(text, &at, L'-') || !ReadHex(text, &at, 4, &d3) ||
      !Expect(text, &at, L'-')) {
    return false;
  }
  g.data1 = d1;
  g.data2 = static_cast<uint16_t>(d2);
  g.data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) {
    // data4 is written as two bytes, a dash, then six bytes, so the dash comes before byte 2.
    if (i == 2 && !Expect(text, &at, L'-')) return false;
    if (!ReadHex(text, &at, 2, &b)) return false;
    g.data4[i] = static_cast<uint8_t>(b);
  }
  // Anything after the closing brace, even a space, rejects the text.
  if (!Expect(text, &at, L'}') || text[at] != L'\0') return false;
  *out = g;
  return true;
}

bool EnterObjectRuntime() {
  // No upper limit is checked; each entry only raises the count.
  ++t_runtime_depth;
  return true;
}

bool LeaveObjectRuntime() {
  // An unbalanced Leave fails instead of driving the count negative.
  if (t_runtime_depth == 0) {
    SetLastErrorCode(kErrNotInitialized);
    return false;
  }
  --t_runtime_depth;
  return true;
}

bool ClassIdFromProgId(const wchar_t* prog_id, Guid* clsid) {
  if (prog_id == nullptr || prog_id[0] == L'\0' || clsid == nullptr) {
    SetLastErrorCode(kErrInvalidParameter);
    return false;
  }
  std::wstring text;
  if (!ReadDefaultString(std::wstring(prog_id) + L"\\CLSID", &text)) return false;
  if (!ParseGuid(text.c_str(), clsid)) {
    SetLastErrorCode(kErrBadFormat);
    return false;
  }
  return true;
}

bool CreateInProcObject(const Guid& clsid, const Guid& iid, void** object, Status* status) {
  // Preset to failure so that every early return below leaves *status meaning failure.
  if (status != nullptr) *status = kStatusFail;
  if (object == nullptr) {
    SetLastErrorCode(kErrInvalidParameter);
    return false;
  }
  *object = nullptr;
  if (t_runtime_depth == 0) {
    SetLastErrorCode(kErrNotInitialized);
    return false;
  }
  std::wstring library;
  if (!ReadDefaultString(L"CLSID\\" + GuidText(clsid) + L"\\InprocServer32", &library)) return false;
  // Object libraries stay loaded for the process, as the handheld keeps them
  // until the runtime is torn down.
  ModuleHandle module = LoadModule(library.c_str());
  // The handle is never released, so the library stays loaded even if the factory refuses.
  if (module == nullptr) return false;
  auto factory = reinterpret_cast<ObjectFactory>(FindExport(module, kObjectFactoryExport));
  if (factory == nullptr) return false;
  const Status result = factory(&clsid, &iid, object);
  if (status != nullptr) *status = result;
  // A success status with no object still fails; *object is cleared in case a failing factory left
  // something in it.
  if (Failed(result) || *object == nullptr) {
    *object = nullptr;
    SetLastErrorCode(kErrIo);
    return false;
  }
  return true;
}

}  // namespace plat
