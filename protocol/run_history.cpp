// A run's history record from the last upgrade's facts; the --if-changed gate.
#include "run_history.h"

#include <cstdio>

namespace {

void AddFile(HistoryRecord* record, const char* role, const char* path) {
  if (path == nullptr) return;
  HistoryFile file;
  file.role = role;
  file.path = path;
  char sha[65] = {};
  if (upgrade_file_digest(path, &file.size, sha)) {
    file.sha256 = sha;
  } else {
    // Not read whole by the run: its size alone, as it stands.
    const std::wstring wide = plat::Widen(path);
    plat::UniqueHandle handle(
        plat::OpenFile(wide.c_str(), plat::kAccessRead, plat::kShareRead, plat::Disposition::kOpenExisting));
    if (handle.valid()) plat::FileSize(handle.get(), &file.size);
  }
  record->files.push_back(std::move(file));
}

}  // namespace

void FillRecordFromUpgrade(HistoryRecord* record, const RunFiles& files, const char* firmwareAfter) {
  const UpgradeFacts facts = engine_upgrade_facts();
  const int answer = link_detect_answer();
  if (answer >= 0) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%02x", answer);
    record->engine.autodetect = text;
  }
  if (facts.engine.version_read) {
    record->engine.scanner_type = facts.engine.words[2];
    record->engine.board_id = facts.engine.words[3];
    record->engine.firmware_before = facts.engine.version;
  }
  record->engine.driver_version = facts.driver_version;
  if (firmwareAfter != nullptr) record->engine.firmware_after = firmwareAfter;
  AddFile(record, "image", files.image);
  AddFile(record, "driver", files.driver);
  AddFile(record, "psoc_image", files.psoc_image);
  AddFile(record, "psoc_driver", files.psoc_driver);
  for (int i = 0; i < facts.step_count; ++i) record->phases.push_back({facts.steps[i].name, facts.steps[i].ms});
}

IfChangedGate::IfChangedGate(std::string historyPath) : m_path(std::move(historyPath)) {
  upgrade_add_gate(&IfChangedGate::Decide, this);
}

IfChangedGate::~IfChangedGate() { upgrade_remove_gate(&IfChangedGate::Decide, this); }

GateVerdict IfChangedGate::Decide(const EngineReport& engine, const char* image, void* context) {
  auto* self = static_cast<IfChangedGate*>(context);
  self->m_matched = false;
  char sha[65] = {};
  if (!engine.version_read || !upgrade_file_digest(image, nullptr, sha)) return GateVerdict::kGoOn;
  self->m_matched = FindCurrentUpgrade(self->m_path, sha, engine.words[2], engine.words[3], engine.version,
                                       &self->m_match,
                                       [self](const std::string& warning) { self->m_warnings.push_back(warning); });
  return self->m_matched ? GateVerdict::kSkip : GateVerdict::kGoOn;
}

std::string AlreadyCurrentText(const HistoryRecord& match) {
  // "2026-12-13T10:42:07Z" -> "2026-12-13 10:42"
  std::string when = match.time.substr(0, 16);
  if (when.size() > 10) when[10] = ' ';
  return "the engine already runs this image (" + match.engine.firmware_after + ", written " + when +
         "); nothing was flashed";
}
