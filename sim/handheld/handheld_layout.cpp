// Lays out a device root for a terminal profile: the registry values a real
// installation leaves, sample co-processor files for an engine that has a
// co-processor, the connection object's registration, the profile's
// libraries in \Windows and a fresh shared state record.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <system_error>

#include "hardware_lines.h"
#include "sample_firmware.h"
#include "sim_handheld.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// "... in ROOT/registry.reg (reason)": where the registry is written, and
// why it could not be (code: the failed call's error, taken before any other
// call).
bool RegistryFail(std::string* error, plat::ErrorCode code, const std::string& what) {
  const std::string load = plat::RegistryLoadError();
  return Fail(error, what + " in " + plat::HostPath(L"\\registry.reg") + " (" + std::strerror(static_cast<int>(code)) +
                         ")" + (load.empty() ? "" : ": " + load));
}

// Writes a registry value of any type, creating its key.
bool SetValue(plat::RootKey root, const std::wstring& key, const wchar_t* name, uint32_t type, const void* data,
              uint32_t bytes, std::string* error) {
  plat::Handle handle = plat::kNoHandle;
  if (!plat::RegistryOpenKey(root, key.c_str(), true, &handle)) {
    const plat::ErrorCode code = plat::LastError();
    return RegistryFail(error, code, "cannot create registry key " + plat::Narrow(key));
  }
  plat::UniqueHandle owner(handle);
  if (!plat::RegistrySetValue(handle, name, type, data, bytes)) {
    const plat::ErrorCode code = plat::LastError();
    return RegistryFail(error, code, "cannot write registry value " + plat::Narrow(key) + "\\" + plat::Narrow(name));
  }
  return true;
}

bool SetString(plat::RootKey root, const std::wstring& key, const wchar_t* name, const std::wstring& value,
               std::string* error) {
  const uint32_t bytes = static_cast<uint32_t>((value.size() + 1) * sizeof(wchar_t));
  return SetValue(root, key, name, plat::kRegString, value.c_str(), bytes, error);
}

bool SetDword(plat::RootKey root, const std::wstring& key, const wchar_t* name, uint32_t value,
              std::string* error) {
  return SetValue(root, key, name, plat::kRegDword, &value, sizeof(value), error);
}

template <size_t N>
void CopyWide(wchar_t (&to)[N], const wchar_t* from) {
  std::wcsncpy(to, from != nullptr ? from : L"", N - 1);
  to[N - 1] = L'\0';
}

template <size_t N>
void CopyNarrow(char (&to)[N], const char* from) {
  std::strncpy(to, from != nullptr ? from : "", N - 1);
  to[N - 1] = '\0';
}

// Sizes of the sample co-processor files.
constexpr size_t kPsocDriverBytes = 1024;
constexpr size_t kPsocImageBytes = 1024;

// Whether the engine has a co-processor: every engine but QE86 and QF27
// (the upgrade program checks the others for its files).
bool HasCoProcessor(const std::wstring& engine) {
  return engine.compare(0, 4, L"QF27") != 0 && engine.compare(0, 4, L"QE86") != 0;
}

// The service's version reply: a four-byte header, then the version text.
void FillVersionReply(ServiceRecord& service, const char* version) {
  const uint8_t header[4] = {0x30, 0xC0, 0x00, 0x00};
  size_t n = std::strlen(version);
  if (n > sizeof(service.version_reply) - 4) n = sizeof(service.version_reply) - 4;
  std::memcpy(service.version_reply, header, 4);
  std::memcpy(service.version_reply + 4, version, n);
  service.version_reply_length.store(static_cast<uint32_t>(4 + n));
}

// The profile's libraries must all be there before anything is laid out.
bool CheckLibrariesBuilt(const fs::path& terminal_libraries, const TerminalProfile& profile, std::string* error) {
  std::error_code ec;
  for (const SimLibrary* library = profile.libraries; library->installed_name != nullptr; ++library) {
    if (!fs::is_regular_file(terminal_libraries / library->built_name, ec)) {
      return Fail(error, "no simulated library " + (terminal_libraries / library->built_name).string() +
                             " (build the sim_libraries target)");
    }
  }
  const bool adc_built = fs::is_regular_file(terminal_libraries / kAdcLibraryName, ec);
  if (profile.service_installed && !adc_built) {
    return Fail(error, "no simulated library " + (terminal_libraries / kAdcLibraryName).string());
  }
  return true;
}

// The registry and the libraries are reached through the platform layer,
// which finds the device root in the environment: FLASHWRIGHT_ROOT names
// the root being laid out while this lives, and is put back as it was after.
class RootInEnvironment {
 public:
  explicit RootInEnvironment(const std::string& root)
      : previous_(getenv("FLASHWRIGHT_ROOT") != nullptr ? getenv("FLASHWRIGHT_ROOT") : ""),
        had_previous_(getenv("FLASHWRIGHT_ROOT") != nullptr) {
    setenv("FLASHWRIGHT_ROOT", root.c_str(), 1);
  }
  RootInEnvironment(const RootInEnvironment&) = delete;
  RootInEnvironment& operator=(const RootInEnvironment&) = delete;
  ~RootInEnvironment() {
    if (had_previous_) {
      setenv("FLASHWRIGHT_ROOT", previous_.c_str(), 1);
    } else {
      unsetenv("FLASHWRIGHT_ROOT");
    }
  }

 private:
  const std::string previous_;
  const bool had_previous_;
};

// Puts a built library into the root's \Windows under its installed name,
// never half copied.
bool InstallLibrary(const fs::path& terminal_libraries, const char* built, const char* installed,
                    std::string* error) {
  const fs::path windows = fs::path(plat::HostPath(L"\\Windows"));
  const fs::path temporary = windows / (std::string(installed) + ".new");
  std::error_code ec;
  fs::copy_file(terminal_libraries / built, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temporary, windows / installed, ec);
  if (ec) return Fail(error, std::string("cannot install ") + installed + ": " + ec.message());
  return true;
}

std::wstring DevicesKey(const std::wstring& engine) { return L"Software\\Norlith\\ADCDevices\\" + engine; }

// Where the engine's files are, by the engine's name in My Documents.
std::wstring EngineFile(const std::wstring& engine, const wchar_t* suffix) {
  return L"\\My Documents\\" + engine + suffix;
}

constexpr const wchar_t kPsocImageSuffix[] = L"psoc.bin";
constexpr const wchar_t kPsocDriverSuffix[] = L"psocdrv.bin";

// The registry values that name the engine's files; the co-processor's stay
// empty for an engine without one.
struct EngineFileValue {
  const wchar_t* name;
  const wchar_t* suffix;
  bool co_processor;
};

constexpr EngineFileValue kEngineFileValues[] = {
    {L"FirmwareImage", L".bin", false},
    {L"FlashDriver", L"drv.bin", false},
    {L"PsocImage", kPsocImageSuffix, true},
    {L"PsocDriver", kPsocDriverSuffix, true},
};

// The power timeouts the registry holds, in seconds.
struct TimeoutValue {
  const wchar_t* name;
  uint32_t TerminalProfile::*seconds;
};

constexpr TimeoutValue kTimeoutValues[] = {
    {L"ACSuspendTimeout", &TerminalProfile::ac_suspend_s},
    {L"BattSuspendTimeout", &TerminalProfile::batt_suspend_s},
};

// An engine with a co-processor gets sample co-processor files for the
// simulated engine, so that the program finds every file the registry
// names; the scanner's own files are the user's (fwsample writes them).
bool WriteCoProcessorFiles(const std::wstring& engine, std::string* error) {
  const std::wstring psoc_image = EngineFile(engine, kPsocImageSuffix);
  const std::wstring psoc_driver = EngineFile(engine, kPsocDriverSuffix);
  const std::vector<uint8_t> image =
      sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}}, sample::ImageBytes(kPsocImageBytes));
  if (!sample::WriteBytes(plat::HostPath(psoc_image.c_str()), image) ||
      !sample::WriteBytes(plat::HostPath(psoc_driver.c_str()), sample::DriverBytes(kPsocDriverBytes))) {
    return Fail(error, "cannot write the sample co-processor files into " + plat::HostPath(L"\\My Documents"));
  }
  return true;
}

// The engine's port, its files (and the co-processor's sample files) and the
// power timeouts.
bool WriteEngineRegistry(const TerminalProfile& profile, std::string* error) {
  const plat::RootKey hklm = plat::RootKey::kLocalMachine;
  const std::wstring engine = profile.engine;
  if (!SetString(hklm, L"Software\\Norlith\\ADCPorts\\1\\Devices", engine.c_str(), profile.port, error)) return false;
  const bool co_processor = HasCoProcessor(engine);
  if (co_processor && !WriteCoProcessorFiles(engine, error)) return false;
  for (const EngineFileValue& file : kEngineFileValues) {
    const std::wstring path = (!file.co_processor || co_processor) ? EngineFile(engine, file.suffix) : L"";
    if (!SetString(hklm, DevicesKey(engine), file.name, path, error)) return false;
  }
  const std::wstring timeouts = L"System\\CurrentControlSet\\Control\\Power\\Timeouts";
  for (const TimeoutValue& timeout : kTimeoutValues) {
    if (!SetDword(hklm, timeouts, timeout.name, profile.*timeout.seconds, error)) return false;
  }
  return true;
}

// The bootloader file of an engine the OEM driver switches, and the
// registry value that names it.
bool WriteTm9seBootloader(const std::wstring& engine, std::string* error) {
  const std::vector<uint8_t> bootloader = Tm9seSampleBootloader(kTm9seBootloaderSize);
  const fs::path file = plat::HostPath(kTm9seBootloaderPath);
  FILE* out = std::fopen(file.c_str(), "wb");
  const bool written = out != nullptr && std::fwrite(bootloader.data(), 1, bootloader.size(), out) == bootloader.size();
  if (out != nullptr && std::fclose(out) != 0) return Fail(error, "cannot write " + file.string());
  if (!written) return Fail(error, "cannot write " + file.string());
  return SetString(plat::RootKey::kLocalMachine, L"\\" + DevicesKey(engine), L"Bootloader", kTm9seBootloaderPath,
                   error);
}

// The engine's service library and its class registration.
bool InstallService(const fs::path& terminal_libraries, std::string* error) {
  if (!InstallLibrary(terminal_libraries, kAdcLibraryName, kAdcLibraryName, error)) return false;
  const plat::RootKey classes = plat::RootKey::kClassesRoot;
  return SetString(classes, std::wstring(kAdcProgId) + L"\\CLSID", L"", kAdcClassIdText, error) &&
         SetString(classes, std::wstring(L"CLSID\\") + kAdcClassIdText + L"\\InprocServer32", L"",
                   plat::Widen(kAdcLibraryName), error);
}

void FillIdentity(IdentityRecord& id, const TerminalProfile& profile) {
  std::mbstowcs(id.profile, profile.id, 31);
  CopyWide(id.model, profile.model);
  CopyWide(id.os_name, profile.os_name);
  id.os_major = profile.os_major;
  id.os_minor = profile.os_minor;
  id.platform_id = profile.platform_id;
  CopyWide(id.platform_type, profile.platform_type);
  id.hal_device_code = profile.hal_device_code;
  CopyNarrow(id.hw_config, profile.hw_config);
  CopyWide(id.serial_number, profile.serial_number);
  id.device_type = profile.device_type;
  CopyWide(id.engine_model, profile.engine);
  CopyWide(id.engine_port, profile.port);
}

// A fresh shared state record: the terminal's identity, and its engine,
// lines and service as a powered-up terminal has them.
bool CreateState(const std::string& root, const TerminalProfile& profile, std::string* error) {
  HandheldState* state = CreateHandheldState(root.c_str());
  if (state == nullptr) return Fail(error, "cannot create " + root + "/" + kHandheldStateFile);
  FillIdentity(state->identity, profile);
  state->engine.boot_ms.store(profile.boot_ms);
  // Where the engine's supply and straps are, and the lines as a powered-up
  // terminal has them.
  state->gpio.engine_on_lines.store(profile.mode_switch == ModeSwitch::kGpio ? 1 : 0);
  state->expander.engine_on_expander.store(profile.mode_switch == ModeSwitch::kExpander ? 1 : 0);
  state->oem.engine_on_driver.store(profile.mode_switch == ModeSwitch::kOemDriver ? 1 : 0);
  PowerOnEngineLines(state);
  state->gpio.event_count.store(0);
  state->expander.event_count.store(0);
  state->service.installed.store(profile.service_installed ? 1 : 0);
  state->service.port_state.store(2);
  FillVersionReply(state->service, profile.engine_version);
  SetTerminalPower(state, {});
  NoteChange(state);
  return true;
}

}  // namespace

bool LayOutHandheld(const std::string& root, const std::string& library_dir, const TerminalProfile& profile,
                    std::string* error) {
  const fs::path terminal_libraries = fs::path(library_dir) / "terminal";
  if (!CheckLibrariesBuilt(terminal_libraries, profile, error)) return false;
  if (!CreateDeviceRoot(root, library_dir, error)) return false;
  const RootInEnvironment in_root(root);
  for (const SimLibrary* library = profile.libraries; library->installed_name != nullptr; ++library) {
    if (!InstallLibrary(terminal_libraries, library->built_name, library->installed_name, error)) return false;
  }
  if (!WriteEngineRegistry(profile, error)) return false;
  if (profile.mode_switch == ModeSwitch::kOemDriver && !WriteTm9seBootloader(profile.engine, error)) return false;
  if (profile.service_installed && !InstallService(terminal_libraries, error)) return false;
  return CreateState(root, profile, error);
}

}  // namespace sim
