// The dialog's manifest check.
#include "manifest_approval.h"

// The terminal's stored policy is read first and its manifest field is then overwritten with the
// run option, so the run option always decides the manifest.
CManifestApproval::CManifestApproval(const std::string& manifestOption, const manifest::PackageFiles& files)
    : m_files(files) {
  manifest::ReadManifestPolicy(&m_settings);
  m_settings.manifest = manifestOption;
}

CManifestApproval::~CManifestApproval() = default;

bool CManifestApproval::CheckBeforeUpgrade() {
  m_checked = manifest::CheckBeforeUpgrade(m_settings, m_files);
  // A refused check returns false with no gate; a passed check installs the gate; any other result
  // returns true with no gate.
  if (m_checked.result == manifest::CheckResult::kRefused) return false;
  if (m_checked.result == manifest::CheckResult::kPassed) {
    m_gate = std::make_unique<manifest::ManifestGate>(m_checked, m_files);
  }
  return true;
}

void CManifestApproval::AddCurrentGate(const std::string& historyPath, const std::string& serial) {
  // Added only when the files passed a manifest check; otherwise m_current stays null and
  // SkippedAsCurrent() is false.
  if (m_checked.result != manifest::CheckResult::kPassed) return;
  m_current = std::make_unique<manifest::ManifestCurrentGate>(
      m_checked, historyPath, [serial](const HistoryRecord& r) { return r.terminal.serial == serial; });
}

bool CManifestApproval::Refused() const {
  return m_checked.result == manifest::CheckResult::kRefused || (m_gate != nullptr && m_gate->Refused());
}

std::string CManifestApproval::Reason() const {
  // A pre-check refusal gets its reason with a suffix; otherwise the gate's reason is returned, or
  // "" when there is no gate.
  if (m_checked.result == manifest::CheckResult::kRefused) return m_checked.reason + "; nothing was touched";
  return m_gate != nullptr ? m_gate->Reason() : std::string();
}

std::string CManifestApproval::ManifestVersion() const {
  return m_checked.result == manifest::CheckResult::kNone ? std::string() : m_checked.manifest.version;
}
