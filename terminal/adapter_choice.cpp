// The choice of adapter for the terminal the program runs on: a Tolvane
// probe first, then the model, OS and version a Tavo probe reads, matched
// against the rule table. It stands above the adapters; the front calls it
// through SetupTerminalInterface.
#include <cstddef>
#include <cwchar>

#include "ferrix.h"
#include "tavo.h"
#include "terminal_interface.h"
#include "terminal_internal.h"
#include "tm40.h"
#include "tm7.h"
#include "tolvane.h"
#include "trace_log.h"

namespace {

// The Tolvane probe: made by SetupTerminalInterface, then either promoted to
// the current adapter or destroyed within the same call.
CTolvaneInterface* g_pTolvaneProbe = nullptr;

constexpr size_t kModelChars = 64;
constexpr size_t kOsChars = 128;

// Case-blind: does `text` begin with `prefix`?
bool BeginsWith(const wchar_t* text, const wchar_t* prefix) {
  return plat::EqualsIgnoringCase(text, prefix, std::wcslen(prefix));
}

// One row of the adapter choice; a null text matches anything.
struct AdapterRule {
  const wchar_t* model;
  const wchar_t* os;
  const wchar_t* version;
  const char* trace;
  CTerminalInterface* (*make)();
};

CTerminalInterface* MakeTM40() { return new CTM40WMInterface(); }
CTerminalInterface* MakeTM7() { return new CTM7Interface(); }
CTerminalInterface* MakeFerrix() { return new CFerrixInterface(); }

const AdapterRule kAdapterRules[] = {
    {L"TM40", L"PocketPC", L"5.01", "SetupTerminalInterface - Instantiating CTM40WMInterface\r\n", MakeTM40},
    {L"TM40", L"WINCE", L"5.00", "SetupTerminalInterface - Instantiating CTM40WMInterface\r\n", MakeTM40},
    {L"TM7", nullptr, nullptr, "SetupTerminalInterface - Instantiating CTM7Interface\r\n", MakeTM7},
    {nullptr, nullptr, nullptr, "SetupTerminalInterface - Instantiating CFerrixInterface\r\n", MakeFerrix},
};

bool RuleHolds(const AdapterRule& rule, const wchar_t* model, const wchar_t* os, const wchar_t* version) {
  return (rule.model == nullptr || BeginsWith(model, rule.model)) && (rule.os == nullptr || BeginsWith(os, rule.os)) &&
         (rule.version == nullptr || BeginsWith(version, rule.version));
}

}  // namespace

HRESULT SetupTerminalInterface() {
  HRESULT status = S_OK;
  wchar_t model[kModelChars] = {};

  // A Tolvane terminal answers its own model through the OEM scanner driver.
  if (g_pTolvaneProbe == nullptr) g_pTolvaneProbe = new CTolvaneInterface();
  status = g_pTolvaneProbe->GetModel(model);
  if (status >= 0 && BeginsWith(model, L"Tolvane")) {
    TraceMsg(true, ZONE_INFO, "SetupTerminalInterface - Config: %ls\r\n", model);
    if (CurrentTerminalInterface() == nullptr) {
      InstallTerminalInterface(g_pTolvaneProbe);
    } else {
      delete g_pTolvaneProbe;  // the current adapter stays
    }
    g_pTolvaneProbe = nullptr;
    return status;
  }
  delete g_pTolvaneProbe;
  g_pTolvaneProbe = nullptr;

  // Every other family: model, OS and version through the Tavo platform.
  std::wmemset(model, L'\0', kModelChars);
  CTavoInterface* probe = new CTavoInterface();
  status = probe->GetModel(model);
  if (status < 0) {
    TraceMsg(true, ZONE_ERROR, "SetupTerminalInterface - Model query failed.  hr: 0x%x", static_cast<unsigned>(status));
    delete probe;
    return status;
  }
  TraceMsg(true, ZONE_INFO, "SetupTerminalInterface - Model: %ls\r\n", model);
  wchar_t os[kOsChars] = {};
  wchar_t version[kOsChars] = {};
  status = probe->GetOSInfo(os, version);  // on failure both texts stay empty
  delete probe;
  TraceMsg(true, ZONE_INFO, "SetupTerminalInterface - OS: %ls, Ver: %ls\r\n", os, version);

  for (const AdapterRule& rule : kAdapterRules) {
    if (!RuleHolds(rule, model, os, version)) continue;
    if (CurrentTerminalInterface() == nullptr) {
      TraceMsg(true, ZONE_INFO, "%s", rule.trace);
      InstallTerminalInterface(rule.make());
    }
    break;
  }
  return status;
}

