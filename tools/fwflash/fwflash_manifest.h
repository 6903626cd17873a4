// fwflash's check of the package's manifest (--manifest, --trust,
// --require-manifest): before the port is touched, then as a gate of the
// upgrade once the engine has told its board. Private to tools/fwflash.
#pragma once

#include <memory>
#include <string>

#include "manifest_check.h"

namespace fwflash {

struct Options;

// The first step, before the port is opened. False when the files are
// refused: *reason then says why (the check traced it and recorded it as
// the run's ErrStr).
bool CheckManifestBeforePort(const Options& o, std::string* reason);
// The gate of the second step, while the returned object lives (none when
// there is no manifest to check).
std::unique_ptr<manifest::ManifestGate> AddManifestGate(const Options& o);
// --if-changed with a manifest: the gate that skips an engine that already
// reports the manifest's version (none without a manifest). The engine's
// records in the history are those of this port.
std::unique_ptr<manifest::ManifestCurrentGate> AddManifestCurrentGate(const Options& o,
                                                                      const std::string& history_path);
// The manifest's version when the run was checked against one, else "".
std::string CheckedManifestVersion();

}  // namespace fwflash
