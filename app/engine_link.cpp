// The rate and port of the engine's serial link: the command line first,
// then the registry's port value, then the engine catalogue.
#include "engine_protocol.h"
#include "run_options.h"

namespace {

// "Software\\Norlith", "ADCPorts", "1" and "Devices", joined by backslashes.
constexpr const wchar_t* kPortsKey = L"Software\\Norlith\\ADCPorts\\1\\Devices";

}  // namespace

UpgradeResult SettleEngineLink(CRunOptions& options, const wchar_t* engine, UpgradeResult running) {
  if (engine == nullptr) engine = L"";
  uint32_t baud = 0;
  const wchar_t* port = nullptr;
  if (options.baud == 0) {
    running = kResultFail;
    if (FindEngineLink(engine, &baud, &port)) {
      options.baud = baud;
      running = kResultOk;
    }
  }
  if (options.port[0] == L'\0') {
    running = kResultFail;
    if (ReadStringFromReg(kPortsKey, engine, options.port, kPortChars) >= 0) {
      running = kResultOk;
    } else if (FindEngineLink(engine, &baud, &port)) {
      CopyWideCut(options.port, port);
      running = kResultOk;
    }
  }
  return running;
}
