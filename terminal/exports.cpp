// The binder of the outside libraries' entry points.
#include "terminal_internal.h"

namespace term {

// Fills each empty slot from its entry's library; already-filled slots are skipped, so repeated
// calls resolve only what is still missing.
bool BindExports(const plat::ModuleHandle* libraries, const ExportEntry* entries, size_t count,
                 const ExportMissing& missing) {
  bool all = true;
  for (size_t i = 0; i < count; ++i) {
    const ExportEntry& entry = entries[i];
    if (*entry.slot != nullptr) continue;
    *entry.slot = plat::FindExport(libraries[entry.library], entry.name);
    if (*entry.slot != nullptr) continue;
    all = false;
    // A callback answering false stops the loop, leaving later entries unresolved.
    if (missing && !missing(entry, plat::LastError())) break;
  }
  return all;
}

}  // namespace term
