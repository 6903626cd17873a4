// The console front of the Flashwright program: the dialog on a text
// terminal or in a log. Status lines and a progress bar on a terminal, plain
// lines off a terminal; message boxes and the file dialog become prompts
// answered on the input; the user's commands are read from the input.
#pragma once

#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "dialog_commands.h"
#include "platform.h"
#include "upgrade_view.h"

class CConsoleView final : public CUpgradeView {
 public:
  // out: where the dialog shows; terminal: out is a terminal (a progress bar
  // redrawn in place) rather than a log (plain lines). in: where answers and
  // commands come from.
  CConsoleView(std::FILE* in, std::FILE* out, bool terminal);

  // Runs the dialog: start-up, then the user's commands until the dialog
  // ends. A worker of the logic (worker: the logic's thread object, which
  // each Start replaces) is joined, its view calls served, before the next
  // command is read and before this returns, so the logic may go away
  // afterwards. End of input is the window's close request. A quit request
  // (quit_request.h) ends a wait for input and is handed to the logic
  // (OnQuitRequested) once no worker runs. After either, prompts take their
  // safe default without waiting. Returns the code the dialog ended with.
  int RunModal(CDialogCommands& commands, std::thread& worker);

  // The code the dialog ended with, once ended.
  std::optional<int> EndCode() const { return m_endCode; }

  // CUpgradeView
  void RunOnViewThread(const std::function<void()>& work) override { m_queue.Run(work); }
  void SetControlText(int id, const wchar_t* text) override;
  void GetControlText(int id, wchar_t* out, size_t capacity) override;
  void EnableControl(int id, bool enabled) override;
  void SetCaption(const wchar_t* text) override;
  void SetControlFont(int, const FontRequest&) override {}
  void Repaint() override {}
  void SetProgressRange(int low, int high) override;
  void SetProgressStep(int step) override { m_progressStep = step; }
  void SetProgressPos(int position) override;
  int GetProgressPos() override { return m_progressPos; }
  BoxAnswer ShowMessageBox(const MessageBoxRequest& request) override;
  bool ShowOpenFileDialog(const OpenFileRequest& request, wchar_t* out, size_t capacity) override;
  void BeginBusy() override {}
  void EndBusy() override {}
  // A line of its own after the status line.
  void ShowStatusNote(const wchar_t* text) override;
  void EndDialog(int code) override;
  void RequestClose() override { m_pending.push_back(IDCANCEL_COMMAND); }

 private:
  // One line of input without its line end; nullopt at the end of input and
  // once a quit was requested.
  std::optional<std::string> ReadLine();
  // Nobody will answer any more: the input has ended or a quit was requested.
  bool NobodyAnswers() const;
  // Prints a line of its own, keeping the progress bar below it.
  void Line(const std::string& text);
  void DrawBar();
  void ClearBar();
  bool Dispatch(CDialogCommands& commands, int id, int code);
  void Click(CDialogCommands& commands, int id, const char* name);

  std::FILE* m_in;
  plat::ConsoleInput m_input;
  std::FILE* m_out;
  bool m_terminal;
  CViewWorkQueue m_queue;
  std::map<int, std::wstring> m_texts;
  std::map<int, bool> m_enabled;
  std::deque<int> m_pending;  // commands posted to the dialog (its close request)
  std::optional<int> m_endCode;
  int m_progressLow = 0;
  int m_progressHigh = 100;
  int m_progressStep = 1;
  int m_progressPos = 0;
  int m_progressShown = -1;  // last position written off a terminal
  std::string m_timeLeft;     // the write's time left, after the bar
  bool m_barDrawn = false;
  int m_barColumns = 0;  // columns the bar takes on its line while drawn
  bool m_inputEnded = false;
};
