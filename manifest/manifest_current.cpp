// --if-changed's skip of an engine that already runs the manifest's version.
#include "manifest_check.h"
#include "trace_log.h"

namespace manifest {

// Copies the path and manifest, takes over the history path and the predicate, and registers
// Decide with this object as context for the object's lifetime.
ManifestCurrentGate::ManifestCurrentGate(const PreCheck& checked, std::string historyPath,
                                         std::function<bool(const HistoryRecord&)> sameEngine)
    : m_path(checked.path),
      m_manifest(checked.manifest),
      m_historyPath(std::move(historyPath)),
      m_sameEngine(std::move(sameEngine)) {
  upgrade_add_gate(&ManifestCurrentGate::Decide, this);
}

ManifestCurrentGate::~ManifestCurrentGate() { upgrade_remove_gate(&ManifestCurrentGate::Decide, this); }

std::string ManifestCurrentGate::SkipText() const {
  return "the engine already runs " + m_manifest.version + ", the version of the manifest " + BaseName(m_path) +
         "; nothing was flashed";
}

// m_matched is reset on every call, so Matched reflects the last decision only. A skip needs a
// non-empty manifest version, a version the engine reported, an exact match, and the engine's type
// and board among the manifest's; any miss lets the run go on.
GateVerdict ManifestCurrentGate::Decide(const EngineReport& engine, const char*, void* context) {
  auto* self = static_cast<ManifestCurrentGate*>(context);
  self->m_matched = false;
  if (self->m_manifest.version.empty() || !engine.version_read || self->m_manifest.version != engine.version ||
      !self->m_manifest.ListsBoard(engine.words[2], engine.words[3])) {
    return GateVerdict::kGoOn;
  }
  // The last record of this engine that flashed or tried to.
  bool lastFailed = false;
  // Skips are ignored and each of this engine's other records overwrites lastFailed, so the record
  // read last decides; the callback returns true to keep reading.
  ReadHistoryWithRotated(
      self->m_historyPath,
      [&](const HistoryRecord& r, size_t) {
        if (r.result != HistoryResult::kSkipped && self->m_sameEngine(r)) {
          lastFailed = r.result == HistoryResult::kFailed || r.result == HistoryResult::kInterrupted;
        }
        return true;
      },
      {});
  // A failed or interrupted last flash outweighs the version match.
  if (lastFailed) {
    TraceMsg(true, ZONE_INFO, "manifest - the engine reports %s, but its last flash failed: it is flashed\r\n",
             engine.version);
    return GateVerdict::kGoOn;
  }
  self->m_matched = true;
  TraceMsg(true, ZONE_SUCCESS, "manifest - skipped: %s\r\n", self->SkipText().c_str());
  return GateVerdict::kSkip;
}

}  // namespace manifest
