// The dialog's check of the firmware files against the package's manifest:
// the terminal's policy (registry) and the run option "m", the check before
// the terminal front touches anything, and the gate before the erase.
#pragma once

#include <memory>
#include <string>

#include "manifest_check.h"

class CManifestApproval {
 public:
  // files: as the protocol is given them (empty: not given).
  CManifestApproval(const std::string& manifestOption, const manifest::PackageFiles& files);
  ~CManifestApproval();

  // Whether the upgrade may begin; false: Reason() says why, nothing is
  // touched. On true the gate is in place until this object ends.
  bool CheckBeforeUpgrade();
  // --if-changed: adds the gate that skips an engine already reporting the
  // manifest's version (after the history's own gate), when the files were
  // checked against one; records of this engine are this terminal's serial.
  void AddCurrentGate(const std::string& historyPath, const std::string& serial);
  // Whether that gate skipped the upgrade, and what the run says.
  bool SkippedAsCurrent() const { return m_current != nullptr && m_current->Matched(); }
  std::string SkipText() const { return m_current != nullptr ? m_current->SkipText() : std::string(); }
  // Whether the files were refused (before or at the gate), and why.
  bool Refused() const;
  std::string Reason() const;
  // The manifest's version when one was checked, else "".
  std::string ManifestVersion() const;

 private:
  manifest::CheckSettings m_settings;
  manifest::PackageFiles m_files;
  manifest::PreCheck m_checked;
  std::unique_ptr<manifest::ManifestGate> m_gate;
  std::unique_ptr<manifest::ManifestCurrentGate> m_current;
};
