// Firmware files: the existence check by directory search and the registry
// values that name each engine's files.
#include <cwchar>
#include <vector>

#include "platform.h"
#include "run_options.h"
#include "trace_log.h"

namespace {

// "Software\\Norlith" and its sub-keys, joined by single backslashes.
constexpr const wchar_t* kNorlithKey = L"Software\\Norlith";
constexpr const wchar_t* kDevicesKey = L"ADCDevices";

// Appends src to the text in dst (capacity dst_chars), cutting what does
// not fit.
void AppendWideCut(wchar_t* dst, size_t dst_chars, const wchar_t* src) {
  const size_t length = wcslen(dst);
  if (length + 1 < dst_chars) CopyWideCut(dst + length, dst_chars - length, src);
}

// Texts of one registry reader: its two failure traces.
struct RegReaderTexts {
  const char* openError;  // "%ls" key path
  const char* readError;  // "%ls\\%ls" key path and value name
};

constexpr RegReaderTexts kReadStringTexts = {
    "ReadStringFromReg - ERROR opening %ls\r\n",
    "ReadStringFromReg - ERROR reading %ls\\%ls\r\n",
};
constexpr RegReaderTexts kFileLocationTexts = {
    "FileLocationFromReg - ERROR opening %ls\r\n",
    "FileLocationFromReg - ERROR reading %ls\\%ls\r\n",
};

// Reads the value; texts nullptr reads without tracing.
UpgradeResult ReadRegText(const RegReaderTexts* texts, const wchar_t* keyPath, const wchar_t* valueName,
                          wchar_t* out, size_t out_chars) {
  if (keyPath == nullptr) keyPath = L"";
  plat::Handle raw_key = plat::kNoHandle;
  if (!plat::RegistryOpenKey(plat::RootKey::kLocalMachine, keyPath, false, &raw_key)) {
    if (texts != nullptr) TraceMsg(true, ZONE_ERROR, texts->openError, keyPath);
    return kResultFail;
  }
  plat::UniqueHandle key(raw_key);
  // Room for a whole path and its terminator, whatever the value's type.
  wchar_t data[kPathChars];
  uint32_t type = plat::kRegNone;
  uint32_t size = sizeof(data);
  if (!plat::RegistryQueryValue(key.get(), valueName, &type, data, &size) || size == 0) {
    if (texts != nullptr) TraceMsg(true, ZONE_ERROR, texts->readError, keyPath, valueName != nullptr ? valueName : L"");
    return kResultFail;
  }
  // A value that is not a string (or a string stored without its
  // terminator) is ended after its last whole character.
  const size_t chars = size / sizeof(wchar_t);
  if (chars < kPathChars) data[chars] = L'\0';
  data[kPathChars - 1] = L'\0';
  CopyWideCut(out, out_chars < kPathChars ? out_chars : kPathChars, data);
  return kResultOk;
}

}  // namespace

UpgradeResult VerifyFile(const wchar_t* path) {
  if (path == nullptr) path = L"";
  TraceMsg(true, ZONE_INFO, "Verify existance of %ls\r\n", path);
  std::vector<plat::FindEntry> entries;
  bool found = false;
  if (*path != L'\0' && plat::FindFiles(path, &entries)) {
    for (const plat::FindEntry& entry : entries) {
      if (!entry.name.empty()) found = true;
    }
  }
  if (found) {
    TraceMsg(true, ZONE_INFO, "%ls found\r\n", path);
    return kResultOk;
  }
  // The path is at most a path's length; the text is cut, never overrun,
  // should a longer one come.
  wchar_t text[kPathChars + 16];
  CopyWideCut(text, path);
  AppendWideCut(text, sizeof(text) / sizeof(text[0]), L" not found");
  TraceMsg(true, ZONE_ERROR, "%ls\r\n", text);
  LogResult(false, RESULT_ERRSTR, ZONE_ERROR, "%ls", text);
  return kResultFail;
}

void EngineFilesKey(const wchar_t* engine, wchar_t (&keyPath)[kPathChars]) {
  CopyWideCut(keyPath, kNorlithKey);
  AppendWideCut(keyPath, kPathChars, L"\\");
  AppendWideCut(keyPath, kPathChars, kDevicesKey);
  AppendWideCut(keyPath, kPathChars, L"\\");
  AppendWideCut(keyPath, kPathChars, engine);
}

bool RegisteredFilePath(const wchar_t* engine, const wchar_t* valueName, wchar_t (&out)[kPathChars]) {
  wchar_t keyPath[kPathChars];
  EngineFilesKey(engine, keyPath);
  return ReadRegText(nullptr, keyPath, valueName, out, kPathChars) >= 0;
}

UpgradeResult LocateFileBasedOnScanType(const wchar_t* engine, const wchar_t* valueName,
                                        wchar_t (&out)[kPathChars]) {
  wchar_t keyPath[kPathChars];
  EngineFilesKey(engine, keyPath);
  wchar_t name[kValueNameChars];
  CopyWideCut(name, valueName);
  TraceMsg(true, ZONE_ERROR, "LocateFileBasedOnScanType - Locating %ls\\%ls\r\n", keyPath, name);

  wchar_t path[kPathChars] = {};
  UpgradeResult result = FileLocationFromReg(keyPath, name, path, kPathChars);
  if (result >= 0) result = VerifyFile(path);
  if (result >= 0) CopyWideCut(out, path);
  return result;
}

UpgradeResult VerifyExistance(const wchar_t* valueName, const wchar_t* engine, wchar_t (&out)[kPathChars]) {
  return LocateFileBasedOnScanType(engine, valueName, out);
}

UpgradeResult ReadStringFromReg(const wchar_t* keyPath, const wchar_t* valueName, wchar_t* out,
                                size_t out_chars) {
  return ReadRegText(&kReadStringTexts, keyPath, valueName, out, out_chars);
}

UpgradeResult FileLocationFromReg(const wchar_t* keyPath, const wchar_t* valueName, wchar_t* out,
                                  size_t out_chars) {
  return ReadRegText(&kFileLocationTexts, keyPath, valueName, out, out_chars);
}
