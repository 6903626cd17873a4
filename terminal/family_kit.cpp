// What the terminal families share: the engine-catalogue dispatch over a
// table, the warm boot and the HAL device code's device type.
#include "family_kit.h"

#include <cwchar>

#include "terminal_internal.h"
#include "trace_log.h"

namespace term {

namespace {

struct HalDeviceCode {
  uint32_t code;
  int32_t device_type;
};
// The first row of a code wins (a second row for code 18 is never reached).
constexpr HalDeviceCode kHalDeviceCodeTable[] = {
    {0, 255}, {1, 11},  {2, 15},  {3, 8},   {4, 16},  {5, 10},  {6, 10},  {7, 27},  {8, 28},  {9, 30},
    {10, 31}, {11, 32}, {12, 34}, {13, 35}, {14, 36}, {15, 33}, {16, 37}, {18, 38}, {18, 39},
};

}  // namespace

int32_t DeviceTypeFromHalCode(uint32_t code) {
  for (const HalDeviceCode& row : kHalDeviceCodeTable) {
    if (row.code == code) return row.device_type;
  }
  return DEVICE_TYPE_UNKNOWN;
}

HRESULT DispatchOverTable(const ScannerTypeEntry* table, int count, const UpgradeRequest& request,
                          plat::Handle port_handle, const DispatchTrace& trace, int* fitted) {
  HRESULT result = S_OK;
  int ran = 0;
  const wchar_t* engine = request.engine;
  const size_t n = engine != nullptr ? std::wcslen(engine) : 0;
  for (int i = 0; engine != nullptr && i < count; ++i) {
    const ScannerTypeEntry& row = table[i];
    if (row.name == nullptr || std::wcslen(row.name) < n || !plat::EqualsIgnoringCase(row.name, engine, n)) continue;
    ++ran;
    const NarrowArg narrow_port(request.port), narrow_engine(engine), narrow_driver(request.scanner_driver),
        narrow_psoc_driver(request.psoc_driver), narrow_psoc_image(request.psoc_image),
        narrow_image(request.scanner_image);
    const int rc = row.upgrade(narrow_port.get(), request.baud, narrow_engine.get(), narrow_driver.get(),
                               narrow_psoc_driver.get(), narrow_psoc_image.get(), narrow_image.get(),
                               request.psoc_version, request.scanner_version, request.psoc_version_len,
                               request.scanner_version_len, request.callback, port_handle);
    if (rc != PROTO_SUCCESS) {
      // A board the image does not fit is reported as such (the technician
      // can pick another file); any other failure is E_FAIL. The first
      // failure wins.
      if (result == S_OK) result = rc == PROTO_BOARD_NOT_SUPPORTED ? E_SCANNER_INVALID_BOARD : E_FAIL;
      if (trace.row_failed != nullptr) TraceMsg(true, ZONE_INFO, "%s", trace.row_failed);
    }
  }
  if (fitted != nullptr) *fitted = ran;
  if (ran == 0) {
    // Nothing ran: a success here would report an upgrade that never happened.
    TraceMsg(true, ZONE_ERROR, "%s - ERROR no engine upgrade for engine: %ls\r\n", trace.who,
             engine != nullptr ? engine : L"(null)");
    result = E_FAIL;
  }
  return result;
}

HRESULT WarmBootTerminal() {
  (void)plat::KernelIoControl(plat::kIoctlHalWarmBoot, nullptr, 0, nullptr, 0, nullptr);
  return 0;
}

}  // namespace term
