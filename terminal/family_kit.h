// What the terminal families share (Tavo, TM7, TM40 and Tolvane): the
// engine-catalogue dispatch over a table, the warm boot of the terminal and
// the device type of a HAL device code. Private to terminal/.
#pragma once

#include <cstdint>

#include "terminal_interface.h"

namespace term {

// How a dispatch names itself in the trace.
struct DispatchTrace {
  const char* who;           // begins the line traced when no row fits ("Tavo::DispatchEngineUpgrade")
  const char* row_failed;    // traced (information zone) after each row that fails, or nullptr
};

// The engine-catalogue dispatch over any table: runs the upgrade routine of
// every row whose name starts with the request's engine (ignoring case; the
// empty name fits every row), the texts narrowed, with port_handle. S_OK when
// at least one row ran and every one answered 1; E_SCANNER_INVALID_BOARD when
// the first failing row found the engine's board missing from the image's
// board table; E_FAIL for any other failure, or when no row fits (nothing was
// upgraded). `fitted` (may be null) gets the number of rows run.
HRESULT DispatchOverTable(const ScannerTypeEntry* table, int count, const UpgradeRequest& request,
                          plat::Handle port_handle, const DispatchTrace& trace, int* fitted);

// Asks the platform to warm-boot the terminal (the kernel's warm-boot
// control, no buffers). 0 whatever the outcome.
HRESULT WarmBootTerminal();

// The device type of a HAL device code (low 7 bits); 254 for a code the
// table lacks.
int32_t DeviceTypeFromHalCode(uint32_t code);

}  // namespace term
