// The window of the Flashwright program as its logic sees it: control texts
// and enabled states, the progress bar, message boxes, the open-file dialog
// and the busy cursor. A toolkit dialog, a console front and a recording
// fake in tests implement it.
//
// Threads. Every operation but RunOnViewThread is called on the view's
// thread (the dialog's thread), never on a worker. A worker that changes the
// view goes through CWorkerView, which hands each call to the view's thread
// with RunOnViewThread and waits until it has been carried out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Control ids of the main dialog.
constexpr int IDC_BUTTON_START = 1000;
constexpr int IDC_BUTTON_EXIT = 1001;
constexpr int IDC_EDIT_FIRMWARE = 1002;
constexpr int IDC_BUTTON_BROWSE = 1003;
constexpr int IDC_SCANNER_NAME = 1004;
constexpr int IDC_STATUS = 1005;
constexpr int IDC_PROGRESS = 1006;
// The image write's time left ("0:06 left"), below the progress bar: the
// status text stays the system's.
constexpr int IDC_TIME_LEFT = 1007;

// The caption of the dialog and of every message box.
constexpr const wchar_t* kAppTitle = L"Flashwright";

enum class BoxIcon { kWarning, kError, kInformation };
enum class BoxButtons { kOk, kOkCancel, kYesNo };
enum class BoxAnswer { kOk, kCancel, kYes, kNo };

// The answer of a box that nobody answers (the input has ended, the program
// was asked to quit): the one that goes no further.
constexpr BoxAnswer SafeBoxAnswer(BoxButtons buttons) {
  return buttons == BoxButtons::kYesNo      ? BoxAnswer::kNo
         : buttons == BoxButtons::kOkCancel ? BoxAnswer::kCancel
                                            : BoxAnswer::kOk;
}

// A message box: always without an owner window.
struct MessageBoxRequest {
  const wchar_t* text = L"";
  const wchar_t* caption = kAppTitle;
  BoxIcon icon = BoxIcon::kInformation;
  BoxButtons buttons = BoxButtons::kOk;
  bool foregroundTopmost = false;
};

// An open-file dialog.
struct OpenFileRequest {
  const wchar_t* filter = L"";            // "description|pattern|...||"
  const wchar_t* initialFolder = L"";     // empty: the dialog's default folder
  const wchar_t* defaultExtension = L"";  // empty: none
  const wchar_t* initialName = L"";       // empty: none
};

// A font for a control.
struct FontRequest {
  const wchar_t* face = L"Arial";
  int height = 15;   // character height in pixels
  int weight = 700;  // 400 regular, 700 bold
};

class CUpgradeView {
 public:
  virtual ~CUpgradeView() = default;

  // Runs work on the view's thread and returns once it has run. Called on the
  // view's thread, it runs work at once. The view's thread must keep serving
  // these calls until every worker that may make them has ended.
  virtual void RunOnViewThread(const std::function<void()>& work) = 0;

  // Controls, by id. GetControlText writes at most capacity - 1 characters
  // and a terminator (capacity > 0); a longer text is cut.
  virtual void SetControlText(int id, const wchar_t* text) = 0;
  virtual void GetControlText(int id, wchar_t* out, size_t capacity) = 0;
  virtual void EnableControl(int id, bool enabled) = 0;
  virtual void SetCaption(const wchar_t* text) = 0;
  virtual void SetControlFont(int id, const FontRequest& font) = 0;
  // Redraws the dialog at once.
  virtual void Repaint() = 0;

  // The progress bar (IDC_PROGRESS).
  virtual void SetProgressRange(int low, int high) = 0;
  virtual void SetProgressStep(int step) = 0;
  virtual void SetProgressPos(int position) = 0;
  virtual int GetProgressPos() = 0;

  // A modal message box; returns the button pressed.
  virtual BoxAnswer ShowMessageBox(const MessageBoxRequest& request) = 0;

  // A modal open-file dialog. OK: the chosen path goes to out (at most
  // capacity - 1 characters, cut if longer; possibly empty) and true is
  // returned. Cancel: false, out unchanged.
  virtual bool ShowOpenFileDialog(const OpenFileRequest& request, wchar_t* out, size_t capacity) = 0;

  // The busy state around an upgrade: the cursor placed at the centre of the
  // screen showing the wait cursor; EndBusy restores it.
  virtual void BeginBusy() = 0;
  virtual void EndBusy() = 0;

  // A note that follows the status text: what a failed upgrade leaves in
  // the engine. A view with no place for it (the window, whose status text
  // is the dialog's) shows nothing.
  virtual void ShowStatusNote(const wchar_t* /*text*/) {}

  // Ends the dialog's modal loop with code.
  virtual void EndDialog(int code) = 0;
  // Asks the dialog to close, as the window's close button does: the
  // request arrives later as the dialog's cancel command and passes the
  // logic's command gating like any other command.
  virtual void RequestClose() = 0;
};

// The view as a worker thread uses it: every call is carried out on the
// view's thread while the worker waits, results included.
class CWorkerView final : public CUpgradeView {
 public:
  explicit CWorkerView(CUpgradeView& view) : m_view(view) {}

  void RunOnViewThread(const std::function<void()>& work) override { m_view.RunOnViewThread(work); }
  void SetControlText(int id, const wchar_t* text) override {
    Run([&] { m_view.SetControlText(id, text); });
  }
  void GetControlText(int id, wchar_t* out, size_t capacity) override {
    Run([&] { m_view.GetControlText(id, out, capacity); });
  }
  void EnableControl(int id, bool enabled) override {
    Run([&] { m_view.EnableControl(id, enabled); });
  }
  void SetCaption(const wchar_t* text) override {
    Run([&] { m_view.SetCaption(text); });
  }
  void SetControlFont(int id, const FontRequest& font) override {
    Run([&] { m_view.SetControlFont(id, font); });
  }
  void Repaint() override {
    Run([&] { m_view.Repaint(); });
  }
  void SetProgressRange(int low, int high) override {
    Run([&] { m_view.SetProgressRange(low, high); });
  }
  void SetProgressStep(int step) override {
    Run([&] { m_view.SetProgressStep(step); });
  }
  void SetProgressPos(int position) override {
    Run([&] { m_view.SetProgressPos(position); });
  }
  int GetProgressPos() override {
    int position = 0;
    Run([&] { position = m_view.GetProgressPos(); });
    return position;
  }
  BoxAnswer ShowMessageBox(const MessageBoxRequest& request) override {
    BoxAnswer answer = BoxAnswer::kCancel;
    Run([&] { answer = m_view.ShowMessageBox(request); });
    return answer;
  }
  bool ShowOpenFileDialog(const OpenFileRequest& request, wchar_t* out, size_t capacity) override {
    bool chosen = false;
    Run([&] { chosen = m_view.ShowOpenFileDialog(request, out, capacity); });
    return chosen;
  }
  void BeginBusy() override {
    Run([&] { m_view.BeginBusy(); });
  }
  void EndBusy() override {
    Run([&] { m_view.EndBusy(); });
  }
  void ShowStatusNote(const wchar_t* text) override {
    Run([&] { m_view.ShowStatusNote(text); });
  }
  void EndDialog(int code) override {
    Run([&] { m_view.EndDialog(code); });
  }
  void RequestClose() override {
    Run([&] { m_view.RequestClose(); });
  }

 private:
  void Run(const std::function<void()>& work) { m_view.RunOnViewThread(work); }

  CUpgradeView& m_view;
};

// A queue of work for a view's thread, for fronts whose thread runs its own
// loop (the console front, tests): Run posts work and waits for it unless it
// is called on the owning thread; the owning thread carries posted work out
// in Pump.
class CViewWorkQueue {
 public:
  // The thread that constructs the queue owns it.
  CViewWorkQueue() : m_owner(std::this_thread::get_id()) {}

  bool OnOwnerThread() const { return std::this_thread::get_id() == m_owner; }

  // Runs work on the owning thread and returns once it has run.
  void Run(const std::function<void()>& work);

  // Carries out the work posted so far. Owning thread only.
  void Pump();
  // Carries out posted work until done() holds (checked after each piece of
  // work and whenever work arrives or Wake is called). Owning thread only.
  void PumpUntil(const std::function<bool()>& done);
  // Wakes PumpUntil to check its condition again.
  void Wake();
  // Called on a posting thread right after it has posted work (before it
  // waits), so that an owning thread asleep in a toolkit's event loop can be
  // told to Pump. Set it before any other thread posts.
  void SetPostedHandler(std::function<void()> handler) { m_postedHandler = std::move(handler); }
  // Joins worker while carrying out the work it posts, so a worker that is
  // still changing the view when it is joined can finish. Owning thread only.
  void JoinServing(std::thread& worker);

 private:
  struct Item {
    const std::function<void()>* work;
    bool done = false;
  };

  std::thread::id m_owner;
  std::mutex m_lock;
  std::condition_variable m_posted;
  std::condition_variable m_finished;
  std::deque<Item*> m_items;
  unsigned m_wakes = 0;
  std::function<void()> m_postedHandler;
};
