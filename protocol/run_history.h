// A run's history record from what its upgrade already knows, and the
// --if-changed gate that skips an engine the history shows is current.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine_protocol.h"
#include "history.h"

// The files of an upgrade, as the protocol was given them (nullptr: none).
struct RunFiles {
  const char* image = nullptr;
  const char* driver = nullptr;
  const char* psoc_image = nullptr;
  const char* psoc_driver = nullptr;
};

// Fills the outcome's engine (all but its name), files and phases from the
// last upgrade: link detection's answer, the engine's reports, each file's
// size and SHA-256 as the upgrade read it, each step's time.
// firmware_after is the version the engine reported after the write.
void FillOutcomeFromUpgrade(RunOutcome* outcome, const RunFiles& files, const char* firmwareAfter);

// The --if-changed gate: while it lives it is one of the upgrade's gates
// (upgrade_add_gate), and it stops the upgrade before the erase when the
// history at `historyPath` shows this engine current (FindCurrentUpgrade):
// its newest record a successful run of the same image on the same board
// that left it at the version it reports now.
class IfChangedGate {
 public:
  // onFlash (optional) hears the reason at once when the gate goes on,
  // before the erase; the reason is also traced.
  IfChangedGate(std::string historyPath, HistoryEngineId engine,
                std::function<void(const std::string& why)> onFlash = {});
  ~IfChangedGate();
  IfChangedGate(const IfChangedGate&) = delete;
  IfChangedGate& operator=(const IfChangedGate&) = delete;

  // Whether the last upgrade was stopped, and the history's record that
  // stopped it.
  bool Matched() const { return m_matched; }
  const HistoryRecord& Match() const { return m_match; }
  // When the gate was asked and went on: why the engine is flashed ("the
  // last flash of this engine failed (...): flashing it again"); else "".
  const std::string& Why() const { return m_why; }
  // Lines the history's reading skipped, with their reasons.
  const std::vector<std::string>& Warnings() const { return m_warnings; }

 private:
  // Says why the engine is flashed (m_why).
  void Flashing() const;
  static GateVerdict Decide(const EngineReport& engine, const char* image, void* context);

  std::string m_path;
  HistoryEngineId m_engine;
  std::function<void(const std::string&)> m_onFlash;
  bool m_matched = false;
  std::string m_why;
  HistoryRecord m_match;
  std::vector<std::string> m_warnings;
};

// What a skipped run says: "the engine already runs this image (FW 2.00,
// written 2026-12-13 10:42); nothing was flashed".
std::string AlreadyCurrentText(const HistoryRecord& match);

// Whether the engine's report holds a firmware version: an erased flash
// answers with no text (or one of erased bytes).
bool ReportsFirmwareVersion(const EngineReport& engine);
