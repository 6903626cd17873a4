// What the last upgrade learned, for a run's history record; the --if-changed gate.
#include "run_history.h"

#include <cstdio>

#include "image_file.h"
#include "trace_log.h"

namespace {

// A null path adds nothing. A file the run read whole gets its size and SHA-256 from the digest;
// any other file gets only the size opening it finds, and its sha256 stays empty.
void AddFile(std::vector<HistoryFile>* files, const char* role, const char* path) {
  if (path == nullptr) return;
  HistoryFile file;
  file.role = role;
  file.path = path;
  // 64 hex digits of a SHA-256 plus the NUL.
  char sha[65] = {};
  if (upgrade_file_digest(path, &file.size, sha)) {
    file.sha256 = sha;
  } else {
    // Not read whole by the run: its size alone, as it stands.
    const ImageFile measured = ImageFile::Open(path);
    if (measured.facts().size_known) file.size = measured.facts().size;
  }
  files->push_back(std::move(file));
}

}  // namespace

// Only the facts that are known are written. A negative answer means link detection received
// nothing, so autodetect stays as it was. words[2] and words[3] are the same words the
// --if-changed gate compares. The phases follow the order of the facts' steps.
void FillOutcomeFromUpgrade(RunOutcome* outcome, const RunFiles& files, const char* firmwareAfter) {
  const UpgradeFacts facts = engine_upgrade_facts();
  const int answer = link_detect_answer();
  if (answer >= 0) {
    char text[16];
    // For example, an answer of 7 becomes "0x07".
    std::snprintf(text, sizeof(text), "0x%02x", answer);
    outcome->engine.autodetect = text;
  }
  if (facts.engine.version_read) {
    outcome->engine.scanner_type = facts.engine.words[2];
    outcome->engine.board_id = facts.engine.words[3];
    outcome->engine.firmware_before = facts.engine.version;
  }
  outcome->engine.driver_version = facts.driver_version;
  if (firmwareAfter != nullptr) outcome->engine.firmware_after = firmwareAfter;
  AddFile(&outcome->files, "image", files.image);
  AddFile(&outcome->files, "driver", files.driver);
  AddFile(&outcome->files, "psoc_image", files.psoc_image);
  AddFile(&outcome->files, "psoc_driver", files.psoc_driver);
  for (int i = 0; i < facts.step_count; ++i) outcome->phases.push_back({facts.steps[i].name, facts.steps[i].ms});
}

// Registration holds this object's address, so the gate must outlive the upgrade that asks it. The
// destructor unregisters it.
IfChangedGate::IfChangedGate(std::string historyPath, HistoryEngineId engine,
                             std::function<void(const std::string& why)> onFlash)
    : m_path(std::move(historyPath)), m_engine(std::move(engine)), m_onFlash(std::move(onFlash)) {
  upgrade_add_gate(&IfChangedGate::Decide, this);
}

IfChangedGate::~IfChangedGate() { upgrade_remove_gate(&IfChangedGate::Decide, this); }

void IfChangedGate::Flashing() const {
  TraceMsg(true, ZONE_INFO, "--if-changed: %s\r\n", m_why.c_str());
  if (m_onFlash) m_onFlash(m_why);
}

// An empty version, or one made only of 0xFF bytes, counts as none. "FW 2.00" returns true at its
// first character.
bool ReportsFirmwareVersion(const EngineReport& engine) {
  if (!engine.version_read) return false;
  for (const char* c = engine.version; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) != 0xFF) return true;
  }
  return false;
}

// m_matched and m_why are reset on each call, so they describe the last upgrade; m_warnings is
// never cleared and keeps growing across calls. An image whose digest cannot be had is flashed
// rather than skipped.
GateVerdict IfChangedGate::Decide(const EngineReport& engine, const char* image, void* context) {
  auto* self = static_cast<IfChangedGate*>(context);
  self->m_matched = false;
  self->m_why.clear();
  char sha[65] = {};
  if (!upgrade_file_digest(image, nullptr, sha)) {
    self->m_why = "the image could not be read whole to compare it: flashing it";
    self->Flashing();
    return GateVerdict::kGoOn;
  }
  CurrentQuery query;
  query.engine = self->m_engine;
  query.imageSha256 = sha;
  query.scannerType = engine.words[2];
  query.boardId = engine.words[3];
  query.versionReported = ReportsFirmwareVersion(engine);
  query.firmwareNow = engine.version;
  CurrentVerdict verdict = FindCurrentUpgrade(
      self->m_path, query, [self](const std::string& warning) { self->m_warnings.push_back(warning); });
  self->m_matched = verdict.current;
  // A skip never calls Flashing, so m_why stays empty and onFlash is not called.
  if (verdict.current) {
    self->m_match = std::move(verdict.match);
    return GateVerdict::kSkip;
  }
  self->m_why = std::move(verdict.why);
  self->Flashing();
  return GateVerdict::kGoOn;
}

std::string AlreadyCurrentText(const HistoryRecord& match) {
  // "2026-12-13T10:42:07Z" -> "2026-12-13 10:42"
  std::string when = match.time.substr(0, 16);
  // A time of 10 characters or fewer keeps its characters and gets no space.
  if (when.size() > 10) when[10] = ' ';
  return "the engine already runs this image (" + match.engine.firmware_after + ", written " + when +
         "); nothing was flashed";
}
