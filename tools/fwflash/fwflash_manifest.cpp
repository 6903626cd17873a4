// fwflash's check of the package's manifest.
#include "fwflash_manifest.h"

#include "fwflash_options.h"
#include "fwflash_records.h"

namespace fwflash {

namespace {

// The first step's verdict, for the gate of each attempt.
manifest::PreCheck g_checked;

manifest::PackageFiles FilesOf(const Options& o) { return {o.image, o.driver, o.psoc_image, o.psoc_driver}; }

}  // namespace

bool CheckManifestBeforePort(const Options& o, std::string* reason) {
  manifest::CheckSettings settings;
  settings.manifest = o.manifest;
  settings.trusted_keys = o.trust;
  settings.required = o.require_manifest;
  g_checked = manifest::CheckBeforeUpgrade(settings, FilesOf(o));
  *reason = g_checked.reason;
  return g_checked.result != manifest::CheckResult::kRefused;
}

std::unique_ptr<manifest::ManifestGate> AddManifestGate(const Options& o) {
  if (g_checked.result != manifest::CheckResult::kPassed) return nullptr;
  return std::make_unique<manifest::ManifestGate>(g_checked, FilesOf(o));
}

std::unique_ptr<manifest::ManifestCurrentGate> AddManifestCurrentGate(const Options& o,
                                                                      const std::string& history_path) {
  if (!o.if_changed || g_checked.result != manifest::CheckResult::kPassed) return nullptr;
  // This engine on the bench: its port as the user named it, and its name.
  const std::string port = RecordedPort(o);
  const std::string engine = o.engine;
  return std::make_unique<manifest::ManifestCurrentGate>(
      g_checked, history_path,
      [port, engine](const HistoryRecord& r) { return r.port == port && r.engine.name == engine; });
}

std::string CheckedManifestVersion() {
  return g_checked.result == manifest::CheckResult::kNone ? std::string() : g_checked.manifest.version;
}

}  // namespace fwflash
