// The Flashwright dialog as a wxWidgets window: dialog resource 102 laid out
// in dialog units, the view interface the dialog's logic speaks through, the
// message boxes, the open-file dialog, the busy cursor and the external
// status message.
//
// Threads. The window lives on the toolkit's (main) thread. A worker's view
// calls are queued to that thread (a queued event, as in the toolkit's
// thread sample) and the worker waits until each has been carried out.
// JoinWorker serves those calls while it joins a worker, so the application
// can join the worker before the dialog goes away.
//
// A quit request (quit_request.h) wakes the window through a queued event:
// on its own thread the window ends a message box or file dialog that waits
// on a person with its safe answer, shows no new one, and tells the logic,
// which closes the dialog unless its worker runs. Once the dialog has ended,
// a late close request no longer reaches the logic.
#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dialog_commands.h"
#include "status_message.h"
#include "upgrade_view.h"

class wxApp;
class wxFileDialog;
class wxMessageDialogBase;
class CQuitWaker;

// Starts the toolkit on the display (DISPLAY) for a program with its own
// main: app becomes the application object (nullptr: a plain one) and its
// OnInit runs. False when the display cannot be opened: with error, the
// reason goes there and nothing is printed; without, a line on stderr names
// program. StopWindowToolkit undoes it.
bool StartWindowToolkit(const char* program, wxApp* app, std::string* error = nullptr);
void StopWindowToolkit();

// One control of dialog resource 102; position and size in dialog units.
enum class DialogItemKind { kButton, kEdit, kLabel, kFramedText, kProgress };
struct DialogItem {
  int id;  // wxID_STATIC for the two labels
  DialogItemKind kind;
  const wchar_t* text;
  int x, y, width, height;
  long style;  // the toolkit's window style
};
extern const DialogItem kDialog102Items[];
extern const size_t kDialog102ItemCount;
// The dialog's client size in dialog units, its font and its caption.
constexpr int kDialog102Width = 131;
constexpr int kDialog102Height = 141;
constexpr const char* kDialogFontFace = "Arial";
constexpr int kDialogFontPoints = 10;

class CUpgradeWindow final : public wxDialog, public CUpgradeView {
 public:
  // Creates the dialog, hidden, with every control of resource 102. The
  // commands go to the dialog's logic; it must outlive the window.
  explicit CUpgradeWindow(CDialogCommands& commands);
  ~CUpgradeWindow() override;
  // From here on no quit request reaches the window.
  bool Destroy() override;

  // Start-up (placement in the work area, the status-message listener, the
  // quit request's waker, the logic's OnInitDialog), then the modal loop.
  // Returns the code EndDialog ended it with.
  int RunModal();
  // Start-up, then the window is shown without a modal loop of its own (the
  // caller runs the toolkit's loop, as tests do). EndDialog then hides the
  // window; EndCode tells the code.
  void ShowModeless();
  std::optional<int> EndCode() const { return m_endCode; }

  // Joins a worker of the dialog's logic while carrying out the view calls
  // it still makes. Dialog's thread only.
  void JoinWorker(std::thread& worker) { m_queue.JoinServing(worker); }

  // Stand-ins for the modal dialogs, for tests: the window builds the real
  // dialog object (texts, icons, buttons, filter, folder) and hands it to
  // the stand-in instead of showing it; a stand-in that shows it (ShowModal)
  // gets it ended by a quit request as the window's own would be. A message
  // box stand-in returns the button pressed (wxID_OK, wxID_CANCEL, wxID_YES,
  // wxID_NO); a file dialog stand-in returns the chosen host path, or
  // nullopt for Cancel.
  using MessageBoxStandIn = std::function<int(wxMessageDialogBase& box)>;
  using FileDialogStandIn = std::function<std::optional<wxString>(wxFileDialog& dialog)>;
  void SetMessageBoxStandIn(MessageBoxStandIn standIn) { m_boxStandIn = std::move(standIn); }
  void SetFileDialogStandIn(FileDialogStandIn standIn) { m_fileStandIn = std::move(standIn); }

  // A click on a button as a person makes it: nothing happens when the
  // button is disabled or hidden. Returns whether the click reached it.
  bool Click(int id);
  // A command as the dialog receives it, enabled control or not (the
  // logic's command gating decides).
  void SendCommand(int id, int code = BN_CLICKED_CODE) { Command(id, code); }

  // A control by id (nullptr if none), and the text GetControlText reads.
  wxWindow* Control(int id) const;
  std::wstring ControlText(int id) const;
  // Whether the external status message reaches this dialog.
  bool ListensForStatusMessages() const { return m_listener.Listening(); }
  bool Busy() const { return m_busy; }
  // View calls that arrived on a thread other than the dialog's (each is
  // traced as an error); 0 when every worker went through RunOnViewThread.
  int OffThreadCalls() const { return m_offThreadCalls.load(); }

  // CUpgradeView
  void RunOnViewThread(const std::function<void()>& work) override { m_queue.Run(work); }
  void SetControlText(int id, const wchar_t* text) override;
  void GetControlText(int id, wchar_t* out, size_t capacity) override;
  void EnableControl(int id, bool enabled) override;
  void SetCaption(const wchar_t* text) override;
  void SetControlFont(int id, const FontRequest& font) override;
  void Repaint() override;
  void SetProgressRange(int low, int high) override;
  void SetProgressStep(int step) override;
  void SetProgressPos(int position) override;
  int GetProgressPos() override { return m_progressPos; }
  BoxAnswer ShowMessageBox(const MessageBoxRequest& request) override;
  bool ShowOpenFileDialog(const OpenFileRequest& request, wchar_t* out, size_t capacity) override;
  void BeginBusy() override;
  void EndBusy() override;
  void EndDialog(int code) override;
  void RequestClose() override;

 private:
  void CreateControls();
  // Narrows the layout to a client area narrower than the resource.
  void FitControlsToWidth();
  void StartUp();
  void Command(int id, int code);
  void ShowStaticText(int id);
  void OnClose(wxCloseEvent& event);
  void OnCharHook(wxKeyEvent& event);
  void OnQuit();
  // Runs show (which shows dialog modally, or hands it to a stand-in) with
  // dialog as the one a quit request ends, with safeAnswer.
  void WhileOpen(wxDialog& dialog, int safeAnswer, const std::function<void()>& show);
  void CheckThread(const char* call);

  CDialogCommands& m_commands;
  CViewWorkQueue m_queue;
  CStatusMessageListener m_listener;
  std::map<int, std::wstring> m_texts;  // texts of the controls other than the edit box
  std::vector<wxWindow*> m_itemControls;  // the controls of kDialog102Items, in its order
  MessageBoxStandIn m_boxStandIn;
  FileDialogStandIn m_fileStandIn;
  std::optional<int> m_endCode;
  // While the window runs (from start-up until Destroy).
  std::unique_ptr<CQuitWaker> m_quitWaker;
  // The box or file dialog that waits on a person, and the answer a quit
  // request ends it with.
  wxDialog* m_openModal = nullptr;
  int m_openModalSafeAnswer = 0;
  int m_progressLow = 0;
  int m_progressHigh = 100;
  int m_progressStep = 10;
  int m_progressPos = 0;
  bool m_busy = false;
  std::atomic<int> m_offThreadCalls{0};
};
