// Helpers the terminal adapters share. Private to terminal/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "terminal_interface.h"

namespace term {

// Records a failure text in the results record ("ErrStr") and traces it in
// the error zone as "%s%s" with the text and "\r\n".
void RecordError(const char* text);

// A wide argument as narrow text (the ANSI code page's stand-in); null stays
// null. Lives as long as the call it is made for.
class NarrowArg {
 public:
  explicit NarrowArg(const wchar_t* wide);
  const char* get() const { return null_ ? nullptr : text_.c_str(); }

 private:
  std::string text_;
  bool null_ = true;
};

// Platform-abstraction event identifiers (the binding's own, not trace zones).
constexpr uint32_t PAL_ZONE_INFO = 0x442C0000u;
constexpr uint32_t PAL_ZONE_ERROR = 0xC42C0000u;

// Formats a message and hands it to the event-log library only ("QZTEventLog.dll",
// export "QZTLogString", loaded and resolved on first need, failures silent).
// The flag is not used. Always 0.
int PalTrace(bool flag, uint32_t identifier, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Resolves an export of the platform-abstraction library, loading the library
// on first need (bare names, then the program's folder). S_OK with *function
// filled, else E_NOTIMPL with *function untouched.
HRESULT LoadPal(const wchar_t* export_name, void** function);

// Forgets the loaded platform-abstraction library and the event-log binding
// of PalTrace (tests only: the handheld keeps them for the process).
void ResetPalBindingForTesting();

// Forgets that this process took the engine's port from the service (tests
// only: a new process has taken nothing).
void ResetPortArbitrationForTesting();

// An entry-point reference as the untyped slot a look-up table fills.
template <class Fn>
void** EntrySlot(Fn* reference) {
  return reinterpret_cast<void**>(reference);
}

// One entry point of an outside library: its export name, which of the
// caller's libraries holds it (an index into the libraries handed to
// BindExports), and the reference it fills.
struct ExportEntry {
  const char* name;
  int library;
  void** slot;
};

// Told an export the library lacks, with the platform's error read right
// after the look-up: true goes on with the next entry, false stops there.
using ExportMissing = std::function<bool(const ExportEntry& entry, plat::ErrorCode error)>;

// The one binder of outside entry points: in table order, each entry whose
// reference is still empty is filled with its library's export of that name.
// A missing export leaves its reference empty and goes to `missing` (none:
// go on). True when every reference is filled.
bool BindExports(const plat::ModuleHandle* libraries, const ExportEntry* entries, size_t count,
                 const ExportMissing& missing);
template <size_t N>
bool BindExports(const plat::ModuleHandle* libraries, const ExportEntry (&entries)[N], const ExportMissing& missing) {
  return BindExports(libraries, entries, N, missing);
}
// Empties every reference of a table (its library was released, or a test
// begins afresh).
template <size_t N>
void UnbindExports(const ExportEntry (&entries)[N]) {
  for (const ExportEntry& entry : entries) *entry.slot = nullptr;
}

// The last error as a status; a failure that left no error code is still a
// failure (E_FAIL), never S_OK.
inline HRESULT FailureFromLastError() {
  const plat::ErrorCode code = plat::LastError();
  return code == 0 ? E_FAIL : HResultFromError(static_cast<int32_t>(code));
}

}  // namespace term
