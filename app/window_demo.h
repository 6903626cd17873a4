// A demonstration logic for the dialog window, until the program's own
// dialog logic drives it: the start-up texts, Start with the caution box, a
// worker that flashes a simulated engine and reports each step through the
// StatusCallback, the Exit confirmation and browsing. The window tests, the
// screenshot tool and the repaint benchmark drive the real window with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "dialog_commands.h"
#include "simulator.h"
#include "upgrade_view.h"

struct DemoSettings {
  std::wstring engine = L"QA71";
  std::string driver;     // host path of the flash driver
  std::string image;      // host path of the firmware file
  std::wstring editText;  // shown in the edit box at start-up
  sim::EngineConfig engineConfig;  // the simulated engine flashed
  bool silent = false;
  // Called on the worker after each move of the progress bar.
  std::function<void(int position)> onProgress;
};

// Writes a flash driver and a firmware file of image_kib KiB for the
// simulated engine into folder (a host path) and puts their paths into
// settings. False if a file cannot be written.
bool PrepareDemoFiles(const std::string& folder, uint32_t image_kib, DemoSettings* settings);

class CDemoDialogLogic final : public CDialogCommands {
 public:
  explicit CDemoDialogLogic(DemoSettings settings);
  ~CDemoDialogLogic() override;

  void OnInitDialog(CUpgradeView& view) override;
  bool OnCommand(int id, int code) override;
  void OnCopyData(const wchar_t* text) override;

  // The upgrade worker, for joining (the window's JoinWorker).
  std::thread& Worker() { return m_worker; }
  bool Upgrading() const { return m_upgrading.load(); }
  // Set once the worker has made its last view call.
  bool WorkerEnded() const { return m_workerEnded.load(); }
  // Upgrades run to their end, and commands dropped while one ran.
  int UpgradesDone() const { return m_upgradesDone.load(); }
  int CommandsDropped() const { return m_commandsDropped.load(); }
  // OK commands received (each taken and dropped: OK never closes).
  int OkCommands() const { return m_okCommands.load(); }
  // Set when the worker's upgrade has written its last block.
  const sim::SimEngine* LastEngine() const { return m_engine.get(); }

 private:
  static int StatusCallback(const char* text, uint32_t length, uint32_t length2);
  void StartUpgradeThread();
  void RunUpgrade(CUpgradeView& view);
  int ExecuteUpgrade(CUpgradeView& view);
  void SetStatus(CUpgradeView& view, const wchar_t* text);
  void EnableControls(CUpgradeView& view, bool enabled);

  DemoSettings m_settings;
  CUpgradeView* m_view = nullptr;
  CUpgradeView* m_workerView = nullptr;
  std::thread m_worker;
  std::unique_ptr<sim::SimEngine> m_engine;
  std::atomic<bool> m_upgrading{false};
  std::atomic<bool> m_workerEnded{true};
  std::atomic<int> m_upgradesDone{0};
  std::atomic<int> m_commandsDropped{0};
  std::atomic<int> m_okCommands{0};
  float m_total = 0;
};
