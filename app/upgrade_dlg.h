// The Flashwright main dialog's logic, independent of any window toolkit:
// start-up and scanner discovery, Start and Exit, the command gating, the
// upgrade worker with its status texts and progress, the dialog's end and the
// warm boot. It speaks to its window only through CUpgradeView, and to the
// terminal only through CTerminalFront.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dialog_commands.h"
#include "engine_protocol.h"
#include "history.h"
#include "json_events.h"
#include "run_options.h"
#include "terminal_interface.h"
#include "upgrade_view.h"

// The code the dialog ends with on every failure that ends it.
constexpr int kEndCodeFailure = 5;
// The code the dialog ends with when the worker's warm-boot request returned
// (a terminal that really restarts never gets there).
constexpr int kEndCodeWarmBoot = 6;
// The code a silent dialog ends with when its engine already ran the image
// (--if-changed): nothing was flashed, and nothing needs a warm boot.
constexpr int kEndCodeCurrent = 7;

// The board-id status of the terminal front: the firmware file's board table
// does not fit the engine. The dialog recognises it by its low 16 bits.
constexpr UpgradeResult kBoardIdStatus = static_cast<UpgradeResult>(0x83F20003u);

// Port states the start-up check knows.
constexpr uint32_t kPortStateInUse = 2;   // the data-collection service uses the port
constexpr uint32_t kPortStateNone = 4;    // nothing known about the port

// Exit statuses of the program, for scripts.
enum ExitStatus : int {
  kExitSuccess = 0,    // the upgrade succeeded
  kExitClosed = 1,     // an interactive run closed without trying an upgrade
  kExitBoardId = 2,    // the firmware file's board table does not fit the engine
  kExitFailure = 5,    // any other failure, or an interactive run closed after a failed upgrade
  kExitNotApproved = 6,  // the firmware files are not approved by the manifest (nothing erased)
  kExitUsage = 64,     // a bad argument (nothing was run)
  kExitBusy = 75,      // another Flashwright runs on this terminal (nothing was run)
  kExitDeferred = 75,  // the battery cannot hold the upgrade: nothing was flashed; try again later
};

// The terminal front as the dialog uses it. The program binds it to the
// terminal front functions (HandheldTerminalFront); tests bind fakes.
class CManifestApproval;
class IfChangedGate;

class CTerminalFront {
 public:
  virtual ~CTerminalFront() = default;
  // Each fills a buffer of 256 wide characters; negative on failure.
  virtual UpgradeResult GetHardwareConfiguration(wchar_t* text) = 0;
  virtual UpgradeResult GetSerialNumber(wchar_t* text) = 0;
  // The engine name for the terminal's device type; *size in: capacity of
  // name in wide characters.
  virtual UpgradeResult DetermineScannerType(int32_t* type, wchar_t* name, uint32_t* size) = 0;
  // The engine's port name; *size in: capacity of transport in bytes.
  virtual UpgradeResult AcquireScanTransportName(wchar_t* transport, uint32_t* size) = 0;
  // The data-collection service's state of the engine's port.
  virtual UpgradeResult AcquirePortState(uint32_t* state) = 0;
  // One whole upgrade, from keep-awake to port return (worker thread).
  virtual UpgradeResult FlashwrightFirmware(const UpgradeRequest& request) = 0;
  // Warm-boots the terminal; returns only where the terminal did not restart.
  virtual void BootTerminal() = 0;
  // Releases the current adapter; a second call does nothing.
  virtual void ReleaseTerminalInterface() = 0;
  // Why the last FlashwrightFirmware failed, in the user's words; empty
  // when the front does not know.
  virtual std::string UpgradeFailureReason() { return {}; }
  // The terminal's model, as the history records it; empty when unknown.
  virtual std::string TerminalModel() { return {}; }
};

// The terminal front functions of the handheld (terminal_interface.h).
CTerminalFront& HandheldTerminalFront();

class CUpgradeDlg final : public CDialogCommands {
 public:
  // The dialog reaches the terminal through front, which must outlive it.
  // The process holds one dialog at a time: the StatusCallback reaches it
  // through a process-wide reference set here.
  explicit CUpgradeDlg(CTerminalFront& front);
  // The worker must have been joined (JoinWorker) before the dialog goes.
  ~CUpgradeDlg() override;
  CUpgradeDlg(const CUpgradeDlg&) = delete;
  CUpgradeDlg& operator=(const CUpgradeDlg&) = delete;

  // Application start-up: the text after the program name. A text of fewer
  // than 2 characters is ignored.
  void ApplyCommandLine(const wchar_t* text);

  // CDialogCommands (the view's thread).
  void OnInitDialog(CUpgradeView& view) override;
  // Traces the command and routes it through OnCmdMsg.
  bool OnCommand(int id, int code) override;
  void OnCopyData(const wchar_t* text) override;
  void OnQuitRequested() override;

  // Command routing: true when the command was handled (or dropped while an
  // upgrade runs); false for default processing.
  bool OnCmdMsg(int id, int code);
  void OnButtonStart();
  void OnButtonCancel();

  // Starts the upgrade worker (view thread).
  void StartUpgradeThread();
  // The worker's body: confirmation, file check, ExecuteUpgrade, warm boot.
  int RunUpgrade();
  // One call of the terminal front's upgrade; returns its result.
  UpgradeResult ExecuteUpgrade();
  // Shows text in the status control (any thread).
  void SetStatus(const wchar_t* text);
  // Releases the adapter, closes the trace log and ends the dialog with code.
  void EndUpgradeDialog(int code);
  // Closes the trace log and asks the terminal to warm-boot.
  void WarmBootTerminal();

  // The protocol's status texts (worker thread); reaches the current dialog.
  static int StatusCallback(const char* text, uint32_t length, uint32_t length2);

  // The worker of the last Start, for joining before the dialog goes away.
  std::thread& Worker() { return m_worker; }
  // Whether the worker of the last Start has yet to make its last view call.
  bool WorkerRunning() const { return m_workerRunning.load(); }
  bool Upgrading() const { return m_upgrading.load() != 0; }
  const CRunOptions& Options() const { return m_options; }
  const CCmdLineTokens& Tokens() const { return m_tokens; }
  const wchar_t* EngineName() const { return m_engine; }
  // The code the dialog was ended with by its logic (EndUpgradeDialog or
  // after a warm boot, or IDCANCEL_COMMAND when its worker closed it on a
  // quit request), or -1.
  int EndCode() const { return m_endCode.load(); }
  // Whether the last upgrade of this dialog ran and succeeded, and its
  // result (kResultOk when none ran).
  bool UpgradeSucceeded() const { return m_upgradesRun.load() != 0 && m_lastResult.load() >= 0; }
  UpgradeResult LastUpgradeResult() const { return m_lastResult.load(); }
  // Whether an upgrade of this dialog ran (and failed, when
  // UpgradeSucceeded is false).
  bool UpgradeTried() const { return m_upgradesRun.load() != 0; }
  // Why the run failed, in the user's words: what went wrong and what to
  // do; empty when nothing failed (or the last upgrade succeeded).
  std::string FailureReason() const;
  // The composed status texts are cut to this many bytes with the terminator.
  static constexpr size_t kStatusBytes = 128;
  // Makes the next worker start fail (tests).
  void FailNextThreadStartForTest() { m_failThreadStart = true; }

  // The run's history: each upgrade appends its record to `path` (a device
  // or host path); with ifChanged an engine the history shows already runs
  // the image is not flashed (--if-changed). Set before the dialog starts.
  void SetHistory(std::string path, bool ifChanged);
  // --json: each upgrade's events (start, phase, progress, result) go to
  // `events`. Set before the dialog starts.
  void SetJsonEvents(cli::JsonEvents* events) { m_events = events; }
  // A second stop signal ends the program at once: the running upgrade's
  // history record (interrupted, with `left`: what the stop left in the
  // engine) is appended first. Nothing when no upgrade runs. Any thread.
  void RecordEndedAtOnce(int signo, const std::string& left) const;
  // Whether the last upgrade was left out because the engine already ran
  // the image, and what the run says about it.
  bool LastUpgradeSkipped() const { return m_skipped.load(); }
  // Whether the last upgrade was refused because the package's manifest does
  // not approve its files (manifest_approval.h).
  bool LastUpgradeNotApproved() const { return m_notApproved.load(); }
  // The last upgrade was refused by the power gate: nothing was flashed.
  bool LastUpgradeDeferred() const { return m_deferred.load(); }
  std::string SkipText() const;

 private:
  // The steps of OnInitDialog, in order.
  void PrepareProgressBar();
  void RecordTerminalIdentity();
  UpgradeResult FindBuiltInEngine();
  void SetStatusFont();
  UpgradeResult SettleRateAndPort(UpgradeResult running);
  bool FindCoprocessorFiles(UpgradeResult* running);
  bool FindScannerFiles(UpgradeResult* running);
  void ShowEngineAndFirmware();
  void CheckThePortAndStart(UpgradeResult running);

  bool StartUpFileFailure(const wchar_t* text);
  // Notes why the run failed, replacing an earlier reason (any thread).
  void NoteFailure(const std::string& reason);
  // The reason for a firmware file that start-up did not find: the file
  // given on the command line (option letter), or the registry's value.
  std::string MissingFileReason(const wchar_t* what, const wchar_t* path, wchar_t letter,
                                const wchar_t* valueName) const;
  void DisableControls();
  void FinishWorker();
  void EndAfterWarmBoot();
  BoxAnswer Box(const wchar_t* text, BoxIcon icon, BoxButtons buttons, bool topmost);
  void OnStatusText(const char* text);
  // The upgrade, when the package's manifest approved its files before it
  // (or there is none to check): the terminal front's result, or a failure.
  UpgradeResult RunApprovedUpgrade(const UpgradeRequest& request, bool approved, const CManifestApproval& approval);
  // The steps of ExecuteUpgrade around the front's upgrade: the run's start
  // noted; --if-changed's skip (its gate's warnings said); why the run
  // failed; the status, the bar and the box the user sees.
  void BeginUpgradeRun(const std::string& startTime, uint64_t startMs);
  void NoteSkipped(UpgradeResult result, const IfChangedGate& gate, const CManifestApproval& approval);
  void NoteUpgradeReason(UpgradeResult result, const CManifestApproval& approval);
  void ShowUpgradeEnd(UpgradeResult result);
  // The status title of a failed upgrade ("BOARD ID ERROR!").
  const wchar_t* FailureTitle(UpgradeResult result) const;
  // The path handed to the front for a file: nullptr for one too short to be a path.
  const wchar_t* PassedPath(const wchar_t* path) const;
  // The history record of the upgrade that has just returned `result`.
  void RecordUpgrade(UpgradeResult result, const std::string& time, uint64_t startMs, const char* firmwareAfter);
  // The record of a run that ended before an upgrade ran (a file, the
  // port, the engine not found): failed with the noted reason.
  void RecordRunWithoutUpgrade();
  // What every record of this dialog's outcome holds: the upgrade's facts of
  // the engine and the files (firmwareAfter: the version a run left), the
  // stop signal of a run that did not succeed, the power gate's deferral and
  // the exit status.
  RunOutcome UpgradeOutcome(bool succeeded, const char* firmwareAfter) const;
  // The run's record, made once from what its start knew and its outcome:
  // the same line goes to the history and to the --json result event.
  void AppendRecord(const std::string& time, const RunOutcome& outcome) const;
  // What the history knows of a run when it starts, and the mark of a run
  // under way (power_run.h) with the terminal's power now.
  HistoryRecord StartedRecord(const std::string& time) const;
  void MarkRunStarted(const std::string& time);

  CTerminalFront& m_front;
  CUpgradeView* m_view = nullptr;     // the window; view thread
  std::unique_ptr<CWorkerView> m_workerView;  // the window as any thread uses it
  std::thread m_worker;
  // Set by Start until the worker has made its last view call (view thread).
  std::atomic<bool> m_workerRunning{false};
  std::atomic<uint8_t> m_upgrading{0};
  bool m_statusKnown = false;
  bool m_progressKnown = false;
  CCmdLineTokens m_tokens;
  CRunOptions m_options;
  wchar_t m_engine[kEngineNameChars] = {};
  int m_minimumPathLength = 4;
  // Worker only: the progress total of the running upgrade, the last
  // composed status and failure text.
  float m_progressTotal = 0;
  char m_status[kStatusBytes] = {};
  wchar_t m_failureText[64] = {};
  std::atomic<int> m_endCode{-1};
  bool m_quitCloseRequested = false;  // view thread
  std::atomic<int> m_upgradesRun{0};
  std::atomic<UpgradeResult> m_lastResult{kResultOk};
  bool m_failThreadStart = false;
  mutable std::mutex m_reasonLock;
  std::string m_failureReason;
  std::string m_skipText;  // under m_reasonLock
  std::string m_upgradeStartTime;  // under m_reasonLock: the running upgrade's start
  std::atomic<uint64_t> m_upgradeStartMs{0};
  std::atomic<bool> m_skipped{false};
  std::atomic<bool> m_notApproved{false};
  std::string m_manifestVersion;  // worker only, set once its upgrade returns: the checked manifest's version
  // The terminal's values of start-up, for the history.
  std::string m_hwCfg;
  std::string m_serial;
  std::string m_historyPath;
  bool m_ifChanged = false;
  mutable std::atomic<bool> m_historyWarned{false};  // said once per dialog
  std::atomic<bool> m_deferred{false};
  HistoryRecord::Power m_powerStart;  // the terminal's power when the upgrade started
  cli::JsonEvents* m_events = nullptr;
  // Worker only: where the image write started, for the time left.
  uint64_t m_writeStartMs = 0;
  int32_t m_writeStartBlock = -1;
  int m_lastJsonPercent = -1;
};

// The program's exit status for a dialog that has ended: 0 after a
// successful upgrade; 2 when the last upgrade failed with the board-id
// status; 6 when the manifest refused its files; 5 when the dialog was ended by any other failure, or closed after
// a failed upgrade; 1 when the user closed it without trying an upgrade.
int ExitStatusFor(const CUpgradeDlg& dialog);

// Cuts text (a terminated UTF-8 text in a buffer of capacity bytes) so that
// it ends at a character boundary: a multi-byte character cut by an earlier
// truncation is removed whole.
void CutAtCharBoundary(char* text, size_t capacity);
