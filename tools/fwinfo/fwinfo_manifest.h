// fwinfo's manifest verbs: --manifest (write one from the files), --verify
// (check the files beside it and its signature) and --sign (a detached
// Ed25519 signature beside it). Each prints what it did and returns the exit
// status. Private to tools/fwinfo.
#pragma once

#include <string>
#include <vector>

#include "manifest.h"

namespace fwinfo {

constexpr int kExitUnreadable = 1;

int WriteManifestVerb(const std::string& out, const manifest::PackageFiles& files, const std::string& version,
                      const std::string& text);
int VerifyManifestVerb(const std::string& path, const std::vector<std::string>& trusted_keys, bool json);
int SignManifestVerb(const std::string& path, const std::string& key);

}  // namespace fwinfo
