// The simulated terminals: one profile per terminal family and engine, and
// the connection object's registration.
#include <strings.h>

#include "sim_handheld.h"

namespace sim {

const uint32_t kEngineRates[] = {38400, 57600, 115200, 230400, 256000, 260400, 460800, 0};

const wchar_t kAdcProgId[] = L"Norlith.ADCConnection";
const wchar_t kAdcClassIdText[] = L"{6E6F726C-6164-4300-8000-0000000000C0}";
const char kAdcLibraryName[] = "ADCConnection.dll";

namespace {

// Libraries in \Windows beyond those every handheld has (the event log).
const SimLibrary kPalOnly[] = {
    {"QZTOXAPAL.dll", "QZTOXAPAL.dll"},
    {nullptr, nullptr},
};
// Tavo family: the platform library and the device-driver kit join here.
const SimLibrary kTavoLibraries[] = {
    {"QZTOXAPAL.dll", "QZTOXAPAL.dll"},
    {"tessaro.dll", "tessaro.dll"},
    {"ceddk.dll", "ceddk.dll"},
    {nullptr, nullptr},
};
// Tolvane: the OEM scanner driver joins here.
const SimLibrary kTolvaneLibraries[] = {
    {"Quillon.dll", "Quillon.dll"},
    {nullptr, nullptr},
};

constexpr uint32_t kWinCe = 3;      // OS version record platform id of the handheld OS
// How long each engine's boot code needs after it started, within the waits
// its terminal's mode switch makes (TM7 QA71: 800 + 250 ms after the supply
// rose; QE86: 1000 ms; TM40: 200 ms after the straps). The platform-abstraction
// library waits the boot time itself.
constexpr uint32_t kBootMs = 400;
constexpr uint32_t kTm7Qa71BootMs = 800;
constexpr uint32_t kTm7Qe86BootMs = 900;
constexpr uint32_t kTm40BootMs = 150;
// The TM9SE ROM listens before the loader's 300 ms settle time is over.
constexpr uint32_t kTm9seBootMs = 150;
constexpr uint32_t kAcSuspendS = 300;
constexpr uint32_t kBattSuspendS = 180;

}  // namespace

const TerminalProfile kTerminalProfiles[] = {
    // The terminal nobody recognises: everything through the platform-abstraction library.
    {"fallback", L"NT4100", L"WINCE", 5, 0, kWinCe, L"", 16, "NT4100-WM-B2", L"F4100-000123", 37,
     L"QA71", L"COM2:", 0x72, 115200, kAcSuspendS, kBattSuspendS, kBootMs, ModeSwitch::kPal, true,
     kPalOnly, "QA71 FW 2.10", kEngineRates, KeepAwake::kPalKeepAlive},
    {"tavo", L"Tavo 2", L"PocketPC", 5, 1, kWinCe, L"PocketPC", 16, "TAVO2-QA71", L"TV2-004711", 37,
     L"QA71", L"COM2:", 0x72, 115200, kAcSuspendS, kBattSuspendS, kBootMs, ModeSwitch::kPal, true,
     kTavoLibraries, "QA71 FW 2.10", kEngineRates, KeepAwake::kSuspendTimeouts},
    {"tm7-qa71", L"TM7 Rugged", L"PocketPC", 5, 1, kWinCe, L"PocketPC", 16, "TM7-QA71", L"TM7-100001", 37,
     L"QA71", L"COM2:", 0x72, 115200, kAcSuspendS, kBattSuspendS, kTm7Qa71BootMs, ModeSwitch::kGpio, true,
     kTavoLibraries, "QA71 FW 2.10", kEngineRates, KeepAwake::kSuspendTimeouts},
    {"tm7-qe86", L"TM7 Rugged", L"PocketPC", 5, 1, kWinCe, L"PocketPC", 12, "TM7-QE86", L"TM7-100002", 34,
     L"QE86", L"COM2:", 0x70, 115200, kAcSuspendS, kBattSuspendS, kTm7Qe86BootMs, ModeSwitch::kGpio, true,
     kTavoLibraries, "QE86 FW 1.04", kEngineRates, KeepAwake::kSuspendTimeouts},
    {"tm40-ppc", L"TM40", L"PocketPC", 5, 1, kWinCe, L"PocketPC", 16, "TM40-QA71-PPC", L"TM40-200001", 37,
     L"QA71", L"COM2:", 0x72, 115200, kAcSuspendS, kBattSuspendS, kTm40BootMs, ModeSwitch::kExpander, true,
     kTavoLibraries, "QA71 FW 2.10", kEngineRates, KeepAwake::kSuspendTimeouts},
    // Its HAL reports the device code with bit 7 set; the low 7 bits count.
    {"tm40-ce", L"TM40", L"WINCE", 5, 0, kWinCe, L"", 0x90, "TM40-QA71-CE", L"TM40-200002", 37,
     L"QA71", L"COM2:", 0x72, 115200, kAcSuspendS, kBattSuspendS, kTm40BootMs, ModeSwitch::kExpander, true,
     kTavoLibraries, "QA71 FW 2.10", kEngineRates, KeepAwake::kSuspendTimeouts},
    {"tolvane", L"Tolvane", L"WINCE", 5, 0, kWinCe, L"", 0, "Tolvane_HwCfg", L"Tolvane_SerialNum", 48,
     L"QF27", L"COM7:", 0x72, 460800, kAcSuspendS, kBattSuspendS, kTm9seBootMs, ModeSwitch::kOemDriver, true,
     kTolvaneLibraries, "QF27 FW 3.00", kEngineRates, KeepAwake::kSuspendTimeouts},
};
const int kTerminalProfileCount = static_cast<int>(sizeof(kTerminalProfiles) / sizeof(kTerminalProfiles[0]));

std::vector<uint32_t> EngineRates(const TerminalProfile& profile) {
  std::vector<uint32_t> rates;
  for (const uint32_t* rate = profile.engine_rates; rate != nullptr && *rate != 0; ++rate) rates.push_back(*rate);
  return rates;
}

bool IsSerialNumberText(const std::string& text) {
  if (text.empty() || text.size() > kSerialNumberMax) return false;
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

const TerminalProfile* FindTerminalProfile(const char* id) {
  if (id == nullptr) return nullptr;
  for (const TerminalProfile& profile : kTerminalProfiles) {
    if (strcasecmp(profile.id, id) == 0) return &profile;
  }
  return nullptr;
}

}  // namespace sim
