// CTM9SE: the OEM scanner driver's wrappers, the CTS monitor thread, the
// TM9SE engine's upgrade-mode sequence and handshake, and the bootloader
// transfer.
#include "tm9se.h"

#include <cstdarg>
#include <cwchar>

namespace {

constexpr wchar_t kQuillonLibrary[] = L"Quillon.dll";
constexpr size_t kReportChars = 256;

}  // namespace

int CTM9SE::s_instances = 0;
plat::ModuleHandle CTM9SE::s_hQuillon = nullptr;
bool CTM9SE::s_opened = false;
CTM9SE::ScanCall CTM9SE::m_pfnSCANOpen = nullptr;
CTM9SE::ScanCall CTM9SE::m_pfnSCANClose = nullptr;
CTM9SE::ScanCallWithValue CTM9SE::m_pfnSCANGetMode = nullptr;
CTM9SE::ScanCallWithValue CTM9SE::m_pfnSCANGetTrigger = nullptr;
CTM9SE::ScanCallWithValue CTM9SE::m_pfnSCANGetPower = nullptr;
CTM9SE::ScanCallWithValue CTM9SE::m_pfnSCANGetPowerEnable = nullptr;
CTM9SE::ScanCallWithValue CTM9SE::m_pfnSCANSetMode = nullptr;
CTM9SE::ScanCallWithValue CTM9SE::m_pfnSCANSetPower = nullptr;
CTM9SE::ScanCallWithValue CTM9SE::m_pfnSCANSetPowerEnable = nullptr;
CTM9SE::ScanCallWithValue CTM9SE::m_pfnSCANSetTrigger = nullptr;

// The OEM scanner driver's entry points, all in Quillon.dll (library 0).
const term::ExportEntry CTM9SE::kScanEntryPoints[kScanEntryPointCount] = {
    {"SCANOpen", 0, term::EntrySlot(&CTM9SE::m_pfnSCANOpen)},
    {"SCANClose", 0, term::EntrySlot(&CTM9SE::m_pfnSCANClose)},
    {"SCANGetMode", 0, term::EntrySlot(&CTM9SE::m_pfnSCANGetMode)},
    {"SCANGetTrigger", 0, term::EntrySlot(&CTM9SE::m_pfnSCANGetTrigger)},
    {"SCANGetPower", 0, term::EntrySlot(&CTM9SE::m_pfnSCANGetPower)},
    {"SCANGetPowerEnable", 0, term::EntrySlot(&CTM9SE::m_pfnSCANGetPowerEnable)},
    {"SCANSetMode", 0, term::EntrySlot(&CTM9SE::m_pfnSCANSetMode)},
    {"SCANSetPower", 0, term::EntrySlot(&CTM9SE::m_pfnSCANSetPower)},
    {"SCANSetPowerEnable", 0, term::EntrySlot(&CTM9SE::m_pfnSCANSetPowerEnable)},
    {"SCANSetTrigger", 0, term::EntrySlot(&CTM9SE::m_pfnSCANSetTrigger)},
};

CTM9SE::CTM9SE() {
  m_hCtsEvent = plat::CreateManualEvent(false);
  ++s_instances;
}

CTM9SE::~CTM9SE() {
  --s_instances;
  m_observer = nullptr;
  if (s_instances == 0 && s_hQuillon != nullptr) {
    plat::ReleaseModule(s_hQuillon);
    s_hQuillon = nullptr;
    term::UnbindExports(kScanEntryPoints);
  }
  if (m_hMonitor != plat::kNoHandle) {
    // Closing the port ends the monitor's wait. A port handed back is closed
    // by its opener, which has ended the monitor the same way.
    if (m_hPort != plat::kInvalidHandle) plat::CloseHandle(m_hPort);
    m_hPort = plat::kInvalidHandle;
    EndMonitor(TM9SE_DESTROY_WAIT_MS);
  }
  if (m_hCtsEvent != plat::kNoHandle && m_hCtsEvent != plat::kInvalidHandle) plat::CloseHandle(m_hCtsEvent);
}

int CTM9SE::InstanceCount() { return s_instances; }
bool CTM9SE::OpenedFlag() { return s_opened; }
void CTM9SE::ResetOpenedFlagForTesting() { s_opened = false; }

void CTM9SE::Notify(uint32_t kind, uintptr_t value) {
  if (m_observer != nullptr) m_observer->OnLoaderEvent(kind, value);
}

void CTM9SE::Report(const wchar_t* format, ...) {
  if (m_observer == nullptr) return;
  wchar_t text[kReportChars] = {};
  va_list args;
  va_start(args, format);
  // A text that does not fit is cut at the buffer's end.
  if (std::vswprintf(text, kReportChars, format, args) < 0) text[kReportChars - 1] = L'\0';
  va_end(args);
  Notify(LOADER_EVENT_TEXT, reinterpret_cast<uintptr_t>(text));
}

void CTM9SE::EndMonitor(uint32_t wait_ms) {
  (void)plat::WaitForObject(m_hMonitor, wait_ms);
  plat::CloseHandle(m_hMonitor);
  m_hMonitor = plat::kNoHandle;
}

int CTM9SE::Attach(ILoaderObserver* observer, plat::Handle port) {
  int result = 1;
  m_observer = observer;
  if (s_hQuillon == nullptr) {
    s_hQuillon = plat::LoadModule(kQuillonLibrary);
    if (s_hQuillon == nullptr) {
      result = 0;
      Report(L"LoadLibrary Quillon.dll err: 0x%x", plat::LastError());
    } else {
      // Looked up in this order; a missing one leaves its reference empty.
      (void)term::BindExports(&s_hQuillon, kScanEntryPoints, [this](const term::ExportEntry& entry,
                                                                    plat::ErrorCode error) {
        Report(L"GetProcessAddress( %s ) error: 0x%x", entry.name, error);
        return true;
      });
    }
  }
  if (m_hPort != plat::kInvalidHandle) {
    plat::CloseHandle(m_hPort);
    m_hPort = plat::kInvalidHandle;
  }
  // The monitor of an earlier port ends with that port's close.
  if (m_hMonitor != plat::kNoHandle) EndMonitor(TM9SE_REATTACH_WAIT_MS);
  m_hPort = port;
  m_hMonitoredPort = port;
  m_hMonitor = plat::StartThread(&CTM9SE::CtsMonitor, this);
  if (m_hMonitor == plat::kInvalidHandle) {
    m_hMonitor = plat::kNoHandle;
    result = 0;
    Report(L"CreateThread error: 0x%x", plat::LastError());
  }
  return result;
}

plat::Handle CTM9SE::ReleasePort() {
  const plat::Handle port = m_hPort;
  m_hPort = plat::kInvalidHandle;
  return port;
}

uint32_t CTM9SE::CtsMonitor(void* self) {
  // Virtual time waits for this thread while it works (tests).
  plat::ClockParticipant participant;
  auto* loader = static_cast<CTM9SE*>(self);
  const plat::Handle port = loader->m_hMonitoredPort;
  const plat::Handle cts_event = loader->m_hCtsEvent;
  (void)plat::SetModemEventMask(port, plat::kModemCts);
  uint32_t events = plat::kModemCts;
  for (;;) {
    if (events & plat::kModemCts) {
      uint32_t status = 0;
      if (plat::GetModemStatus(port, &status) && (status & plat::kModemCts)) {
        plat::SignalEvent(cts_event);
      } else {
        plat::ClearEvent(cts_event);
      }
    }
    // Fails once the port is closed: the thread ends there.
    events = 0;
    if (!plat::WaitModemEvent(port, &events)) return 0;
  }
}

int32_t CTM9SE::CallEntry(ScanCall entry, const char* name, const wchar_t* failure_format) {
  if (entry == nullptr) {
    Report(L"SCANOpen error: m_pfn%s NULL", name);
    return -1;
  }
  const int32_t status = entry();
  if (status != 0) Report(failure_format, status);
  return status;
}

int32_t CTM9SE::CallEntry(ScanCallWithValue entry, const char* name, const wchar_t* failure_format,
                          uint32_t value) {
  if (entry == nullptr) {
    Report(L"SCANOpen error: m_pfn%s NULL", name);
    return -1;
  }
  const int32_t status = entry(value);
  if (status != 0) Report(failure_format, status);
  return status;
}

int32_t CTM9SE::SCANOpen() {
  if (m_pfnSCANOpen == nullptr) return CallEntry(m_pfnSCANOpen, "SCANOpen", L"");
  if (s_opened) {
    Report(L"SCANOpen - already opened");
    return 0;
  }
  const int32_t status = CallEntry(m_pfnSCANOpen, "SCANOpen", L"SCANOpen Error: %d");
  if (status == 0) s_opened = true;
  return status;
}

int32_t CTM9SE::SCANClose() {
  if (m_pfnSCANClose == nullptr) return CallEntry(m_pfnSCANClose, "SCANClose", L"");
  if (!s_opened) {
    Report(L"SCANClose - already closed");
    return 0;
  }
  const int32_t status = CallEntry(m_pfnSCANClose, "SCANClose", L"SCANClose Error: %d");
  if (status == 0) s_opened = false;
  return status;
}

int32_t CTM9SE::SCANGetMode(uint32_t value) {
  return CallEntry(m_pfnSCANGetMode, "SCANGetMode", L"SCANGetMode Error: %d", value);
}
int32_t CTM9SE::SCANGetTrigger(uint32_t value) {
  return CallEntry(m_pfnSCANGetTrigger, "SCANGetTrigger", L"SCANGetTrigger Error: %d", value);
}
int32_t CTM9SE::SCANGetPower(uint32_t value) {
  return CallEntry(m_pfnSCANGetPower, "SCANGetPower", L"SCANGetPower Error: %d", value);
}
int32_t CTM9SE::SCANGetPowerEnable(uint32_t value) {
  return CallEntry(m_pfnSCANGetPowerEnable, "SCANGetPowerEnable", L"SCANGetPowerEnable Error: %d", value);
}
int32_t CTM9SE::SCANSetMode(uint32_t mode) {
  return CallEntry(m_pfnSCANSetMode, "SCANSetMode", L"SCANSetMode Error: %d", mode);
}
int32_t CTM9SE::SCANSetPower(uint32_t on) {
  return CallEntry(m_pfnSCANSetPower, "SCANSetPower", L"SCANSetPower Error: %d", on);
}
int32_t CTM9SE::SCANSetPowerEnable(uint32_t on) {
  return CallEntry(m_pfnSCANSetPowerEnable, "SCANSetPowerEnable", L"SCANSetPowerEnable Error: %d", on);
}
int32_t CTM9SE::SCANSetTrigger(uint32_t value) {
  return CallEntry(m_pfnSCANSetTrigger, "SCANSetTrigger", L"SCANSetTrigger Error: %d", value);
}

int CTM9SE::EnterUpgradeMode() {
  int tries = TM9SE_HANDSHAKE_TRIES;
  int ok = 0;
  if (!s_opened && SCANOpen() != 0) return 0;
  if (SCANSetPower(0) != 0) return 0;
  Report(L"SCANSetPower(FALSE) succeeded");
  if (SCANSetMode(TM9SE_UPGRADE_MODE) != 0) return 0;
  Report(L"SCANSetMode(TRUE) succeeded");
  if (SCANSetPowerEnable(0) != 0) return 0;
  Report(L"SCANSetPowerEnable(FALSE) succeeded");
  plat::SleepMs(TM9SE_POWER_SETTLE_MS);
  if (SCANSetPower(1) != 0) return 0;
  Report(L"SCANSetPower(TRUE) succeeded");
  if (SCANSetPowerEnable(1) != 0) return 0;
  Report(L"SCANSetPowerEnable(TRUE) succeeded");
  plat::SleepMs(TM9SE_POWER_SETTLE_MS);

  (void)plat::ClearBreak(m_hPort);
  (void)plat::PurgeSerial(m_hPort, plat::kPurgeRxClear | plat::kPurgeTxClear);

  while (tries > 0 && ok == 0) {
    const uint8_t detect = BAUD_DETECT;
    uint32_t written = 0;
    if (plat::Write(m_hPort, &detect, 1, &written) && written == 1) {
      Report(L"WriteFile( buff:0x%02x ) succeeded", detect);
      uint8_t answer[BAUD_RATE_DETECTED_LEN] = {};
      uint32_t got = 0;
      if (!plat::Read(m_hPort, answer, BAUD_RATE_DETECTED_LEN, &got)) {
        Report(L"ReadFile err: 0x%x", plat::LastError());
      } else if (got == BAUD_RATE_DETECTED_LEN && answer[0] == BAUD_RATE_DETECTED_FIRST &&
                 answer[3] == BAUD_RATE_DETECTED_LAST) {
        ok = 1;
        Report(L"Succeeded reading BAUD_RATE_DETECTED");
      } else if (got == 0) {
        Report(L"Timed out waiting %d ms waiting for SE response", TM9SE_TIMEOUT_CONSTANT_MS);
      } else if (got != BAUD_RATE_DETECTED_LEN) {
        Report(L"Received wrong number of bytes: %d", got);
      } else {
        Report(L"Wrong data. buff[0]: %02x; buff[3]: %02x", answer[0], answer[3]);
      }
    }
    --tries;
  }
  return ok;
}

int CTM9SE::SendBootLoader(const uint8_t* image, uint32_t length) {
  int ok = 1;
  uint32_t waits = 0;
  Notify(LOADER_EVENT_CTS_WAITS, 0);

  plat::SerialTimeouts saved_timeouts;
  const bool timeouts_saved = plat::GetSerialTimeouts(m_hPort, &saved_timeouts);
  if (!timeouts_saved) Report(L"GetCommTimeouts err: 0x%x", plat::LastError());
  plat::SerialTimeouts timeouts;
  timeouts.read_interval = 0;
  timeouts.read_multiplier = TM9SE_MS_PER_BYTE;
  timeouts.read_constant = TM9SE_TIMEOUT_CONSTANT_MS;
  timeouts.write_multiplier = TM9SE_MS_PER_BYTE;
  timeouts.write_constant = TM9SE_TIMEOUT_CONSTANT_MS;
  if (!plat::SetSerialTimeouts(m_hPort, timeouts)) Report(L"SetCommTimeouts err: 0x%x", plat::LastError());

  plat::SerialSettings saved_settings;
  const bool settings_read = plat::GetSerialSettings(m_hPort, &saved_settings);
  if (!settings_read) {
    Report(L"GetCommState err: 0x%x", plat::LastError());
  } else {
    plat::SerialSettings settings = saved_settings;
    settings.cts_output_flow = false;
    if (!plat::SetSerialSettings(m_hPort, settings)) Report(L"SetCommState err: 0x%x", plat::LastError());
  }

  ok = EnterUpgradeMode();
  if (ok == 0) Report(L"Failed putting Scan engine in upgrade mode");

  // CTS never holds a byte back; it only produces reports.
  bool cts_missed = false;
  bool timeout_reported = false;
  bool asserted_reported = false;
  for (uint32_t i = 0; ok == 1 && i < length; ++i) {
    if (plat::WaitForObject(m_hCtsEvent, 0) != plat::WaitResult::kSignalled) {
      cts_missed = true;
      ++waits;
      Notify(LOADER_EVENT_CTS_WAITS, waits);
      if (!timeout_reported) {
        Report(L"Timeout %d ms waiting for CTS", 0);
        timeout_reported = true;
        asserted_reported = false;
      }
    } else if (cts_missed && !asserted_reported) {
      Report(L"CTS asserted after CTS timeout");
      asserted_reported = true;
      timeout_reported = false;
    }
    uint32_t written = 0;
    if (plat::Write(m_hPort, &image[i], 1, &written)) {
      Notify(LOADER_EVENT_BYTES, i + 1);
    } else {
      ok = 0;
      Report(L"WriteFile returned FALSE. Error: 0x%x", plat::LastError());
    }
  }

  if (timeouts_saved && !plat::SetSerialTimeouts(m_hPort, saved_timeouts)) Report(L"Failed restoring comm timeouts");
  if (settings_read && !plat::SetSerialSettings(m_hPort, saved_settings)) Report(L"Failed restoring comm state");
  Report(ok == 1 ? L"Success loading bootloader" : L"Aborting upgrade process");
  return ok;
}
